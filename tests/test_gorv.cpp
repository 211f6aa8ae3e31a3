// The model handle, output records, packed layout, model header and the
// converter, checked against the byte layout of the GORV model file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "internal.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using rururivo::bfloat16_t;
using peer = gorvel_private_access;

namespace {

// A header-only model directory: enough for the survey, which reads no data.
std::string dir_with_names(const std::vector<std::pair<std::string, std::string>>& names_dtypes) {
  // Each tensor gets shape {1} and eight zero bytes whatever its dtype. That suits callers that
  // only construct a GORV and look at names, dtypes and the flag. A test that converts needs data
  // matching its dtype and shape, as write_source supplies.
  std::vector<tensor_spec> t;
  for (const auto& [name, dtype] : names_dtypes)
    t.push_back({name, dtype, {1}, std::string(8, '\0')});
  const std::string dir = fresh_dir();
  write_file(dir + "/model.safetensors", build_container(t));
  return dir;
}

}  // namespace

// --- Model directory and survey ----------------------------------------------

TEST(ModelDirectory, PrefersTheConvertedFileAndFallsBack) {
  const std::string dir =
      dir_with_names({{"model.layers.0.input_layernorm.weight", "F32"}, {"w", "F32"}});
  {
    // The inner scope ends both handles on the source file before model.gorv is written next to
    // it. The second handle gets the directory with a trailing slash and must find the same single
    // layer.
    GORV g(dir);
    EXPECT_FALSE(g.is_a_quantized_model);
    EXPECT_EQ(g.num_layers, 1);
    GORV slash(dir + "/");
    EXPECT_EQ(slash.num_layers, 1);
  }
  // A model.gorv beside it wins, and its content decides the flag.
  write_file(dir + "/model.gorv",
             build_container({{"packed", "GORV", {32, 256}, std::string(5120, '\0')}}));
  GORV g(dir);
  EXPECT_TRUE(g.is_a_quantized_model);
  // Zero layers shows that the survey ran on model.gorv alone: its only tensor is "packed", while
  // the model.safetensors beside it would give one layer.
  EXPECT_EQ(g.num_layers, 0);
  // A 32 by 256 tensor is exactly one chunk: 8192 weights at five bits each, and 8192 * 5 / 8 =
  // 5120 bytes.
  EXPECT_EQ(g.get_tensor_metadata("packed").byte_size, 5120u);
  EXPECT_EQ(g.get_weight_per_chunk(), 8192);
  EXPECT_EQ(g.get_block_size(), 5120);
}

TEST(ModelDirectory, NeitherFileEndsTheProcess) {
  const std::string dir = fresh_dir();
  // The constructor exits instead of throwing, so it has to run in the child process that
  // EXPECT_EXIT starts. With neither file there, the message names model.safetensors, the
  // fallback, and not model.gorv.
  EXPECT_EXIT(GORV{dir}, testing::ExitedWithCode(1),
              "Failed to open file: " + dir + "/model.safetensors");
}

