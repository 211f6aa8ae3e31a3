// Loading every tensor of a model file of about 1 GB into host memory:
// gorvel::container::read_many on 8 threads against a one-thread loop of
// pread() calls, tensor after tensor, with the file in the page cache (warm)
// and with its pages dropped before each load (cold, posix_fadvise
// DONTNEED). The table after the usual one gives each load's least time over
// the pread loop's in the same state, as "benchmark NAME MS BASELINE_MS
// RATIO" lines.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gorvel/container.hpp"
#include "gorvel/writer.hpp"
#include "least_time_reporter.hpp"

namespace {

// The shapes of a converted llama model of 6 layers (hidden 4096,
// intermediate 11008, vocabulary 32000): packed weights, bfloat16
// embeddings and norms; 1.1 GB.
std::vector<gorvel::container_tensor> model_tensors() {
  std::vector<gorvel::container_tensor> t;
  // The size is 5 bytes for every 8 weights, so 4096 x 4096 gives 16777216 / 8 * 5 = 10485760
  // bytes. Dividing first loses nothing, because each shape below has a multiple of 8 weights.
  auto packed = [&](const std::string& name, std::size_t rows, std::size_t cols) {
    t.push_back({name, "GORV", {rows, cols}, rows * cols / 8 * 5});
  };
  // Two bytes per element over the product of the dimensions: {4096} gives 8192 bytes.
  auto plain = [&](const std::string& name, std::vector<std::size_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    t.push_back({name, "BF16", shape, 2 * n});
  };
  packed("lm_head.weight", 32000, 4096);
  plain("model.embed_tokens.weight", {32000, 4096});
  plain("model.norm.weight", {4096});
  for (int l = 0; l < 6; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    plain(p + "input_layernorm.weight", {4096});
    for (const char* n : {"q_proj", "k_proj", "v_proj", "o_proj"})
      packed(p + "self_attn." + n + ".weight", 4096, 4096);
    packed(p + "mlp.down_proj.weight", 4096, 11008 / 256 * 256 + 256);
    packed(p + "mlp.gate_proj.weight", 11008, 4096);
    packed(p + "mlp.up_proj.weight", 11008, 4096);
    plain(p + "post_attention_layernorm.weight", {4096});
  }
  return t;
}

// The file that both loads read. bytes adds up the tensors' data alone, without the header, and is
// the amount each iteration reports as processed.
struct fixture {
  std::string path;
  std::vector<gorvel::container_tensor> tensors;
  std::uint64_t bytes = 0;
};

// Written once, flushed, so that its pages can be dropped.
const fixture& model() {
  static const fixture f = [] {
    fixture x;
    const char* tmp = std::getenv("TMPDIR");
    x.path = std::string(tmp ? tmp : "/tmp") + "/gorvel-bench-load.gorv";
    x.tensors = model_tensors();
    gorvel::container_writer out(x.path, nullptr, x.tensors, gorvel::write_options{true});
    std::vector<unsigned char> block(std::size_t{1} << 20);
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats; i = 2 gives
    // 262, stored as 6.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131);
    // write() is given no tensor name, so the data has to follow the order of the list handed to
    // the writer. The last piece of a tensor is cut to what remains: an 8192-byte norm is one
    // short write.
    for (const auto& t : x.tensors) {
      for (std::size_t at = 0; at < t.byte_size; at += block.size())
        out.write(block.data(), std::min(block.size(), t.byte_size - at));
      x.bytes += t.byte_size;
    }
    out.commit();
    return x;
  }();
  return f;
}

// Offset 0 with length 0 means the whole file. The advice discards clean pages only, which is why
// the fixture has to be flushed first.
void drop_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the file through a scratch buffer in 8 MiB steps to bring its pages into the cache; the
// zero returned at end of file stops the loop.
void warm_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> block(std::size_t{8} << 20);
  for (off_t at = 0;; at += static_cast<off_t>(block.size()))
    if (::pread(fd, block.data(), block.size(), at) <= 0) break;
  ::close(fd);
}

