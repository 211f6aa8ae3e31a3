// Dequantization, reordering and bfloat16 conversion through the library's
// entry points, and each kernel in each instruction set, beside a memcpy of
// the same number of output bytes measured in the same run. After the usual
// table, a second one gives each benchmark's time as a multiple of its
// memcpy's (for the floor/ ones, as a multiple of a memset of the output,
// the write floor; the library's calls on 2 and 4 threads against that
// one-thread memset, and on 4 threads, in rows ending in
// /vs_memset/threads:4, against a memset by 4 threads): with
// --benchmark_repetitions=N, the least time of the N runs of each, for the
// benchmark and its baseline alike.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/internal.hpp"
#include "gorvel/gorvel.hpp"
#include "kernels/kernels.hpp"
#include "least_time_reporter.hpp"

namespace {

namespace kernels = gorvel_kernels;

// A small, fast generator; the data only needs to look random.
struct xorshift {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
};

// An ordinary quantized matrix in the unpacked form: random codes, scales
// from about 2^-11 to 2^-3, zero points from 0 to 15.
struct matrix {
  std::size_t rows, cols;
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  matrix(std::size_t r, std::size_t c)
      : rows(r), cols(c), q(r * c / 8), s(r * c / 32), z(r * c / 32) {
    xorshift rng;
    for (std::size_t i = 0; i < q.size(); ++i) q.data()[i] = rng();
    for (std::size_t i = 0; i < s.size(); ++i) {
      s.data()[i] = bfloat16_t::from_bits(static_cast<std::uint16_t>(0x3A00 + rng() % 0x400));
      z.data()[i] = static_cast<int>(rng() % 16);
    }
  }
  const std::uint16_t* scale_bits() const {
    return reinterpret_cast<const std::uint16_t*>(s.data());
  }
  std::size_t packed_bytes() const { return rows * cols * 5 / 8; }
  void pack(unsigned char* out, kernels::isa which) const {
    const std::size_t block_bytes = cols / 256 * 5120;
    for (std::size_t rb = 0; rb < rows / 32; ++rb)
      kernels::pack_row_block(which, out + rb * block_bytes, q.data() + rb * 32 * cols / 8,
                              scale_bits() + rb * 32 * cols / 32, z.data() + rb * 32 * cols / 32,
                              cols, 32);
  }
};

// The packed form of an ordinary matrix.
struct packed_matrix {
  std::size_t rows, cols;
  bytes data;
  packed_matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c * 5 / 8) {
    matrix(r, c).pack(data.data(), kernels::best_isa());
  }
};

