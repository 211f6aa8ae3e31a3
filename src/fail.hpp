#pragma once

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "gorvel/error.hpp"

namespace gorvel_detail {

// Bad input files and unknown names end the process: one line on standard
// error, then exit status 1.
[[noreturn]] inline void fail(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(1);
}

// The specified classes' one way out: the error's message as the line on
// standard error, then exit status 1.
[[noreturn]] inline void exit_with(const gorvel::error& e) { fail(e.what()); }

// A shape as it appears in messages: [4096, 512].
inline std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace gorvel_detail
