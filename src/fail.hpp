#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

namespace gorvel_detail {

// Bad input files and unknown names end the process: one line on standard
// error, then exit status 1.
[[noreturn]] inline void fail(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(1);
}

}  // namespace gorvel_detail