TEST(ModelDirectory, OneRulePicksTheFileAndGorvOpensIt) {
  // model.gorv holds a GORV tensor and model.safetensors does not, so the
  // flag of the opened object tells which one it opened.
  const std::string gorv_file =
      build_container({{"packed", "GORV", {32, 256}, std::string(5120, '\0')}});
  const std::string source_file = build_container({{"w", "F32", {1}, std::string(4, '\0')}});
  using gorvel::model_file;
  // One directory layout: make fills a fresh directory, and the remaining fields say what
  // locate_model must report for it.
  struct layout {
    const char* what;
    std::function<void(const std::string& dir)> make;
    model_file expected;
    const char* path;    // relative to the directory; for none, the file named
    const char* reason;  // part of the reason, for none
  };
  const std::vector<layout> cases = {
      {"both files",
       [&](const std::string& d) {
         write_file(d + "/model.gorv", gorv_file);
         write_file(d + "/model.safetensors", source_file);
       },
       model_file::gorv, "/model.gorv", ""},
      {"a link to model.gorv",
       [&](const std::string& d) {
         write_file(d + "/real.gorv", gorv_file);
         // The link target is relative, so it resolves against the folder that holds the link. The
         // path expected back is the link's own name and not real.gorv. An ASSERT inside these
         // lambdas returns from the lambda only, and the test body goes on.
         ASSERT_EQ(symlink("real.gorv", (d + "/model.gorv").c_str()), 0);
       },
       model_file::gorv, "/model.gorv", ""},
      {"only the source",
       [&](const std::string& d) { write_file(d + "/model.safetensors", source_file); },
       model_file::safetensors, "/model.safetensors", ""},
      {"model.gorv is a FIFO",
       [&](const std::string& d) {
         // Opening a FIFO for reading can block until a writer appears, so a model.gorv of this
         // kind has to be passed over by its file type. The source beside it is then chosen as if
         // model.gorv were absent.
         ASSERT_EQ(mkfifo((d + "/model.gorv").c_str(), 0644), 0);
         write_file(d + "/model.safetensors", source_file);
       },
       model_file::safetensors, "/model.safetensors", ""},
      {"model.gorv is a folder",
       [&](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/model.gorv").c_str(), 0755), 0);
         write_file(d + "/model.safetensors", source_file);
       },
       model_file::safetensors, "/model.safetensors", ""},
      {"only a shard index",
       [&](const std::string& d) {
         write_file(d + "/model.safetensors.index.json", R"({"weight_map": {}})");
       },
       model_file::sharded_index, "/model.safetensors.index.json", ""},
      {"an empty folder", [](const std::string&) {}, model_file::none, "/model.safetensors",
       "holds none of model.gorv, model.safetensors and model.safetensors.index.json"},
      {"only a FIFO model.gorv",
       [&](const std::string& d) { ASSERT_EQ(mkfifo((d + "/model.gorv").c_str(), 0644), 0); },
       model_file::none, "/model.safetensors", "its model.gorv is not a readable regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir();
    c.make(dir);
    // The location is checked on its own first; the same directory then goes to GORV, so the two
    // cannot drift apart in which file they pick.
    const gorvel::model_location where = gorvel::locate_model(dir);
    EXPECT_EQ(where.file, c.expected);
    EXPECT_EQ(where.path, dir + c.path);
    EXPECT_TRUE(contains(where.reason, c.reason));
    // The reason is filled exactly when no file was chosen. This also covers the successful cases,
    // whose expected reason is the empty string and so says little in the check above.
    EXPECT_EQ(where.reason.empty(), c.expected != model_file::none);
    if (c.expected != model_file::none) {
      // Opened in a child with an alarm, so that a hang on a special file fails.
      EXPECT_EXIT(
          {
            alarm(30);
            GORV g(dir);
            std::exit(g.is_a_quantized_model ? 10 : 11);
          },
          testing::ExitedWithCode(c.expected == model_file::gorv ? 10 : 11), "");
    } else {
      // GORV and check_model refuse with the same line, the fixed text first.
      const std::vector<std::string> problems = messages(gorvel::check_model(dir));
      ASSERT_EQ(problems.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the result is 0 on a match and npos otherwise.
      EXPECT_EQ(problems[0].rfind("Failed to open file: " + dir + "/model.safetensors: ", 0), 0u)
          << problems[0];
      EXPECT_EXIT(GORV{dir}, testing::ExitedWithCode(1), regex_literal(problems[0] + "\n"));
    }
  }
}

// A path that is itself a file is treated like a directory when the message is built, so the
// refusal names dir/model.safetensors/model.safetensors. The reason after it tells the user what
// was really wrong with the path.
TEST(ModelDirectory, AFileOrNothingWhereTheDirectoryShouldBe) {
  const std::string dir = fresh_dir();
  write_file(dir + "/model.safetensors", build_container({}));
  const std::string file = dir + "/model.safetensors";
  const gorvel::model_location given_a_file = gorvel::locate_model(file);
  EXPECT_EQ(given_a_file.file, gorvel::model_file::none);
  EXPECT_TRUE(contains(given_a_file.reason,
                       "a file was given where a model directory is expected: " + file));
  EXPECT_EXIT(
      GORV{file}, testing::ExitedWithCode(1),
      regex_literal("Failed to open file: " + file + "/model.safetensors: a file was given"));
  EXPECT_TRUE(contains(gorvel::locate_model(dir + "/missing").reason,
                       "no such directory: " + dir + "/missing"));
}

// A number in a name sets num_layers, but the survey walks only the layers
// that hold tensors: the first missing name is reported at once.
TEST(ModelDirectory, AHugeLayerIndexCostsNothing) {
  // Both indices leave room for index + 1 in an int, since 2000000001 is below 2147483647. They
  // are big enough that work or memory in proportion to the layer count would show.
  for (const int index : {10000000, 2000000000}) {
    SCOPED_TRACE(index);
    const std::string layer = "model.layers." + std::to_string(index) + ".input_layernorm.weight";
    const std::string alone = fresh_dir();
    write_file(alone + "/model.safetensors",
               build_container({{layer, "F32", {1}, std::string(4, '\0')}}));
    EXPECT_EQ(GORV(alone).num_layers, index + 1);
    // Called inside the EXPECT_EXIT statements, so the limit of 256 MiB of address space binds
    // only the child. It is left out under AddressSanitizer, which reserves far more address space
    // than that for itself.
    const auto bounded = [] {
#if !defined(__SANITIZE_ADDRESS__)
      // A list of names per layer would need gigabytes; a few megabytes do.
      const rlimit limit{std::size_t{256} << 20, std::size_t{256} << 20};
      setrlimit(RLIMIT_AS, &limit);
#endif
    };
    // The source holds nothing but one layer norm, so the conversion stops at lm_head.weight, the
    // first name it looks for, before any layer is considered.
    EXPECT_EXIT(
        {
          bounded();
          GORV(alone).convert_model(alone + "/model.gorv");
        },
        testing::ExitedWithCode(1), regex_literal("Tensor not found: lm_head.weight\n"));

    // With the model-level tensors present, the first missing name is layer 0's.
    std::vector<tensor_spec> t;
    add_packed(t, "lm_head.weight", random_quantized(32, 256, 1));
    t.push_back({"model.embed_tokens.weight", "BF16", {4}, std::string(8, '\0')});
    t.push_back({"model.norm.weight", "F32", {1}, std::string(4, '\0')});
    t.push_back({layer, "F32", {1}, std::string(4, '\0')});
    const std::string dir = fresh_dir();
    write_file(dir + "/model.safetensors", build_container(t));
    const std::string first =
        "Tensor not found: model.layers.0.input_layernorm.weight: layers 0 to " +
        std::to_string(index - 1) + " hold no tensors";
    // conversion_plan looks names up in the same order as the conversion but writes no output, so
    // the missing layer is found without a target path. For index 10000000 the message speaks of
    // layers 0 to 9999999.
    EXPECT_EXIT(
        {
          bounded();
          GORV(dir).conversion_plan();
        },
        testing::ExitedWithCode(1), regex_literal(first));
    // The check lists the run of empty layers once, then the last layer's eight missing names.
    const std::vector<std::string> problems = messages(gorvel::check_model(dir));
    ASSERT_EQ(problems.size(), 9u);
    EXPECT_TRUE(contains(problems[0], first));
    EXPECT_EQ(problems[1], "Tensor not found: model.layers." + std::to_string(index) +
                               ".self_attn.q_proj.weight");
  }
}

TEST(ModelDirectory, SurveyOfNamesAndDtypes) {
  struct survey_case {
    std::vector<std::pair<std::string, std::string>> tensors;
    int layers;
    bool quantized;
  };
  std::vector<std::pair<std::string, std::string>> thirty_two;
  for (int i = 0; i < 32; ++i)
    thirty_two.push_back({"model.layers." + std::to_string(i) + ".input_layernorm.weight", "F32"});
  // The layer count is the highest index plus one, not the number of layers seen: layer 5 alone
  // gives 6. A name counts only if it starts with "model.layers.", goes on with a non-negative
  // index and ends in ".input_layernorm.weight", so the "x." prefix and the post-attention norm
  // both give 0. The flag depends on a GORV dtype; I8 does not set it.
  const std::vector<survey_case> cases = {
      {thirty_two, 32, false},
      {{{"model.layers.5.input_layernorm.weight", "F32"}}, 6, false},
      {{{"model.norm.weight", "F32"}}, 0, false},
      {{{"model.layers.-1.input_layernorm.weight", "F32"}}, 0, false},
      {{{"x.model.layers.3.input_layernorm.weight", "F32"}}, 0, false},
      {{{"model.layers.7.post_attention_layernorm.weight", "F32"}}, 0, false},
      // Indices that do not fit in an int, or whose successor does not, count for nothing.
      {{{"model.layers.2147483647.input_layernorm.weight", "F32"}}, 0, false},
      {{{"model.layers.99999999999.input_layernorm.weight", "F32"},
        {"model.layers.2.input_layernorm.weight", "F32"}},
       3,
       false},
      {{{"b", "I8"}}, 0, false},
      {{{"a", "GORV"}}, 0, true},
  };
  for (const auto& c : cases) {
    // The trace label reads the first tensor, so each case in the table needs at least one.
    SCOPED_TRACE(c.tensors.front().first + " " + c.tensors.front().second);
    GORV g(dir_with_names(c.tensors));
    EXPECT_EQ(g.num_layers, c.layers);
    EXPECT_EQ(g.is_a_quantized_model, c.quantized);
  }
}

TEST(ModelDirectory, PackedByteSizeIsFiveBitsPerWeight) {
  const std::string dir = fresh_dir();
  // Twelve weights take 60 bits, or 7.5 bytes, and count as the 7 that integer division gives: 12
  // * 5 / 8. For 8192 weights the division is exact and gives 5120.
  write_file(dir + "/model.safetensors",
             build_container({{"a", "GORV", {12}, std::string(7, '\0')},
                              {"b", "GORV", {8192}, std::string(5120, '\0')}}));
  GORV g(dir);
  EXPECT_EQ(g.get_tensor_metadata("a").byte_size, 7u);
  EXPECT_EQ(g.get_tensor_metadata("b").byte_size, 5120u);
}

// --- Output records and bfloat16 conversion ------------------------------------

TEST(OutputRecords, PackedAndPlainRecords) {
  // One source record, the packed switch, and the output record expected from them. The offsets
  // are not listed, because they depend on the records that came before.
  struct record_case {
    tensor_metadata source;
    bool packed;
    std::vector<size_t> shape;
    std::string dtype;
    size_t elements;
    size_t bytes;
  };
  // A packed source counts 32-bit words, eight codes each, so {100, 32} has 256 columns; its 100
  // rows round up to 128, which makes 32768 weights and 20480 bytes. The source dtype plays no
  // part once packed is true. Unpacked, "F32" becomes "BF16" at half the size, while the
  // lower-case "f32" is not matched and keeps its 12 bytes. The {9, 9} offsets are stale on
  // purpose and must be replaced.
  const std::vector<record_case> cases = {
      {{"w", {4096, 512}, "I32", {}, 0, 0}, true, {4096, 4096}, "GORV", 16777216, 10485760},
      {{"w", {100, 32}, "I32", {}, 0, 0}, true, {128, 256}, "GORV", 32768, 20480},
      {{"w", {1, 32}, "BF16", {}, 0, 0}, true, {32, 256}, "GORV", 8192, 5120},
      {{"w", {32, 32}, "I32", {}, 0, 0}, true, {32, 256}, "GORV", 8192, 5120},
      {{"n", {4096}, "F32", {9, 9}, 4096, 16384}, false, {4096}, "BF16", 4096, 8192},
      {{"n", {4096}, "BF16", {9, 9}, 4096, 8192}, false, {4096}, "BF16", 4096, 8192},
      {{"n", {3}, "f32", {9, 9}, 3, 12}, false, {3}, "f32", 3, 12},
  };
  // convert_to_gorv takes the running offset by reference and moves it past each record, while
  // expected_offset is advanced here independently. The first record covers 0 to 10485760, so the
  // second starts there and ends at 10506240. Reordering the cases changes the offsets but not the
  // test.
  size_t offset = 0;
  size_t expected_offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.dtype + " packed=" + std::to_string(c.packed));
    const tensor_metadata out = peer::convert_to_gorv(scratch_model(), c.source, c.packed, offset);
    EXPECT_EQ(out.name, c.source.name);
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.dtype, c.dtype);
    EXPECT_EQ(out.element_count, c.elements);
    EXPECT_EQ(out.byte_size, c.bytes);
    EXPECT_EQ(out.data_offsets, (std::vector<size_t>{expected_offset, expected_offset + c.bytes}));
    expected_offset += c.bytes;
    EXPECT_EQ(offset, expected_offset);
  }
  // Packing needs rows and columns, so one or three dimensions are refused with an exception whose
  // text quotes the condition that failed.
  for (const std::vector<size_t>& bad : {std::vector<size_t>{4096}, std::vector<size_t>{2, 3, 4}}) {
    tensor_metadata t{"w", bad, "I32", {}, 1, 4};
    expect_throws_with<std::invalid_argument>(
        [&] { peer::convert_to_gorv(scratch_model(), t, true, offset); },
        "tensor_meta.shape.size() == 2");
  }
}

