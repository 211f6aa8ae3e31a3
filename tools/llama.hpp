#pragma once

// The tensors that a conversion of a 4-bit llama-family source model writes,
// in the order it writes them: the tool's own list, kept apart from the
// library's so that a wrong list in either shows.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"

namespace gorvel_tool {

struct listed_tensor {
  std::string name;
  bool packed = false;  // a 4-bit projection with "_scale" and "_zero_point" companions
};

// How many tensors a conversion of a model with `layers` decoder layers
// writes.
std::size_t listed_count(int layers);

// The `i`-th of them (i < listed_count(layers)), made on demand so that a
// huge layer count costs nothing until its names are looked up.
listed_tensor listed_at(std::size_t i);

// The "__metadata__" layout block at the head of every converted file's
// header.
const nlohmann::json& layout_block();

// Whether the tensors of `files` are a plain float llama checkpoint, the
// input of a quantization: at least one 2-D F32, BF16 or F16 projection
// ("..._proj.weight") or lm_head.weight, and no "_scale" or "_zero_point"
// companion of a 4-bit weight anywhere.
bool is_float_checkpoint(const std::vector<gorvel::container_listing>& files);

// The tensors of a source model that a conversion leaves out of the converted
// file (biases, rotary buffers, anything not on the list), by name.
std::vector<std::string> left_out_tensors(const std::vector<tensor_metadata>& records, int layers);

}  // namespace gorvel_tool
