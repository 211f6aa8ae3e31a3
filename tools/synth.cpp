// gorvel synth: a deterministic synthetic 4-bit llama-family source model,
// generated and written in bounded pieces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "container.hpp"
#include "progress.hpp"

namespace gorvel_tool {

const char synth_usage[] =
    "usage: gorvel synth DIR [--layers L] [--hidden H] [--intermediate I]\n"
    "                        [--vocab V] [--kv-dim K] [--seed S] [--quiet]\n"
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
    "  --kv-dim K         rows of the k and v projections (default 80)\n"
    "  --seed S           seed of the generator (default 1)\n"
    "  --quiet            no progress\n"
    "\n"
    "Row counts that are not multiples of 32 (V, K) give padded rows in the\n"
    "converted model.\n"
    "\n"
    "Exit status: 0 written; 1 DIR cannot be written; 2 bad usage.\n";

namespace {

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

// Each tensor has its own stream, so its bytes do not depend on where it is
// stored or on how it is cut into pieces.
std::uint64_t tensor_seed(std::uint64_t seed, const std::string& name) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
  generator mix(seed ^ h);
  return mix.next();
}

enum class content { codes, scales, zero_points, embedding, norm, inv_freq };

struct synth_tensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  content kind;
  std::uint64_t bytes;
};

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
      break;  // small; written whole by small_tensor()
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

  // Writes the next piece at `dst`, which holds piece_bytes.
  piece next(unsigned char* dst) {
    if (index_ == order_.size()) return {};
    const synth_tensor& t = tensors_[order_[index_]];
    if (at_ == 0) g_ = generator(tensor_seed(seed_, t.name));
    std::size_t n = 0;
    if (t.kind == content::norm || t.kind == content::inv_freq) {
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
};

struct synth_options {
  std::uint64_t layers = 2;
  std::uint64_t hidden = 512;
  std::uint64_t intermediate = 1536;
  std::uint64_t vocab = 1000;
  std::uint64_t kv = 80;
  std::uint64_t seed = 1;
};

std::vector<synth_tensor> model_tensors(const synth_options& o) {
  std::vector<synth_tensor> t;
  auto packed = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    const std::size_t r = rows;
    t.push_back({name, "I32", {r, cols / 8}, content::codes, rows * cols / 2});
    t.push_back({name + "_scale", "BF16", {r, cols / 32}, content::scales, rows * cols / 16});
    t.push_back(
        {name + "_zero_point", "I32", {r, cols / 32}, content::zero_points, rows * cols / 8});
  };
  auto norm = [&](const std::string& name) {
    t.push_back({name, "F32", {o.hidden}, content::norm, o.hidden * 4});
  };
  packed("lm_head.weight", o.vocab, o.hidden);
  t.push_back({"model.embed_tokens.weight",
               "BF16",
               {o.vocab, o.hidden},
               content::embedding,
               o.vocab * o.hidden * 2});
  norm("model.norm.weight");
  for (std::uint64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    norm(p + ".input_layernorm.weight");
    packed(p + ".self_attn.q_proj.weight", o.hidden, o.hidden);
    packed(p + ".self_attn.k_proj.weight", o.kv, o.hidden);
    packed(p + ".self_attn.v_proj.weight", o.kv, o.hidden);
    packed(p + ".self_attn.o_proj.weight", o.hidden, o.hidden);
    packed(p + ".mlp.gate_proj.weight", o.intermediate, o.hidden);
    packed(p + ".mlp.up_proj.weight", o.intermediate, o.hidden);
    packed(p + ".mlp.down_proj.weight", o.hidden, o.intermediate);
    norm(p + ".post_attention_layernorm.weight");
  }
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
  if (o.hidden % 256 != 0)
    throw usage_error("--hidden must be a multiple of 256 (the packed column block), not " +
                      std::to_string(o.hidden));
  if (o.intermediate % 256 != 0)
    throw usage_error(
        "--intermediate must be a multiple of 256 (it is the column count of down_proj), not " +
        std::to_string(o.intermediate));
  // A packed weight holds fewer than 2^31 codes, padded rows included.
  auto fits = [&](const char* what, std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t padded = (rows + 31) / 32 * 32;
    if (padded * cols >= (std::uint64_t{1} << 31))
      throw usage_error(std::string(what) + " would be " + std::to_string(rows) + " x " +
                        std::to_string(cols) + " codes; a packed weight holds fewer than 2^31");
  };
  fits("lm_head.weight (--vocab x --hidden)", o.vocab, o.hidden);
  if (o.layers > 0) {  // the projections exist only in layers
    fits("q_proj (--hidden x --hidden)", o.hidden, o.hidden);
    fits("k_proj (--kv-dim x --hidden)", o.kv, o.hidden);
    fits("gate_proj (--intermediate x --hidden)", o.intermediate, o.hidden);
  }
  return o;
}

}  // namespace