// One destination buffer per tensor, allocated and touched once.
std::vector<std::vector<unsigned char>>& destinations() {
  // Entry i has the exact size of tensors[i], and both loads rely on that pairing. Filling with 1
  // touches the pages here, so their first faults stay out of the timed loads.
  static std::vector<std::vector<unsigned char>> d = [] {
    std::vector<std::vector<unsigned char>> v;
    for (const auto& t : model().tensors) v.emplace_back(t.byte_size, 1);
    return v;
  }();
  return d;
}

// The baseline: one thread, one pread() loop per tensor, in file order.
void pread_loop(benchmark::State& state, bool cold) {
  // model() has to come before the container is opened, since its first call creates the file.
  const fixture& f = model();
  gorvel::container c(f.path);
  auto& dst = destinations();
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    // The cache state is set again before every iteration with the clock stopped, because the load
    // itself leaves the pages cached.
    state.PauseTiming();
    if (cold)
      drop_pages(f.path);
    else
      warm_pages(f.path);
    state.ResumeTiming();
    for (std::size_t i = 0; i < f.tensors.size(); ++i) {
      const tensor_metadata& r = c.record(f.tensors[i].name);
      std::size_t done = 0;
      // pread() may return fewer bytes than asked, so the loop goes on from done. A return of 0
      // before the tensor is complete counts as a failure, like -1.
      while (done < r.byte_size) {
        const ssize_t n = ::pread(fd, dst[i].data() + done, r.byte_size - done,
                                  static_cast<off_t>(r.data_offsets[0] + done));
        if (n <= 0) {
          state.SkipWithError("pread failed");
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void read_many(benchmark::State& state, bool cold, unsigned threads) {
  const fixture& f = model();
  gorvel::container c(f.path);
  auto& dst = destinations();
  // Built once, outside the timing. The requests hold raw pointers into the destination buffers,
  // which must not be resized while they are in use.
  std::vector<gorvel::read_request> requests;
  for (std::size_t i = 0; i < f.tensors.size(); ++i)
    requests.push_back({f.tensors[i].name, dst[i].data(), dst[i].size()});
  for (auto _ : state) {
    state.PauseTiming();
    if (cold)
      drop_pages(f.path);
    else
      warm_pages(f.path);
    state.ResumeTiming();
    c.read_many(requests, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void register_all() {
  // Wall time is needed because work done on other threads is missing from the main thread's CPU
  // time. The fixed count of 3 replaces the library's own choice, which also bounds the untimed
  // page preparation.
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  };
  // The reporter spells these names out again to look up its times, so a change here must be made
  // there too.
  for (const bool cold : {false, true}) {
    const std::string tag = cold ? "/cold" : "/warm";
    add("load/pread_loop" + tag, [cold](benchmark::State& s) { pread_loop(s, cold); });
    for (const unsigned threads : {1u, 8u})
      add("load/read_many/" + std::to_string(threads) + "_threads" + tag,
          [cold, threads](benchmark::State& s) { read_many(s, cold, threads); });
  }
}

class ratio_reporter : public least_time_reporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-52s %10s %10s %7s\n", "benchmark", "ms", "pread ms", "ratio");
    for (const char* tag : {"/warm", "/cold"}) {
      const double b = least(std::string("load/pread_loop") + tag);
      for (const char* threads : {"1_threads", "8_threads"}) {
        const std::string name = std::string("load/read_many/") + threads + tag;
        const double t = least(name);
        // A row needs both times to be positive, which also keeps the division defined. A load of
        // 100 ms against 400 ms prints 0.25; below 1 is faster than the pread loop.
        if (t > 0 && b > 0) std::printf("%-52s %10.3f %10.3f %7.2f\n", name.c_str(), t, b, t / b);
      }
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
  // The fixture is made on first use, so the early return above comes before any file exists.
  std::remove(model().path.c_str());
  return 0;
}
