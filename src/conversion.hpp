#pragma once

// The survey of a conversion: which source tensors a conversion reads, in the
// order it writes them, and every check they must pass before anything is
// written. The converter and the model check share it, so they refuse the
// same sources with the same words.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/gorvel.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel_detail {

// The message GORV(model_dir) ends the process with when the directory rule
// found no file it opens (`none`, or a sharded model, not opened yet).
std::string unopenable_model(const gorvel::model_location& where);

// Where the survey's refusals go: by default the first one ends the process
// (the converter's style); given a list, each is appended to it (the
// check's style) and the survey goes on.
class refusals {
 public:
  refusals() = default;
  explicit refusals(std::vector<std::string>& list) : list_(&list) {}

  void add(std::string message);
  bool collecting() const { return list_ != nullptr; }

 private:
  std::vector<std::string>* list_ = nullptr;
};

// One source tensor of a conversion, as records of the open file; a packed
// one has its companions name + "_scale" and name + "_zero_point", a plain
// one has none (null).
struct listed_source {
  const tensor_metadata* record;
  bool packed;
  const tensor_metadata* scale = nullptr;
  const tensor_metadata* zero = nullptr;
};

// The source tensors of a conversion of the model whose records are
// `records` and whose layer count is `num_layers`, in conversion order, after
// checking each of them and their companions. `check_range` is called on each
// such record once its own checks pass (the reader's check that the file
// holds its bytes). Time and memory are proportional to the number of
// records, whatever `num_layers` says: layers that hold no tensor at all are
// passed over with one refusal for each run of them. When refusals are
// collected, the list holds only the tensors that passed.
std::vector<listed_source> survey_conversion(
    const std::vector<tensor_metadata>& records, int num_layers, refusals& out,
    const std::function<void(const tensor_metadata&)>& check_range);

}  // namespace gorvel_detail
