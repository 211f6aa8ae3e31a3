// The library's side of the interop test: what SafeTensors reads from a
// container file, and write_safetensors.
//
//   interop_probe dump FILE OUT.json   metadata and every tensor (name, dtype,
//                                      shape, bytes in hex) as the reader sees them
//   interop_probe rewrite FILE OUT     FILE written back by write_safetensors

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gorvel/safetensors.hpp"

namespace {

std::string hex_of(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int dump(const std::string& path, const std::string& out_path) {
  SafeTensors file(path);
  nlohmann::json doc = {{"metadata", file.get_metadata()}, {"tensors", nlohmann::json::array()}};
  for (const auto& name : file.tensor_names()) {
    const tensor_metadata record = file.get_tensor_metadata(name);
    bytes data;
    const std::string dtype = file.load_weights(data, name);
    doc["tensors"].push_back({{"name", name},
                              {"dtype", dtype},
                              {"shape", record.shape},
                              {"hex", hex_of(data.data(), data.size())}});
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << doc.dump(1) << '\n';
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 4 && command == "dump") return dump(argv[2], argv[3]);
  if (argc == 4 && command == "rewrite") {
    SafeTensors file(argv[2]);
    file.write_safetensors(argv[3]);
    return 0;
  }
  std::fprintf(stderr, "usage: interop_probe dump FILE OUT.json | rewrite FILE OUT\n");
  return 2;
}
