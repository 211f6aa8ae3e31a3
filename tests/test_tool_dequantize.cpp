// gorvel dequantize: a 4-bit model written back as a float checkpoint, from
// its source and from its converted form, against the library's own
// dequantization of the packed chunks; shards, the copied configuration, and
// the outputs it refuses. Also the half-precision rounding it uses.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gorvel/bfloat16.hpp"
#include "gorvel/checkpoint.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "half.hpp"
#include "model_builder.hpp"
#include "support.hpp"
#include "tool_runner.hpp"

using namespace test_support;

namespace {

// Every finite half comes back from its float; a float halfway between two
// neighbours goes to the even one, a hair off it to the nearer one.
TEST(HalfPrecision, RoundsToNearestTiesToEven) {
  using gorvel_detail::float_to_half;
  using gorvel_detail::half_to_float;
  // The counter is wider than the 16-bit patterns it walks: a std::uint16_t would wrap from 0xFFFF
  // to 0 and the loop would not end.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    // An exponent field of all ones with a nonzero fraction is a NaN. NaN compares unequal to
    // itself and its payload need not survive the trip, so these patterns are checked by class and
    // exponent, not by the exact bits.
    if ((bits & 0x7C00u) == 0x7C00u && (bits & 0x3FFu) != 0) {
      EXPECT_TRUE(std::isnan(half_to_float(bits)));
      EXPECT_EQ(float_to_half(half_to_float(bits)) & 0x7C00u, 0x7C00u);
      continue;
    }
    // Both zeros, the subnormals and the two infinities pass through here too, each with its sign.
    // The fatal assertion ends the test at the first wrong pattern; a plain expectation could
    // report tens of thousands.
    ASSERT_EQ(float_to_half(half_to_float(bits)), bits) << h;
    // The pattern after 0x7BFF is infinity and the one after 0x7C00 is a NaN, so neither has a
    // finite midpoint to test. Masking the sign bit stops the negative half of the range at the
    // same place; that edge is tested after the loop.
    if ((bits & 0x7FFFu) >= 0x7BFFu) continue;  // the largest finite and infinity
    // Adding one to the pattern gives the neighbour of the next larger magnitude for either sign,
    // also across the step from subnormal to normal (0x03FF to 0x0400). For negative values b
    // therefore lies below a, and b - a is negative.
    const auto next = static_cast<std::uint16_t>(bits + 1);
    const float a = half_to_float(bits);
    const float b = half_to_float(next);
    const float mid = a + (b - a) / 2;  // exact: halves have 11 significant bits
    // An odd pattern has an even successor, so the tie goes up exactly when the low bit is set.
    // Between 0x3C00 (1.0) and 0x3C01 (1.0009765625) the midpoint 1.00048828125 goes to 0x3C00;
    // between 0x3C01 and 0x3C02 it goes to 0x3C02.
    ASSERT_EQ(float_to_half(mid), (bits & 1u) ? next : bits) << h;
    // One float step off the midpoint changes only the lowest of the bits that rounding drops, so
    // a conversion that ignored them would still see a tie here and fail for one parity or the
    // other.
    ASSERT_EQ(float_to_half(std::nextafter(mid, a)), bits) << h;
    ASSERT_EQ(float_to_half(std::nextafter(mid, b)), next) << h;
  }
  // The largest finite half is 65504 and the next step would be 65536, so 65520 is the halfway
  // point. 0x7BFF is odd, hence the tie goes to infinity, while the float just below it stays
  // finite.
  EXPECT_EQ(float_to_half(65519.99f), 0x7BFFu);
  EXPECT_EQ(float_to_half(65520.0f), 0x7C00u);
  EXPECT_EQ(float_to_half(-1e30f), 0xFC00u);
  // Far under half of the smallest subnormal, 2^-24, so the result is positive zero.
  EXPECT_EQ(float_to_half(1e-30f), 0u);
}

