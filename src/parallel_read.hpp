#pragma once

// Reading many byte ranges of open files into memory on several threads:
// the engine of gorvel::container::read_many.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gorvel_detail {

// One range to read: `n` bytes at absolute position `offset` of `fd` into
// `dst`. `file` and `tensor` name it in messages; both must outlive the read.
struct file_range {
  int fd = -1;
  std::uint64_t offset = 0;
  void* dst = nullptr;
  std::size_t n = 0;
  const std::string* file = nullptr;
  const std::string* tensor = nullptr;
};

// The threads a call uses for `threads` (0: as many as the machine has).
unsigned thread_budget(unsigned threads) noexcept;

// Reads every range with positional reads on up to `threads` threads (0: as
// many as the machine has; 1: on the caller's thread only), splitting large
// ranges into pieces of a few MiB so that the threads share the work,
// pieces taken in the order given. Every thread is joined before it returns.
// A failed read stops the others' work (each finishes the piece it is
// reading) and the first failure is rethrown: gorvel::error (io, naming the
// file, the tensor and the numbers), or std::system_error when a thread
// cannot be started.
void read_ranges(const std::vector<file_range>& ranges, unsigned threads);

}  // namespace gorvel_detail
