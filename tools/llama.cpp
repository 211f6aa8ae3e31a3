#include "llama.hpp"

namespace gorvel_tool {

namespace {

const listed_tensor model_tensors[] = {
    {"lm_head.weight", true},
    {"model.embed_tokens.weight", false},
    {"model.norm.weight", false},
};

const listed_tensor layer_tensors[] = {
    {".input_layernorm.weight", false},
    {".self_attn.q_proj.weight", true},
    {".self_attn.k_proj.weight", true},
    {".self_attn.v_proj.weight", true},
    {".self_attn.o_proj.weight", true},
    {".mlp.down_proj.weight", true},
    {".mlp.gate_proj.weight", true},
    {".mlp.up_proj.weight", true},
    {".post_attention_layernorm.weight", false},
};

constexpr std::size_t n_model = sizeof model_tensors / sizeof model_tensors[0];
constexpr std::size_t n_layer = sizeof layer_tensors / sizeof layer_tensors[0];

}  // namespace

std::size_t listed_count(int layers) {
  return n_model + n_layer * static_cast<std::size_t>(layers > 0 ? layers : 0);
}

listed_tensor listed_at(std::size_t i) {
  if (i < n_model) return model_tensors[i];
  const std::size_t layer = (i - n_model) / n_layer;
  const listed_tensor& t = layer_tensors[(i - n_model) % n_layer];
  return {"model.layers." + std::to_string(layer) + t.name, t.packed};
}

}  // namespace gorvel_tool
