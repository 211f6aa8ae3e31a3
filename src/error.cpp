/*
 * Turns error kinds into fixed text and builds the exception that carries a kind, a path and a
 * tensor name beside its std::runtime_error message.
 */
#include "gorvel/error.hpp"

#include <utility>

namespace gorvel {

const char* errc_name(errc kind) noexcept {
  switch (kind) {
    case errc::io:
      return "io";
    case errc::format:
      return "format";
    case errc::not_found:
      return "not_found";
    case errc::size_mismatch:
      return "size_mismatch";
    case errc::unsupported:
      return "unsupported";
    case errc::invalid_argument:
      return "invalid_argument";
    case errc::cancelled:
      return "cancelled";
  }
  // Reached by a value outside the cases above, such as an integer cast to errc.
  return "unknown";
}

error::error(errc kind, const std::string& message, std::string path, std::string tensor)
    : std::runtime_error(message),
      kind_(kind),
      path_(std::move(path)),
      tensor_(std::move(tensor)) {}

}  // namespace gorvel
