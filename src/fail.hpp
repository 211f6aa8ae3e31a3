#pragma once

// The one place where the library ends the process: the shell that gives the
// original classes (SafeTensors, GORV) their behaviour of one line on standard
// error and exit status 1. Everything below them throws gorvel::error.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "gorvel/error.hpp"

namespace gorvel_detail {

// A parse or type error of the JSON library met while reading a header. To
// the library's own API it is a gorvel::error of kind `format`; the original
// classes let the JSON library's exception itself (`cause`) go on instead.
class json_failure : public gorvel::error {
 public:
  json_failure(const gorvel::error& e, std::exception_ptr cause)
      : gorvel::error(e), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Ends the process as the original classes do: what() on standard error,
// then exit status 1. The only exit in the library.
[[noreturn]] inline void end_process(const gorvel::error& e) {
  std::cerr << e.what() << std::endl;
  std::exit(1);
}

// Runs `f` as an original class's call: a gorvel::error ends the process,
// a JSON failure goes on as the JSON library's exception; anything else
// (std::bad_alloc, the buffers' std::runtime_error) reaches the caller.
template <class F>
auto shell(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const json_failure& e) {
    std::rethrow_exception(e.cause());
  } catch (const gorvel::error& e) {
    end_process(e);
  }
}

// Ends the process with `message`, as the original classes do; for call sites
// that have no gorvel::error to give yet.
[[noreturn]] inline void fail(const std::string& message) {
  end_process(gorvel::error(gorvel::errc::format, message));
}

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
