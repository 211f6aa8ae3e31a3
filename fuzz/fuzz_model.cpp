// The model directory: the input is a folder's model.safetensors.
//
// gorvel::check_model decides first. Only a model it passes is opened with
// GORV and, when it is a source model, converted to model.gorv beside it,
// reopened and dequantized. The target asserts that none of that ends the
// process, that the converted folder passes the check, that every packed
// weight dequantizes to what its source tensors dequantize to (bfloat16, on
// the real rows, when every zero point is an integer of magnitude up to 256),
// that F32 tensors became their bfloat16 rounding and that every other tensor
// was copied unchanged. Every JSON text the target emits (the problems as a
// --json document, the converted file's header) is valid UTF-8 and parses.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"

using rururivo::bfloat16_t;

namespace {

// Dequantizes a packed tensor into `pb` (bfloat16) and checks that its float
// form rounds to it.
void dequantize(GORV& model, const tensor_metadata& record, bytes& pb) {
  bytes packed;
  model.load_weights(packed, record.name);
  bytes pf;
  GORV::gorv_dequantize<bfloat16_t>(pb, packed, static_cast<int>(record.shape[1]));
  GORV::gorv_dequantize<float>(pf, packed, static_cast<int>(record.shape[1]));
  FUZZ_REQUIRE(pb.size() == record.byte_size / 5120 * 8192 * 2 && pf.size() == pb.size() * 2);
  const auto* b = reinterpret_cast<const std::uint16_t*>(pb.data());
  const auto* f = reinterpret_cast<const float*>(pf.data());
  for (std::size_t i = 0; i < pb.size() / 2; ++i) FUZZ_REQUIRE(bfloat16_t(f[i]).bits() == b[i]);
}

std::string loaded(SafeTensors& file, const std::string& name) {
  bytes b;
  file.load_weights(b, name);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A converted tensor against its source tensors.
void compare(GORV& converted, SafeTensors& source, const tensor_metadata& record) {
  if (record.dtype != "GORV") {
    const std::string out = loaded(converted, record.name);
    const std::string in = loaded(source, record.name);
    if (source.get_tensor_metadata(record.name).dtype != "F32") {
      FUZZ_REQUIRE(out == in);
      return;
    }
    FUZZ_REQUIRE(record.dtype == "BF16" && out.size() * 2 == in.size());
    for (std::size_t i = 0; i < in.size() / 4; ++i) {
      float v;
      std::uint16_t bits;
      std::memcpy(&v, in.data() + 4 * i, 4);
      std::memcpy(&bits, out.data() + 2 * i, 2);
      FUZZ_REQUIRE(bfloat16_t(v).bits() == bits);
    }
    return;
  }

  FUZZ_REQUIRE(record.shape.size() == 2 && record.byte_size == record.element_count * 5 / 8);
  bytes packed;
  dequantize(converted, record, packed);
  FUZZ_REQUIRE(packed.size() == record.element_count * 2);
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  source.load_weights(q, record.name);
  source.load_weights(s, record.name + "_scale");
  source.load_weights(z, record.name + "_zero_point");
  for (std::size_t i = 0; i < z.size(); ++i)
    if (std::abs(static_cast<long long>(z[i])) > 256) return;
  buffer<bfloat16_t> unpacked;
  const int cols = static_cast<int>(record.shape[1]);
  GORV::gorv_dequantize<bfloat16_t>(unpacked, q, s, z, cols);
  FUZZ_REQUIRE(unpacked.size() <= record.element_count);
  FUZZ_REQUIRE(std::memcmp(unpacked.data(), packed.data(), unpacked.size() * 2) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = fuzz_support::fresh_subdir("model");
  fuzz_support::write_file(dir + "/model.safetensors", data, size);

  const std::vector<gorvel::problem> problems = gorvel::check_model(dir);
  for (const auto& problem : problems) FUZZ_REQUIRE(!problem.message.empty());
  fuzz_support::require_json_text(
      fuzz_support::document_text({{"problems", fuzz_support::problems_json(problems)}}));
  if (!problems.empty()) return 0;

  GORV model(dir);
  if (model.is_a_quantized_model) {
    // A folder whose only file holds GORV tensors is a converted model.
    for (const tensor_metadata& record : model.records()) {
      if (record.dtype != "GORV" || record.shape.size() != 2) continue;
      try {
        bytes values;
        dequantize(model, record, values);
      } catch (const std::invalid_argument&) {
        // a shape whose columns are no multiple of 256
      } catch (const std::runtime_error&) {
        FUZZ_REQUIRE(record.byte_size < 5120);  // no whole chunk: nothing to size
      }
    }
    return 0;
  }

  model.convert_model(dir + "/model.gorv");
  fuzz_support::require_json_text(fuzz_support::header_text_of(dir + "/model.gorv"));
  FUZZ_REQUIRE(model.is_a_quantized_model);
  FUZZ_REQUIRE(gorvel::check_model(dir).empty());
  GORV converted(dir);
  FUZZ_REQUIRE(converted.is_a_quantized_model);
  SafeTensors source(dir + "/model.safetensors");
  for (const tensor_metadata& record : converted.records()) compare(converted, source, record);
  return 0;
}
