// Quantization quality and speed on generated weights that look like a
// model's projections: 4096 x 4096, each row roughly normal with its own
// spread, plus a few large outliers per row (fixed seed).
//
// Quality: the relative RMS error (RMS of read-back minus weights over RMS
// of the weights) of quantize_matrix beside two baselines computed here:
//   classic  asymmetric 4-bit rounding, groups of 32: step = (max - min) / 15,
//            offset = min, code = round((w - min) / step), step and offset
//            stored in IEEE half precision;
//   minmax   plain min/max rounding in this library's layout:
//            s = bf16((max - min) / 15), z = round(-min / s), nearest codes.
// The counters vs_classic and vs_minmax are quantize_matrix's relative RMS
// error over each baseline's.
//
// Speed: weights per second, and after the usual table each benchmark's time
// as a multiple of a memcpy of the input's 64 MiB in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"
#include "least_time_reporter.hpp"

namespace {

namespace kernels = gorvel_kernels;
using rururivo::bfloat16_t;

constexpr std::size_t n_rows = 4096;
constexpr std::size_t n_cols = 4096;
constexpr std::size_t n_weights = n_rows * n_cols;
constexpr std::size_t embed_rows = 32;  // the checkpoint's vocabulary
constexpr std::size_t outliers_per_row = 8;

// The generated weights, made once.
const std::vector<float>& weights() {
  static const std::vector<float> w = [] {
    std::vector<float> v(n_weights);
    std::mt19937 rng(20261223);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float sigma = 0.02f * (0.5f + uniform(rng));
      float* row = v.data() + r * n_cols;
      for (std::size_t c = 0; c < n_cols; ++c) row[c] = sigma * normal(rng);
      for (std::size_t k = 0; k < outliers_per_row; ++k) {
        const std::size_t c = rng() % n_cols;
        row[c] = sigma * (8.0f + 12.0f * uniform(rng)) * (uniform(rng) < 0.5f ? -1.0f : 1.0f);
      }
    }
    return v;
  }();
  return w;
}

// The value of half-precision rounding of x (nearest, ties to even).
float to_half(float x) {
  const float a = std::fabs(x);
  if (a >= 65520.0f) return std::copysign(INFINITY, x);
  if (a < 6.103515625e-05f) return std::nearbyint(x * 16777216.0f) / 16777216.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits = (bits + 0xFFFu + ((bits >> 13) & 1u)) & ~0x1FFFu;
  float r;
  std::memcpy(&r, &bits, 4);
  return r;
}

// Classic asymmetric rounding: read-back squared error of all weights.
double classic_rounding(const float* w, std::size_t n) {
  double err = 0;
  for (std::size_t g = 0; g < n / 32; ++g) {
    const float* v = w + 32 * g;
    const float lo = *std::min_element(v, v + 32);
    const float hi = *std::max_element(v, v + 32);
    const float step = to_half((hi - lo) / 15.0f);
    const float offset = to_half(lo);
    for (int i = 0; i < 32; ++i) {
      float q = step > 0.0f ? std::nearbyint((v[i] - offset) / step) : 0.0f;
      q = std::min(15.0f, std::max(0.0f, q));
      const double d = static_cast<double>(offset + q * step) - static_cast<double>(v[i]);
      err += d * d;
    }
  }
  return err;
}

// Min/max rounding into the unpacked layout.
void minmax_rounding(const float* w, std::size_t n, buffer<unsigned int>& q, buffer<bfloat16_t>& s,
                     buffer<int>& z) {
  for (std::size_t g = 0; g < n / 32; ++g) {
    const float* v = w + 32 * g;
    const float lo = *std::min_element(v, v + 32);
    const float hi = *std::max_element(v, v + 32);
    const bfloat16_t scale((hi - lo) / 15.0f);
    const float sf = scale;
    const int zero = sf > 0.0f ? static_cast<int>(std::nearbyint(-lo / sf)) : 0;
    for (int k = 0; k < 4; ++k) {
      unsigned int word = 0;
      for (int j = 0; j < 8; ++j) {
        float c = sf > 0.0f ? std::nearbyint(v[8 * k + j] / sf) + static_cast<float>(zero) : 0.0f;
        c = std::min(15.0f, std::max(0.0f, c));
        word |= static_cast<unsigned int>(c) << (4 * j);
      }
      q.data()[4 * g + k] = word;
    }
    s.data()[g] = scale;
    z.data()[g] = zero;
  }
}

