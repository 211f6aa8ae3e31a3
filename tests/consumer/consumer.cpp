// A program that uses the installed library the way a host program would:
// it writes a small container file, reads it back, and dequantizes a chunk.

#include <gorvel/bfloat16.hpp>
#include <gorvel/buffer.hpp>
#include <gorvel/gorvel.hpp>
#include <gorvel/safetensors.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::string path = dir + "/consumer.safetensors";

  const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << header;
  const float values[2] = {1.0f, -2.5f};
  out.write(reinterpret_cast<const char*>(values), sizeof values);
  out.close();

  SafeTensors file(path);
  buffer<float> loaded;
  if (file.load_weights(loaded, "x") != "F32" || loaded.size() != 2 || loaded[1] != -2.5f) {
    std::fprintf(stderr, "consumer: reading the container back failed\n");
    return 1;
  }

  buffer<unsigned char> chunk(5120);
  buffer<float> plain;
  GORV::gorv_dequantize<float>(plain, chunk, 256);
  if (plain.size() != 8192 || rururivo::bfloat16_t(3.0f).bits() != 0x4040) {
    std::fprintf(stderr, "consumer: dequantization failed\n");
    return 1;
  }

  // A buffer may own an XRT buffer object; it is destroyed with the buffer.
  unsigned char host[4] = {};
  bytes device_buffer(std::make_unique<xrt::bo>(), host, sizeof host);
  return device_buffer.size() == 4 ? 0 : 1;
}
