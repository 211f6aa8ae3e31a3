// The model check: what opening a model directory and converting its source
// model would refuse, found without ending the process.

#include <string>
#include <vector>

#include "conversion.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"

namespace {

// The opened model with its records in view.
// TODO(reader merge): SafeTensors::records() makes this derived view unneeded.
class opened_model : public GORV {
 public:
  using GORV::GORV;
  const std::vector<tensor_metadata>& all_records() const { return tensors; }
};

}  // namespace

std::vector<std::string> gorvel::check_model(const std::string& model_dir) {
  const model_location where = locate_model(model_dir);
  if (where.file != model_file::gorv && where.file != model_file::safetensors)
    return {gorvel_detail::unopenable_model(model_dir, where)};

  // The container first: opening it is only safe once it has no problem.
  std::vector<std::string> problems = check_container(where.path);
  if (!problems.empty()) return problems;

  const opened_model model(model_dir);
  if (model.is_a_quantized_model) return problems;
  // The converter's own survey, collecting every refusal. The byte ranges
  // were checked with the container.
  gorvel_detail::refusals collected(problems);
  gorvel_detail::survey_conversion(model.all_records(), model.num_layers, collected,
                                   [](const tensor_metadata&) {});
  return problems;
}
