#pragma once

// What the tool tells about a llama-family checkpoint beyond the library's
// list of the tensors a conversion writes (<gorvel/llama.hpp>): whether it is
// a plain float checkpoint, and which tensors a conversion leaves out.

#include <cstddef>
#include <string>
#include <vector>

#include "gorvel/check.hpp"

namespace gorvel_tool {

// Whether the tensors of `files` are a plain float llama checkpoint, the
// input of a quantization: at least one 2-D F32, BF16 or F16 projection
// ("..._proj.weight") or lm_head.weight, and no "_scale" or "_zero_point"
// companion of a 4-bit weight anywhere.
bool is_float_checkpoint(const std::vector<gorvel::container_listing>& files);

// The tensors of a source model that a conversion leaves out of the converted
// file (biases, rotary buffers, anything not on the list), by name.
std::vector<std::string> left_out_tensors(const std::vector<tensor_metadata>& records, int layers);

}  // namespace gorvel_tool
