#pragma once

// Checks that a host can run before it opens a file or a model directory:
// they report what opening, loading or converting would refuse, and never end
// the process.

#include <string>
#include <vector>

#include "gorvel/export.hpp"

namespace gorvel {

// Every problem that opening the container file at `path` with SafeTensors
// and loading each of its tensors would hit, one message each, in the words
// the reader uses. Empty when the file opens and every tensor loads. Reads the
// header and checks byte ranges; reads no tensor data. Never ends the process
// and throws nothing for what the file holds (only the machine's own failures,
// such as std::bad_alloc, escape).
GORVEL_API std::vector<std::string> check_container(const std::string& path);

// The same for a model directory (as GORV opens it), plus, for a source model,
// every problem that GORV::convert_model would refuse before writing, each
// naming what was expected and what was found. Empty when the model opens and,
// for a source model, converts. Same guarantees as check_container.
GORVEL_API std::vector<std::string> check_model(const std::string& model_dir);

}  // namespace gorvel