TEST(BFloat16Conversion, ConvertsInPlaceLikeTheValueType) {
  // The buffer is typed as bytes, so the conversion has to see it as two floats. 1.0f becomes
  // 0x3F80, stored low byte first as 80 3F, and -0.0f keeps its sign as 00 80. The expected string
  // is given its length because it contains a zero byte.
  buffer<unsigned char> two(8);
  const float values[2] = {1.0f, -0.0f};
  std::memcpy(two.data(), values, 8);
  peer::to_bf16(scratch_model(), two);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(two.data()), 4),
            std::string("\x80\x3F\x00\x80", 4));

  // Every element agrees with bfloat16_t, specials included.
  std::vector<float> many = random_floats(1003, 5);
  // The patterns are held as integers and copied in with memcpy, so no float operation can alter
  // the NaNs among them. The last two are ties: 0x3F808000 lies exactly halfway between the
  // bfloat16 values 0x3F80 and 0x3F81, and 0x3F818000 halfway between 0x3F81 and 0x3F82, so they
  // show how halves are rounded.
  const std::uint32_t special[] = {0x7F7FFFFFu, 0x7F7F8000u, 0x7F800001u, 0xFF812345u,
                                   0x007FFFFFu, 0x00808000u, 0x3F808000u, 0x3F818000u};
  std::memcpy(many.data(), special, sizeof special);
  buffer<float> data;
  fill(data, many);
  peer::to_bf16(scratch_model(), data);
  // The size is asked of the base class, which counts bytes: 1003 floats must shrink to 2006
  // bytes.
  ASSERT_EQ(data.bytes::size(), many.size() * 2);
  const auto* bits = reinterpret_cast<const std::uint16_t*>(data.bdata());
  for (size_t i = 0; i < many.size(); ++i) ASSERT_EQ(bits[i], bfloat16_t(many[i]).bits()) << i;
}

