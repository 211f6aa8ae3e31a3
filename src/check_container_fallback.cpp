// TEMPORARY, to be deleted when the reader's src/check_container.cpp is
// merged: a weak stand-in for gorvel::check_container that finds nothing, so
// that the model check builds and runs before the merge.

#include "gorvel/check.hpp"

__attribute__((weak)) std::vector<std::string> gorvel::check_container(const std::string&) {
  return {};
}
