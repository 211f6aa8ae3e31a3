#pragma once

// The importance file of a model quantization: for each quantized weight, a
// float32 vector of one value per column under the weight's name.

#include <cstddef>
#include <string>
#include <vector>

namespace gorvel_detail {

// A quantized weight whose importance is wanted: its name in the output and
// in the source (the same but for tied embeddings quantized into
// "lm_head.weight"), and its column count.
struct importance_wanted {
  std::string output_name;
  std::string source_name;
  std::size_t cols = 0;
};

// Each wanted weight's vector from the container file at `path`, found under
// its output name or else its source name; empty when the file has neither.
// Throws gorvel::error: what opening and reading the file throws (not_found,
// io, format, naming the file); format for an entry that is not F32 of shape
// [cols]; invalid_argument for a value that is negative, an infinity or a
// NaN (naming the file, the entry and the column).
//
// With `second_moments`, each entry must be F32 of shape [cols, cols] (the
// inputs' second moment, row-major); its values are checked when factored.
std::vector<std::vector<float>> load_importance(const std::string& path,
                                                const std::vector<importance_wanted>& wanted,
                                                bool second_moments = false);

}  // namespace gorvel_detail