TEST(BFloat16Conversion, RefusedBuffersStayAsTheyWere) {
  float host[2] = {1.0f, 2.0f};
  // This buffer wraps the memory of host instead of owning its storage, and to_bf16 refuses it.
  // The two cases below have a byte count that is no whole number of floats and no bytes at all.
  // All three throw, and the sizes checked afterwards show that a refusal does not shrink the
  // buffer.
  bytes view(host, sizeof host);
  EXPECT_THROW(peer::to_bf16(scratch_model(), view), std::runtime_error);
  EXPECT_EQ(view.size(), 8u);
  EXPECT_EQ(host[1], 2.0f);
  buffer<unsigned char> one(1);
  EXPECT_THROW(peer::to_bf16(scratch_model(), one), std::runtime_error);
  EXPECT_EQ(one.size(), 1u);
  bytes empty;
  EXPECT_THROW(peer::to_bf16(scratch_model(), empty), std::runtime_error);
}

// --- Model file header ---------------------------------------------------------

TEST(ModelHeader, WorkedExampleText) {
  // The element and byte counts are left at 0 because the header does not use them; name, shape,
  // dtype and offsets are enough. The offsets follow from the shapes: 32000 * 4096 * 5 / 8 =
  // 81920000, and 4096 bfloat16 values add 8192 bytes.
  std::vector<tensor_metadata> records = {
      {"lm_head.weight", {32000, 4096}, "GORV", {0, 81920000}, 0, 0},
      {"model.norm.weight", {4096}, "BF16", {81920000, 81928192}, 0, 0},
  };
  // The comparison is on the exact text: keys in sorted order, an indent of four spaces and no
  // newline at the end. "__metadata__" comes first because an underscore sorts before lower-case
  // letters.
  const std::string expected = R"({
    "__metadata__": {
        "col_chunk_size": 256,
        "group_size": 32,
        "row_chunk_size": 32,
        "row_parallel_size": 16,
        "scale_type": "bf16",
        "zero_point_type": "bf16"
    },
    "lm_head.weight": {
        "data_offsets": [
            0,
            81920000
        ],
        "dtype": "GORV",
        "shape": [
            32000,
            4096
        ]
    },
    "model.norm.weight": {
        "data_offsets": [
            81920000,
            81928192
        ],
        "dtype": "BF16",
        "shape": [
            4096
        ]
    }
})";
  EXPECT_EQ(gorvel_detail::header_text(peer::header(scratch_model(), records)), expected);
}

TEST(ModelHeader, MetadataOnlyAndDuplicateNames) {
  std::vector<tensor_metadata> none;
  const nlohmann::json empty = peer::header(scratch_model(), none);
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty["__metadata__"]["row_parallel_size"], 16);
  EXPECT_TRUE(empty["__metadata__"]["group_size"].is_number_integer());
  EXPECT_EQ(empty["__metadata__"]["zero_point_type"], "bf16");

  // Records are keyed by name, so the second "x" replaces the first. Two entries remain, the
  // metadata and one "x" with the later shape and offsets.
  std::vector<tensor_metadata> twice = {{"x", {1}, "BF16", {0, 2}, 1, 2},
                                        {"x", {2}, "BF16", {2, 6}, 2, 4}};
  const nlohmann::json h = peer::header(scratch_model(), twice);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h["x"]["shape"], nlohmann::json::array({2}));
  EXPECT_EQ(h["x"]["data_offsets"], nlohmann::json::array({2, 6}));
}

// --- Packed weight layout --------------------------------------------------------

namespace {

// A source matrix together with the buffers that reorder takes. Since reorder may pad q, s and z
// in place, m keeps the original values for the tests to compare with.
struct packed_case {
  quantized m;
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  buffer<unsigned char> out;

  explicit packed_case(quantized matrix) : m(std::move(matrix)) {
    fill(q, m.q);
    fill(s, m.s);
    fill(z, m.z);
    // Rows round up to whole blocks of 32, so 40 rows give 64. With 256 columns the output is 64 *
    // 256 * 5 / 8 = 10240 bytes, two chunks. The size must be exact, because reorder refuses any
    // other.
    const size_t padded = (m.rows + 31) / 32 * 32;
    out.resize(padded * m.cols * 5 / 8);
  }
  void reorder() { peer::reorder(scratch_model(), out, q, s, z, static_cast<int>(m.cols)); }
};

// The byte of the chunk area that holds the code of local row r, column j.
size_t code_byte(size_t r, size_t j) { return 1024 + 2048 * (r / 16) + 8 * j + (r % 16) / 2; }

}  // namespace

