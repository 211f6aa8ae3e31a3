// The C++ baseline of the Python package's Model.dequantize figure: the same
// work in C++, timed the same way (the least of N runs).
//
//   bench_dequantize_call MODEL_FILE NAME float|bfloat16 N
//
// Each run reads the packed weight NAME of the converted MODEL_FILE and
// dequantizes it, as the binding does, into buffers that the first run sized
// and later runs reuse (as a host that keeps its buffers does; the binding
// makes a new array each time); prints the least time in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gorvel/container.hpp"
#include "gorvel/dequantize.hpp"

namespace {

template <typename T>
double least_ms(gorvel::container& file, const std::string& name, int runs) {
  const std::size_t cols = file.record(name).shape.at(1);
  double best = 1e300;
  bytes packed;
  bytes out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    file.read(name, packed);
    gorvel::dequantize_packed<T>(out, packed, cols);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_dequantize_call MODEL_FILE NAME float|bfloat16 N\n");
    return 2;
  }
  try {
    gorvel::container file(argv[1]);
    const std::string type = argv[3];
    const int runs = std::max(1, std::atoi(argv[4]));
    const double ms = type == "float" ? least_ms<float>(file, argv[2], runs)
                                      : least_ms<rururivo::bfloat16_t>(file, argv[2], runs);
    std::printf("%.3f\n", ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_dequantize_call: %s\n", e.what());
    return 1;
  }
}
