#pragma once

// The tensors that a conversion of a 4-bit llama-family source model writes,
// in the order it writes them: the tool's own list, kept apart from the
// library's so that a wrong list in either shows.

#include <cstddef>
#include <string>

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

}  // namespace gorvel_tool
