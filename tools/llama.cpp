/*
 * Judges a llama checkpoint by the names, shapes and dtypes of its tensors, without reading weight
 * data. One function tells a plain float model from an already packed one; the other lists the
 * source tensors that a conversion does not read. Both compare names with the library's own
 * suffixes and tables, so a change there changes the answers here.
 */
#include "llama.hpp"

#include "gorvel/llama.hpp"

namespace gorvel_tool {

namespace {

// The size test comes first because `s.size() - tail.size()` is unsigned and would wrap for a
// shorter `s`.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool is_float_checkpoint(const std::vector<gorvel::container_listing>& files) {
  bool float_weight = false;
  for (const auto& f : files)
    for (const auto& t : f.records) {
      // One companion of a packed weight settles the answer for all files, even after a float
      // matrix was seen, so the order of files does not matter.
      if (ends_with(t.name, gorvel::llama::scale_suffix) ||
          ends_with(t.name, gorvel::llama::zero_point_suffix))
        return false;
      const bool matrix = t.shape.size() == 2 &&
                          (ends_with(t.name, "_proj.weight") || t.name == gorvel::llama::lm_head);
      if (matrix && (t.dtype == "F32" || t.dtype == "BF16" || t.dtype == "F16"))
        float_weight = true;
    }
  return float_weight;
}

namespace {

namespace llama = gorvel::llama;

// Whether `name` is `t`'s own name or, for a packed weight, a companion.
bool names(const llama::listed_tensor& t, const std::string& suffix) {
  return suffix == t.name ||
         (t.packed && (suffix == std::string(t.name) + llama::scale_suffix ||
                       suffix == std::string(t.name) + llama::zero_point_suffix));
}

// Whether a conversion of a model with `layers` layers reads `name`.
bool converted(const std::string& name, int layers) {
  for (const auto& t : llama::model_tensors)
    if (names(t, name)) return true;
  const std::string prefix = llama::layer_prefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t at = prefix.size();
  long long layer = 0;
  // The bound on `layer` keeps a long run of digits from overflowing; a number cut off there is
  // far above any int `layers` and is refused below.
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && layer < (1LL << 40))
    layer = layer * 10 + (name[at++] - '0');
  if (at == prefix.size() || layer >= layers) return false;
  const std::string rest = name.substr(at);
  // Only the plain decimal spelling counts: "07" reads as 7, but to_string gives "7", so the name
  // is not taken for layer 7.
  if (std::to_string(layer) != name.substr(prefix.size(), at - prefix.size())) return false;
  for (const auto& t : llama::layer_tensors)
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
