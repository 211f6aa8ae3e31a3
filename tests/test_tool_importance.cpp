// gorvel quantize --importance FILE: each weight's error weighted by its
// column's importance where FILE has an entry for it, the default objective
// (bit for bit) where it has none, with a note; a bad entry refused before
// anything is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "gorvel/writer.hpp"
#include "support.hpp"
#include "tool_runner.hpp"

using namespace test_support;

namespace {

// Text, because it goes straight into the tool's argument list.
const std::string hidden = "256";

// A float checkpoint of one layer (hidden 256, intermediate 512) in `dir`.
void synth(const std::string& dir, const std::string& capture) {
  // These sizes fix the length an importance vector needs: the projections that read the hidden
  // state have 256 columns, down_proj reads the intermediate state and has 512.
  const tool_result r = run_gorvel(
      {"synth", dir, "--float", "--dtype", "F32", "--layers", "1", "--hidden", hidden,
       "--intermediate", "512", "--vocab", "40", "--kv-dim", "64", "--seed", "5", "--quiet"},
      capture);
  ASSERT_EQ(r.status, 0) << r.err;
}

// An importance file holding `entries`: name, then the vector.
void write_importance(const std::string& path,
                      const std::vector<std::pair<std::string, std::vector<float>>>& entries) {
  std::vector<gorvel::container_tensor> tensors;
  // Each vector is declared as a one-dimensional F32 tensor at four bytes a value, so 256 columns
  // make 1024 bytes. The writer gets all the declarations before any data.
  for (const auto& [name, v] : entries) tensors.push_back({name, "F32", {v.size()}, v.size() * 4});
  gorvel::container_writer out(path, nullptr, tensors);
  // The calls carry no name, so the data must follow in the order of the declarations; both loops
  // walk `entries` for that reason.
  for (const auto& e : entries) out.write(e.second.data(), e.second.size() * 4);
  out.commit();
}

// Columns of unequal importance: one of every 32 far above the rest.
std::vector<float> skewed(std::size_t cols) {
  std::vector<float> v(cols, 1.0f);
  // Columns 3, 35, 67 and so on: 8 of 256 columns, or 16 of 512. A contrast of 500 to 1 is meant
  // to be large enough to move the search to other codes and scales.
  for (std::size_t j = 3; j < cols; j += 32) v[j] = 500.0f;
  return v;
}

// Opens the file anew on each call and returns the stored bytes unconverted, so == and != on two
// results compare the tensors bit for bit.
std::string tensor_bytes(const std::string& file, const std::string& name) {
  gorvel::container c(file);
  std::string bytes(c.record(name).byte_size, '\0');
  c.read(name, bytes.data(), bytes.size());
  return bytes;
}

TEST(ToolImportance, WeightsWithAnEntryChangeAndTheOthersKeepTheDefaultWithANote) {
  const std::string dir = fresh_dir();
  synth(dir + "/src", dir);
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  const std::string down = "model.layers.0.mlp.down_proj.weight";  // 512 columns
  write_importance(dir + "/importance.safetensors", {{q, skewed(256)}, {down, skewed(512)}});

  // The same checkpoint without an importance file: the reference for what the default objective
  // gives.
  const tool_result plain = run_gorvel({"quantize", dir + "/src", dir + "/plain", "--json"}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const tool_result json = run_gorvel({"quantize", dir + "/src", dir + "/weighted", "--json",
                                       "--importance", dir + "/importance.safetensors"},
                                      dir);
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  // Names of the weights that used their entry, and of those weighed by the gains of a norm. Both
  // lists are sorted before the comparison, so the order of the report does not matter.
  std::vector<std::string> used, by_norm;
  for (const auto& t : doc.at("quantized")) {
    // The weighted error has to be reported for weights without an entry as well.
    EXPECT_GT(t.at("weighted_relative_rms_error").get<double>(), 0.0);
    if (t.at("importance").get<bool>()) used.push_back(t.at("name"));
    if (t.at("norm_gain").get<bool>()) by_norm.push_back(t.at("name"));
  }
  std::sort(used.begin(), used.end());
  // Sorted by name, ".mlp" comes before ".self_attn", hence down ahead of q.
  EXPECT_EQ(used, (std::vector<std::string>{down, q}));
  // The others with a norm before them are weighed by its gains: k/v and
  // gate/up of each layer and lm_head, but not q (its entry) nor o_proj.
  std::sort(by_norm.begin(), by_norm.end());
  std::vector<std::string> expect_norm = {"lm_head.weight"};
  // The layer count comes from the report: seven weights a layer plus lm_head make 8 here, and 8 /
  // 7 is 1 in integer division.
  for (std::size_t l = 0; l < doc.at("quantized").size() / 7; ++l)
    for (const char* p :
         {".mlp.gate_proj.weight", ".mlp.up_proj.weight", ".self_attn.k_proj.weight",
          ".self_attn.q_proj.weight", ".self_attn.v_proj.weight"}) {
      const std::string name = "model.layers." + std::to_string(l) + p;
      // q follows a norm too, but its entry takes the place of the gains. down_proj is absent from
      // the list of suffixes for the same reason as o_proj: no norm stands directly before it.
      if (name != q) expect_norm.push_back(name);
    }
  std::sort(expect_norm.begin(), expect_norm.end());
  EXPECT_EQ(by_norm, expect_norm);
  const nlohmann::json plain_doc = nlohmann::json::parse(plain.out);
  // In the run without a file q is weighed by the gains, which shows that its absence from by_norm
  // above is due to the entry.
  for (const auto& t : plain_doc.at("quantized"))
    if (t.at("name") == q) {
      EXPECT_TRUE(t.at("norm_gain").get<bool>());
    }
  // Only q and down have entries: 8 quantized weights less 2 leaves 6.
  EXPECT_EQ(doc.at("without_importance").size(), doc.at("quantized").size() - 2);
  EXPECT_GT(doc.at("overall").at("weighted_relative_rms_error").get<double>(), 0.0);

  // The weighted ones differ from the default; the others are the same bits.
  const std::string a = dir + "/plain/model.safetensors", b = dir + "/weighted/model.safetensors";
  // For q the codes are compared, for down the scales, so a change is seen in both kinds of stored
  // tensor.
  EXPECT_NE(tensor_bytes(a, q), tensor_bytes(b, q));
  EXPECT_NE(tensor_bytes(a, down + "_scale"), tensor_bytes(b, down + "_scale"));
  // One weight inside the layer and one outside it. Codes and scales must both match, since either
  // alone could hide a difference in the other.
  for (const std::string& name :
       {std::string("model.layers.0.self_attn.k_proj.weight"), std::string("lm_head.weight")}) {
    EXPECT_EQ(tensor_bytes(a, name), tensor_bytes(b, name)) << name;
    EXPECT_EQ(tensor_bytes(a, name + "_scale"), tensor_bytes(b, name + "_scale")) << name;
  }

  // In text, a note for each weight without an entry, and the weighted column.
  const tool_result text = run_gorvel(
      {"quantize", dir + "/src", dir + "/text", "--importance", dir + "/importance.safetensors"},
      dir);
  ASSERT_EQ(text.status, 0) << text.err;
  // The note goes to standard error and names the file as it was given on the command line; the
  // table goes to standard output.
  EXPECT_TRUE(contains(text.err, "note: " + dir +
                                     "/importance.safetensors has no importance for "
                                     "model.layers.0.self_attn.k_proj.weight: quantized with the "
                                     "default objective"));
  EXPECT_TRUE(contains(text.out, "weighted RMS"));
  EXPECT_TRUE(contains(text.out, "(importance)"));
}

// --method chooses what weights without an importance entry count by; the
// report names the search as the output's metadata and config.json record it.
TEST(ToolImportance, TheMethodIsTheSearchTheOutputRecords) {
  const std::string dir = fresh_dir();
  synth(dir + "/src", dir);
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  write_importance(dir + "/importance.safetensors", {{q, skewed(256)}});
  // `method` is the name the output must record, `norm_gains` whether at least one weight should
  // be weighed by a norm's gains. Giving an importance file makes the recorded name "importance"
  // even beside --method salience; the option then still decides how the weights without an entry
  // are treated, which is why the last two cases differ only in the flag.
  const struct {
    const char* out;
    std::vector<std::string> extra;
    const char* method;
    bool norm_gains;
  } cases[] = {
      {"default", {}, "norm-gain", true},
      {"named", {"--method", "norm-gain"}, "norm-gain", true},
      {"salience", {"--method", "salience"}, "salience", false},
      {"importance", {"--importance", dir + "/importance.safetensors"}, "importance", true},
      {"importance-salience",
       {"--importance", dir + "/importance.safetensors", "--method", "salience"},
       "importance",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> words = {"quantize", dir + "/src", dir + "/" + c.out, "--json"};
    // The output folder is named after the case, so the comparison after the loop can open the
    // results of "default" and "salience" again.
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    const tool_result r = run_gorvel(words, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    // The name is recorded in three places, the report, the model file's metadata and config.json,
    // and all three must agree.
    EXPECT_EQ(doc.at("method"), c.method);
    const std::string model = dir + "/" + c.out + "/model.safetensors";
    EXPECT_EQ(gorvel::container(model).metadata().at("quantization.method"), c.method);
    EXPECT_EQ(nlohmann::json::parse(read_file(dir + "/" + c.out + "/config.json"))
                  .at("quantization_config")
                  .at("method"),
              c.method);
    // One weight is enough to set this. In the "importance" case q uses its entry, yet k, v, gate,
    // up and lm_head still count by the gains.
    bool any_norm_gain = false;
    for (const auto& t : doc.at("quantized")) any_norm_gain |= t.at("norm_gain").get<bool>();
    EXPECT_EQ(any_norm_gain, c.norm_gains);
  }
  // The salience alone differs where a norm precedes, and not where none does.
  const std::string a = dir + "/default/model.safetensors", b = dir + "/salience/model.safetensors";
  const std::string k = "model.layers.0.self_attn.k_proj.weight";
  const std::string o = "model.layers.0.self_attn.o_proj.weight";
  // k_proj reads the output of a norm, so leaving out the gains must change its scales. o_proj has
  // no norm before it, so the two methods set the same problem and both its codes and its scales
  // must be identical.
  EXPECT_NE(tensor_bytes(a, k + "_scale"), tensor_bytes(b, k + "_scale"));
  EXPECT_EQ(tensor_bytes(a, o), tensor_bytes(b, o));
  EXPECT_EQ(tensor_bytes(a, o + "_scale"), tensor_bytes(b, o + "_scale"));
}

TEST(ToolImportance, BadEntriesAndFilesAreRefusedBeforeAnythingIsWritten) {
  const std::string dir = fresh_dir();
  synth(dir + "/src", dir);
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  std::vector<float> negative(256, 1.0f);
  // A single bad value in the middle of the vector: the message must name its column, 17.
  negative[17] = -2.0f;
  struct bad_case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<float>>> entries;
    std::string message;
  };
  // The first vector is one value short of q's 256 columns, which is a wrong shape; the second has
  // the right shape and a value that is not allowed.
  const std::vector<bad_case> cases = {
      {"short", {{q, std::vector<float>(255, 1.0f)}}, "must be F32 of shape [256]"},
      {"negative", {{q, negative}}, "Bad importance for " + q + " at column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name + ".safetensors";
    write_importance(file, c.entries);
    // Each case has its own output path, so the check that it does not exist speaks for this run
    // alone.
    const std::string out = dir + "/out-" + c.name;
    const tool_result r = run_gorvel({"quantize", dir + "/src", out, "--importance", file}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message));
    // The message must name the file as well as the problem.
    EXPECT_TRUE(contains(r.err, file));
    // Not even the folder may exist, which means the entries are checked before the output is
    // created.
    EXPECT_FALSE(file_exists(out));
  }
  // A path with no file behind it is refused in the same way: status 1, the path in the message,
  // no output folder.
  const tool_result missing =
      run_gorvel({"quantize", dir + "/src", dir + "/out", "--importance", dir + "/none"}, dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, dir + "/none"));
  EXPECT_FALSE(file_exists(dir + "/out"));
}

TEST(ToolImportance, ErrorFeedbackThroughSecondMomentsAgreesWithTheLibrary) {
  const std::string dir = fresh_dir();
  synth(dir + "/src", dir);
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  const std::size_t cols = 256;
  // A second moment with correlated columns: 0.2 I + v v^T + u u^T.
  std::vector<float> moment(cols * cols, 0.0f);
  for (std::size_t i = 0; i < cols; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      const float vi = std::sin(0.1f * static_cast<float>(i)),
                  vj = std::sin(0.1f * static_cast<float>(j));
      const float ui = (i % 3 == 0) ? 1.0f : 0.25f, uj = (j % 3 == 0) ? 1.0f : 0.25f;
      // The matrix is symmetric, since both products are unchanged when i and j trade places. The
      // two outer products have no negative eigenvalues but only rank two; the 0.2 on the diagonal
      // makes the sum positive definite. In row 0, where vi is 0, entry 0 is 1 + 0.2 = 1.2, entry
      // 1 is 0.25 and entry 3 is 1.
      moment[i * cols + j] = vi * vj + ui * uj + (i == j ? 0.2f : 0.0f);
    }
  const std::string file = dir + "/moments.safetensors";
  {
    // Written directly because write_importance() declares one-dimensional tensors only, and a
    // second moment needs the shape [256, 256]: 65536 floats, 262144 bytes.
    std::vector<gorvel::container_tensor> tensors = {{q, "F32", {cols, cols}, cols * cols * 4}};
    gorvel::container_writer out(file, nullptr, tensors);
    out.write(moment.data(), moment.size() * 4);
    out.commit();
  }
  const tool_result r = run_gorvel({"quantize", dir + "/src", dir + "/out", "--json",
                                    "--importance", file, "--method", "error-feedback"},
                                   dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("method"), "error-feedback");
  // The output records its search, and the dry run of the same options
  // foresees its size.
  EXPECT_EQ(gorvel::container(dir + "/out/model.safetensors").metadata().at("quantization.method"),
            "error-feedback");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir + "/out/config.json"))
                .at("quantization_config")
                .at("method"),
            "error-feedback");
  // The plan writes to another folder name but is otherwise given the same options, so its
  // forecast can be held against the file already made.
  const tool_result plan =
      run_gorvel({"quantize", dir + "/src", dir + "/planned", "--json", "--dry-run", "--importance",
                  file, "--method", "error-feedback"},
                 dir);
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The forecast is compared with the full length of the model file, so it has to include the
  // header and metadata, not just the tensor data.
  EXPECT_EQ(nlohmann::json::parse(plan.out).at("output_bytes").get<std::uint64_t>(),
            read_file(dir + "/out/model.safetensors").size());
  // A relative error cannot be negative, so if q were absent from the report this value would make
  // the comparison with the library fail.
  double tool_rms = -1;
  for (const auto& t : doc.at("quantized"))
    if (t.at("name") == q) {
      EXPECT_TRUE(t.at("importance").get<bool>());
      tool_rms = t.at("relative_rms_error").get<double>();
    }

  // The library on the whole matrix at once: the same error, and above the
  // per-weight search's (the feedback trades the weights' error for the
  // outputs').
  gorvel::container source(dir + "/src/model.safetensors");
  // The row count is taken from the checkpoint; the column count was fixed above, as the moment
  // matrix depends on it.
  const std::size_t rows = source.record(q).shape[0];
  std::vector<float> w(rows * cols);
  // synth wrote the checkpoint in F32, so the bytes can be read straight into floats and the
  // library starts from the same values as the tool.
  source.read(q, w.data(), w.size() * 4);
  buffer<unsigned int> codes;
  buffer<rururivo::bfloat16_t> scales;
  buffer<int> zeros;
  gorvel::quantize_matrix_options options;
  // A bare pointer carries no size: the matrix behind it must be cols by cols, in the column order
  // of the weight.
  options.second_moment = moment.data();
  const gorvel::quantization_error fed =
      gorvel::quantize_matrix(w.data(), rows, cols, codes, scales, zeros, options);
  // The tolerance leaves room for rounding in the sums and no more, so different codes or scales
  // in the tool would show up here.
  EXPECT_NEAR(tool_rms, fed.relative_rms(), 1e-12);
  // Called without options, and so without the second moment: this is the per-weight search on the
  // same values. It writes to the same three buffers, whose contents the test does not use.
  const gorvel::quantization_error plain =
      gorvel::quantize_matrix(w.data(), rows, cols, codes, scales, zeros);
  EXPECT_GT(fed.relative_rms(), plain.relative_rms());

  // A vector entry is no second moment; the method needs a file and a name.
  write_importance(dir + "/vector.safetensors", {{q, skewed(cols)}});
  // The same 256 values are accepted as an entry in the tests above; with error feedback the
  // expected shape becomes [256, 256], so the file is refused with status 1.
  const tool_result vector = run_gorvel({"quantize", dir + "/src", dir + "/v", "--importance",
                                         dir + "/vector.safetensors", "--method", "error-feedback"},
                                        dir);
  EXPECT_EQ(vector.status, 1);
  EXPECT_TRUE(contains(vector.err, "must be F32 of shape [256, 256]")) << vector.err;
  EXPECT_FALSE(file_exists(dir + "/v"));
  // First error feedback without a file, then a method name that the tool does not accept.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--method", "error-feedback"},
        std::vector<std::string>{"--importance", file, "--method", "gptq"}}) {
    std::vector<std::string> words = {"quantize", dir + "/src", dir + "/u"};
    words.insert(words.end(), extra.begin(), extra.end());
    const tool_result u = run_gorvel(words, dir);
    // Both mistakes are in the command line itself, hence status 2 and not 1. The two runs can
    // share one output path because neither may create it.
    EXPECT_EQ(u.status, 2) << u.err;
    EXPECT_FALSE(file_exists(dir + "/u"));
  }
}

}  // namespace
