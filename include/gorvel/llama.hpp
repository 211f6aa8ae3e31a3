#pragma once

// The llama-family model as this library converts, quantizes and checks it:
// the tensor names and the order in which a conversion writes them, defined
// here once. Names of a decoder layer are layer_prefix + the layer index in
// decimal + one of the layer suffixes; a packed (4-bit) tensor W comes with
// W + scale_suffix and W + zero_point_suffix.
//
// Everything here is constexpr or inline, and nothing fails but for memory.

#include <cstddef>
#include <string>

namespace gorvel {
namespace llama {

// --- Names --------------------------------------------------------------------

inline constexpr char lm_head[] = "lm_head.weight";
inline constexpr char embed_tokens[] = "model.embed_tokens.weight";
inline constexpr char norm[] = "model.norm.weight";

inline constexpr char layer_prefix[] = "model.layers.";
inline constexpr char input_layernorm[] = ".input_layernorm.weight";
inline constexpr char q_proj[] = ".self_attn.q_proj.weight";
inline constexpr char k_proj[] = ".self_attn.k_proj.weight";
inline constexpr char v_proj[] = ".self_attn.v_proj.weight";
inline constexpr char o_proj[] = ".self_attn.o_proj.weight";
inline constexpr char down_proj[] = ".mlp.down_proj.weight";
inline constexpr char gate_proj[] = ".mlp.gate_proj.weight";
inline constexpr char up_proj[] = ".mlp.up_proj.weight";
inline constexpr char post_attention_layernorm[] = ".post_attention_layernorm.weight";

inline constexpr char scale_suffix[] = "_scale";
inline constexpr char zero_point_suffix[] = "_zero_point";

// The name of a tensor of decoder layer `layer`: "model.layers.7" + suffix.
inline std::string layer_name(std::size_t layer, const char* suffix) {
  return layer_prefix + std::to_string(layer) + suffix;
}

// --- The conversion order -------------------------------------------------------

// One tensor a conversion writes: a packed one is a 4-bit projection with
// its scales and zero points beside it, a plain one is copied (F32 becoming
// BF16).
struct listed_tensor {
  const char* name;  // the whole name, or a layer suffix
  bool packed;
};

// The model's own tensors, written first, in this order.
inline constexpr listed_tensor model_tensors[] = {
    {lm_head, true},
    {embed_tokens, false},
    {norm, false},
};

// Then each decoder layer's, layer by layer in ascending index, in this order.
inline constexpr listed_tensor layer_tensors[] = {
    {input_layernorm, false}, {q_proj, true},  {k_proj, true},
    {v_proj, true},           {o_proj, true},  {down_proj, true},
    {gate_proj, true},        {up_proj, true}, {post_attention_layernorm, false},
};

inline constexpr std::size_t model_tensor_count = sizeof model_tensors / sizeof model_tensors[0];
inline constexpr std::size_t layer_tensor_count = sizeof layer_tensors / sizeof layer_tensors[0];

// How many tensors a conversion of a model of `layers` decoder layers writes
// (none counted for a negative count). The caller keeps it within size_t.
constexpr std::size_t converted_count(long long layers) {
  return model_tensor_count +
         layer_tensor_count * static_cast<std::size_t>(layers > 0 ? layers : 0);
}

struct converted_tensor {
  std::string name;
  bool packed = false;
};

// The `i`-th tensor a conversion writes (i < converted_count of the model's
// layers), made on demand so that a huge layer count costs nothing until its
// names are looked up.
inline converted_tensor converted_at(std::size_t i) {
  if (i < model_tensor_count) return {model_tensors[i].name, model_tensors[i].packed};
  const std::size_t layer = (i - model_tensor_count) / layer_tensor_count;
  const listed_tensor& t = layer_tensors[(i - model_tensor_count) % layer_tensor_count];
  return {layer_name(layer, t.name), t.packed};
}

}  // namespace llama
}  // namespace gorvel