// Squared error of the unpacked form's read-back, through the library's
// dequantization.
double readback_error(const float* w, std::size_t n, buffer<unsigned int>& q, buffer<bfloat16_t>& s,
                      buffer<int>& z) {
  buffer<float> back;
  GORV::gorv_dequantize<float>(back, q, s, z, static_cast<int>(n_cols));
  double err = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(back.data()[i]) - static_cast<double>(w[i]);
    err += d * d;
  }
  return err;
}

struct quality {
  double ours, classic, minmax;  // relative RMS errors
};

const quality& measured_quality() {
  static const quality result = [] {
    const std::vector<float>& w = weights();
    double sq = 0;
    for (float v : w) sq += static_cast<double>(v) * static_cast<double>(v);
    buffer<unsigned int> q;
    buffer<bfloat16_t> s;
    buffer<int> z;
    gorvel::quantize_matrix(w.data(), n_rows, n_cols, q, s, z);
    const double ours = readback_error(w.data(), n_weights, q, s, z);
    minmax_rounding(w.data(), n_weights, q, s, z);
    const double minmax = readback_error(w.data(), n_weights, q, s, z);
    const double classic = classic_rounding(w.data(), n_weights);
    return quality{std::sqrt(ours / sq), std::sqrt(classic / sq), std::sqrt(minmax / sq)};
  }();
  return result;
}

void set_weights(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n_weights));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n_weights * 4));
}

void quantize_library(benchmark::State& state) {
  const std::vector<float>& w = weights();
  buffer<unsigned int> q(n_weights / 8);
  buffer<bfloat16_t> s(n_weights / 32);
  buffer<int> z(n_weights / 32);
  for (auto _ : state) {
    gorvel::quantize_matrix(w.data(), n_rows, n_cols, q, s, z);
    benchmark::DoNotOptimize(q.data());
    benchmark::ClobberMemory();
  }
  set_weights(state);
  const quality& qm = measured_quality();
  state.counters["rel_rms"] = qm.ours;
  state.counters["vs_classic"] = qm.ours / qm.classic;
  state.counters["vs_minmax"] = qm.ours / qm.minmax;
}

// The same with a column importance like the squared gains of a trained
// RMS norm (what quantize_model passes for most projections): each column's
// gain drawn around 1.8 with spread 0.5 (fixed seed).
void quantize_library_importance(benchmark::State& state) {
  const std::vector<float>& w = weights();
  std::vector<float> importance(n_cols);
  std::mt19937 rng(7);
  std::normal_distribution<float> gain(1.8f, 0.5f);
  for (float& v : importance) {
    const float g = gain(rng);
    v = g * g;
  }
  gorvel::quantize_matrix_options options;
  options.importance = importance.data();
  buffer<unsigned int> q(n_weights / 8);
  buffer<bfloat16_t> s(n_weights / 32);
  buffer<int> z(n_weights / 32);
  for (auto _ : state) {
    gorvel::quantize_matrix(w.data(), n_rows, n_cols, q, s, z, options);
    benchmark::DoNotOptimize(q.data());
    benchmark::ClobberMemory();
  }
  set_weights(state);
}

void quantize_kernel(benchmark::State& state, kernels::isa which) {
  const std::vector<float>& w = weights();
  std::vector<std::uint32_t> q(n_weights / 8);
  std::vector<std::uint16_t> s(n_weights / 32);
  std::vector<std::int32_t> z(n_weights / 32);
  for (auto _ : state) {
    kernels::quant_sums sums;
    kernels::quantize_groups(which, w.data(), n_weights / 32, q.data(), s.data(), z.data(), sums);
    benchmark::DoNotOptimize(sums);
    benchmark::ClobberMemory();
  }
  set_weights(state);
}

