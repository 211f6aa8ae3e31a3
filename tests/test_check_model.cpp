// The model check against the conversion's own refusals: whatever
// convert_model refuses, check_model finds, with the same first message, and
// a host learns every problem of a source at once without ending its process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

// Writes the tensors as a single-file model into a fresh folder. The returned path has no trailing
// slash, so callers append "/name" to it.
std::string source_dir(const std::vector<tensor_spec>& tensors) {
  const std::string dir = fresh_dir();
  write_file(dir + "/model.safetensors", build_container(tensors));
  return dir;
}

// The packed weight that most of the damage below aims at; its companions are this name plus
// _scale and _zero_point. Undamaged, it has shape [48, 32]: 32 words of eight codes make 256
// columns, and [48, 8] scales cover 32 columns each.
const std::string k = "model.layers.1.self_attn.k_proj.weight";

}  // namespace

// Each case damages a fresh model, takes the check's first problem, then requires the conversion
// and its plan to exit with that same text.
TEST(CheckModel, FindsEveryRefusalOfTheConversionWithItsFirstMessage) {
  struct bad_source {
    std::string message;  // what the first refusal says, in part
    std::function<void(std::vector<tensor_spec>&)> damage;
    std::size_t extend = 0;  // bytes added to the end of the file, as a hole
  };
  const std::vector<bad_source> cases = {
      {"Tensor not found: lm_head.weight: the model ties its output projection to its embeddings",
       [](auto& t) { mutate(t, "lm_head.weight", nullptr); }},
      {"Tensor not found: lm_head.weight\n",
       [](auto& t) {
         // With the embeddings gone too, the hint about tied projections no longer applies. The
         // expected message ends in a newline right after the tensor name, so it fails to match if
         // the hint is still printed.
         mutate(t, "lm_head.weight", nullptr);
         mutate(t, "model.embed_tokens.weight", nullptr);
       }},
      {"Tensor not found: model.embed_tokens.weight",
       [](auto& t) { mutate(t, "model.embed_tokens.weight", nullptr); }},
      {"Tensor not found: " + k +
           "_scale: a packed weight needs its scales beside it, BF16 of "
           "shape [48, 8]",
       [](auto& t) { mutate(t, k + "_scale", nullptr); }},
      {"Tensor not found: " + k + "_zero_point: a packed weight needs its zero points beside it",
       [](auto& t) { mutate(t, k + "_zero_point", nullptr); }},
      {"Tensor not found: model.layers.0.post_attention_layernorm.weight",
       [](auto& t) { mutate(t, "model.layers.0.post_attention_layernorm.weight", nullptr); }},
      {"Tensor not found: model.layers.1.input_layernorm.weight: layer 1 holds no tensors, though "
       "the model has 3 layers",
       [](auto& t) {
         // Layer 2 exists only as its input_layernorm; layer 1 is gone entirely.
         t.push_back({"model.layers.2.input_layernorm.weight", "F32", {256}, std::string(1024, 0)});
         // The prefix keeps its final dot so that a layer such as 10 would not match. Layers 0 and
         // 2 remain, so the count of 3 follows from the highest index, not from how many layers
         // are present.
         t.erase(std::remove_if(
                     t.begin(), t.end(),
                     [](const tensor_spec& s) { return s.name.rfind("model.layers.1.", 0) == 0; }),
                 t.end());
       }},
      {"Packed weight is not 2-D: " + k + " has shape [1536]: expected [rows, columns / 8]",
       [](auto& t) { mutate(t, k, [](tensor_spec& s) { s.shape = {48 * 32}; }); }},
      {"Scale tensor is not 2-D: " + k + "_scale has shape [384]: expected [48, 8]",
       [](auto& t) { mutate(t, k + "_scale", [](tensor_spec& s) { s.shape = {48 * 8}; }); }},
      {"Column counts disagree for " + k + ": 8 x 32 = 256 from the weight, 32 x 4 from " + k +
           "_scale: expected " + k + "_scale of shape [48, 8], found [96, 4]",
       [](auto& t) { mutate(t, k + "_scale", [](tensor_spec& s) {
                       // 96 x 4 is still 384 elements, so the byte size stays right and the shape
                       // alone is wrong. The rows now disagree as well (96 against 48), which pins
                       // the column message as the earlier one.
                       s.shape = {96, 4};
                     }); }},
      {"Column count is not a multiple of 256: " + k + " has 128 columns: expected",
       [](auto& t) {
         // All three shapes change together and keep their element counts (96 x 16 = 48 x 32, 96 x
         // 4 = 48 x 8). Both sides then agree on 128 columns, leaving the multiple of 256 as the
         // rule that fails.
         mutate(t, k, [](tensor_spec& s) { s.shape = {96, 16}; });
         mutate(t, k + "_scale", [](tensor_spec& s) { s.shape = {96, 4}; });
         mutate(t, k + "_zero_point", [](tensor_spec& s) { s.shape = {96, 4}; });
       }},
      {"Row counts disagree for " + k + ": 48 in the weight, 96 in " + k + "_scale: expected " + k +
           "_scale of shape [48, 8], found [96, 8]",
       [](auto& t) {
         mutate(t, k + "_scale", [](tensor_spec& s) {
           s.shape = {96, 8};
           // Doubling the data gives the 1536 bytes that 96 x 8 BF16 values need, so the row count
           // is reported and not a wrong size.
           s.data += s.data;
         });
       }},
      {"Zero points do not match the scales: " + k + "_zero_point has 192 elements, " + k +
           "_scale has 384: expected 384 zero points",
       [](auto& t) {
         mutate(t, k + "_zero_point", [](tensor_spec& s) {
           s.shape = {48, 4};
           // 48 x 4 = 192 zero points of 4 bytes each; the data shrinks with the shape to keep the
           // two consistent.
           s.data.resize(192 * 4);
         });
       }},
      {"Packed weight too large: " + k + " has 8388640 x 256 codes, the limit is 2^31",
       [](auto& t) {
         // The three tensors go last with no bytes of their own; the file is
         // then extended (sparsely) so that it holds every byte they claim.
         const std::size_t rows = (std::size_t{1} << 23) + 32;
         // The old entries must go first, or the tensors added below would repeat their names.
         for (const char* suffix : {"", "_scale", "_zero_point"}) mutate(t, k + suffix, nullptr);
         // 2^23 rows of 256 codes are exactly 2^31; the 32 extra rows go 8192 codes past the
         // limit.
         t.push_back({k, "I32", {rows, 32}, ""});
         t.push_back({k + "_scale", "BF16", {rows, 8}, ""});
         t.push_back({k + "_zero_point", "I32", {rows, 8}, ""});
       },
       (std::size_t{1} << 23) * 128 + 4096},
      {k + " size mismatch: 3072 != 6144: expected I32 or U32 words of eight 4-bit codes (4 bytes "
           "per element), found I16 (2 bytes per element)",
       [](auto& t) { mutate(t, k, [](tensor_spec& s) { s.dtype = "I16"; }); }},
      {k + "_scale size mismatch: 1536 != 768: expected BF16 (2 bytes per element), found F32 (4 "
           "bytes per element)",
       [](auto& t) { mutate(t, k + "_scale", [](tensor_spec& s) { s.dtype = "F32"; }); }},
      {k + "_zero_point size mismatch: 768 != 1536: expected I32 (4 bytes per element), found "
           "I16 (2 bytes per element)",
       [](auto& t) { mutate(t, k + "_zero_point", [](tensor_spec& s) { s.dtype = "I16"; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each case, so one case's damage cannot reach the next.
    std::vector<tensor_spec> source = source_model(model_shape{});
    c.damage(source);
    const std::string dir = source_dir(source);
    if (c.extend != 0) {
      const std::string file = dir + "/model.safetensors";
      // Here truncate lengthens the file. The added range reads as zeros and needs no data
      // written.
      ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(read_file(file).size() + c.extend)), 0);
    }
    // The conversion is aimed at a file that already exists, so a refusal that came after opening
    // the output for writing would show in its content.
    write_file(dir + "/existing.gorv", "previous content");

    const std::vector<std::string> problems = messages(gorvel::check_model(dir));
    // Stops here on an empty list, because front() on an empty vector is undefined.
    ASSERT_FALSE(problems.empty());
    // The added newline lets a case pin the end of the message by ending in a newline itself.
    EXPECT_TRUE(contains(problems.front() + "\n", c.message));
    // The conversion and its plan end on exactly the check's first problem.
    EXPECT_EXIT(GORV(dir).convert_model(dir + "/existing.gorv"), testing::ExitedWithCode(1),
                regex_literal(problems.front() + "\n"));
    EXPECT_EXIT(GORV(dir).conversion_plan(), testing::ExitedWithCode(1),
                regex_literal(problems.front() + "\n"));
    // The exits above happen in child processes, but those share the file system with this one, so
    // a changed output or a leftover temporary file is visible here.
    EXPECT_EQ(read_file(dir + "/existing.gorv"), "previous content");
    EXPECT_EQ(folder_entries(dir),
              (std::vector<std::string>{"existing.gorv", "model.safetensors"}));
  }
}

TEST(CheckModel, ListsEveryProblemOfASourceInConversionOrder) {
  std::vector<tensor_spec> source = source_model(model_shape{});
  mutate(source, "lm_head.weight", nullptr);
  mutate(source, "model.layers.0.self_attn.v_proj.weight_zero_point", nullptr);
  // The scales are damaged before the weight, yet the weight is expected first below: the order
  // comes from the conversion, not from the edits.
  mutate(source, k + "_scale", [](tensor_spec& s) { s.dtype = "F32"; });
  // Changing the dtype alone leaves the 6144 data bytes in place while 48 x 32 I16 elements take
  // 3072. One edit therefore yields two problems, a size mismatch and a span that differs.
  mutate(source, k, [](tensor_spec& s) { s.dtype = "I16"; });
  const std::vector<gorvel::problem> found = gorvel::check_model(source_dir(source));
  const std::vector<std::string> problems = messages(found);
  // The exact count also rules out repeated reports: two missing tensors, two size mismatches and
  // two spans. It must hold before the indexing below.
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_TRUE(contains(problems[0], "Tensor not found: lm_head.weight: the model ties"));
  EXPECT_TRUE(
      contains(problems[1], "Tensor not found: model.layers.0.self_attn.v_proj.weight_zero_point"));
  EXPECT_TRUE(contains(problems[2], k + " size mismatch: 3072 != 6144"));
  EXPECT_TRUE(contains(problems[3], k + "_scale size mismatch: 1536 != 768"));
  // Then the records whose spans no longer match their dtypes: a conversion
  // that got past the refusals above would still refuse them.
  EXPECT_TRUE(contains(problems[4], "Tensor data span differs from its size: " + k + " in "));
  EXPECT_TRUE(contains(problems[5], "Tensor data span differs from its size: " + k + "_scale in "));
  EXPECT_EQ(found[4].kind, gorvel::errc::format);
  EXPECT_EQ(found[5].tensor, k + "_scale");
}

TEST(CheckModel, SourcesThatConvertAndConvertedModelsHaveNoProblems) {
  const std::vector<tensor_spec> source = source_model(model_shape{});
  const std::string dir = source_dir(source);
  EXPECT_TRUE(gorvel::check_model(dir).empty());
  // This runs in the test's own process, so a refusal here would end the whole test program
  // instead of failing one expectation.
  GORV(dir).convert_model(dir + "/model.gorv");
  // Checked again with the converted file beside its source, which must add no problem.
  EXPECT_TRUE(gorvel::check_model(dir).empty());
  EXPECT_TRUE(gorvel::check_model(dir + "/").empty());
}

TEST(CheckModel, ContainerProblemsComeFirst) {
  const std::string dir = source_dir(source_model(model_shape{}));
  std::string file = read_file(dir + "/model.safetensors");
  // One byte less leaves the header intact, but the data it describes now runs past the end of the
  // file.
  file.resize(file.size() - 1);
  write_file(dir + "/model.safetensors", file);
  const std::vector<std::string> problems = messages(gorvel::check_model(dir));
  ASSERT_FALSE(problems.empty());
  // Constructor and conversion both sit inside the death test, so the exit may come from either.
  EXPECT_EXIT(GORV(dir).convert_model(dir + "/model.gorv"), testing::ExitedWithCode(1),
              regex_literal(problems.front()));
}