TEST(PackedLayout, BytePositionsInsideAChunk) {
  // Local row and column, the byte and nibble of the code, and the first byte
  // of the scale (the zero point sits 512 bytes further on).
  struct position {
    size_t r, j, byte;
    bool high;
    size_t scale;
  };
  // Scales are grouped by 32 columns, with 32 two-byte values per group, so a scale starts at 64 *
  // (j / 32) + 2 * r. Row 5, column 37 gives 64 + 10 = 74. The entries include both ends of the
  // chunk and the step from row 15 to row 16.
  const position table[] = {{0, 0, 1024, false, 0},   {1, 0, 1024, true, 2},
                            {2, 0, 1025, false, 4},   {15, 0, 1031, true, 30},
                            {16, 0, 3072, false, 32}, {31, 255, 5119, true, 510},
                            {5, 37, 1322, true, 74}};
  for (const auto& p : table) {
    SCOPED_TRACE("row " + std::to_string(p.r) + " col " + std::to_string(p.j));
    quantized m;
    m.rows = 32;
    m.cols = 256;
    // A row of 256 codes takes 32 words of eight codes each, and has eight scales and eight zero
    // points, one per 32 columns.
    m.q.assign(32 * 32, 0);
    m.s.assign(32 * 8, 0);
    m.z.assign(32 * 8, 0);
    // Codes sit in a word from the lowest nibble up. For row 5, column 37 this is word 5 * 32 + 4
    // = 164, shifted by 4 * 5 = 20 bits.
    m.q[p.r * 32 + p.j / 8] = 0xBu << (4 * (p.j % 8));
    m.s[p.r * 8 + p.j / 32] = 0x3F81;
    m.z[p.r * 8 + p.j / 32] = 8;
    packed_case c(m);
    c.reorder();
    const unsigned char* chunk = c.out.data();
    // Every byte of the chunk is checked, so a value that also lands in a second place fails too.
    // The three areas do not overlap, so at most one of the conditions applies to a byte.
    for (size_t b = 0; b < 5120; ++b) {
      unsigned char expected = 0;
      if (b == p.byte) expected = p.high ? 0xB0 : 0x0B;
      if (b == p.scale) expected = 0x81;
      if (b == p.scale + 1) expected = 0x3F;
      // Zero point 8 is the bfloat16 0x4100, stored as the bytes 00 41.
      if (b == 512 + p.scale + 1) expected = 0x41;
      ASSERT_EQ(chunk[b], expected) << "byte " << b;
    }
  }
}

TEST(PackedLayout, FirstWordCodesAndChunkOrder) {
  quantized m = random_quantized(64, 512, 3);
  // Nibble j of this word holds the value j, so the first eight columns of row 0 must read 0 to 7
  // in the low nibbles, eight bytes apart. A reversed nibble order would show here at once.
  m.q[0] = 0x76543210u;
  packed_case c(m);
  c.reorder();
  for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(c.out.data()[1024 + 8 * j] & 0xF, j);
  // Chunk k covers row block k / 2 and column block k % 2.
  for (size_t k = 0; k < 4; ++k) {
    const unsigned char* chunk = c.out.data() + 5120 * k;
    // Chunks run along the columns first and then down the row blocks. Chunk 3 of this 64 by 512
    // matrix starts at row 32, column 256.
    const size_t row0 = k / 2 * 32;
    const size_t col0 = k % 2 * 256;
    for (size_t r = 0; r < 32; ++r)
      for (size_t j = 0; j < 256; ++j) {
        const unsigned char byte = chunk[code_byte(r, j)];
        const unsigned code = r % 2 ? byte >> 4 : byte & 0xF;
        ASSERT_EQ(code, m.code(row0 + r, col0 + j)) << "chunk " << k << " r " << r << " j " << j;
      }
  }
}

TEST(PackedLayout, RowPaddingToWholeBlocks) {
  // Forty rows fill one block and eight rows of a second, so 24 rows of padding are needed.
  const quantized m = random_quantized(40, 256, 4);
  packed_case c(m);
  ASSERT_EQ(c.out.size(), 10240u);
  c.reorder();
  // The inputs now hold 64 rows; their first 40 are unchanged.
  ASSERT_EQ(c.q.size(), 64u * 32);
  ASSERT_EQ(c.s.size(), 64u * 8);
  ASSERT_EQ(c.z.size(), 64u * 8);
  EXPECT_EQ(std::memcmp(c.q.data(), m.q.data(), m.q.size() * 4), 0);
  EXPECT_EQ(std::memcmp(c.s.data(), m.s.data(), m.s.size() * 2), 0);
  EXPECT_EQ(std::memcmp(c.z.data(), m.z.data(), m.z.size() * 4), 0);
  // In the second chunk, local rows 8-31 are all zero.
  const unsigned char* chunk = c.out.data() + 5120;
  // The second chunk covers rows 32 to 63, of which 32 to 39 are real and become local rows 0 to
  // 7. The scale, zero point and code of each later row are checked separately, since the three
  // live in different areas.
  for (size_t r = 8; r < 32; ++r) {
    for (size_t g = 0; g < 8; ++g) {
      EXPECT_EQ(chunk[64 * g + 2 * r] | chunk[64 * g + 2 * r + 1], 0);
      EXPECT_EQ(chunk[512 + 64 * g + 2 * r] | chunk[512 + 64 * g + 2 * r + 1], 0);
    }
    for (size_t j = 0; j < 256; ++j) {
      const unsigned char byte = chunk[code_byte(r, j)];
      EXPECT_EQ(r % 2 ? byte >> 4 : byte & 0xF, 0) << r << " " << j;
    }
  }
}