// The two model folders are built once and shared by the tests of the suite, so they must stay
// unchanged: a test that needs another layout makes its own folder, and outputs go to folders from
// fresh_out().
class Dequantize : public testing::Test {
 protected:
  // A float checkpoint quantized (lm_head: 1000 rows, padded to 1024 once
  // converted; k and v: 128 rows, two heads of 64), its source alone in one
  // folder and beside its conversion in another, with a tokenizer file.
  static void SetUpTestSuite() {
    // Leaves root_ null and ok_ false. SetUp then skips each test before anything dereferences
    // root_.
    if (std::string(GORVEL_TOOL_PATH).empty()) return;
    // This has to come before the first run(), source_dir() or converted_dir(), which all
    // dereference root_.
    root_ = new std::string(fresh_dir());
    const std::string f = *root_ + "/float";
    // The outcome is kept in ok_ for SetUp to assert, so a failed build shows up in each test. The
    // quantize step runs only if synth succeeded.
    ok_ = run({"synth", f, "--float", "--dtype", "BF16", "--layers", "2", "--hidden", "512",
               "--intermediate", "1024", "--vocab", "1000", "--kv-dim", "128", "--quiet"})
                  .status == 0 &&
          run({"quantize", f, source_dir(), "--quiet"}).status == 0;
    if (!ok_) return;
    // Written before the copy so that both folders hold it; the configuration test expects to find
    // it in the output.
    write_file(source_dir() + "/tokenizer.json", "{\"model\": {}}\n");
    // Conversion works inside the folder it is given, so it gets a copy and source_dir() stays
    // unconverted.
    std::filesystem::copy(source_dir(), converted_dir());
    ok_ = run({"convert", converted_dir(), "--quiet"}).status == 0;
  }
  static void TearDownTestSuite() {
    // root_ is null when the suite built nothing; the delete below accepts that.
    if (root_) std::filesystem::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // The skip comes before the assertion because ok_ is also false when there is no tool, and
    // that case should not count as a failure.
    if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    ASSERT_TRUE(ok_);
  }

  static tool_result run(const std::vector<std::string>& args) { return run_gorvel(args, *root_); }
  static std::string source_dir() { return *root_ + "/source"; }
  static std::string converted_dir() { return *root_ + "/converted"; }
  static std::string fresh_out() { return fresh_dir(); }

  // Owned by the suite: made in SetUpTestSuite, removed and freed in TearDownTestSuite.
  static std::string* root_;
  static bool ok_;
};

std::string* Dequantize::root_ = nullptr;
bool Dequantize::ok_ = false;

