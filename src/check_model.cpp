// The model check: what opening a model directory and converting its source
// model would refuse, found without ending the process.

#include <string>
#include <vector>

#include "conversion.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "shard_index.hpp"

std::vector<gorvel::problem> gorvel::check_model(const std::string& model_dir) {
  const model_location where = locate_model(model_dir);
  if (where.file == model_file::none)
    return {{errc::not_found, where.path, "", gorvel_detail::unopenable_model(where)}};

  // The files first: opening them is only safe once they have no problem.
  // Records laid out wrongly come after the conversion's own refusals, as
  // the conversion meets them.
  const bool sharded = where.file == model_file::sharded_index;
  std::vector<problem> layout;
  std::vector<problem> problems = sharded ? gorvel_detail::check_sharded(where.path, &layout)
                                          : gorvel_detail::check_single(where.path, &layout);
  if (!problems.empty()) return problems;

  const GORV model(model_dir);
  if (model.is_a_quantized_model) return layout;
  // The converter's own survey, collecting every refusal. The byte ranges
  // were checked with the container.
  gorvel_detail::refusals collected(problems, where.path);
  gorvel_detail::survey_conversion(model.records(), model.num_layers, collected,
                                   [](const tensor_metadata&) {});
  for (auto& p : layout) problems.push_back(std::move(p));
  return problems;
}