TEST(PackedLayout, InconsistentInputsAreRefusedWithNothingWritten) {
  // condition is the text the exception must contain. damage breaks one thing in a valid case,
  // either a buffer or the column count passed alongside.
  struct refusal {
    const char* condition;
    std::function<void(packed_case&, int&)> damage;
  };
  // reorder is told only the column count and works out the rows from the scales: 320 scales at 8
  // per row are 40 rows. That makes 1280 words of codes necessary, so 1279 are refused, as are 319
  // zero points and an output of 10239 bytes instead of 10240. Columns must be a positive multiple
  // of 256, which also keeps 0 out of the division.
  const std::vector<refusal> cases = {
      {"total_size == gorv_weight.size()",
       [](packed_case& c, int&) { c.out.resize(5120 * 2 - 1); }},
      {"total_size == gorv_weight.size()",
       [](packed_case& c, int& cols) {
         // 1024 columns over the same scales: 10 rows, padded to 32, need 20480 bytes.
         cols = 1024;
         (void)c;
       }},
      {"zero_points.size() == scales.size()",
       [](packed_case& c, int&) { c.z.resize(c.z.size() - 1); }},
      {"qweight.size() >= rows * cols / 8",
       [](packed_case& c, int&) { c.q.resize(c.q.size() - 1); }},
      {"cols > 0 && cols % 256 == 0", [](packed_case&, int& cols) { cols = 128; }},
      {"cols > 0 && cols % 256 == 0", [](packed_case&, int& cols) { cols = 0; }},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.condition);
    const quantized m = random_quantized(40, 256, 9);
    packed_case c(m);
    int cols = 256;
    r.damage(c, cols);
    // The marker goes in after the damage, because damage may resize the output. Any byte that
    // differs from 0xAB afterwards was written before the refusal.
    std::memset(c.out.data(), 0xAB, c.out.size());
    const size_t q_words = c.q.size();
    expect_throws_with<std::invalid_argument>(
        [&] { peer::reorder(scratch_model(), c.out, c.q, c.s, c.z, cols); }, r.condition);
    for (size_t i = 0; i < c.out.size(); ++i) ASSERT_EQ(c.out.data()[i], 0xAB);
    EXPECT_EQ(c.q.size(), q_words);  // no padding took place either
  }
}

// --- Conversion ------------------------------------------------------------------

namespace {

// A source model on disk together with the specs it was built from, so that expected output can be
// worked out from the specs without reading the source file back.
struct converted_model {
  std::string dir;
  std::vector<tensor_spec> source;
  model_shape shape;
};

// Writes only model.safetensors, so a GORV opened on the directory takes the source until a test
// puts a model.gorv there.
converted_model write_source(const model_shape& shape, unsigned seed = 1) {
  converted_model m{fresh_dir(), source_model(shape, seed), shape};
  write_file(m.dir + "/model.safetensors", build_container(m.source, {{"format", "pt"}}));
  return m;
}

// Checks every byte of a converted file against its source.
void expect_converted_bytes(const converted_model& m, const std::string& file) {
  const std::uint64_t n = read_le64(file);
  ASSERT_LE(8 + n, file.size());
  const std::string text = file.substr(8, n);
  const nlohmann::json header = nlohmann::json::parse(text);
  // The text is the header as the library serialises it, with nothing after it.
  EXPECT_EQ(text, header.dump(4));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(header["__metadata__"], nlohmann::json({{"col_chunk_size", 256},
                                                    {"group_size", 32},
                                                    {"row_chunk_size", 32},
                                                    {"row_parallel_size", 16},
                                                    {"scale_type", "bf16"},
                                                    {"zero_point_type", "bf16"}}));
  const auto order = conversion_order(m.shape.layers);
  // The extra entry is "__metadata__". With the sizes equal and each name looked up below, the
  // header can hold no tensor beyond those in the order.
  ASSERT_EQ(header.size(), order.size() + 1);
  const char* data = file.data() + 8 + n;
  // Each tensor must begin where the one before it ended. The JSON keys are sorted by name, so
  // this walk is what checks the order of the data itself, and it rules out gaps and overlaps.
  std::uint64_t expected_begin = 0;
  for (const auto& name : order) {
    SCOPED_TRACE(name);
    const auto& entry = header.at(name);
    const std::uint64_t begin = entry["data_offsets"][0];
    const std::uint64_t end = entry["data_offsets"][1];
    EXPECT_EQ(begin, expected_begin);
    expected_begin = end;
    const tensor_spec* src = find_spec(m.source, name);
    ASSERT_NE(src, nullptr);
    // A companion named with "_scale" marks a weight that must be packed. Other F32 tensors are
    // narrowed to BF16, and the rest must be copied byte for byte with dtype and shape kept.
    if (find_spec(m.source, name + "_scale")) {
      const quantized q = quantized_of(m.source, name);
      const size_t padded = (q.rows + 31) / 32 * 32;
      EXPECT_EQ(entry["dtype"], "GORV");
      EXPECT_EQ(entry["shape"], nlohmann::json::array({padded, q.cols}));
      ASSERT_EQ(end - begin, padded * q.cols * 5 / 8);
      const size_t blocks = q.cols / 256;
      for (size_t r = 0; r < padded; ++r) {
        for (size_t c = 0; c < q.cols; ++c) {
          // With 512 columns there are two chunks per row block, so row 40, column 300 lies in
          // chunk 1 * 2 + 1 = 3, at local row 8 and local column 44.
          const char* chunk = data + begin + 5120 * (r / 32 * blocks + c / 256);
          const size_t lr = r % 32;
          const size_t lc = c % 256;
          // Rows past the source are padding and must be zero in all three areas. The conditional
          // expressions below look into q only for real rows, so its accessors never get a row
          // outside the matrix.
          const bool real = r < q.rows;
          const unsigned char byte = static_cast<unsigned char>(chunk[code_byte(lr, lc)]);
          ASSERT_EQ(lr % 2 ? byte >> 4 : byte & 0xF, real ? q.code(r, c) : 0u) << r << "," << c;
          // One scale and one zero point serve 32 columns, so they are compared only at the first
          // column of each group. They are copied out with memcpy because the header length puts
          // no alignment on the data.
          if (lc % 32 == 0) {
            std::uint16_t s, z;
            std::memcpy(&s, chunk + 64 * (lc / 32) + 2 * lr, 2);
            std::memcpy(&z, chunk + 512 + 64 * (lc / 32) + 2 * lr, 2);
            ASSERT_EQ(s, real ? q.scale(r, c) : 0);
            ASSERT_EQ(z, real ? bfloat16_t(q.zero(r, c)).bits() : 0);
          }
        }
      }
    } else if (src->dtype == "F32") {
      EXPECT_EQ(entry["dtype"], "BF16");
      const std::vector<float> f = values_of<float>(src->data);
      ASSERT_EQ(end - begin, f.size() * 2);
      for (size_t i = 0; i < f.size(); ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, data + begin + 2 * i, 2);
        ASSERT_EQ(bits, bfloat16_t(f[i]).bits()) << i;
      }
    } else {
      EXPECT_EQ(entry["dtype"], src->dtype);
      EXPECT_EQ(entry["shape"], nlohmann::json(src->shape));
      ASSERT_EQ(std::string(data + begin, end - begin), src->data);
    }
  }
  // The last tensor must end exactly at the end of the file, so trailing bytes fail as well.
  EXPECT_EQ(8 + n + expected_begin, file.size());
}

}  // namespace

