/*
 * Fetches importance vectors, or square second-moment matrices, for a list of weights from one
 * container file. Each request is resolved to an entry, whose dtype and shape are checked before
 * its data is read into a buffer sized from the column count. The first bad entry throws, so no
 * partial result is returned.
 */
#include "importance.hpp"

#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "kernels/quantize.hpp"

namespace gorvel_detail {

std::vector<std::vector<float>> load_importance(const std::string& path,
                                                const std::vector<importance_wanted>& wanted,
                                                bool second_moments) {
  using gorvel::errc;
  using gorvel::error;
  gorvel::container file(path);
  // Results stay parallel to wanted: a skipped entry leaves an empty vector at its index.
  std::vector<std::vector<float>> out(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const importance_wanted& w = wanted[i];
    // The std::string() arm makes the whole conditional a temporary, which this reference keeps
    // alive for the iteration.
    const std::string& name = file.contains(w.output_name)   ? w.output_name
                              : file.contains(w.source_name) ? w.source_name
                                                             : std::string();
    if (name.empty()) continue;
    const tensor_metadata& r = file.record(name);
    if (second_moments) {
      if (r.dtype != "F32" || r.shape.size() != 2 || r.shape[0] != w.cols || r.shape[1] != w.cols)
        throw error(errc::format,
                    "Second moment for " + name + " in " + path + " must be F32 of shape [" +
                        std::to_string(w.cols) + ", " + std::to_string(w.cols) + "], not " +
                        r.dtype + " of " + std::to_string(r.element_count) + " elements",
                    path, name);
      // With 3 columns this is 9 floats, read as 36 bytes.
      out[i].resize(w.cols * w.cols);
      file.read(name, out[i].data(), out[i].size() * sizeof(float));
      continue;
    }
    if (r.dtype != "F32" || r.shape.size() != 1 || r.shape[0] != w.cols)
      throw error(errc::format,
                  "Importance for " + name + " in " + path + " must be F32 of shape [" +
                      std::to_string(w.cols) + "] (one value per column), not " + r.dtype + " of " +
                      std::to_string(r.element_count) + " elements",
                  path, name);
    out[i].resize(w.cols);
    file.read(name, out[i].data(), w.cols * sizeof(float));
    // Values can only be checked once read; an empty message means all passed.
    const std::string bad = gorvel_kernels::bad_importance_message(out[i].data(), w.cols, name);
    if (!bad.empty()) throw error(errc::invalid_argument, bad + " in " + path, path, name);
  }
  return out;
}

}  // namespace gorvel_detail
