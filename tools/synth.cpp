// gorvel synth: a deterministic synthetic 4-bit llama-family source model,
// generated and written in bounded pieces.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/bfloat16.hpp"
#include "gorvel/layout.hpp"
#include "gorvel/llama.hpp"
#include "gorvel/writer.hpp"
#include "progress.hpp"

namespace gorvel_tool {

const char synth_usage[] =
    "usage: gorvel synth DIR [--layers L] [--hidden H] [--intermediate I]\n"
    "                        [--vocab V] [--kv-dim K] [--seed S] [--shards N]\n"
    "                        [--float [--dtype F32|BF16|F16] [--tied]] [--quiet]\n"
    "\n"
    "Writes DIR/model.safetensors (creating DIR if needed): a synthetic 4-bit\n"
    "llama-family source model. Every projection and lm_head.weight is stored as\n"
    "\"I32\" words of eight 4-bit codes with \"_scale\" (BF16) and \"_zero_point\"\n"
    "(I32) companions, one per group of 32 columns; embeddings are BF16, norms\n"
    "F32. The same options give the same bytes.\n"
    "\n"
    "  --layers L         decoder layers (default 2)\n"
    "  --hidden H         hidden size, a multiple of 256 (default 512)\n"
    "  --intermediate I   MLP size, a multiple of 256 (default 1536)\n"
    "  --vocab V          vocabulary size: rows of lm_head and of the embeddings\n"
    "                     (default 1000)\n"
    "  --kv-dim K         rows of the k and v projections (default 80; with\n"
    "                     --float, hidden / 4, and K must be even and divide H)\n"
    "  --seed S           seed of the generator (default 1)\n"
    "  --shards N         split the tensors into N files\n"
    "                     model-0000k-of-0000N.safetensors, listed in\n"
    "                     model.safetensors.index.json\n"
    "  --float            a plain float checkpoint instead: every weight a matrix\n"
    "                     of roughly normal rows with a few large outliers each,\n"
    "                     norms near 1, and a config.json whose head counts\n"
    "                     match the shapes\n"
    "  --dtype D          with --float: F32 (default), BF16 or F16, in any case\n"
    "  --tied             with --float: no lm_head.weight (tied to the\n"
    "                     embeddings)\n"
    "  --quiet            no progress\n"
    "\n"
    "Row counts that are not multiples of 32 (V, K) give padded rows in the\n"
    "converted model. A tensor's bytes depend only on the seed and its name, so\n"
    "a sharded model holds the same tensors as the single file.\n"
    "\n"
    "Exit status: 0 written; 1 DIR cannot be written; 2 bad usage.\n";

namespace {

namespace llama = gorvel::llama;

// splitmix64: fast, and good enough for test data.
class generator {
 public:
  explicit generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

enum class content {
  codes,
  scales,
  zero_points,
  embedding,
  norm,
  inv_freq,
  float_weight,
  float_norm
};

// A standard normal value from two draws (Box-Muller), the same on every
// machine that computes log, sqrt and cos alike.
double normal(generator& g) {
  const double u1 = (static_cast<double>(g.next() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  const double u2 = static_cast<double>(g.next() >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// The standard deviation of the float weights, and how far out their
// outliers lie: 3 per row at 20 to 40 standard deviations, of either sign.
constexpr double weight_std = 0.02;
constexpr int outliers_per_row = 3;

// One row of a float tensor: weights, or norm gains near 1.
void float_row(content kind, generator& g, float* row, std::size_t cols) {
  if (kind == content::float_norm) {
    for (std::size_t i = 0; i < cols; ++i) row[i] = static_cast<float>(1.0 + 0.05 * normal(g));
    return;
  }
  for (std::size_t i = 0; i < cols; ++i) row[i] = static_cast<float>(weight_std * normal(g));
  for (int k = 0; k < outliers_per_row; ++k) {
    const std::uint64_t r = g.next();
    const double size = weight_std * static_cast<double>(20 + (r >> 32) % 21);
    row[r % cols] = static_cast<float>((r >> 31) & 1u ? -size : size);
  }
}

// Each tensor has its own stream, so its bytes do not depend on where it is
// stored or on how it is cut into pieces.
std::uint64_t tensor_seed(std::uint64_t seed, const std::string& name) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
  generator mix(seed ^ h);
  return mix.next();
}

struct synth_tensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  content kind;
  std::uint64_t bytes;
  std::size_t row_bytes = 0;  // float kinds: bytes of one row, generated whole
};

// --- Plain float values -------------------------------------------------------

// A float in IEEE half precision, rounded to nearest, ties to even.
std::uint16_t half_bits(float value) {
  std::uint32_t f;
  std::memcpy(&f, &value, 4);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t abs = f & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u)
    return static_cast<std::uint16_t>(sign | (abs > 0x7F800000u ? 0x7E00u : 0x7C00u));
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (abs < 0x38800000u) {                                // a subnormal half (or zero)
    const float scaled = std::fabs(value) * 16777216.0f;  // in units of 2^-24, exact
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(scaled)));
  }
  const std::uint32_t mantissa = abs & 0x7FFFFFu;
  std::uint32_t h = ((abs >> 23) - 112) << 10 | mantissa >> 13;
  const std::uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
  return static_cast<std::uint16_t>(sign | h);
}

std::size_t float_width(const std::string& dtype) { return dtype == "F32" ? 4 : 2; }

// Stores `n` floats as `dtype` (F32, BF16 or F16), little-endian.
void store_floats(const float* v, std::size_t n, const std::string& dtype, unsigned char* p) {
  for (std::size_t i = 0; i < n; ++i) {
    if (dtype == "F32") {
      std::uint32_t bits;
      std::memcpy(&bits, &v[i], 4);
      for (int b = 0; b < 4; ++b) p[4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
      continue;
    }
    const std::uint16_t bits =
        dtype == "BF16" ? rururivo::bfloat16_t(v[i]).bits() : half_bits(v[i]);
    p[2 * i] = static_cast<unsigned char>(bits);
    p[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
  }
}

// Large tensors are generated and written this many bytes at a time. A piece
// and every tensor are whole multiples of the 8 or 32 bytes that one draw of
// the generator fills, so the bytes do not depend on the piece size.
constexpr std::size_t piece_bytes = std::size_t{4} << 20;

// The bytes of one draw's worth of values, stored little-endian.
void put64(unsigned char* p, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Four bfloat16 values from the 16-bit fields of `r`: `mask` keeps the random
// bits, `base` adds the fixed ones.
std::uint64_t four_bf16(std::uint64_t r, std::uint64_t mask, std::uint64_t base) {
  return (r & mask) + base;
}

// Fills `n` bytes of a streamed tensor with the next values of `g`.
void fill(content kind, generator& g, unsigned char* p, std::size_t n) {
  switch (kind) {
    case content::codes:  // sixteen 4-bit codes per draw
      for (std::size_t i = 0; i < n; i += 8) put64(p + i, g.next());
      break;
    case content::scales:
      // bfloat16 in [2^-8, 2^-4): exponent field 119 to 122, any mantissa.
      for (std::size_t i = 0; i < n; i += 8)
        put64(p + i, four_bf16(g.next(), 0x01FF01FF01FF01FFull, 0x3B803B803B803B80ull));
      break;
    case content::zero_points:  // 8, and one in eight anything from 0 to 15
      for (std::size_t i = 0; i < n; i += 32) {
        std::uint64_t r = g.next();
        for (int k = 0; k < 8; ++k, r >>= 8) {
          const auto byte = static_cast<std::uint32_t>(r & 0xFFu);
          put32(p + i + 4 * k, byte < 32 ? byte & 15u : 8u);
        }
      }
      break;
    case content::embedding:
      // bfloat16 of either sign, magnitude 2^-8 to 1: exponent field 119 to
      // 126, any mantissa.
      for (std::size_t i = 0; i < n; i += 8)
        put64(p + i, four_bf16(g.next(), 0x83FF83FF83FF83FFull, 0x3B803B803B803B80ull));
      break;
    case content::norm:
    case content::inv_freq:
    case content::float_weight:
    case content::float_norm:
      break;  // written by small_tensor() or row by row
  }
}

// Floats whose rounding to bfloat16 is worth checking: ties (to even, up and
// down), values at and near the largest finite float, subnormals, zeros,
// infinities and NaNs with payloads.
constexpr std::uint32_t special_floats[] = {
    0x3F808000u, 0x3F818000u, 0xBF808000u, 0x3F80C000u, 0x3F807FFFu, 0x7F7FFFFFu,
    0x7F7F7FFFu, 0x7F7F8000u, 0xFF7F8000u, 0x7F7F0000u, 0xFF7EFFFFu, 0x00000001u,
    0x807FFFFFu, 0x80000000u, 0x7F800000u, 0x7FC00001u, 0x7F800001u, 0xFFFFFFFFu,
};

std::vector<unsigned char> small_tensor(const synth_tensor& t, generator& g) {
  std::vector<unsigned char> data(static_cast<std::size_t>(t.bytes));
  const std::size_t n = data.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    if (t.kind == content::inv_freq) {
      const float v = static_cast<float>(std::pow(10000.0, -static_cast<double>(i) / 64.0));
      std::memcpy(&bits, &v, 4);
    } else if (i < sizeof special_floats / sizeof special_floats[0]) {
      bits = special_floats[i];
    } else {
      // Around 1, [0.5, 2), with a full mantissa.
      bits = 0x3F000000u + static_cast<std::uint32_t>(g.next() & 0xFFFFFFu);
    }
    put32(data.data() + 4 * i, bits);
  }
  return data;
}

// The data region piece by piece: each tensor in storage order, the large
// ones cut into pieces of at most piece_bytes.
class piece_source {
 public:
  struct piece {
    std::size_t bytes = 0;  // 0: the data region is complete
    const synth_tensor* tensor = nullptr;
    bool last = false;  // the tensor's last piece
  };

  piece_source(const std::vector<synth_tensor>& tensors, const std::vector<std::size_t>& order,
               std::uint64_t seed)
      : tensors_(tensors), order_(order), seed_(seed) {}

  // Writes the next piece at `dst`, which holds piece_bytes or one row of a
  // float tensor, whichever is larger.
  piece next(unsigned char* dst) {
    if (index_ == order_.size()) return {};
    const synth_tensor& t = tensors_[order_[index_]];
    if (at_ == 0) g_ = generator(tensor_seed(seed_, t.name));
    std::size_t n = 0;
    if (t.kind == content::float_weight || t.kind == content::float_norm) {
      // Whole rows, as many as fit in a piece (at least one).
      const std::size_t width = float_width(t.dtype);
      const std::size_t cols = t.row_bytes / width;
      const std::uint64_t rows_left = (t.bytes - at_) / t.row_bytes;
      const std::size_t rows = static_cast<std::size_t>(
          std::min<std::uint64_t>(rows_left, std::max<std::size_t>(1, piece_bytes / t.row_bytes)));
      row_.resize(cols);
      for (std::size_t r = 0; r < rows; ++r) {
        float_row(t.kind, g_, row_.data(), cols);
        store_floats(row_.data(), cols, t.dtype, dst + r * t.row_bytes);
      }
      n = rows * t.row_bytes;
    } else if (t.kind == content::norm || t.kind == content::inv_freq) {
      const std::vector<unsigned char> data = small_tensor(t, g_);
      n = data.size();
      std::memcpy(dst, data.data(), n);
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, t.bytes - at_));
      fill(t.kind, g_, dst, n);
    }
    at_ += n;
    const piece p{n, &t, at_ == t.bytes};
    if (p.last) {
      ++index_;
      at_ = 0;
    }
    return p;
  }

 private:
  const std::vector<synth_tensor>& tensors_;
  const std::vector<std::size_t>& order_;
  std::uint64_t seed_;
  std::size_t index_ = 0;
  std::uint64_t at_ = 0;
  generator g_{0};
  std::vector<float> row_;
};

struct synth_options {
  std::uint64_t layers = 2;
  std::uint64_t hidden = 512;
  std::uint64_t intermediate = 1536;
  std::uint64_t vocab = 1000;
  std::uint64_t kv = 80;
  std::uint64_t seed = 1;
  std::uint64_t shards = 0;  // 0: one model.safetensors
  bool plain_float = false;
  std::string dtype = "F32";  // of a float checkpoint
  bool tied = false;
};

// The tensors of every decoder layer, in order: `projection(name, rows,
// cols)` for each weight matrix, `norm(name)` for each norm.
template <typename Projection, typename Norm>
void layer_tensors(const synth_options& o, Projection projection, Norm norm) {
  for (std::uint64_t i = 0; i < o.layers; ++i) {
    const std::string p = llama::layer_prefix + std::to_string(i);
    norm(p + llama::input_layernorm);
    projection(p + llama::q_proj, o.hidden, o.hidden);
    projection(p + llama::k_proj, o.kv, o.hidden);
    projection(p + llama::v_proj, o.kv, o.hidden);
    projection(p + llama::o_proj, o.hidden, o.hidden);
    projection(p + llama::gate_proj, o.intermediate, o.hidden);
    projection(p + llama::up_proj, o.intermediate, o.hidden);
    projection(p + llama::down_proj, o.hidden, o.intermediate);
    norm(p + llama::post_attention_layernorm);
  }
}

// A plain float llama checkpoint: the tensors a quantizer starts from.
std::vector<synth_tensor> float_tensors(const synth_options& o) {
  std::vector<synth_tensor> t;
  const std::size_t width = float_width(o.dtype);
  auto matrix = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    t.push_back({name,
                 o.dtype,
                 {rows, cols},
                 content::float_weight,
                 rows * cols * width,
                 static_cast<std::size_t>(cols * width)});
  };
  auto norm = [&](const std::string& name) {
    t.push_back({name,
                 o.dtype,
                 {o.hidden},
                 content::float_norm,
                 o.hidden * width,
                 static_cast<std::size_t>(o.hidden * width)});
  };
  if (!o.tied) matrix(llama::lm_head, o.vocab, o.hidden);
  matrix(llama::embed_tokens, o.vocab, o.hidden);
  norm(llama::norm);
  layer_tensors(o, matrix, norm);
  return t;
}

std::vector<synth_tensor> model_tensors(const synth_options& o) {
  std::vector<synth_tensor> t;
  auto packed = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    const std::size_t r = rows;
    t.push_back({name, "I32", {r, cols / 8}, content::codes, rows * cols / 2});
    t.push_back(
        {name + llama::scale_suffix, "BF16", {r, cols / 32}, content::scales, rows * cols / 16});
    t.push_back({name + llama::zero_point_suffix,
                 "I32",
                 {r, cols / 32},
                 content::zero_points,
                 rows * cols / 8});
  };
  auto norm = [&](const std::string& name) {
    t.push_back({name, "F32", {o.hidden}, content::norm, o.hidden * 4});
  };
  packed(llama::lm_head, o.vocab, o.hidden);
  t.push_back({llama::embed_tokens,
               "BF16",
               {o.vocab, o.hidden},
               content::embedding,
               o.vocab * o.hidden * 2});
  norm(llama::norm);
  layer_tensors(o, packed, norm);
  // Not in the converter's list: it must be left out of the converted model.
  t.push_back(
      {o.layers > 0 ? "model.layers.0.self_attn.rotary_emb.inv_freq" : "model.rotary_emb.inv_freq",
       "F32",
       {64},
       content::inv_freq,
       64 * 4});
  return t;
}

