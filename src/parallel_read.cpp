#include "parallel_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// A run of piece indices [front, back), taken from either end by several
// threads: both ends in one atomic word.
class run {
 public:
  void set(std::size_t front, std::size_t back) { ends_ = (std::uint64_t{back} << 32) | front; }
  std::size_t left() const {
    const std::uint64_t v = ends_.load();
    const std::uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
    return back > front ? static_cast<std::size_t>(back - front) : 0;
  }
  bool take_front(std::size_t& i) {
    std::uint64_t v = ends_.load();
    for (;;) {
      const std::uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
      if (front >= back) return false;
      if (ends_.compare_exchange_weak(v, (back << 32) | (front + 1))) {
        i = static_cast<std::size_t>(front);
        return true;
      }
    }
  }
  bool take_back(std::size_t& i) {
    std::uint64_t v = ends_.load();
    for (;;) {
      const std::uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
      if (front >= back) return false;
      if (ends_.compare_exchange_weak(v, ((back - 1) << 32) | front)) {
        i = static_cast<std::size_t>(back - 1);
        return true;
      }
    }
  }

 private:
  std::atomic<std::uint64_t> ends_{0};
};

void read_piece(const piece& p, int fd) {
  const file_range& r = *p.range;
  read_exactly(fd, static_cast<unsigned char*>(r.dst) + p.at, r.offset + p.at, p.n, *r.file,
               *r.tensor);
}

// A thread's own open file descriptions of the files it reads, opened again
// through /proc/self/fd (the same file, whatever became of its name), so
// that each keeps its own read-ahead state; the shared descriptor where
// that cannot be done.
class own_descriptors {
 public:
  own_descriptors() = default;
  own_descriptors(const own_descriptors&) = delete;
  own_descriptors& operator=(const own_descriptors&) = delete;
  ~own_descriptors() {
    for (const auto& [shared, own] : fds_)
      if (own != shared) ::close(own);
  }

  int of(int shared) {
    for (const auto& [s, own] : fds_)
      if (s == shared) return own;
    int own = ::open(("/proc/self/fd/" + std::to_string(shared)).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat a {
    }, b{};
    if (own >= 0 && (::fstat(own, &a) != 0 || ::fstat(shared, &b) != 0 || a.st_dev != b.st_dev ||
                     a.st_ino != b.st_ino)) {
      ::close(own);
      own = -1;
    }
    if (own < 0)
      own = shared;
    else
      ::posix_fadvise(own, 0, 0, POSIX_FADV_SEQUENTIAL);
    fds_.push_back({shared, own});
    return own;
  }

 private:
  std::vector<std::pair<int, int>> fds_;
};

}  // namespace

unsigned thread_budget(unsigned threads) noexcept {
  if (threads != 0) return threads;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void read_ranges(const std::vector<file_range>& ranges, unsigned threads) {
  threads = thread_budget(threads);
  // On one thread, each range in one go, as a plain loop of reads would:
  // when the pages are not cached, the largest reads keep the most of the
  // file's read-ahead going.
  if (threads == 1) {
    for (const auto& r : ranges) read_exactly(r.fd, r.dst, r.offset, r.n, *r.file, *r.tensor);
    return;
  }
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.n;
  // Pieces no smaller than needed to give every thread a few, no larger than
  // piece_bytes.
  const std::uint64_t share = total / threads + 1;
  // (Fewer than 2^31 pieces, as the runs count them in 32 bits.)
  const std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::clamp<std::uint64_t>(share / 4, 64 * 1024, piece_bytes), (total >> 31) + 1));
  std::vector<piece> pieces;
  for (const auto& r : ranges)
    for (std::size_t at = 0; at < r.n; at += size)
      pieces.push_back({&r, at, std::min(size, r.n - at)});

  const std::size_t n_threads = std::min<std::size_t>(threads, pieces.size());
  if (n_threads <= 1) {
    for (const auto& p : pieces) read_piece(p, p.range->fd);
    return;
  }
  // Thread k reads the k-th run of pieces (about the same bytes each) front
  // to back, so that its file's read-ahead sees one sequential stream
  // whether the pages are cached or not; a thread done with its own run
  // takes pieces from the back of the run with the most left.
  std::vector<run> runs(n_threads);
  {
    std::size_t first = 0;
    std::uint64_t bytes = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      bytes += pieces[i].n;
      if (k + 1 < n_threads && bytes * n_threads >= total * (k + 1)) {
        runs[k++].set(first, i + 1);
        first = i + 1;
      }
    }
    runs[k].set(first, pieces.size());
  }

  std::mutex lock;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  auto worker = [&](std::size_t k) {
    own_descriptors own;
    try {
      for (std::size_t i; !stop && runs[k].take_front(i);)
        read_piece(pieces[i], own.of(pieces[i].range->fd));
      while (!stop) {
        std::size_t most = 0;
        std::size_t longest = 0;
        for (std::size_t j = 0; j < runs.size(); ++j)
          if (runs[j].left() > longest) {
            longest = runs[j].left();
            most = j;
          }
        std::size_t i;
        if (longest == 0) break;
        if (runs[most].take_back(i)) read_piece(pieces[i], own.of(pieces[i].range->fd));
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(n_threads - 1);
  try {
    for (std::size_t k = 1; k < n_threads; ++k) pool.emplace_back(worker, k);
  } catch (...) {
    stop = true;
    for (auto& t : pool) t.join();
    throw;
  }
  worker(0);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gorvel_detail
