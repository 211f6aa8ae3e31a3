// gorvel::import_model as a library call: what it reports, the error kinds
// it throws, and that a failed, stopped or dry run leaves the output folder
// as it was. The layouts themselves are checked against checkpoints that numpy
// writes as each format's own packer does (tests/import).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/error.hpp"
#include "gorvel/import.hpp"
#include "gorvel/safetensors.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

// Each test builds a small checkpoint in memory, may edit its tensors or config, writes it to a
// fresh folder and imports that folder into another one. The successful run is judged by reading
// the output back and comparing every 4-bit code with the copy the fixture kept. The failing runs
// are judged by the error's kind, tensor and text, and by the output folder being absent or
// unchanged. Edits must come before write(), which serialises whatever the fixture holds at that
// moment. The sizes are multiples of 32, so groups and packed words divide evenly.
constexpr std::size_t hidden = 256, inter = 512, vocab = 32;

// A one-layer GPTQ ("gptq_v2", symmetric, groups of 32) checkpoint whose F16
// scales are bfloat16 values, so that it imports exactly. `change` edits the
// tensors before they are written.
struct gptq_checkpoint {
  // The order matters to the refusal cases. The first projection's qweight, qzeros, scales and
  // g_idx take indices 0 to 3, and one case erases index 2. The embeddings are pushed last, and
  // the truncation case expects the error to name them.
  std::vector<tensor_spec> tensors;
  // The codes of each weight, [out][in], to compare with the import.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> codes;
  nlohmann::json config = {{"hidden_size", hidden},
                           {"quantization_config",
                            {{"quant_method", "gptq"},
                             {"bits", 4},
                             {"group_size", 32},
                             {"sym", true},
                             {"desc_act", false},
                             {"checkpoint_format", "gptq_v2"}}}};

  gptq_checkpoint() {
    // The fixed seed gives every instance the same codes and embeddings, so two checkpoints differ
    // only by the edits a test makes.
    std::mt19937 rng(5);
    // Each pair is {outputs, inputs}. gate_proj and up_proj widen from 256 to 512 and down_proj
    // narrows back, so a swap of the two dimensions shows up in the MLP weights, which the square
    // attention ones would hide.
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> shapes[] = {
        {"self_attn.q_proj", {hidden, hidden}}, {"self_attn.k_proj", {hidden, hidden}},
        {"self_attn.v_proj", {hidden, hidden}}, {"self_attn.o_proj", {hidden, hidden}},
        {"mlp.gate_proj", {inter, hidden}},     {"mlp.up_proj", {inter, hidden}},
        {"mlp.down_proj", {hidden, inter}}};
    for (const auto& s : shapes) {
      const std::size_t out = s.second.first, in = s.second.second;
      const std::string prefix = std::string("model.layers.0.") + s.first;
      std::vector<std::uint8_t> q(out * in);
      for (auto& v : q) v = static_cast<std::uint8_t>(rng() % 16);
      std::vector<std::uint32_t> qweight(in / 8 * out, 0);  // [in / 8][out]
      // Packs eight consecutive inputs of one output into a word, lowest nibble first, with the
      // words of all outputs for the same eight inputs side by side. For q_proj, output 2 and
      // input 13 land in word 1 * 256 + 2 = 258, shifted left by 4 * 5 = 20 bits. The words must
      // start at zero because the codes are ORed in.
      for (std::size_t r = 0; r < out; ++r)
        for (std::size_t c = 0; c < in; ++c)
          qweight[(c / 8) * out + r] |= std::uint32_t{q[r * in + c]} << (4 * (c % 8));
      // Eight 4-bit zero points share a word, so every group of every output gets 8, the midpoint
      // of the 16 codes. q_proj needs 256 / 32 * 256 / 8 = 256 words.
      std::vector<std::uint32_t> qzeros(in / 32 * out / 8, 0x88888888u);
      std::vector<std::uint16_t> scales(in / 32 * out, 0x2000);  // 2^-15 * 8: a bfloat16 value
      std::vector<std::int32_t> g_idx(in);
      // Inputs 0 to 31 belong to group 0, 32 to 63 to group 1 and so on: the natural order, which
      // needs no reordering. The act-order case breaks exactly this.
      for (std::size_t i = 0; i < in; ++i) g_idx[i] = static_cast<std::int32_t>(i / 32);
      tensors.push_back({prefix + ".qweight", "I32", {in / 8, out}, raw(qweight)});
      tensors.push_back({prefix + ".qzeros", "I32", {in / 32, out / 8}, raw(qzeros)});
      tensors.push_back({prefix + ".scales", "F16", {in / 32, out}, raw(scales)});
      tensors.push_back({prefix + ".g_idx", "I32", {in}, raw(g_idx)});
      codes.push_back({prefix + ".weight", q});
    }
    std::vector<std::uint16_t> ones(hidden, 0x3C00);  // F16 1.0
    tensors.push_back({"model.layers.0.input_layernorm.weight", "F16", {hidden}, raw(ones)});
    tensors.push_back(
        {"model.layers.0.post_attention_layernorm.weight", "F16", {hidden}, raw(ones)});
    tensors.push_back({"model.norm.weight", "F16", {hidden}, raw(ones)});
    std::vector<std::uint16_t> embed(vocab * hidden);
    // The bit patterns 0x2000 to 0x27FF are positive normal F16 values from 2^-7 to just under
    // 2^-5, so no infinity or NaN can enter when the embeddings are quantized into lm_head.weight.
    for (auto& v : embed) v = static_cast<std::uint16_t>(0x2000 + rng() % 0x800);
    tensors.push_back({"model.embed_tokens.weight", "F16", {vocab, hidden}, raw(embed)});
  }