// A seeded shuffle, so that the data region is in neither name nor
// conversion order and a reader has to seek.
std::vector<std::size_t> storage_order(const std::vector<synth_tensor>& t, std::uint64_t seed) {
  std::vector<std::size_t> order(t.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  generator g(tensor_seed(seed, "storage order"));
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[g.next() % i]);
  std::vector<std::size_t> by_name = order;
  std::sort(by_name.begin(), by_name.end(),
            [&](std::size_t a, std::size_t b) { return t[a].name < t[b].name; });
  if (order == by_name) std::reverse(order.begin(), order.end());
  return order;
}

synth_options read_options(const parsed_args& args) {
  synth_options o;
  auto number = [&](const char* name, std::uint64_t& field, std::uint64_t min, std::uint64_t max) {
    const auto it = args.options.find(name);
    if (it != args.options.end()) field = parse_number(name, it->second, min, max);
  };
  number("--layers", o.layers, 0, 4096);
  number("--hidden", o.hidden, 256, std::uint64_t{1} << 20);
  number("--intermediate", o.intermediate, 256, std::uint64_t{1} << 22);
  number("--vocab", o.vocab, 1, std::uint64_t{1} << 24);
  number("--kv-dim", o.kv, 1, std::uint64_t{1} << 20);
  number("--seed", o.seed, 0, UINT64_MAX);
  number("--shards", o.shards, 1, 99999);
  o.plain_float = args.has("--float");
  o.tied = args.has("--tied");
  if (!o.plain_float && (args.has("--dtype") || o.tied))
    throw usage_error(std::string(o.tied ? "--tied" : "--dtype") + " needs --float");
  if (args.has("--dtype"))
    o.dtype = parse_dtype("--dtype", args.options.at("--dtype"), {"F32", "BF16", "F16"});
  if (o.hidden % 256 != 0)
    throw usage_error("--hidden must be a multiple of 256 (the packed column block), not " +
                      std::to_string(o.hidden));
  if (o.intermediate % 256 != 0)
    throw usage_error(
        "--intermediate must be a multiple of 256 (it is the column count of down_proj), not " +
        std::to_string(o.intermediate));
  // A packed weight holds fewer than 2^31 codes, padded rows included.
  auto fits = [&](const char* what, std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t padded = gorvel::layout::padded_rows(rows);
    if (padded * cols >= (std::uint64_t{1} << 31))
      throw usage_error(std::string(what) + " would be " + std::to_string(rows) + " x " +
                        std::to_string(cols) + " codes; a packed weight holds fewer than 2^31");
  };
  if (o.plain_float) {
    // Whole heads: the k and v rows are kv heads of head_dim, and each
    // serves hidden / kv-dim query heads.
    if (!args.has("--kv-dim")) o.kv = o.hidden / 4;
    if (o.hidden % o.kv != 0 || o.kv % 2 != 0)
      throw usage_error("with --float, --kv-dim must be even and divide --hidden (" +
                        std::to_string(o.hidden) + ") into whole groups of query heads, not " +
                        std::to_string(o.kv));
    return o;  // nothing is packed
  }
  fits("lm_head.weight (--vocab x --hidden)", o.vocab, o.hidden);
  if (o.layers > 0) {  // the projections exist only in layers
    fits("q_proj (--hidden x --hidden)", o.hidden, o.hidden);
    fits("k_proj (--kv-dim x --hidden)", o.kv, o.hidden);
    fits("gate_proj (--intermediate x --hidden)", o.intermediate, o.hidden);
  }
  return o;
}