int run_synth(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--layers", nullptr, true},
                                              {"--hidden", nullptr, true},
                                              {"--intermediate", nullptr, true},
                                              {"--vocab", nullptr, true},
                                              {"--kv-dim", nullptr, true},
                                              {"--seed", nullptr, true},
                                              {"--quiet", nullptr, false}});
  require_positional(args, {"DIR"});
  const synth_options o = read_options(args);
  const std::string dir = args.positional[0];
  const std::string path = dir + "/model.safetensors";

  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    throw tool_error("cannot create directory " + dir + ": " + error.message(), exit_bad_input);

  const std::vector<synth_tensor> tensors = model_tensors(o);
  const std::vector<std::size_t> order = storage_order(tensors, o.seed);

  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::uint64_t offset = 0;
  for (const std::size_t i : order) {
    const synth_tensor& t = tensors[i];
    header[t.name] = {
        {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  progress_meter meter("synth", false, args.has("--quiet"));
  meter.set_totals(tensors.size(), offset);

  // One thread generates the next piece while the writer writes the last.
  piece_source source(tensors, order, o.seed);
  std::vector<unsigned char> ready(piece_bytes);
  std::vector<unsigned char> spare(piece_bytes);
  auto generate = [&source](unsigned char* dst) {
    return std::async(std::launch::async, [&source, dst] { return source.next(dst); });
  };
  std::future<piece_source::piece> upcoming = generate(spare.data());
  std::uint64_t written = 0;
  std::size_t done = 0;
  piece_source::piece current;
  write_container(path, header, [&](const void*& data, std::size_t& n) {
    if (current.bytes != 0) {
      written += current.bytes;
      meter.advance(written);
      if (current.last) meter.tensor_done(current.tensor->name, ++done, written);
    }
    current = upcoming.get();
    if (current.bytes == 0) return false;
    std::swap(ready, spare);  // the new piece is in `ready` now
    upcoming = generate(spare.data());
    data = ready.data();
    n = current.bytes;
    return true;
  });
  meter.finish();
  const auto file_bytes = static_cast<std::uint64_t>(std::filesystem::file_size(path, error));

  const double seconds = meter.seconds();
  std::printf(
      "synth: wrote %s (%llu layers, hidden %llu, intermediate %llu, vocab %llu, kv-dim %llu, "
      "seed %llu): %zu tensors, %llu bytes (%s) in %s (%s)\n",
      path.c_str(), static_cast<unsigned long long>(o.layers),
      static_cast<unsigned long long>(o.hidden), static_cast<unsigned long long>(o.intermediate),
      static_cast<unsigned long long>(o.vocab), static_cast<unsigned long long>(o.kv),
      static_cast<unsigned long long>(o.seed), tensors.size(),
      static_cast<unsigned long long>(file_bytes), format_mb(file_bytes).c_str(),
      format_seconds(seconds).c_str(), format_rate(file_bytes, seconds).c_str());
  return 0;
}

}  // namespace gorvel_tool