// Returns the raw bytes as a string, so two tensors can be compared bit for bit with ==. Callers
// wrap that in EXPECT_TRUE, which keeps megabytes of binary data out of a failure message.
std::string tensor_bytes(gorvel::container& c, const std::string& name) {
  bytes b;
  c.read(name, b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

const std::vector<std::string> packed_names = {
    "lm_head.weight",
    "model.layers.0.self_attn.k_proj.weight",
    "model.layers.1.self_attn.q_proj.weight",
    "model.layers.1.mlp.down_proj.weight",
    "model.layers.1.mlp.up_proj.weight",
};

TEST_F(Dequantize, SourceAndConvertedGiveTheSameWeightsAsTheLibrarysDequantization) {
  const std::string from_source = fresh_out();
  const std::string from_converted = fresh_out();
  const std::string bf16_out = fresh_out();
  const std::string bf16_source = fresh_out();
  // The type is given in lower case here and in upper case for the converted model; both must be
  // accepted and give F32.
  tool_result r = run({"dequantize", source_dir(), from_source, "--dtype", "f32", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"dequantize", converted_dir(), from_converted, "--dtype", "F32", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("converted"), true);
  // Two layers of seven projections (q, k, v, o, gate, up, down) and lm_head: 2 * 7 + 1 = 15.
  EXPECT_EQ(doc.at("dequantized"), 15);  // lm_head and 7 a layer
  // No --dtype in these two runs: the loop below expects BF16 as the default.
  ASSERT_EQ(run({"dequantize", converted_dir(), bf16_out, "--quiet"}).status, 0);
  ASSERT_EQ(run({"dequantize", source_dir(), bf16_source, "--quiet"}).status, 0);

  gorvel::container a(from_source + "/model.safetensors");
  gorvel::container b(from_converted + "/model.safetensors");
  gorvel::container c(bf16_out + "/model.safetensors");
  gorvel::container d(bf16_source + "/model.safetensors");
  EXPECT_EQ(a.names(), b.names());
  EXPECT_EQ(a.names().size(), 15u + 2u * 2u + 2u);  // and the norms, embeddings
  // The whole metadata is compared, so an entry about quantization carried over from the source
  // would fail here.
  EXPECT_EQ(a.metadata(), nlohmann::json({{"format", "pt"}}));

  // Opened on the converted folder, this supplies the reference: which tensors are packed, and
  // their chunks.
  GORV packed(converted_dir());
  for (const auto& name : a.names()) {
    SCOPED_TRACE(name);
    const tensor_metadata& ra = a.record(name);
    EXPECT_EQ(ra.dtype, "F32");
    EXPECT_EQ(ra.shape, b.record(name).shape);
    EXPECT_EQ(c.record(name).dtype, "BF16");
    const std::string fa = tensor_bytes(a, name);
    const std::string fb = tensor_bytes(b, name);
    const std::string hc = tensor_bytes(c, name);
    if (packed.get_tensor_metadata(name).dtype != "GORV") {
      // Plain tensors: the converted model keeps them in bfloat16.
      const auto wide = values_of<float>(fa);
      // Only the source's side is rounded, since the converted side has already been through
      // bfloat16. Widening a bfloat16 to float is exact, so plain equality is the right test.
      const auto narrow = values_of<float>(fb);
      ASSERT_EQ(wide.size(), narrow.size());
      for (std::size_t i = 0; i < wide.size(); ++i)
        ASSERT_EQ(static_cast<float>(rururivo::bfloat16_t(wide[i])), narrow[i]) << i;
      continue;
    }
    EXPECT_TRUE(fa == fb) << "the source and its conversion differ";
    // The library's dequantization of the packed chunks, padded rows cut.
    bytes chunks;
    packed.load_weights(chunks, name);
    // The column count is the only dimension passed on, so the result covers the padded rows as
    // well. For lm_head that is 1024 * 512 * 4 = 2097152 bytes against 2048000 in the checkpoint.
    const int cols = static_cast<int>(ra.shape[1]);
    bytes as_float, as_bf16;
    GORV::gorv_dequantize<float>(as_float, chunks, cols);
    GORV::gorv_dequantize<bfloat16_t>(as_bf16, chunks, cols);
    // This must be fatal, because the memcmp below reads fa.size() bytes from as_float. Rows are
    // stored one after another with the padding last, so comparing that prefix is enough to leave
    // the padding out.
    ASSERT_GE(as_float.size(), fa.size());
    EXPECT_EQ(std::memcmp(as_float.data(), fa.data(), fa.size()), 0);
    ASSERT_EQ(hc.size(), fa.size() / 2);
    // The two BF16 outputs have different references: the converted model's must match the
    // library's own bfloat16 dequantization, the source's must match the rounded floats. They are
    // not compared with each other.
    EXPECT_EQ(std::memcmp(as_bf16.data(), hc.data(), hc.size()), 0);
    // BF16 from the source: the float values rounded once.
    const auto wide = values_of<float>(fa);
    const auto rounded = values_of<std::uint16_t>(tensor_bytes(d, name));
    ASSERT_EQ(rounded.size(), wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i)
      ASSERT_EQ(rounded[i], rururivo::bfloat16_t(wide[i]).bits()) << i;
  }
  // The shape is the one before conversion, 1000 rows and not the padded 1024.
  EXPECT_EQ(a.record("lm_head.weight").shape, (std::vector<std::size_t>{1000, 512}));
  EXPECT_EQ(a.record("model.layers.0.self_attn.k_proj.weight").shape,
            (std::vector<std::size_t>{128, 512}));
  for (const auto& dir : {from_source, from_converted, bf16_out, bf16_source})
    std::filesystem::remove_all(dir);
}

TEST_F(Dequantize, ShardsHoldTheSameTensorsAndTheConfigurationIsAPlainOne) {
  const std::string one = fresh_out();
  const std::string sharded = fresh_out() + "/new/out";  // missing parents are made
  ASSERT_EQ(run({"dequantize", source_dir(), one, "--dtype", "F16", "--quiet"}).status, 0);
  const tool_result r =
      run({"dequantize", source_dir(), sharded, "--dtype", "F16", "--sharded", "1MB"});
  ASSERT_EQ(r.status, 0) << r.err;

  const nlohmann::json index =
      nlohmann::json::parse(read_file(sharded + "/model.safetensors.index.json"));
  gorvel::container whole(one + "/model.safetensors");
  // Opened through the index, the shards read as one container, so names, records and bytes can be
  // compared directly with the single file.
  gorvel::container parts(sharded + "/model.safetensors.index.json");
  EXPECT_EQ(parts.names(), whole.names());
  EXPECT_GT(parts.shard_files().size(), 2u);
  std::uint64_t total = 0;
  for (const auto& name : whole.names()) {
    EXPECT_TRUE(tensor_bytes(parts, name) == tensor_bytes(whole, name)) << name;
    EXPECT_EQ(parts.record(name).dtype, "F16");
    // The index holds bare file names relative to its own folder, while tensor_file() gives the
    // path with the folder.
    EXPECT_EQ(sharded + "/" + index.at("weight_map").at(name).get<std::string>(),
              parts.tensor_file(name));
    // total_size counts tensor data only, not the shards' headers.
    total += whole.record(name).byte_size;
  }
  EXPECT_EQ(index.at("metadata").at("total_size"), total);
  for (const auto& shard : parts.shard_files()) {
    const auto size = std::filesystem::file_size(shard);
    // A safetensors file starts with the header's length as eight little-endian bytes, then the
    // header, then the data; what remains after both is the data size compared below.
    const std::uint64_t header = read_le64(read_file(shard));
    // At most 1 MB of data unless a tensor alone is larger.
    gorvel::container c(shard);
    // The limit is decimal. In F16 lm_head takes 1000 * 512 * 2 = 1024000 bytes, more than 1 MB,
    // so it must sit alone in its shard.
    EXPECT_TRUE(size - 8 - header <= 1000000 || c.names().size() == 1) << shard;
  }

  // config.json: no quantization record, the output's type, its own head.
  const nlohmann::json before = nlohmann::json::parse(read_file(source_dir() + "/config.json"));
  const nlohmann::json after = nlohmann::json::parse(read_file(sharded + "/config.json"));
  // The weights are plain floats now; a loader that still found this record would treat them as
  // quantized.
  EXPECT_FALSE(after.contains("quantization_config"));
  EXPECT_EQ(after.at("torch_dtype"), "float16");
  EXPECT_EQ(after.at("tie_word_embeddings"), false);
  EXPECT_EQ(after.at("hidden_size"), before.at("hidden_size"));
  EXPECT_EQ(read_file(sharded + "/tokenizer.json"), read_file(source_dir() + "/tokenizer.json"));
  EXPECT_NE(r.out.find("copied: config.json, tokenizer.json"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(sharded + "/model.safetensors"));
  std::filesystem::remove_all(one);
}

// Every file of folder `dir`, by name.
std::map<std::string, std::string> files_of(const std::string& dir) {
  // Keyed by name, so two folders compare equal exactly when they hold the same names with the
  // same contents, whatever order they are listed in.
  std::map<std::string, std::string> files;
  for (const auto& name : folder_entries(dir)) files[name] = read_file(dir + "/" + name);
  return files;
}

TEST_F(Dequantize, TheFilesAreTheSameWhateverTheThreadCount) {
  // A vocabulary of 5000: lm_head and the embeddings take several steps of
  // values each, so that one step is written while the next is made.
  const std::string wide = fresh_out();
  // 5000 * 512 makes 2560000 values in each of the two large tensors.
  ASSERT_EQ(
      run({"synth", wide + "/float", "--float", "--dtype", "BF16", "--layers", "1", "--hidden",
           "512", "--intermediate", "1024", "--vocab", "5000", "--kv-dim", "512", "--quiet"})
          .status,
      0);
  ASSERT_EQ(run({"quantize", wide + "/float", wide + "/source", "--quiet"}).status, 0);
  std::filesystem::copy(wide + "/source", wide + "/converted");
  ASSERT_EQ(run({"convert", wide + "/converted", "--quiet"}).status, 0);
  struct run_case {
    std::string model;
    std::vector<std::string> options;
  };
  // Both forms of the model, all three output types, and single-file as well as sharded output. In
  // each case options[1] is the type, which the trace message uses.
  const std::vector<run_case> cases = {
      {wide + "/converted", {"--dtype", "BF16"}},
      {wide + "/source", {"--dtype", "F32", "--sharded", "3MB"}},
      {wide + "/converted", {"--dtype", "F16"}},
      {converted_dir(), {"--dtype", "bf16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.options[1]);
    std::map<std::string, std::string> first;
    // The single-threaded run comes first and becomes the reference for the other two.
    for (const char* threads : {"1", "2", "5"}) {
      const std::string out = fresh_out();
      std::vector<std::string> args = {"dequantize", c.model, out, "--quiet", "--threads", threads};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const tool_result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto files = files_of(out);
      if (first.empty())
        first = files;
      else
        EXPECT_TRUE(files == first) << "--threads " << threads;
      std::filesystem::remove_all(out);
    }
    // Guards the comparison itself: if the runs wrote nothing, first would stay empty and no two
    // outputs would have been compared.
    EXPECT_GT(first.size(), 1u);
  }
  // The library's default (one thread) and all the machine's.
  gorvel::dequantize_options options;
  const std::string one = fresh_out();
  const std::string all = fresh_out();
  gorvel::dequantize_model(source_dir(), one, options);
  // In the library zero asks for all the machine's threads; the tool refuses the same number as a
  // usage error, checked at the end of this test.
  options.threads = 0;
  gorvel::dequantize_model(source_dir(), all, options);
  EXPECT_TRUE(files_of(one) == files_of(all));
  for (const auto& dir : {one, all, wide}) std::filesystem::remove_all(dir);

  const tool_result r = run({"dequantize", source_dir(), fresh_out(), "--threads", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
}

// A full disk (as the writer sees it) with the writes on their own thread:
// thrown on the caller's, nothing under a final name, the thread joined.
TEST_F(Dequantize, AFullDiskWithAWritingThreadIsThrownAndLeavesNoFile) {
  const std::string out = fresh_out();
  gorvel::dequantize_options options;
  options.threads = 2;
  {
    // 262144 bytes, while lm_head alone has 512000 values, so the output cannot fit. The inner
    // block ends the limit's life before the folder is examined and later tests write their files.
    const file_size_limit limit(256 << 10);
    expect_throws_with<gorvel::error>(
        [&] { gorvel::dequantize_model(converted_dir(), out, options); }, "cannot write");
  }
  // Matching on "model" covers a single file, shards and an index alike.
  for (const auto& name : folder_entries(out))
    EXPECT_EQ(name.find("model"), std::string::npos) << name;
  std::filesystem::remove_all(out);
}

TEST_F(Dequantize, RefusesWhatItCannotWriteAndLeavesTheFolderAsItWas) {
  const std::string holds_gorv = fresh_out();
  // The content is no valid model; the refusal must come from the file's name alone, and the text
  // shows later that it was not overwritten.
  write_file(holds_gorv + "/model.gorv", "old");
  const std::string no_config = fresh_out();
  // A converted model without its config.json. The row count of k_proj is then unknown, and with
  // it the place where padding would have to be cut.
  std::filesystem::copy_file(converted_dir() + "/model.gorv", no_config + "/model.gorv");
  const std::string empty = fresh_out();
  struct refusal {
    std::vector<std::string> args;
    // Status 1 stands for a model or folder that cannot be used, 2 for a mistake on the command
    // line.
    int status;
    std::string message;
  };
  const std::vector<refusal> cases = {
      {{"dequantize", source_dir(), holds_gorv}, 1, "already holds a model file, model.gorv"},
      {{"dequantize", source_dir(), source_dir()}, 1, "is the model's own folder"},
      {{"dequantize", empty, fresh_out()}, 1, "no model in " + empty},
      {{"dequantize", no_config, fresh_out()},
       1,
       "cannot tell the rows of model.layers.0.self_attn.k_proj.weight"},
      {{"dequantize", source_dir(), fresh_out(), "--dtype", "F8"}, 2, "--dtype must be"},
      {{"dequantize", source_dir(), fresh_out(), "--sharded", "1XB"}, 2, "--sharded must be"},
      {{"dequantize", source_dir()}, 2, "missing OUT_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const tool_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(holds_gorv + "/model.gorv"), "old");
  // The refused run must not have left a partial output or a copied file beside the old one.
  EXPECT_EQ(folder_entries(holds_gorv), std::vector<std::string>{"model.gorv"});

  // With --json the failure is reported on standard output as a document, and the exit status
  // stays 1.
  const tool_result j = run({"dequantize", empty, fresh_out(), "--json"});
  EXPECT_EQ(j.status, 1);
  const nlohmann::json doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_NE(doc.at("problems").at(0).get<std::string>().find("no model in " + empty),
            std::string::npos)
      << doc.dump(2);
}

}  // namespace
