#pragma once

// Tensor names of a 4-bit llama-family source model, as the converter lists
// them.

#include <string>
#include <vector>

namespace gorvel_tool {

struct listed_tensor {
  std::string name;
  bool packed;  // a 4-bit projection with "_scale" and "_zero_point" companions
};

// The tensors a conversion writes, in the order it writes them.
std::vector<listed_tensor> conversion_list(int layers);

// One more than the largest index in the names
// "model.layers." + index + ".input_layernorm.weight" (decimal, no sign).
int count_layers(const std::vector<std::string>& names);

}  // namespace gorvel_tool
