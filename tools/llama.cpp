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

const nlohmann::json& layout_block() {
  static const nlohmann::json block = {
      {"row_parallel_size", 16}, {"row_chunk_size", 32}, {"col_chunk_size", 256},
      {"group_size", 32},        {"scale_type", "bf16"}, {"zero_point_type", "bf16"},
  };
  return block;
}

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool is_float_checkpoint(const std::vector<gorvel::container_listing>& files) {
  bool float_weight = false;
  for (const auto& f : files)
    for (const auto& t : f.records) {
      if (ends_with(t.name, "_scale") || ends_with(t.name, "_zero_point")) return false;
      const bool matrix =
          t.shape.size() == 2 && (ends_with(t.name, "_proj.weight") || t.name == "lm_head.weight");
      if (matrix && (t.dtype == "F32" || t.dtype == "BF16" || t.dtype == "F16"))
        float_weight = true;
    }
  return float_weight;
}

namespace {

// Whether `name` is `t`'s own name or, for a packed weight, a companion.
bool names(const listed_tensor& t, const std::string& suffix) {
  return suffix == t.name ||
         (t.packed && (suffix == t.name + "_scale" || suffix == t.name + "_zero_point"));
}

// Whether a conversion of a model with `layers` layers reads `name`.
bool converted(const std::string& name, int layers) {
  for (const auto& t : model_tensors)
    if (names(t, name)) return true;
  const std::string prefix = "model.layers.";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t at = prefix.size();
  long long layer = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && layer < (1LL << 40))
    layer = layer * 10 + (name[at++] - '0');
  if (at == prefix.size() || layer >= layers) return false;
  const std::string rest = name.substr(at);
  if (std::to_string(layer) != name.substr(prefix.size(), at - prefix.size())) return false;
  for (const auto& t : layer_tensors)
    if (names(t, rest)) return true;
  return false;
}

}  // namespace

std::vector<std::string> left_out_tensors(const std::vector<tensor_metadata>& records, int layers) {
  std::vector<std::string> left;
  for (const auto& t : records)
    if (!converted(t.name, layers)) left.push_back(t.name);
  return left;
}

}  // namespace gorvel_tool
