// The quality benchmark's quantizer: quantizes a raw little-endian float
// matrix with gorvel::quantize_matrix and writes its read-back values.
//
//   quantize_file IN ROWS COLS OUT [IMPORTANCE | --second-moment FILE]
//
// IN holds ROWS x COLS floats, row-major; OUT gets the read-back floats
// (through the unpacked dequantization); IMPORTANCE, when given, holds COLS
// floats, each column's weight in the error to minimize; a second moment
// file COLS x COLS floats (error feedback). Prints one line:
//   seconds S relative_rms R weighted_relative_rms W

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"

namespace {

std::vector<float> read_floats(const char* path, std::size_t n) {
  std::vector<float> v(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "quantize_file: cannot read %zu floats from %s\n", n, path);
    std::exit(1);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const bool moment = argc == 7 && std::string(argv[5]) == "--second-moment";
  if (argc != 5 && argc != 6 && !moment) {
    std::fprintf(stderr,
                 "usage: quantize_file IN ROWS COLS OUT [IMPORTANCE | --second-moment FILE]\n");
    return 2;
  }
  const std::size_t rows = std::stoul(argv[2]);
  const std::size_t cols = std::stoul(argv[3]);
  const std::vector<float> w = read_floats(argv[1], rows * cols);
  std::vector<float> importance;
  if (argc == 6) importance = read_floats(argv[5], cols);
  std::vector<float> second_moment;
  if (moment) second_moment = read_floats(argv[6], cols * cols);
  buffer<unsigned int> q;
  buffer<rururivo::bfloat16_t> s;
  buffer<int> z;
  gorvel::quantize_matrix_options options;
  if (!importance.empty()) options.importance = importance.data();
  if (!second_moment.empty()) options.second_moment = second_moment.data();
  // The least time of five runs (one with error feedback).
  double best = 1e30;
  gorvel::quantization_error err;
  for (int run = 0; run < (moment ? 1 : 5); ++run) {  // the outputs sized by the first run
    const auto t0 = std::chrono::steady_clock::now();
    err = gorvel::quantize_matrix(w.data(), rows, cols, q, s, z, options, "weights");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < best) best = t;
  }
  buffer<float> back;
  GORV::gorv_dequantize<float>(back, q, s, z, static_cast<int>(cols));
  std::ofstream out(argv[4], std::ios::binary);
  out.write(reinterpret_cast<const char*>(back.data()),
            static_cast<std::streamsize>(back.size() * sizeof(float)));
  if (!out) {
    std::fprintf(stderr, "quantize_file: cannot write %s\n", argv[4]);
    return 1;
  }
  std::printf("seconds %.6f relative_rms %.6f weighted_relative_rms %.6f\n", best,
              err.relative_rms(), err.weighted_relative_rms());
  return 0;
}
