#pragma once

// Builds small source models for the converter's tests: 4-bit packed
// projections with their scales and zero points, plain tensors, and a data
// region stored in an order of the test's choosing.

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/bfloat16.hpp"
#include "support.hpp"

namespace test_support {

struct tensor_spec {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::string data;
};

template <typename T>
std::string raw(const std::vector<T>& v) {
  std::string s(v.size() * sizeof(T), '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

template <typename T>
std::vector<T> values_of(const std::string& s) {
  std::vector<T> v(s.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// A container file whose data region holds the tensors in the order given.
inline std::string build_container(const std::vector<tensor_spec>& tensors,
                                   const nlohmann::json& metadata = nullptr) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  std::string data;
  for (const auto& t : tensors) {
    header[t.name] = {{"dtype", t.dtype},
                      {"shape", t.shape},
                      {"data_offsets", {data.size(), data.size() + t.data.size()}}};
    data += t.data;
  }
  return container(header.dump(), data);
}

// A 4-bit matrix in the unpacked form: eight codes per word, one bfloat16
// scale and one zero point per group of 32 columns of a row.
struct quantized {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::uint32_t> q;
  std::vector<std::uint16_t> s;
  std::vector<std::int32_t> z;

  unsigned code(std::size_t r, std::size_t c) const {
    return (q[r * cols / 8 + c / 8] >> (4 * (c % 8))) & 0xFu;
  }
  std::uint16_t scale(std::size_t r, std::size_t c) const { return s[r * cols / 32 + c / 32]; }
  std::int32_t zero(std::size_t r, std::size_t c) const { return z[r * cols / 32 + c / 32]; }
};

inline quantized random_quantized(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  quantized m;
  m.rows = rows;
  m.cols = cols;
  m.q.resize(rows * cols / 8);
  m.s.resize(rows * cols / 32);
  m.z.resize(rows * cols / 32);
  for (auto& w : m.q) w = static_cast<std::uint32_t>(rng());
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  for (auto& v : m.s) v = rururivo::bfloat16_t(scale(rng)).bits();
  for (auto& v : m.z) v = static_cast<std::int32_t>(rng() % 16);
  return m;
}

// The three source tensors of a packed projection named `name`.
inline void add_packed(std::vector<tensor_spec>& out, const std::string& name, const quantized& m) {
  out.push_back({name, "I32", {m.rows, m.cols / 8}, raw(m.q)});
  out.push_back({name + "_scale", "BF16", {m.rows, m.cols / 32}, raw(m.s)});
  out.push_back({name + "_zero_point", "I32", {m.rows, m.cols / 32}, raw(m.z)});
}

inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

struct model_shape {
  int layers = 2;
  std::size_t hidden = 256;
  std::size_t intermediate = 512;
  std::size_t vocab = 40;  // not a multiple of 32: lm_head gets padded rows
  std::size_t kv = 48;     // likewise for the k and v projections
};

// Every tensor of a source model, plus one the converter does not list, in
// an order that is neither the conversion order nor the sorted one.
inline std::vector<tensor_spec> source_model(const model_shape& shape, unsigned seed = 1) {
  std::vector<tensor_spec> t;
  const std::size_t h = shape.hidden;
  for (int i = shape.layers - 1; i >= 0; --i) {
    const std::string p = "model.layers." + std::to_string(i);
    const unsigned base = seed * 1000 + static_cast<unsigned>(i) * 10;
    add_packed(t, p + ".mlp.up_proj.weight", random_quantized(shape.intermediate, h, base + 1));
    add_packed(t, p + ".self_attn.q_proj.weight", random_quantized(h, h, base + 2));
    add_packed(t, p + ".self_attn.k_proj.weight", random_quantized(shape.kv, h, base + 3));
    add_packed(t, p + ".self_attn.v_proj.weight", random_quantized(shape.kv, h, base + 4));
    add_packed(t, p + ".self_attn.o_proj.weight", random_quantized(h, h, base + 5));
    add_packed(t, p + ".mlp.down_proj.weight", random_quantized(h, shape.intermediate, base + 6));
    add_packed(t, p + ".mlp.gate_proj.weight", random_quantized(shape.intermediate, h, base + 7));
    t.push_back(
        {p + ".post_attention_layernorm.weight", "F32", {h}, raw(random_floats(h, base + 8))});
    t.push_back({p + ".input_layernorm.weight", "F32", {h}, raw(random_floats(h, base + 9))});
  }
  t.push_back({"model.rotary_emb.inv_freq", "F32", {h / 2}, raw(random_floats(h / 2, seed + 7))});
  std::vector<std::uint16_t> embed(shape.vocab * h);
  std::mt19937 rng(seed);
  for (auto& v : embed) v = static_cast<std::uint16_t>(rng() & 0x3FFF);  // finite values
  t.push_back({"model.embed_tokens.weight", "BF16", {shape.vocab, h}, raw(embed)});
  // Ties, the largest finite floats and a subnormal exercise the rounding.
  std::vector<float> norm = random_floats(h, seed + 3);
  const std::uint32_t special[] = {0x3F808000u, 0x3F818000u, 0x7F7FFFFFu, 0xFF7F8000u,
                                   0x007FFFFFu, 0x80000000u, 0x7FC00001u, 0x7F800001u};
  for (std::size_t k = 0; k < sizeof special / sizeof special[0] && k < h; ++k)
    std::memcpy(&norm[k], &special[k], 4);
  t.push_back({"model.norm.weight", "F32", {h}, raw(norm)});
  add_packed(t, "lm_head.weight", random_quantized(shape.vocab, h, seed + 11));
  return t;
}

inline const tensor_spec* find_spec(const std::vector<tensor_spec>& t, const std::string& name) {
  for (const auto& s : t)
    if (s.name == name) return &s;
  return nullptr;
}

inline quantized quantized_of(const std::vector<tensor_spec>& t, const std::string& name) {
  quantized m;
  const tensor_spec* w = find_spec(t, name);
  m.rows = w->shape[0];
  m.cols = w->shape[1] * 8;
  m.q = values_of<std::uint32_t>(w->data);
  m.s = values_of<std::uint16_t>(find_spec(t, name + "_scale")->data);
  m.z = values_of<std::int32_t>(find_spec(t, name + "_zero_point")->data);
  return m;
}

// Replaces one tensor of a source model, or removes it when `change` is empty.
inline void mutate(std::vector<tensor_spec>& t, const std::string& name,
                   const std::function<void(tensor_spec&)>& change) {
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it->name == name) {
      if (change)
        change(*it);
      else
        t.erase(it);
      return;
    }
  ADD_FAILURE() << "no tensor " << name;
}

// The names a conversion writes, in the order it writes them.
inline std::vector<std::string> conversion_order(int layers) {
  std::vector<std::string> names = {"lm_head.weight", "model.embed_tokens.weight",
                                    "model.norm.weight"};
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    for (const char* suffix :
         {".input_layernorm.weight", ".self_attn.q_proj.weight", ".self_attn.k_proj.weight",
          ".self_attn.v_proj.weight", ".self_attn.o_proj.weight", ".mlp.down_proj.weight",
          ".mlp.gate_proj.weight", ".mlp.up_proj.weight", ".post_attention_layernorm.weight"})
      names.push_back(p + suffix);
  }
  return names;
}

}  // namespace test_support
