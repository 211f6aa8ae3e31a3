#include "parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "container_scan.hpp"

namespace gorvel_detail {

namespace {

// The most bytes one thread reads at a time: large enough that a system
// call moves a lot, small enough that the threads' shares stay even.
constexpr std::size_t piece_bytes = std::size_t{4} << 20;

struct piece {
  const file_range* range;
  std::size_t at;  // into the range
  std::size_t n;
};

}  // namespace

unsigned thread_budget(unsigned threads) noexcept {
  if (threads != 0) return threads;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void read_ranges(const std::vector<file_range>& ranges, unsigned threads) {
  threads = thread_budget(threads);
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.n;
  // Pieces no smaller than needed to keep every thread busy, no larger than
  // piece_bytes.
  const std::uint64_t share = total / (std::uint64_t{threads} * 4) + 1;
  const std::size_t size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 64 * 1024, piece_bytes));
  std::vector<piece> pieces;
  for (const auto& r : ranges)
    for (std::size_t at = 0; at < r.n; at += size) pieces.push_back({&r, at, std::min(size, r.n - at)});

  auto read_one = [](const piece& p) {
    const file_range& r = *p.range;
    read_exactly(r.fd, static_cast<unsigned char*>(r.dst) + p.at, r.offset + p.at, p.n, *r.file,
                 *r.tensor);
  };
  const std::size_t n_threads = std::min<std::size_t>(threads, pieces.size());
  if (n_threads <= 1) {
    for (const auto& p : pieces) read_one(p);
    return;
  }

  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failure;
  auto worker = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) read_one(pieces[i]);
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
      next = pieces.size();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(n_threads - 1);
  try {
    for (std::size_t k = 1; k < n_threads; ++k) pool.emplace_back(worker);
  } catch (...) {
    next = pieces.size();
    for (auto& t : pool) t.join();
    throw;
  }
  worker();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gorvel_detail
