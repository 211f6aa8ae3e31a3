/*
 * Turns the parsed options into a thread count, asking the hardware only when --threads is absent.
 */
#include "threads.hpp"

#include <thread>

namespace gorvel_tool {

std::size_t machine_threads() {
  // The standard lets this return 0 when the count is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t thread_count(const parsed_args& args) {
  if (!args.has("--threads")) return machine_threads();
  return static_cast<std::size_t>(
      parse_number("--threads", args.options.at("--threads"), 1, max_threads));
}

}  // namespace gorvel_tool
