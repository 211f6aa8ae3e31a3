// The C++ side of the Python package's tests: what the library's own classes
// give, for the tests to compare with what the package gives.
//
//   python_probe dequant MODEL_DIR NAME float|bfloat16 OUT
//       the weight NAME of the model in MODEL_DIR dequantized by
//       GORV::gorv_dequantize (packed from a converted model, else from the
//       source model's codes, scales and zero points), written to OUT as the
//       raw row-major values; prints "ROWS COLS".

#include <cstdio>
#include <fstream>
#include <string>

#include "gorvel/gorvel.hpp"

namespace {

template <typename T>
int dequant(const std::string& dir, const std::string& name, const std::string& out_path) {
  GORV model(dir);
  buffer<T> out;
  std::size_t cols = 0;
  if (model.is_a_quantized_model) {
    const tensor_metadata record = model.get_tensor_metadata(name);
    cols = record.shape.at(1);
    bytes packed;
    model.load_weights(packed, name);
    GORV::gorv_dequantize<T>(out, packed, static_cast<int>(cols));
  } else {
    cols = 8 * model.get_tensor_metadata(name).shape.at(1);
    buffer<unsigned int> codes;
    buffer<bfloat16_t> scales;
    buffer<int> zero_points;
    model.load_weights(codes, name);
    model.load_weights(scales, name + "_scale");
    model.load_weights(zero_points, name + "_zero_point");
    GORV::gorv_dequantize<T>(out, codes, scales, zero_points, static_cast<int>(cols));
  }
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.bytes::size()));
  if (!file) return 1;
  std::printf("%zu %zu\n", out.size() / cols, cols);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 6 && command == "dequant") {
    const std::string type = argv[4];
    if (type == "float") return dequant<float>(argv[2], argv[3], argv[5]);
    if (type == "bfloat16") return dequant<bfloat16_t>(argv[2], argv[3], argv[5]);
  }
  std::fprintf(stderr, "usage: python_probe dequant MODEL_DIR NAME float|bfloat16 OUT\n");
  return 2;
}