  // Applied by write() to the finished container, so the header still describes the full data. It
  // must not exceed the file size, or the unsigned subtraction wraps.
  std::size_t truncate = 0;  // bytes cut off the end of the file

  // Returns a reference into the vector, so an edit changes what write() will store; adding or
  // erasing tensors invalidates it. A misspelt name throws instead of leaving the checkpoint
  // silently unedited.
  tensor_spec& tensor(const std::string& name) {
    for (auto& t : tensors)
      if (t.name == name) return t;
    throw std::logic_error("no tensor " + name);
  }

  // Each call creates another folder and leaves the fixture unchanged. The two side files have the
  // same content, so the import can only tell them apart by name: one is expected in the output,
  // the other is not.
  std::string write() const {
    const std::string dir = fresh_dir();
    std::string file = build_container(tensors);
    file.resize(file.size() - truncate);
    write_file(dir + "/model.safetensors", file);
    write_file(dir + "/config.json", config.dump());
    write_file(dir + "/quantize_config.json", "{}");
    write_file(dir + "/tokenizer.json", "{}");
    return dir;
  }
};

// Every file of a folder with its bytes.
std::vector<std::pair<std::string, std::string>> snapshot(const std::string& dir) {
  // The pairs are compared as a list, so an added, removed, renamed or altered file makes two
  // snapshots differ.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& name : folder_entries(dir)) files.push_back({name, read_file(dir + "/" + name)});
  return files;
}

}  // namespace