// Shard k of n, as published checkpoints name them.
std::string shard_name(std::uint64_t k, std::uint64_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "model-%05llu-of-%05llu.safetensors",
                static_cast<unsigned long long>(k + 1), static_cast<unsigned long long>(n));
  return name;
}

// Cuts the storage order into `n` runs of about equal bytes, none empty.
std::vector<std::vector<std::size_t>> split(const std::vector<synth_tensor>& t,
                                            const std::vector<std::size_t>& order,
                                            std::uint64_t n) {
  std::uint64_t total = 0;
  for (const auto& x : t) total += x.bytes;
  std::vector<std::vector<std::size_t>> runs(static_cast<std::size_t>(n));
  std::uint64_t before = 0;
  std::size_t k = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::size_t left = order.size() - j;  // tensors not placed yet
    const bool next_due =
        k + 1 < n && !runs[k].empty() && (before >= (k + 1) * (total / n) || left == n - k - 1);
    if (next_due) ++k;
    runs[k].push_back(order[j]);
    before += t[order[j]].bytes;
  }
  return runs;
}

// Writes a small text file in place: to a hidden name first, then renamed.
void write_small_file(const std::string& path, const std::string& text) {
  const std::string staged = path + ".partial";
  errno = 0;
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code error;
  if (!out) {
    const int why = errno;
    std::filesystem::remove(staged, error);
    throw tool_error("cannot write " + path + ": " + std::strerror(why != 0 ? why : EIO),
                     exit_bad_input);
  }
  std::filesystem::rename(staged, path, error);
  if (error) throw tool_error("cannot write " + path + ": " + error.message(), exit_bad_input);
}

