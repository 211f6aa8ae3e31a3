#pragma once

// The thread count a subcommand works with: --threads N, or every core of
// the machine.

#include <cstddef>

#include "cli.hpp"

namespace gorvel_tool {

// The most threads --threads accepts.
constexpr std::size_t max_threads = 1024;

// The machine's cores (at least 1).
std::size_t machine_threads();

// --threads N (1 to max_threads) when `args` has it, else machine_threads().
// Throws usage_error for any other value.
std::size_t thread_count(const parsed_args& args);

}  // namespace gorvel_tool