TEST(Import, KeepsTheCheckpointsCodesAndReportsWhatItDid) {
  const gptq_checkpoint ckpt;
  const std::string src = ckpt.write();
  const std::string out = fresh_dir() + "/out";
  std::vector<std::string> progress;
  gorvel::import_progress last;
  gorvel::import_options options;
  // Bytes done must grow strictly from one call to the next, so a repeated or empty step fails
  // here. `last` ends up holding the final call, whose totals are checked below.
  options.progress = [&](const gorvel::import_progress& p) {
    EXPECT_GT(p.bytes_done, last.bytes_done);
    progress.push_back(p.name);
    last = p;
  };
  const gorvel::import_report report = gorvel::import_model(src, out, options);

  EXPECT_EQ(report.format, "gptq_v2");
  EXPECT_TRUE(report.symmetric);
  // Seven projections plus the lm_head.weight made from the embeddings.
  ASSERT_EQ(report.weights.size(), 8u);
  // Four square attention weights and three MLP ones: 4 * 65536 + 3 * 131072 = 655360. The
  // quantized lm_head.weight is counted apart, as 32 * 256 = 8192.
  EXPECT_EQ(report.imported.weights, 4 * hidden * hidden + 3 * hidden * inter);
  EXPECT_EQ(report.imported.squared_error, 0.0);  // the scales are bfloat16 values
  EXPECT_EQ(report.weights.back().name, "lm_head.weight");
  EXPECT_EQ(report.weights.back().how, "quantized");  // tied embeddings
  EXPECT_EQ(report.quantized.weights, vocab * hidden);
  // One call for each output weight or kept tensor: seven projections, three norms, the embeddings
  // and lm_head.weight.
  EXPECT_EQ(progress.size(), 12u);
  // Every byte of the checkpoint but the metadata is read once (the
  // embeddings twice: kept, and quantized into lm_head.weight).
  std::uint64_t bytes = vocab * hidden * 2;
  for (const auto& t : ckpt.tensors) bytes += t.data.size();
  EXPECT_EQ(last.bytes_done, bytes);
  EXPECT_EQ(last.bytes_total, bytes);

  SafeTensors model(out + "/model.safetensors");
  for (const auto& w : ckpt.codes) {
    const tensor_metadata meta = model.get_tensor_metadata(w.first);
    ASSERT_EQ(meta.dtype, "I32");
    buffer<std::uint32_t> words;
    model.load_weights(words, w.first);
    // The output stores [out][in / 8] words, so the second dimension times eight gives back the
    // number of inputs.
    const std::size_t cols = meta.shape[1] * 8;
    // The flat index works on both sides because each row is a whole number of words: code i of
    // the row-major copy is nibble i % 8 of word i / 8. This also proves the transposition, since
    // the checkpoint stored its words with the inputs as the outer dimension.
    for (std::size_t i = 0; i < w.second.size(); ++i)
      ASSERT_EQ((words.data()[i / 8] >> (4 * (i % 8))) & 15u, w.second[i]) << w.first << " " << i;
    buffer<std::uint16_t> scales;
    model.load_weights(scales, w.first + "_scale");
    buffer<std::int32_t> zeros;
    model.load_weights(zeros, w.first + "_zero_point");
    // One scale for each output and group of 32 inputs, so 256 * 256 / 32 = 2048 for q_proj.
    // Without this check a short tensor would pass the loop below.
    ASSERT_EQ(scales.size(), meta.shape[0] * cols / 32);
    for (std::size_t i = 0; i < scales.size(); ++i) {
      // F16 0x2000 is 2^-7; its bfloat16 bits are 0x3C00.
      ASSERT_EQ(scales.data()[i], 0x3C00) << w.first;
      ASSERT_EQ(zeros.data()[i], 8) << w.first;
    }
  }
  EXPECT_EQ(model.get_tensor_metadata("model.norm.weight").dtype, "BF16");
  EXPECT_FALSE(model.has_tensor("model.layers.0.mlp.up_proj.g_idx"));

  const nlohmann::json config = nlohmann::json::parse(read_file(out + "/config.json"));
  EXPECT_EQ(config["hidden_size"], hidden);
  EXPECT_EQ(config["quantization_config"]["quant_method"], "gorvel");
  EXPECT_EQ(config["tie_word_embeddings"], false);  // lm_head.weight was made
  // The checkpoint's own settings survive, nested under imported_from, while the outer
  // quant_method now names the new format.
  EXPECT_EQ(config["quantization_config"]["imported_from"]["quantization_config"]["group_size"],
            32);
  EXPECT_FALSE(file_exists(out + "/quantize_config.json"));  // it describes the checkpoint
  EXPECT_TRUE(file_exists(out + "/tokenizer.json"));
}

TEST(Import, RefusalsCarryTheirKindAndTensor) {
  struct refusal {
    const char* what;
    std::function<void(gptq_checkpoint&)> change;
    gorvel::errc kind;
    const char* tensor;
    const char* text;
  };
  // Declared ahead of the cases because their lambdas capture it by reference and run later, in
  // the loop.
  const std::string q = "model.layers.0.self_attn.q_proj";
  const refusal cases[] = {
      {"act-order",
       [&](gptq_checkpoint& c) {
         // Input 40 belongs to group 40 / 32 = 1, so the swap puts input 0 in group 1 and input 40
         // in group 0. Groups are then no longer runs of consecutive inputs.
         auto g = values_of<std::int32_t>(c.tensor(q + ".g_idx").data);
         std::swap(g[0], g[40]);
         c.tensor(q + ".g_idx").data = raw(g);
       },
       gorvel::errc::unsupported, ".g_idx", "without reordering the inputs"},
      {"missing scales",
       [&](gptq_checkpoint& c) {
         c.tensors.erase(c.tensors.begin() + 2);  // q_proj.scales
       },
       gorvel::errc::not_found, ".scales", "Missing tensor"},
      {"qzeros of another shape",
       [&](gptq_checkpoint& c) {
         // Only the declared shape changes; the data keeps its 256 words. The expected [8, 32] is
         // 256 / 32 groups by 256 / 8 words.
         c.tensor(q + ".qzeros").shape = {1, 16};
       },
       gorvel::errc::format, ".qzeros", "shape [1, 16] ([8, 32] expected"},
      {"a model the converter would refuse",
       [&](gptq_checkpoint& c) {
         const std::string norm = "model.layers.0.post_attention_layernorm.weight";
         // The constructor adds this norm to every checkpoint, so find_if cannot return end(),
         // which erase does not accept.
         c.tensors.erase(std::find_if(c.tensors.begin(), c.tensors.end(),
                                      [&](const tensor_spec& t) { return t.name == norm; }));
       },
       gorvel::errc::not_found, "post_attention_layernorm", "could not be converted"},
      {"3 bits", [&](gptq_checkpoint& c) { c.config["quantization_config"]["bits"] = 3; },
       gorvel::errc::unsupported, "", "3-bit"},
      {"data past the end of the file", [&](gptq_checkpoint& c) { c.truncate = 100; },
       gorvel::errc::format, "model.embed_tokens.weight", "past the end of the file"},
  };
  for (const auto& c : cases) {
    // A new checkpoint for each case keeps one case's edit from reaching the next.
    gptq_checkpoint ckpt;
    c.change(ckpt);
    const std::string src = ckpt.write();
    const std::string out = fresh_dir() + "/out";
    try {
      gorvel::import_model(src, out);
      ADD_FAILURE() << c.what << ": nothing thrown";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      EXPECT_TRUE(contains(e.what(), c.text)) << c.what;
      // Matches a part of the name, so a suffix such as ".g_idx" is enough.
      EXPECT_NE(e.tensor().find(c.tensor), std::string::npos) << c.what << ": " << e.tensor();
    }
    // The folder did not exist before the call, so a refusal must not even create it.
    EXPECT_FALSE(file_exists(out)) << c.what;
  }
}