// The width of an attention head: 64 when it divides the k/v rows, else the
// widest power of two that does.
std::uint64_t head_width(const synth_options& o) {
  for (const std::uint64_t d : {64, 128, 32, 16, 8, 4, 2})
    if (o.kv % d == 0) return d;
  return 1;
}

std::string config_json(const synth_options& o) {
  const std::uint64_t head_dim = head_width(o);
  const nlohmann::json config = {
      {"architectures", {"LlamaForCausalLM"}},
      {"model_type", "llama"},
      {"hidden_size", o.hidden},
      {"intermediate_size", o.intermediate},
      {"num_hidden_layers", o.layers},
      {"num_attention_heads", o.hidden / head_dim},
      {"num_key_value_heads", o.kv / head_dim},
      {"head_dim", head_dim},
      {"vocab_size", o.vocab},
      {"rms_norm_eps", 1e-5},
      {"tie_word_embeddings", o.tied},
      {"torch_dtype", o.dtype == "F32"    ? "float32"
                      : o.dtype == "BF16" ? "bfloat16"
                                          : "float16"},
  };
  return config.dump(2) + "\n";
}

}  // namespace

int run_synth(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--layers", nullptr, true},
                                              {"--hidden", nullptr, true},
                                              {"--intermediate", nullptr, true},
                                              {"--vocab", nullptr, true},
                                              {"--kv-dim", nullptr, true},
                                              {"--seed", nullptr, true},
                                              {"--shards", nullptr, true},
                                              {"--float", nullptr, false},
                                              {"--dtype", nullptr, true},
                                              {"--tied", nullptr, false},
                                              {"--quiet", nullptr, false}});
  require_positional(args, {"DIR"});
  const synth_options o = read_options(args);
  const std::string dir = args.positional[0];

  const std::vector<synth_tensor> tensors = o.plain_float ? float_tensors(o) : model_tensors(o);
  if (o.shards > tensors.size())
    throw usage_error("--shards must be at most the number of tensors (" +
                      std::to_string(tensors.size()) + "), not " + std::to_string(o.shards));
  const std::vector<std::size_t> order = storage_order(tensors, o.seed);
  const std::uint64_t n_files = o.shards == 0 ? 1 : o.shards;
  const std::vector<std::vector<std::size_t>> runs = split(tensors, order, n_files);
  std::vector<std::string> paths;
  for (std::uint64_t k = 0; k < n_files; ++k)
    paths.push_back(dir + "/" + (o.shards == 0 ? "model.safetensors" : shard_name(k, n_files)));

  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    throw tool_error("cannot create directory " + dir + ": " + error.message(), exit_bad_input);

  std::uint64_t data_bytes = 0;
  std::size_t buffer_bytes = piece_bytes;
  for (const auto& t : tensors) {
    data_bytes += t.bytes;
    buffer_bytes = std::max(buffer_bytes, t.row_bytes);
  }
  progress_meter meter("synth", false, args.has("--quiet"));
  meter.set_totals(tensors.size(), data_bytes);

  // One file at a time, in storage order.
  std::size_t file = 0;
  std::unique_ptr<gorvel::container_writer> out;
  auto open_file = [&](std::size_t k) {
    std::vector<gorvel::container_tensor> list;
    for (const std::size_t i : runs[k])
      list.push_back({tensors[i].name, tensors[i].dtype, tensors[i].shape,
                      static_cast<std::size_t>(tensors[i].bytes)});
    out = std::make_unique<gorvel::container_writer>(paths[k], nlohmann::json{{"format", "pt"}},
                                                     std::move(list));
  };
  open_file(0);

  // One thread generates the next piece while this one writes the last.
  piece_source source(tensors, order, o.seed);
  std::vector<unsigned char> ready(buffer_bytes);
  std::vector<unsigned char> spare(buffer_bytes);
  auto generate = [&source](unsigned char* dst) {
    return std::async(std::launch::async, [&source, dst] { return source.next(dst); });
  };
  std::future<piece_source::piece> upcoming = generate(spare.data());
  std::uint64_t written = 0;
  std::size_t done = 0;
  std::uint64_t file_bytes = 0;
  for (;;) {
    const piece_source::piece current = upcoming.get();
    if (current.bytes == 0) break;
    std::swap(ready, spare);  // the new piece is in `ready` now
    upcoming = generate(spare.data());
    while (out->remaining() == 0 && file + 1 < n_files) {
      file_bytes += out->file_size();
      out->commit();
      open_file(++file);
    }
    out->write(ready.data(), current.bytes);
    written += current.bytes;
    meter.advance(written);
    if (current.last) meter.tensor_done(current.tensor->name, ++done, written);
  }
  file_bytes += out->file_size();
  out->commit();

  std::string shown = paths[0];
  if (o.shards != 0) {
    nlohmann::json index = {{"metadata", {{"total_size", data_bytes}}},
                            {"weight_map", nlohmann::json::object()}};
    for (std::uint64_t k = 0; k < n_files; ++k)
      for (const std::size_t i : runs[k])
        index["weight_map"][tensors[i].name] = shard_name(k, n_files);
    shown = dir + "/model.safetensors.index.json";
    write_small_file(shown, index.dump(2) + "\n");
    shown += " and " + std::to_string(n_files) + " shard" + (n_files == 1 ? "" : "s");
  }
  if (o.plain_float) write_small_file(dir + "/config.json", config_json(o));
  meter.finish();

  const double seconds = meter.seconds();
  std::printf(
      "synth: wrote %s (%s%llu layers, hidden %llu, intermediate %llu, vocab %llu, kv-dim %llu, "
      "seed %llu): %zu tensors, %llu bytes (%s) in %s (%s)\n",
      shown.c_str(),
      o.plain_float ? ("float " + o.dtype + (o.tied ? ", tied, " : ", ")).c_str() : "",
      static_cast<unsigned long long>(o.layers), static_cast<unsigned long long>(o.hidden),
      static_cast<unsigned long long>(o.intermediate), static_cast<unsigned long long>(o.vocab),
      static_cast<unsigned long long>(o.kv), static_cast<unsigned long long>(o.seed),
      tensors.size(), static_cast<unsigned long long>(file_bytes), format_mb(file_bytes).c_str(),
      format_seconds(seconds).c_str(), format_rate(file_bytes, seconds).c_str());
  return 0;
}

}  // namespace gorvel_tool
