#include "llama.hpp"

#include <algorithm>
#include <climits>

namespace gorvel_tool {

std::vector<listed_tensor> conversion_list(int layers) {
  std::vector<listed_tensor> list = {
      {"lm_head.weight", true},
      {"model.embed_tokens.weight", false},
      {"model.norm.weight", false},
  };
  static const listed_tensor per_layer[] = {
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
  for (int i = 0; i < layers; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i);
    for (const auto& t : per_layer) list.push_back({prefix + t.name, t.packed});
  }
  return list;
}

int count_layers(const std::vector<std::string>& names) {
  static const std::string prefix = "model.layers.";
  static const std::string suffix = ".input_layernorm.weight";
  int layers = 0;
  for (const auto& name : names) {
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string index =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (index.size() > 9 || (index.size() > 1 && index[0] == '0')) continue;
    if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    layers = std::max(layers, std::stoi(index) + 1);
  }
  return layers;
}

}  // namespace gorvel_tool