TEST(Conversion, EveryByteOfTheOutputIsExplained) {
  const converted_model m = write_source(model_shape{});
  const std::string out = m.dir + "/model.gorv";
  GORV g(m.dir);
  ASSERT_FALSE(g.is_a_quantized_model);
  ASSERT_EQ(g.num_layers, 2);
  std::vector<conversion_progress> seen;
  // The output is the model.gorv of the model's own directory. The source stays open while it is
  // written, and a later GORV on that directory will prefer the new file.
  g.convert_model(out, [&](const conversion_progress& p) { seen.push_back(p); });
  const std::string file = read_file(out);
  expect_converted_bytes(m, file);

  // Progress came once per tensor, in conversion order, ending at the file size.
  const auto order = conversion_order(2);
  ASSERT_EQ(seen.size(), order.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, order[i]);
    EXPECT_EQ(seen[i].tensors_done, i + 1);
    EXPECT_EQ(seen[i].tensors_total, order.size());
  }
  // The byte counts of the progress include the header and its length field, since they end at the
  // size of the whole file and not of the data alone.
  EXPECT_EQ(seen.back().bytes_done, file.size());
  EXPECT_EQ(seen.back().bytes_total, file.size());

  // The object now reads the converted file, and so does a new one.
  EXPECT_TRUE(g.is_a_quantized_model);
  EXPECT_EQ(g.num_layers, 2);
  GORV reopened(m.dir);
  EXPECT_TRUE(reopened.is_a_quantized_model);
  EXPECT_EQ(reopened.num_layers, 2);
  EXPECT_EQ(reopened.get_tensor_metadata("lm_head.weight").shape, (std::vector<size_t>{64, 256}));
  // No temporary file is left beside the output.
  EXPECT_EQ(folder_entries(m.dir), (std::vector<std::string>{"model.gorv", "model.safetensors"}));
}

TEST(Conversion, WithoutLayersAndWithWideRows) {
  model_shape shape;
  shape.layers = 0;
  // 768 columns make three chunks to a row block, a count that is not a power of two, and 100 is
  // no multiple of 32 and rounds up to 128. With no layers, only the model-level tensors are
  // converted.
  shape.hidden = 768;
  shape.vocab = 100;
  const converted_model m = write_source(shape, 2);
  GORV g(m.dir);
  g.convert_model(m.dir + "/out.gorv");
  expect_converted_bytes(m, read_file(m.dir + "/out.gorv"));
}

TEST(Conversion, ConvertingAConvertedModelIsRefusedUntouched) {
  const converted_model m = write_source(model_shape{});
  GORV(m.dir).convert_model(m.dir + "/model.gorv");
  const std::string before = read_file(m.dir + "/model.gorv");
  GORV again(m.dir);
  ASSERT_TRUE(again.is_a_quantized_model);
  // The first target is the very file the object reads, the second does not exist. Both are
  // refused with an exception and not an exit, and the checks below show that the first was not
  // truncated and the second not created. The message names the file that is already converted.
  for (const std::string& target : {m.dir + "/model.gorv", m.dir + "/other.gorv"}) {
    expect_throws_with<std::runtime_error>([&] { again.convert_model(target); },
                                           m.dir + "/model.gorv");
  }
  EXPECT_EQ(read_file(m.dir + "/model.gorv"), before);
  EXPECT_FALSE(file_exists(m.dir + "/other.gorv"));
}

TEST(Conversion, ZeroPointsOfAnyShapeWithOnePerScale) {
  // Zero points are read in storage order: stored 1-D or as [groups, rows],
  // they give the same file as stored [rows, groups].
  const converted_model m = write_source(model_shape{});
  GORV(m.dir).convert_model(m.dir + "/model.gorv");
  const std::string expected = read_file(m.dir + "/model.gorv");
  const std::string k = "model.layers.0.self_attn.k_proj.weight_zero_point";
  // Both shapes hold the same 384 zero points, eight for each of 48 rows. Only the shape entry
  // changes and the data bytes stay, so the output must be identical down to the last byte.
  for (const std::vector<size_t>& shape : {std::vector<size_t>{48 * 8}, {8, 48}}) {
    SCOPED_TRACE(std::to_string(shape.size()) + "-D");
    std::vector<tensor_spec> source = m.source;
    mutate(source, k, [&](tensor_spec& s) { s.shape = shape; });
    const std::string dir = fresh_dir();
    write_file(dir + "/model.safetensors", build_container(source, {{"format", "pt"}}));
    EXPECT_TRUE(gorvel::check_model(dir).empty());
    GORV(dir).convert_model(dir + "/model.gorv");
    EXPECT_EQ(read_file(dir + "/model.gorv"), expected);
  }
}

TEST(Conversion, ThePlanIsWhatTheConversionWrites) {
  const converted_model m = write_source(model_shape{});
  GORV g(m.dir);
  // The plan has to be taken before converting, because convert_model leaves the object on the
  // converted file, where asking for a plan throws.
  const std::vector<tensor_metadata> plan = g.conversion_plan();
  gorvel::convert_options options;
  options.durable = true;
  std::vector<std::string> seen;
  options.progress = [&](const conversion_progress& p) { seen.push_back(p.name); };
  g.convert_model(m.dir + "/model.gorv", options);
  const std::string file = read_file(m.dir + "/model.gorv");
  expect_converted_bytes(m, file);

  const nlohmann::json header = nlohmann::json::parse(file.substr(8, read_le64(file)));
  const auto order = conversion_order(m.shape.layers);
  ASSERT_EQ(plan.size(), order.size());
  EXPECT_EQ(seen, order);
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(plan[i].name, order[i]);
    const auto& entry = header.at(plan[i].name);
    EXPECT_EQ(nlohmann::json(plan[i].shape), entry["shape"]);
    EXPECT_EQ(plan[i].dtype, entry["dtype"]);
    // Offsets in the plan count from the start of the data, as in the header, so they can be
    // compared without knowing how long the header is.
    EXPECT_EQ(nlohmann::json(plan[i].data_offsets), entry["data_offsets"]);
    EXPECT_EQ(plan[i].byte_size, plan[i].data_offsets[1] - plan[i].data_offsets[0]);
  }
  // The object now holds the converted model, which has no plan.
  expect_throws_with<std::runtime_error>([&] { g.conversion_plan(); },
                                         "already holds a converted model");
}