void baseline_minmax(benchmark::State& state) {
  const std::vector<float>& w = weights();
  buffer<unsigned int> q(n_weights / 8);
  buffer<bfloat16_t> s(n_weights / 32);
  buffer<int> z(n_weights / 32);
  for (auto _ : state) {
    minmax_rounding(w.data(), n_weights, q, s, z);
    benchmark::DoNotOptimize(q.data());
    benchmark::ClobberMemory();
  }
  set_weights(state);
  state.counters["rel_rms"] = measured_quality().minmax;
}

void baseline_classic(benchmark::State& state) {
  const std::vector<float>& w = weights();
  for (auto _ : state) benchmark::DoNotOptimize(classic_rounding(w.data(), n_weights));
  set_weights(state);
  state.counters["rel_rms"] = measured_quality().classic;
}

void memcpy_input(benchmark::State& state) {
  const std::size_t n = n_weights * 4;
  bytes src(n), dst(n);
  std::memset(src.data(), 0x5A, n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// --- A whole checkpoint against copying its file ----------------------------

// One layer of seven 4096 x 4096 BF16 projections (234 MB), the generated
// weights rounded to bfloat16, in a scratch folder removed at exit: the
// model in its own folder (src), so that the quantizer, which copies the
// model folder's other files, finds nothing else there; the copy and the
// quantizer's output beside it.
class bf16_checkpoint {
 public:
  bf16_checkpoint() {
    char pattern[] = "/tmp/gorvel-bench-quantize-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    if (::mkdir(model_dir().c_str(), 0700) != 0) std::abort();
    const std::vector<float>& w = weights();
    std::vector<std::uint16_t> bf(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) bf[i] = bfloat16_t(w[i]).bits();
    const char* names[] = {"q_proj",    "k_proj",  "v_proj",   "o_proj",
                           "gate_proj", "up_proj", "down_proj"};
    nlohmann::json header = nlohmann::json::object();
    std::size_t offset = 0;
    // A whole one-layer model, so that the quantizer takes it: norms and
    // small tied embeddings beside the seven projections.
    std::vector<float> norm(n_cols, 1.0f);
    const char* norms[] = {"model.layers.0.input_layernorm.weight",
                           "model.layers.0.post_attention_layernorm.weight", "model.norm.weight"};
    for (const char* name : norms) {
      header[name] = {
          {"dtype", "F32"}, {"shape", {n_cols}}, {"data_offsets", {offset, offset + n_cols * 4}}};
      offset += n_cols * 4;
    }
    header["model.embed_tokens.weight"] = {
        {"dtype", "BF16"},
        {"shape", {embed_rows, n_cols}},
        {"data_offsets", {offset, offset + embed_rows * n_cols * 2}}};
    offset += embed_rows * n_cols * 2;
    for (const char* name : names) {
      const std::string full =
          std::string("model.layers.0.") +
          (name[0] == 'g' || name[0] == 'u' || name[0] == 'd' ? "mlp." : "self_attn.") + name +
          ".weight";
      header[full] = {{"dtype", "BF16"},
                      {"shape", {n_rows, n_cols}},
                      {"data_offsets", {offset, offset + n_weights * 2}}};
      offset += n_weights * 2;
    }
    const std::string text = header.dump();
    std::ofstream out(file(), std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (int k = 0; k < 3; ++k)
      out.write(reinterpret_cast<const char*>(norm.data()),
                static_cast<std::streamsize>(n_cols * 4));
    out.write(reinterpret_cast<const char*>(bf.data()),
              static_cast<std::streamsize>(embed_rows * n_cols * 2));
    for (std::size_t k = 0; k < 7; ++k)
      out.write(reinterpret_cast<const char*>(bf.data()),
                static_cast<std::streamsize>(n_weights * 2));
    weights_ = 7 * n_weights;
  }
  ~bf16_checkpoint() {
    for (const char* name :
         {"/src/model.safetensors", "/copy.safetensors", "/out/model.safetensors"})
      ::unlink((dir_ + name).c_str());
    ::rmdir((dir_ + "/out").c_str());
    ::rmdir(model_dir().c_str());
    ::rmdir(dir_.c_str());
  }
  bf16_checkpoint(const bf16_checkpoint&) = delete;
  bf16_checkpoint& operator=(const bf16_checkpoint&) = delete;
  const std::string& dir() const { return dir_; }
  std::string model_dir() const { return dir_ + "/src"; }
  std::string file() const { return model_dir() + "/model.safetensors"; }
  std::size_t weight_count() const { return weights_; }

 private:
  std::string dir_;
  std::size_t weights_ = 0;
};

bf16_checkpoint& checkpoint() {
  static bf16_checkpoint c;
  return c;
}

// quantize_model with `threads` threads (0: every core).
void quantize_checkpoint(benchmark::State& state, int threads) {
  bf16_checkpoint& c = checkpoint();
  const std::string out = c.dir() + "/out";
  gorvel::quantize_options options;
  options.replace_existing = true;
  options.threads = static_cast<unsigned>(threads);
  for (auto _ : state)
    benchmark::DoNotOptimize(gorvel::quantize_model(c.model_dir(), out, options));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.weight_count()));
}

// What cp does on Linux: an in-kernel copy of the file into the same folder.
void copy_checkpoint(benchmark::State& state) {
  bf16_checkpoint& c = checkpoint();
  const std::string to = c.dir() + "/copy.safetensors";
  for (auto _ : state) {
    const int in = ::open(c.file().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    ::fstat(in, &st);
    for (off_t left = st.st_size; left > 0;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) break;
      left -= n;
    }
    ::close(in);
    ::close(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.weight_count()));
}

const char* const memcpy_name = "memcpy/64MiB";
const char* const copy_name = "copy_file_range/checkpoint_234MB";
const char* const model_name = "quantize_model/checkpoint_234MB";
// The thread counts timed: 1, 2, 4 and every core (0).
const int model_threads[] = {1, 2, 4, 0};

std::string model_run_name(int threads) {
  return std::string(model_name) + "/threads:" + (threads == 0 ? "all" : std::to_string(threads));
}
std::vector<std::string> compared;

template <typename F>
void add(const std::string& name, F f) {
  benchmark::RegisterBenchmark(name.c_str(), f)->Unit(benchmark::kMillisecond)->UseRealTime();
  compared.push_back(name);
}

void register_all() {
  weights();
  benchmark::RegisterBenchmark(memcpy_name, memcpy_input)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  add("quantize_matrix/4096x4096", quantize_library);
  add("quantize_matrix/4096x4096/importance", quantize_library_importance);
  for (kernels::isa which : {kernels::isa::portable, kernels::isa::avx2}) {
    if (!kernels::isa_supported(which)) continue;
    add(std::string("kernel/quantize_groups/4096x4096/") + kernels::isa_name(which),
        [which](benchmark::State& s) { quantize_kernel(s, which); });
  }
  add("baseline/minmax_layout/4096x4096", baseline_minmax);
  add("baseline/classic_half/4096x4096", baseline_classic);
  benchmark::RegisterBenchmark(copy_name, copy_checkpoint)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  for (int threads : model_threads)
    benchmark::RegisterBenchmark(
        model_run_name(threads).c_str(),
        [threads](benchmark::State& s) { quantize_checkpoint(s, threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
}

// The console table, then each benchmark's time over the memcpy's (the least
// time of the repetitions when there are several: the machine's other work
// only ever adds time).
class ratio_reporter : public least_time_reporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-48s %10s %10s %7s\n", "benchmark", "ms", "memcpy ms", "ratio");
    const double b = least(memcpy_name);
    for (const auto& name : compared) {
      const double t = least(name);
      if (t <= 0 || b <= 0) continue;
      std::fprintf(out, "%-48s %10.3f %10.3f %7.2f\n", name.c_str(), t, b, t / b);
    }
    const double c = least(copy_name);
    std::fprintf(out, "\n");
    for (int threads : model_threads) {
      const std::string name = model_run_name(threads);
      const double m = least(name);
      if (m > 0 && c > 0)
        std::fprintf(out, "%-48s %10.3f %10.3f %7.2f  (vs the copy)\n", name.c_str(), m, c, m / c);
    }
    const quality& q = measured_quality();
    std::fprintf(out, "\nrelative RMS error: quantize_matrix %.5f, classic %.5f, minmax %.5f\n",
                 q.ours, q.classic, q.minmax);
    std::fprintf(out, "quantize_matrix / classic = %.4f, quantize_matrix / minmax = %.4f\n",
                 q.ours / q.classic, q.ours / q.minmax);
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