TEST(Import, OutputIsAsItWasUnlessTheImportCompletes) {
  gptq_checkpoint good;
  const std::string src = good.write();
  const std::string out = fresh_dir();
  write_file(out + "/model.safetensors", "an older model");
  write_file(out + "/config.json", "{}");
  write_file(out + "/model.gorv", "converted from the older model");
  const auto before = snapshot(out);

  // A model in OUT is kept unless asked to replace it; OUT is never SRC.
  try {
    gorvel::import_model(src, out);
    ADD_FAILURE() << "an existing model replaced without force";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
  }
  gorvel::import_options force;
  force.replace_existing = true;
  try {
    // Replacement is allowed here, so the refusal can only come from source and output being the
    // same folder.
    gorvel::import_model(src, src, force);
    ADD_FAILURE() << "imported into itself";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
  }

  // A bad scale found while writing, a progress callback that stops the run
  // and a dry run each leave OUT as it was.
  gptq_checkpoint bad;
  auto scales = values_of<std::uint16_t>(bad.tensor("model.layers.0.mlp.down_proj.scales").data);
  // Scales are laid out [group][output] with 256 outputs in each row, so index 3 is group 0,
  // output 3, as the expected message says.
  scales[3] = 0x7C00;  // F16 infinity
  bad.tensor("model.layers.0.mlp.down_proj.scales").data = raw(scales);
  expect_throws_with<gorvel::error>([&] { gorvel::import_model(bad.write(), out, force); },
                                    "non-finite scale inf for output 3, group 0");
  EXPECT_EQ(snapshot(out), before);

  gorvel::import_options stopping = force;
  // Starts from a copy of `force`; otherwise the existing model would be refused before any
  // progress was made.
  stopping.progress = [](const gorvel::import_progress& p) {
    // A full import makes twelve progress calls, so this stops it with most of the tensors done
    // and some still to come. The exception must come back as a gorvel::error of kind cancelled
    // that keeps the callback's text.
    if (p.tensors_done == 9) throw std::runtime_error("enough");
  };
  try {
    gorvel::import_model(src, out, stopping);
    ADD_FAILURE() << "not stopped";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), gorvel::errc::cancelled);
    EXPECT_TRUE(contains(e.what(), "enough"));
  }
  EXPECT_EQ(snapshot(out), before);

  gorvel::import_options dry = force;
  dry.dry_run = true;
  const gorvel::import_report report = gorvel::import_model(src, out, dry);
  // A dry run still reports all eight weights, although it writes nothing.
  EXPECT_EQ(report.weights.size(), 8u);
  EXPECT_EQ(snapshot(out), before);
  const std::string fresh = fresh_dir() + "/new";
  gorvel::import_model(src, fresh, dry);
  EXPECT_FALSE(file_exists(fresh));

  // The same source and folder now succeed, which shows that the unchanged snapshots above came
  // from the stopped and dry runs and not from an import that could never replace the model.
  const gorvel::import_report done = gorvel::import_model(src, out, force);
  EXPECT_NE(read_file(out + "/model.safetensors"), "an older model");
  EXPECT_FALSE(file_exists(out + "/model.gorv"));  // of the older model
  EXPECT_EQ(done.removed, std::vector<std::string>{out + "/model.gorv"});
}