TEST(Conversion, SourceDataPastTheEndOfTheFileIsRefused) {
  converted_model m = write_source(model_shape{});
  std::string file = read_file(m.dir + "/model.safetensors");
  // Losing a single byte is enough: the tensor stored last then claims one byte more than the file
  // has. The file is cut before GORV opens it, so the size is known to be wrong before any output
  // appears.
  file.resize(file.size() - 1);
  write_file(m.dir + "/model.safetensors", file);
  EXPECT_EXIT(GORV(m.dir).convert_model(m.dir + "/model.gorv"), testing::ExitedWithCode(1),
              "Tensor data runs past the end of the file: .* in " + m.dir + "/model.safetensors");
  EXPECT_FALSE(file_exists(m.dir + "/model.gorv"));
}

TEST(Conversion, AnUnwritableFolderCreatesNothing) {
  const converted_model m = write_source(model_shape{});
  const std::string locked = m.dir + "/locked";
  // Mode 0555 lets the folder be entered and listed but not written. The model directory is opened
  // to others because the child may run as another user and must still read the source.
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(m.dir.c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        // Root writes anywhere; drop to an unprivileged user for the check.
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(3);
        GORV(m.dir).convert_model(locked + "/model.gorv");
      },
      testing::ExitedWithCode(1), "Failed to open output file: " + locked + "/model.gorv");
  EXPECT_TRUE(folder_entries(locked).empty());
  EXPECT_EXIT(GORV(m.dir).convert_model(m.dir + "/missing/model.gorv"), testing::ExitedWithCode(1),
              "Failed to open output file: " + m.dir + "/missing/model.gorv");
}

TEST(Conversion, AWrittenOutputThatCannotBeReopenedIsSaidToBeWritten) {
  const converted_model m = write_source(model_shape{});
  const std::string out = m.dir + "/open";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  // mkdir cuts its mode by the umask: with 022, 0777 would become 0755 and the unprivileged user
  // could not create a file here. chmod is not affected by the umask.
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(m.dir.c_str(), 0755), 0);
  const auto convert_to_an_unreadable_file = [&] {
    // The new file gets no permission bits at all, so an unprivileged user
    // who wrote it cannot open it again.
    if (geteuid() == 0 && setuid(65534) != 0) std::exit(3);
    // Permissions are checked when a file is opened, so the descriptor that created the file can
    // still write to it. Only the attempt to open it again afterwards is denied.
    umask(0777);
    GORV(m.dir).convert_model(out + "/model.gorv");
  };
  // The pattern is anchored at both ends, so this message must be the whole error output. The file
  // must also remain, as its contents are complete.
  EXPECT_EXIT(convert_to_an_unreadable_file(), testing::ExitedWithCode(1),
              "^Converted model written to " + regex_literal(out + "/model.gorv") +
                  " \\(the output is complete\\), but it cannot be opened again: Failed to open "
                  "file: .*: Permission denied\n$");
  EXPECT_EQ(folder_entries(out), std::vector<std::string>{"model.gorv"});
}

TEST(Conversion, AFailedWriteLeavesNoFile) {
  const converted_model m = write_source(model_shape{});
  // A neighbour whose name begins like the output's. Cleaning up after the failure must remove the
  // unfinished output and leave this file alone.
  write_file(m.dir + "/model.gorv.keep", "x");
  const auto convert_on_a_full_disk = [&] {
    // The file system refuses every byte past 64 KiB, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    GORV(m.dir).convert_model(m.dir + "/model.gorv");
  };
  EXPECT_EXIT(convert_on_a_full_disk(), testing::ExitedWithCode(1),
              "Failed to write output file: " + m.dir + "/model.gorv");
  EXPECT_EQ(folder_entries(m.dir),
            (std::vector<std::string>{"model.gorv.keep", "model.safetensors"}));
}

TEST(Conversion, ASourceCutShortDuringTheConversionLeavesNoFile) {
  // The file is measured when it is opened, so only a read can find that it
  // lost its end afterwards; lm_head, converted first, is stored last.
  const converted_model m = write_source(model_shape{});
  // The object must be opened before the file is cut. The other way round, the size check at
  // opening would catch it and the read failure would not be reached.
  GORV g(m.dir);
  const std::string source = m.dir + "/model.safetensors";
  ASSERT_EQ(truncate(source.c_str(), 4096), 0);
  // After the cut the file ends before the data of lm_head.weight begins, so the very first read
  // returns 0 bytes. The output has been started by then or not, but nothing of it may remain.
  EXPECT_EXIT(
      g.convert_model(m.dir + "/model.gorv"), testing::ExitedWithCode(1),
      regex_literal("Failed to read tensor data: lm_head.weight in " + source + ": read 0 of "));
  EXPECT_EQ(folder_entries(m.dir), (std::vector<std::string>{"model.safetensors"}));
}

TEST(Conversion, AStreamInABadStateStopsTheWrite) {
  const converted_model m = write_source(model_shape{});
  GORV g(m.dir);
  const std::string path = m.dir + "/bad.gorv";
  std::ofstream out(path, std::ios::binary);
  // The stream is spoiled before the call, so no write can succeed. convert_llama must return
  // without throwing or ending the process and leave the bad state for its caller to see.
  out.setstate(std::ios::badbit);
  peer::convert_llama(g, out);
  EXPECT_TRUE(out.bad());
  // Closing comes before the file is read back, so that nothing still held in the stream's buffer
  // could go unnoticed.
  out.close();
  EXPECT_EQ(read_file(path), "");
}
