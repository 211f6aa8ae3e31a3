// Loading a large tensor from a container file in the page cache, beside a
// plain read() of the same bytes into the same kind of buffer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gorvel/safetensors.hpp"

namespace {

constexpr std::size_t tensor_bytes = std::size_t{256} << 20;

// A container file holding one tensor of `tensor_bytes`, written once.
const std::string& fixture() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp ? tmp : "/tmp") + "/gorvel-bench-io.safetensors";
    const std::string header = "{\"w\":{\"dtype\":\"U8\",\"shape\":[" +
                               std::to_string(tensor_bytes) + "],\"data_offsets\":[0," +
                               std::to_string(tensor_bytes) + "]}}";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const std::uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    std::string block(std::size_t{1} << 20, '\x5A');
    for (std::size_t i = 0; i < tensor_bytes; i += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

// The baseline: one pread() of the tensor's bytes at their offset.
void BM_PlainRead(benchmark::State& state) {
  SafeTensors file(fixture());
  const std::size_t offset = file.get_tensor_metadata("w").data_offsets[0];
  bytes dst(tensor_bytes);
  const int fd = ::open(fixture().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < tensor_bytes) {
      const ssize_t n =
          ::pread(fd, dst.data() + done, tensor_bytes - done, static_cast<off_t>(offset + done));
      if (n <= 0) {
        state.SkipWithError("pread failed");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tensor_bytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadWeights(benchmark::State& state) {
  SafeTensors file(fixture());
  bytes dst(tensor_bytes);
  for (auto _ : state) {
    file.load_weights(dst, "w");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tensor_bytes));
}
BENCHMARK(BM_LoadWeights)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
