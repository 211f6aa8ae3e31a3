// The model quantizer: the input is a float checkpoint's model.safetensors.
//
// A checkpoint the converter takes needs columns of 256 and so more bytes
// than an input holds: when the header parses, the bytes after it are
// repeated up to the end its records name (at most 2 MiB). The target runs
// plan_quantize_model and quantize_model on the folder and asserts that
//   - every failure is a gorvel::error with a message, and leaves OUT (under
//     a parent that did not exist) absent;
//   - a plan with problems is refused with its first problem's kind, and one
//     without is quantized (or refused for a non-finite weight);
//   - the output has the plan's size, its data region starts on 8 bytes, it
//     passes the check, every quantized group keeps the promises that
//     fuzz_quantize.hpp checks, in the measure the report says its weight
//     took (its norm's squared gains, or the salience), and three threads
//     write the same bytes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_quantize.hpp"
#include "fuzz_support.hpp"
#include "gorvel/check.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"

namespace {

constexpr std::size_t max_data = std::size_t{2} << 20;

// The file: the input, its data region repeated to the records' end.
std::string checkpoint_of(const std::uint8_t* data, std::size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  if (size < 8) return file;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | data[i];
  if (n > size - 8) return file;
  const std::string tail = file.substr(8 + n);
  std::uint64_t end = 0;
  try {
    const nlohmann::json header = nlohmann::json::parse(file.substr(8, n), nullptr, false);
    if (!header.is_object()) return file;
    for (const auto& [key, value] : header.items()) {
      if (!value.is_object() || !value.contains("data_offsets")) continue;
      const auto& offsets = value["data_offsets"];
      if (offsets.is_array() && offsets.size() == 2 && offsets[1].is_number_unsigned())
        end = std::max<std::uint64_t>(end, offsets[1].get<std::uint64_t>());
    }
  } catch (const nlohmann::json::exception&) {
    return file;
  }
  if (tail.empty() || end <= tail.size()) return file;
  end = std::min<std::uint64_t>(end, max_data);
  while (file.size() - 8 - n < end)
    file.append(tail, 0, std::min<std::uint64_t>(tail.size(), end - (file.size() - 8 - n)));
  return file;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<float> floats_of(SafeTensors& file, const std::string& name) {
  bytes raw;
  file.load_weights(raw, name);
  const std::string dtype = file.get_tensor_metadata(name).dtype;
  const std::size_t width = dtype == "F32" ? 4 : 2;
  std::vector<float> w(raw.size() / width);
  const unsigned char* b = raw.data();
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (dtype == "F32") {
      std::memcpy(&w[i], b + 4 * i, 4);
    } else {
      const auto h = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
      if (dtype == "BF16") {
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(&w[i], &bits, 4);
      } else {
        w[i] = fuzz_quantize::half_to_float(h);
      }
    }
  }
  return w;
}

// The norm whose output a llama weight multiplies, "" for none.
std::string norm_before(const std::string& weight) {
  if (weight == "lm_head.weight") return "model.norm.weight";
  const std::string layers = "model.layers.";
  if (weight.compare(0, layers.size(), layers) != 0) return "";
  const std::size_t dot = weight.find('.', layers.size());
  if (dot == std::string::npos) return "";
  const std::string layer = weight.substr(0, dot + 1);
  const std::string rest = weight.substr(dot + 1);
  for (const char* p :
       {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight"})
    if (rest == p) return layer + "input_layernorm.weight";
  for (const char* p : {"mlp.gate_proj.weight", "mlp.up_proj.weight"})
    if (rest == p) return layer + "post_attention_layernorm.weight";
  return "";
}

// Quantizes; true when it wrote OUT, false when it refused (OUT absent).
bool quantize(const std::string& src, const std::string& out, unsigned threads,
              gorvel::error* failure, gorvel::quantize_report* report = nullptr) {
  gorvel::quantize_options options;
  options.threads = threads;
  try {
    gorvel::quantize_report r = gorvel::quantize_model(src, out, options);
    if (report) *report = std::move(r);
    return true;
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(std::strlen(e.what()) > 0);
    FUZZ_REQUIRE(!exists(out));
    if (failure) *failure = e;
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = fuzz_support::fresh_subdir("source");
  const std::string outs = fuzz_support::fresh_subdir("outputs");
  fuzz_support::write_file(dir + "/model.safetensors", checkpoint_of(data, size));
  fuzz_support::write_file(dir + "/config.json", "{\"tie_word_embeddings\": true}");
  const std::string out = outs + "/new/out";

  gorvel::quantize_plan plan;
  try {
    plan = gorvel::plan_quantize_model(dir);
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(std::strlen(e.what()) > 0);
    FUZZ_REQUIRE(!quantize(dir, out, 1, nullptr));
    return 0;
  }
  gorvel::error failure(gorvel::errc::io, "none");
  for (const auto& p : plan.problems) FUZZ_REQUIRE(!p.message.empty());
  if (!plan.problems.empty()) {
    FUZZ_REQUIRE(!quantize(dir, out, 1, &failure));
    FUZZ_REQUIRE(failure.kind() == plan.problems[0].kind);
    return 0;
  }
  gorvel::quantize_report report;
  if (!quantize(dir, out, 1, &failure, &report)) {
    FUZZ_REQUIRE(failure.kind() == gorvel::errc::unsupported &&
                 std::strncmp(failure.what(), "Non-finite weight in ", 21) == 0);
    return 0;
  }

  const std::string model = out + "/model.safetensors";
  const std::string written = [&] {
    std::ifstream in(model, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  FUZZ_REQUIRE(written.size() == plan.output_bytes);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(written[i]);
  FUZZ_REQUIRE((8 + n) % 8 == 0);
  FUZZ_REQUIRE(gorvel::check_model(out).empty());

  SafeTensors source(dir + "/model.safetensors");
  SafeTensors quantized(model);
  for (const auto& step : plan.steps) {
    if (step.what != gorvel::quantize_step::action::quantize) continue;
    const std::vector<float> w = floats_of(source, step.source);
    buffer<unsigned int> q;
    buffer<rururivo::bfloat16_t> s;
    buffer<int> z;
    quantized.load_weights(q, step.name);
    quantized.load_weights(s, step.name + "_scale");
    quantized.load_weights(z, step.name + "_zero_point");
    FUZZ_REQUIRE(s.size() == w.size() / 32 && z.size() == s.size() && q.size() == w.size() / 8);
    const auto quality =
        std::find_if(report.tensors.begin(), report.tensors.end(),
                     [&](const gorvel::tensor_quality& t) { return t.name == step.name; });
    FUZZ_REQUIRE(quality != report.tensors.end() && !quality->importance);
    const std::string norm = norm_before(step.name);
    FUZZ_REQUIRE(!quality->norm_gain || !norm.empty());
    std::vector<float> gains;
    if (quality->norm_gain) gains = floats_of(source, norm);
    const std::size_t cols = step.shape[1];
    FUZZ_REQUIRE(gains.empty() || gains.size() == cols);
    for (std::size_t g = 0; g < s.size(); ++g) {
      double c[32];
      if (gains.empty()) {
        fuzz_quantize::salience(w.data() + 32 * g, c);
      } else {
        for (int i = 0; i < 32; ++i) {
          const float gain = gains[(32 * g + i) % cols];
          c[i] = static_cast<double>(gain * gain);
        }
      }
      fuzz_quantize::check_group(w.data() + 32 * g, c, q.data() + 4 * g, s.data()[g].bits(),
                                 z.data()[g]);
    }
  }

  const std::string again = outs + "/threads";
  FUZZ_REQUIRE(quantize(dir, again, 3, nullptr));
  std::ifstream in(again + "/model.safetensors", std::ios::binary);
  FUZZ_REQUIRE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
               written);
  return 0;
}
