// The importer of published 4-bit checkpoints: byte 0 of the input chooses
// the record that config.json holds (bits 0-1: AWQ GEMM, GPTQ "gptq", GPTQ
// "gptq_v2", compressed-tensors pack-quantized; bit 2: symmetric; bits 3-4:
// groups of 32, 64, 128 or one per row), the rest is model.safetensors. The
// target runs a dry run, then the import, and asserts that
//   - every failure is a gorvel::error with a message, and leaves OUT (under
//     a parent that did not exist) absent; the dry run fails exactly when the
//     import does;
//   - an import reports what its dry run reported, every error finite;
//   - the output passes the model check, every imported weight's tensors have
//     the shapes of groups of 32 with zero points 0 to 15, and its scales are
//     finite bfloat16 values.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "gorvel/check.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/import.hpp"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string record_of(std::uint8_t selector) {
  const bool sym = (selector & 4) != 0;
  const int groups[4] = {32, 64, 128, -1};
  const int group = groups[(selector >> 3) & 3];
  const std::string g = std::to_string(group), s = sym ? "true" : "false";
  switch (selector & 3) {
    case 0:
      return R"({"quant_method": "awq", "bits": 4, "version": "gemm", "group_size": )" + g +
             R"(, "zero_point": )" + (sym ? "false" : "true") + "}";
    case 1:
    case 2:
      return R"({"quant_method": "gptq", "bits": 4, "group_size": )" + g + R"(, "sym": )" + s +
             R"(, "desc_act": false, "checkpoint_format": ")" +
             ((selector & 3) == 1 ? "gptq" : "gptq_v2") + "\"}";
    default: {
      const std::string strategy =
          group == -1 ? R"("strategy": "channel")" : R"("strategy": "group", "group_size": )" + g;
      return R"({"quant_method": "compressed-tensors", "format": "pack-quantized",
                 "config_groups": {"group_0": {"targets": ["Linear"], "weights":
                 {"num_bits": 4, "type": "int", "symmetric": )" +
             s + ", " + strategy + "}}}}";
    }
  }
}

bool import(const std::string& src, const std::string& out, bool dry,
            gorvel::import_report* report) {
  gorvel::import_options options;
  options.dry_run = dry;
  try {
    *report = gorvel::import_model(src, out, options);
    return true;
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(std::strlen(e.what()) > 0);
    FUZZ_REQUIRE(!exists(out));
    return false;
  }
}

bool finite_error(const gorvel::quantization_error& e) {
  return std::isfinite(e.squared_error) && std::isfinite(e.squared_weights) &&
         e.squared_error >= 0 && e.squared_weights >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string dir = fuzz_support::fresh_subdir("source");
  const std::string outs = fuzz_support::fresh_subdir("outputs");
  fuzz_support::write_file(dir + "/model.safetensors", data + 1, size - 1);
  const std::string config = "{\"quantization_config\": " + record_of(data[0]) + "}";
  fuzz_support::write_file(dir + "/config.json", config.data(), config.size());
  const std::string out = outs + "/new/out";

  gorvel::import_report planned, done;
  const bool dry_ok = import(dir, out, true, &planned);
  const bool ok = import(dir, out, false, &done);
  FUZZ_REQUIRE(dry_ok == ok);
  if (!ok) return 0;

  FUZZ_REQUIRE(planned.format == done.format && planned.tensors == done.tensors);
  FUZZ_REQUIRE(planned.weights.size() == done.weights.size());
  for (std::size_t i = 0; i < done.weights.size(); ++i) {
    const auto& a = planned.weights[i];
    const auto& b = done.weights[i];
    FUZZ_REQUIRE(a.name == b.name && a.how == b.how && a.group_size == b.group_size);
    FUZZ_REQUIRE(a.error.weights == b.error.weights);
    FUZZ_REQUIRE(a.error.squared_error == b.error.squared_error);
    FUZZ_REQUIRE(finite_error(b.error));
  }
  FUZZ_REQUIRE(finite_error(done.imported) && finite_error(done.quantized));
  FUZZ_REQUIRE(gorvel::check_model(out).empty());

  SafeTensors model(out + "/model.safetensors");
  for (const auto& w : done.weights) {
    if (w.how != "imported") continue;
    const tensor_metadata codes = model.get_tensor_metadata(w.name);
    FUZZ_REQUIRE(codes.dtype == "I32" && codes.shape.size() == 2);
    const std::size_t rows = codes.shape[0], cols = codes.shape[1] * 8;
    FUZZ_REQUIRE(rows * cols == w.error.weights);
    buffer<std::uint16_t> scales;
    buffer<std::int32_t> zeros;
    model.load_weights(scales, w.name + "_scale");
    model.load_weights(zeros, w.name + "_zero_point");
    FUZZ_REQUIRE(scales.size() == rows * cols / 32 && zeros.size() == scales.size());
    for (std::size_t g = 0; g < scales.size(); ++g) {
      FUZZ_REQUIRE((scales.data()[g] & 0x7F80u) != 0x7F80u);  // neither infinite nor NaN
      FUZZ_REQUIRE(zeros.data()[g] >= 0 && zeros.data()[g] <= 15);
    }
  }
  return 0;
}