// Floats like a model's: random values from -2 to 2.
void fill_floats(float* f, std::size_t n) {
  xorshift rng;
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(rng() % 40001) / 10000.0f - 2.0f;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// A folder holding an empty source model, so that a GORV object can be made.
class empty_model {
 public:
  empty_model() {
    char pattern[] = "/tmp/gorvel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    std::ofstream out(file(), std::ios::binary);
    const char header[] = "\x02\0\0\0\0\0\0\0{}";
    out.write(header, sizeof header - 1);
  }
  ~empty_model() {
    std::remove(file().c_str());
    ::rmdir(dir_.c_str());
  }
  empty_model(const empty_model&) = delete;
  empty_model& operator=(const empty_model&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string file() const { return dir_ + "/model.safetensors"; }
  std::string dir_;
};

// --- Benchmarks --------------------------------------------------------------

// Every output buffer is allocated and written once before the timed loop:
// the first touch of fresh pages costs several times a memcpy of them.
void memcpy_of(benchmark::State& state, std::size_t n) {
  bytes src(n), dst(n);
  std::memset(src.data(), 0x5A, n);
  std::memset(dst.data(), 0, n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

// The write floor: memset of n bytes, written once before the timed loop.
void memset_of(benchmark::State& state, std::size_t n) {
  bytes dst(n);
  std::memset(dst.data(), 0, n);
  unsigned char value = 0;
  for (auto _ : state) {
    std::memset(dst.data(), ++value, n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

// The same by `threads` threads, each on a contiguous share of the output,
// the threads started and joined each time as the library's calls do.
void memset_threads_of(benchmark::State& state, std::size_t n, unsigned threads) {
  bytes dst(n);
  std::memset(dst.data(), 0, n);
  unsigned char value = 0;
  for (auto _ : state) {
    ++value;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
      const std::size_t begin = n / threads * i, end = i + 1 == threads ? n : n / threads * (i + 1);
      pool.emplace_back(
          [&dst, begin, end, value] { std::memset(dst.data() + begin, value, end - begin); });
    }
    for (std::thread& t : pool) t.join();
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

template <typename T>
void dequantize_packed(benchmark::State& state, std::size_t rows, std::size_t cols) {
  packed_matrix m(rows, cols);
  bytes out(rows * cols * sizeof(T));
  std::memset(out.data(), 0, out.size());
  for (auto _ : state) {
    GORV::gorv_dequantize<T>(out, m.data, static_cast<int>(cols));
    benchmark::ClobberMemory();
  }
  set_bytes(state, out.size());
}

template <typename T>
void dequantize_unpacked(benchmark::State& state, std::size_t rows, std::size_t cols) {
  matrix m(rows, cols);
  buffer<T> out(rows * cols);
  std::memset(static_cast<void*>(out.data()), 0, rows * cols * sizeof(T));
  for (auto _ : state) {
    GORV::gorv_dequantize<T>(out, m.q, m.s, m.z, static_cast<int>(cols));
    benchmark::ClobberMemory();
  }
  set_bytes(state, rows * cols * sizeof(T));
}

// The library's call with a thread count, on the same matrix.
template <typename T>
void dequantize_packed_threads(benchmark::State& state, std::size_t rows, std::size_t cols,
                               unsigned threads) {
  packed_matrix m(rows, cols);
  bytes out(rows * cols * sizeof(T));
  std::memset(out.data(), 0, out.size());
  gorvel::dequantize_matrix_options options;
  options.threads = threads;
  for (auto _ : state) {
    gorvel::dequantize_packed<T>(out, m.data, cols, options);
    benchmark::ClobberMemory();
  }
  set_bytes(state, out.size());
}

template <typename T>
void dequantize_unpacked_threads(benchmark::State& state, std::size_t rows, std::size_t cols,
                                 unsigned threads) {
  matrix m(rows, cols);
  buffer<T> out(rows * cols);
  std::memset(static_cast<void*>(out.data()), 0, rows * cols * sizeof(T));
  gorvel::dequantize_matrix_options options;
  options.threads = threads;
  for (auto _ : state) {
    gorvel::dequantize_unpacked<T>(out, m.q, m.s, m.z, cols, options);
    benchmark::ClobberMemory();
  }
  set_bytes(state, rows * cols * sizeof(T));
}

void reorder(benchmark::State& state, std::size_t n) {
  empty_model model;
  GORV g(model.dir());
  matrix m(n, n);
  bytes out(m.packed_bytes());
  for (auto _ : state) {
    gorvel_private_access::reorder(g, out, m.q, m.s, m.z, static_cast<int>(n));
    benchmark::ClobberMemory();
  }
  set_bytes(state, out.size());
}

constexpr std::size_t floats_to_round = std::size_t{16} << 20;

void round_with_value_type(benchmark::State& state) {
  buffer<float> src(floats_to_round);
  buffer<std::uint16_t> dst(floats_to_round);
  fill_floats(src.data(), floats_to_round);
  const float* in = src.data();
  std::uint16_t* out = dst.data();
  for (auto _ : state) {
    for (std::size_t i = 0; i < floats_to_round; ++i) out[i] = rururivo::bfloat16_t(in[i]).bits();
    benchmark::ClobberMemory();
  }
  set_bytes(state, floats_to_round * 2);
}

// In place: each call replaces the floats by a new array of half the size, so
// the floats are put back, untimed, before every call.
void round_in_place(benchmark::State& state) {
  empty_model model;
  GORV g(model.dir());
  buffer<float> source(floats_to_round);
  fill_floats(source.data(), floats_to_round);
  bytes data;
  for (auto _ : state) {
    state.PauseTiming();
    data.resize(floats_to_round * 4);
    std::memcpy(data.data(), source.data(), floats_to_round * 4);
    state.ResumeTiming();
    gorvel_private_access::to_bf16(g, data);
    benchmark::ClobberMemory();
  }
  set_bytes(state, floats_to_round * 2);
}

// The kernels alone, on 4096 x 4096 weights or 16M floats.
constexpr std::size_t kernel_n = 4096;

void kernel_to_bf16(benchmark::State& state, kernels::isa which) {
  buffer<float> src(floats_to_round);
  buffer<std::uint16_t> dst(floats_to_round);
  fill_floats(src.data(), floats_to_round);
  for (auto _ : state) {
    kernels::to_bf16(which, src.data(), dst.data(), floats_to_round);
    benchmark::ClobberMemory();
  }
  set_bytes(state, floats_to_round * 2);
}

void kernel_pack(benchmark::State& state, kernels::isa which) {
  matrix m(kernel_n, kernel_n);
  bytes out(m.packed_bytes());
  for (auto _ : state) {
    m.pack(out.data(), which);
    benchmark::ClobberMemory();
  }
  set_bytes(state, out.size());
}

template <typename T>
void kernel_dequant_chunk(benchmark::State& state, kernels::isa which) {
  packed_matrix m(kernel_n, kernel_n);
  buffer<T> out(kernel_n * kernel_n);
  std::memset(static_cast<void*>(out.data()), 0, kernel_n * kernel_n * sizeof(T));
  const std::size_t blocks = kernel_n / 256;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kernel_n * kernel_n / 8192; ++k) {
      const unsigned char* chunk = m.data.data() + k * 5120;
      T* dst = out.data() + k / blocks * 32 * kernel_n + k % blocks * 256;
      if constexpr (sizeof(T) == 4)
        kernels::dequant_chunk_f32(which, chunk, dst, kernel_n);
      else
        kernels::dequant_chunk_bf16(which, chunk, dst, kernel_n);
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state, kernel_n * kernel_n * sizeof(T));
}

// The whole matrix in one call, one fence at the end.
template <typename T>
void kernel_dequant_packed(benchmark::State& state, kernels::isa which) {
  packed_matrix m(kernel_n, kernel_n);
  buffer<T> out(kernel_n * kernel_n);
  std::memset(static_cast<void*>(out.data()), 0, kernel_n * kernel_n * sizeof(T));
  const std::size_t chunks = kernel_n * kernel_n / 8192;
  for (auto _ : state) {
    if constexpr (sizeof(T) == 4)
      kernels::dequant_packed_f32(which, m.data.data(), chunks, kernel_n, out.data());
    else
      kernels::dequant_packed_bf16(which, m.data.data(), chunks, kernel_n, out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, kernel_n * kernel_n * sizeof(T));
}

template <typename T>
void kernel_dequant_unpacked(benchmark::State& state, kernels::isa which) {
  matrix m(kernel_n, kernel_n);
  buffer<T> out(kernel_n * kernel_n);
  std::memset(static_cast<void*>(out.data()), 0, kernel_n * kernel_n * sizeof(T));
  for (auto _ : state) {
    if constexpr (sizeof(T) == 4)
      kernels::dequant_unpacked_f32(which, m.q.data(), m.scale_bits(), m.z.data(), m.s.size(),
                                    out.data());
    else
      kernels::dequant_unpacked_bf16(which, m.q.data(), m.scale_bits(), m.z.data(), m.s.size(),
                                     out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, kernel_n * kernel_n * sizeof(T));
}

// --- Registration and the ratio table -----------------------------------------

// The ratio table's rows in registration order: the row's name, the
// benchmark's and its baseline's.
struct comparison {
  std::string shown, name, baseline;
};
std::vector<comparison> compared;

std::string memcpy_name(std::size_t n) { return "memcpy/" + std::to_string(n); }

// Registers the memcpy of `n` bytes the first time it is asked for.
void add_baseline(std::size_t n) {
  static std::vector<std::size_t> registered;
  if (std::find(registered.begin(), registered.end(), n) != registered.end()) return;
  registered.push_back(n);
  benchmark::RegisterBenchmark(memcpy_name(n).c_str(),
                               [n](benchmark::State& s) { memcpy_of(s, n); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

std::string memset_name(std::size_t n) { return "memset/" + std::to_string(n); }
std::string memset_name(std::size_t n, unsigned threads) {
  return memset_name(n) + "/threads:" + std::to_string(threads);
}

// Registers the memset of `n` bytes the first time it is asked for.
void add_floor(std::size_t n) {
  static std::vector<std::size_t> registered;
  if (std::find(registered.begin(), registered.end(), n) != registered.end()) return;
  registered.push_back(n);
  benchmark::RegisterBenchmark(memset_name(n).c_str(),
                               [n](benchmark::State& s) { memset_of(s, n); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Registers the memset of `n` bytes by `threads` threads once.
void add_threaded_floor(std::size_t n, unsigned threads) {
  static std::vector<std::pair<std::size_t, unsigned>> registered;
  if (std::find(registered.begin(), registered.end(), std::make_pair(n, threads)) !=
      registered.end())
    return;
  registered.emplace_back(n, threads);
  benchmark::RegisterBenchmark(
      memset_name(n, threads).c_str(),
      [n, threads](benchmark::State& s) { memset_threads_of(s, n, threads); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

template <typename F>
void add(const std::string& name, std::size_t output_bytes, F f) {
  add_baseline(output_bytes);
  benchmark::RegisterBenchmark(name.c_str(), f)->Unit(benchmark::kMillisecond)->UseRealTime();
  compared.push_back({name, name, memcpy_name(output_bytes)});
}

// The same against the write floor, the memset of the output.
template <typename F>
void add_against_floor(const std::string& name, std::size_t output_bytes, F f) {
  add_floor(output_bytes);
  benchmark::RegisterBenchmark(name.c_str(), f)->Unit(benchmark::kMillisecond)->UseRealTime();
  compared.push_back({name, name, memset_name(output_bytes)});
}

void register_all() {
  for (std::size_t n : {std::size_t{4096}, std::size_t{8192}}) {
    const std::string size = std::to_string(n) + "x" + std::to_string(n);
    add("gorv_dequantize_packed<bfloat16_t>/" + size, n * n * 2,
        [n](benchmark::State& s) { dequantize_packed<bfloat16_t>(s, n, n); });
    add("gorv_dequantize_packed<float>/" + size, n * n * 4,
        [n](benchmark::State& s) { dequantize_packed<float>(s, n, n); });
    add("gorv_dequantize_unpacked<bfloat16_t>/" + size, n * n * 2,
        [n](benchmark::State& s) { dequantize_unpacked<bfloat16_t>(s, n, n); });
    add("gorv_dequantize_unpacked<float>/" + size, n * n * 4,
        [n](benchmark::State& s) { dequantize_unpacked<float>(s, n, n); });
  }
  // Outputs past the last-level cache against the write floor: 8192 rows of
  // 4096 columns (64 MiB of bfloat16, 128 MiB of float), and a matrix whose
  // output fits the caches (1024 x 4096, 8 or 16 MiB).
  for (std::size_t rows : {std::size_t{8192}, std::size_t{1024}}) {
    const std::size_t cols = 4096;
    const std::size_t n = rows * cols;
    const std::string size = std::to_string(rows) + "x" + std::to_string(cols);
    add_against_floor("floor/gorv_dequantize_packed<bfloat16_t>/" + size, n * 2,
                      [=](benchmark::State& s) { dequantize_packed<bfloat16_t>(s, rows, cols); });
    add_against_floor("floor/gorv_dequantize_packed<float>/" + size, n * 4,
                      [=](benchmark::State& s) { dequantize_packed<float>(s, rows, cols); });
    add_against_floor("floor/gorv_dequantize_unpacked<bfloat16_t>/" + size, n * 2,
                      [=](benchmark::State& s) { dequantize_unpacked<bfloat16_t>(s, rows, cols); });
    add_against_floor("floor/gorv_dequantize_unpacked<float>/" + size, n * 4,
                      [=](benchmark::State& s) { dequantize_unpacked<float>(s, rows, cols); });
  }
  // The same 8192 x 4096 outputs through the library's calls with a thread
  // count, against the one-thread memset and, for 4 threads, against a
  // memset of the output by 4 threads: the write floor of as many threads.
  for (unsigned threads : {2u, 4u}) {
    const std::size_t rows = 8192, cols = 4096, n = rows * cols;
    const std::string tail = "/8192x4096/threads:" + std::to_string(threads);
    const auto packed_h = [=](benchmark::State& s) {
      dequantize_packed_threads<bfloat16_t>(s, rows, cols, threads);
    };
    const auto packed_f = [=](benchmark::State& s) {
      dequantize_packed_threads<float>(s, rows, cols, threads);
    };
    const auto unpacked_h = [=](benchmark::State& s) {
      dequantize_unpacked_threads<bfloat16_t>(s, rows, cols, threads);
    };
    const auto unpacked_f = [=](benchmark::State& s) {
      dequantize_unpacked_threads<float>(s, rows, cols, threads);
    };
    add_against_floor("floor/dequantize_packed<bfloat16_t>" + tail, n * 2, packed_h);
    add_against_floor("floor/dequantize_packed<float>" + tail, n * 4, packed_f);
    add_against_floor("floor/dequantize_unpacked<bfloat16_t>" + tail, n * 2, unpacked_h);
    add_against_floor("floor/dequantize_unpacked<float>" + tail, n * 4, unpacked_f);
    if (threads != 4) continue;
    for (const char* what :
         {"packed<bfloat16_t>", "packed<float>", "unpacked<bfloat16_t>", "unpacked<float>"}) {
      const std::string name = std::string("floor/dequantize_") + what + tail;
      const std::size_t bytes = n * (std::string(what).find("float>") != std::string::npos ? 4 : 2);
      add_threaded_floor(bytes, threads);
      compared.push_back({name + "/vs_memset" + "/threads:" + std::to_string(threads), name,
                          memset_name(bytes, threads)});
    }
  }
  add("_gorv_reorder/4096x4096", kernel_n * kernel_n * 5 / 8,
      [](benchmark::State& s) { reorder(s, kernel_n); });
  add("bfloat16_t_loop/16M", floats_to_round * 2, round_with_value_type);
  add("_to_bf16/16M", floats_to_round * 2, round_in_place);

  for (kernels::isa which : {kernels::isa::portable, kernels::isa::avx2, kernels::isa::avx512}) {
    if (!kernels::isa_supported(which)) continue;
    const std::string tag = std::string("/") + kernels::isa_name(which);
    const std::size_t n2 = kernel_n * kernel_n;
    add("kernel/to_bf16/16M" + tag, floats_to_round * 2,
        [which](benchmark::State& s) { kernel_to_bf16(s, which); });
    add("kernel/pack_row_block/4096x4096" + tag, n2 * 5 / 8,
        [which](benchmark::State& s) { kernel_pack(s, which); });
    add("kernel/dequant_chunk_bf16/4096x4096" + tag, n2 * 2,
        [which](benchmark::State& s) { kernel_dequant_chunk<std::uint16_t>(s, which); });
    add("kernel/dequant_chunk_f32/4096x4096" + tag, n2 * 4,
        [which](benchmark::State& s) { kernel_dequant_chunk<float>(s, which); });
    add("kernel/dequant_packed_bf16/4096x4096" + tag, n2 * 2,
        [which](benchmark::State& s) { kernel_dequant_packed<std::uint16_t>(s, which); });
    add("kernel/dequant_packed_f32/4096x4096" + tag, n2 * 4,
        [which](benchmark::State& s) { kernel_dequant_packed<float>(s, which); });
    add("kernel/dequant_unpacked_bf16/4096x4096" + tag, n2 * 2,
        [which](benchmark::State& s) { kernel_dequant_unpacked<std::uint16_t>(s, which); });
    add("kernel/dequant_unpacked_f32/4096x4096" + tag, n2 * 4,
        [which](benchmark::State& s) { kernel_dequant_unpacked<float>(s, which); });
  }
}

// The console table, then each benchmark's time over its memcpy's (the least
// over repetitions when there are several).
class ratio_reporter : public least_time_reporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    int width = 52;
    for (const comparison& c : compared) width = std::max(width, static_cast<int>(c.shown.size()));
    std::fprintf(out, "\n%-*s %10s %10s %7s\n", width, "benchmark", "ms", "base ms", "ratio");
    for (const auto& [shown, name, baseline] : compared) {
      const double t = least(name);
      const double b = least(baseline);
      if (t <= 0 || b <= 0) continue;
      std::fprintf(out, "%-*s %10.3f %10.3f %7.2f\n", width, shown.c_str(), t, b, t / b);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
