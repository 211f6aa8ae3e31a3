// The data phase of a conversion on several threads: the output's data
// region cut into steps of about 1 MiB of source, each read, packed and
// written at its place in the file by whichever thread takes it, the
// caller's among them. The bytes are those the one-thread loop writes; only
// the order in which the file's regions are written differs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "conversion.hpp"
#include "kernels/kernels.hpp"
#include "parallel_read.hpp"

namespace gorvel_detail {

namespace {

namespace kernels = gorvel_kernels;
using gorvel::layout::bytes_per_chunk;
using gorvel::layout::cols_per_chunk;
using gorvel::layout::group_size;
using gorvel::layout::rows_per_chunk;

// The most threads a conversion uses. The writes into the output file go
// one at a time (the file system takes them in turn), and three threads keep
// them going back to back; a fourth made conversions of 1.5 and 4.4 GB
// slower here, not faster.
constexpr unsigned max_threads = 3;

// How long a thread that waits for its turn to write spins before it
// sleeps: a write of one step takes a fraction of a millisecond, and a
// sleeping thread's wake-up can take about as long, which would leave the
// file idle between writes. A longer wait (a write held up by the system's
// writeback) puts the thread to sleep.
constexpr auto spin_limit = std::chrono::milliseconds(2);

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Takes `m`, spinning first for up to spin_limit.
void lock_soon(std::mutex& m) {
  const auto until = std::chrono::steady_clock::now() + spin_limit;
  for (;;) {
    if (m.try_lock()) return;
    for (int i = 0; i < 64; ++i) pause();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  m.lock();
}

// Source bytes one step reads, as in the one-thread loop.
constexpr std::size_t step_bytes = std::size_t{1} << 20;

// One step: row blocks [first, first + count) of a packed weight, or bytes
// [first, first + count) of a plain tensor.
struct step {
  std::size_t tensor;
  std::size_t first;
  std::size_t count;
  std::size_t out_bytes;
  std::uint64_t out_at;  // into the data region
};

struct geometry {
  std::size_t rows;  // the source's
  std::size_t cols;
  std::size_t words() const { return cols / 8; }
  std::size_t groups() const { return cols / group_size; }
  std::size_t block_bytes() const { return cols / cols_per_chunk * bytes_per_chunk; }
};

geometry geometry_of(const listed_source& s) {
  return {s.record->shape[0], group_size * s.scale->shape[1]};
}

std::vector<step> steps_of(const std::vector<listed_source>& sources,
                           const std::vector<tensor_metadata>& records) {
  std::vector<step> steps;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const listed_source& s = sources[i];
    if (s.packed) {
      const geometry g = geometry_of(s);
      const std::size_t blocks = records[i].shape[0] / rows_per_chunk;
      const std::size_t per_block =
          rows_per_chunk * g.words() * 4 + 2 * rows_per_chunk * g.groups() * 6;
      const std::size_t n = std::max<std::size_t>(1, step_bytes / per_block);
      for (std::size_t b = 0; b < blocks; b += n) {
        const std::size_t count = std::min(n, blocks - b);
        steps.push_back({i, b, count, count * g.block_bytes(),
                         records[i].data_offsets[0] + b * g.block_bytes()});
      }
    } else {
      const bool halve = s.record->dtype == "F32";
      for (std::size_t at = 0; at < s.record->byte_size; at += step_bytes) {
        const std::size_t n = std::min(step_bytes, s.record->byte_size - at);
        steps.push_back(
            {i, at, n, halve ? n / 4 * 2 : n, records[i].data_offsets[0] + (halve ? at / 2 : at)});
      }
    }
  }
  return steps;
}

// Room for `n` elements, left uninitialized: every buffer below is
// allocated once, at the largest size a step needs, so that no step pays for
// clearing memory or for fresh pages, and no buffer is given back to the
// system (which, with several threads, stops every core that runs one).
template <typename T>
std::unique_ptr<T[]> room(std::size_t n) {
  return std::unique_ptr<T[]>(new T[std::max<std::size_t>(n, 1)]);
}

// The most elements a step needs in each buffer.
struct step_sizes {
  std::size_t out = 0;    // output bytes
  std::size_t words = 0;  // code words of a packed step's rows
  std::size_t groups = 0;
  std::size_t raw = 0;  // source bytes of an F32 step
};

step_sizes sizes_of(const std::vector<step>& steps, const std::vector<listed_source>& sources) {
  step_sizes m;
  for (const step& st : steps) {
    const listed_source& s = sources[st.tensor];
    m.out = std::max(m.out, st.out_bytes);
    if (s.packed) {
      const geometry g = geometry_of(s);
      m.words = std::max(m.words, st.count * rows_per_chunk * g.words());
      m.groups = std::max(m.groups, st.count * rows_per_chunk * g.groups());
    } else if (s.record->dtype == "F32") {
      m.raw = std::max(m.raw, st.count);
    }
  }
  return m;
}

// A worker's buffers for the source's bytes.
struct inputs {
  explicit inputs(const step_sizes& m)
      : q(room<std::uint32_t>(m.words)),
        s(room<std::uint16_t>(m.groups)),
        z(room<std::int32_t>(m.groups)),
        floats(room<float>(m.raw / 4)) {}
  std::unique_ptr<std::uint32_t[]> q;
  std::unique_ptr<std::uint16_t[]> s;
  std::unique_ptr<std::int32_t[]> z;
  std::unique_ptr<float[]> floats;
};

using block = std::unique_ptr<unsigned char[]>;

}  // namespace

void write_conversion_data_parallel(const conversion_source& src,
                                    const std::vector<listed_source>& sources,
                                    const std::vector<tensor_metadata>& records,
                                    const positional_write& write_at,
                                    const gorvel::progress_callback& progress, unsigned threads,
                                    std::uint64_t data_start) {
  const std::vector<step> steps = steps_of(sources, records);
  const std::uint64_t total_bytes =
      data_start + (records.empty() ? 0 : records.back().data_offsets[1]);
  const kernels::isa isa = kernels::best_isa();
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min<std::size_t>(std::min(thread_budget(threads), max_threads), steps.size()));
  const step_sizes most = sizes_of(steps, sources);

  // Steps not yet written, per tensor; a tensor is complete at 0.
  std::unique_ptr<std::atomic<std::size_t>[]> left(
      new std::atomic<std::size_t>[std::max<std::size_t>(records.size(), 1)]);
  for (std::size_t i = 0; i < records.size(); ++i) left[i].store(0, std::memory_order_relaxed);
  for (const step& st : steps) left[st.tensor].fetch_add(1, std::memory_order_relaxed);

  std::atomic<std::size_t> next{0};  // the next step a thread takes
  std::atomic<bool> stop{false};
  std::mutex write_lock;  // write_at serves one thread at a time
  std::mutex read_lock;   // and so does src.read, unless it allows more
  std::mutex failure_lock;
  std::exception_ptr failure;

  auto read = [&](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
    if (src.concurrent_reads) return src.read(dst, record, at, n);
    std::lock_guard<std::mutex> hold(read_lock);
    src.read(dst, record, at, n);
  };
  auto produce = [&](const step& st, inputs& in, unsigned char* dst) {
    const listed_source& s = sources[st.tensor];
    if (s.packed) {
      const geometry g = geometry_of(s);
      const std::size_t row0 = st.first * rows_per_chunk;
      const std::size_t n_rows = std::min(g.rows, row0 + st.count * rows_per_chunk) - row0;
      read(in.q.get(), *s.record, row0 * g.words() * 4, n_rows * g.words() * 4);
      read(in.s.get(), *s.scale, row0 * g.groups() * 2, n_rows * g.groups() * 2);
      read(in.z.get(), *s.zero, row0 * g.groups() * 4, n_rows * g.groups() * 4);
      for (std::size_t b = 0; b < st.count; ++b) {
        const std::size_t r = b * rows_per_chunk;
        const std::size_t valid = std::min(rows_per_chunk, n_rows - std::min(n_rows, r));
        kernels::pack_row_block(isa, dst + b * g.block_bytes(), in.q.get() + r * g.words(),
                                in.s.get() + r * g.groups(), in.z.get() + r * g.groups(), g.cols,
                                valid);
      }
    } else if (s.record->dtype == "F32") {
      read(in.floats.get(), *s.record, st.first, st.count);
      kernels::to_bf16(isa, in.floats.get(), reinterpret_cast<std::uint16_t*>(dst), st.count / 4);
    } else {
      read(dst, *s.record, st.first, st.count);
    }
  };

  // Takes steps until none is left or the run stops, keeping the first
  // exception for the caller; `after_step` runs after each step written.
  auto work = [&](auto&& after_step) {
    try {
      inputs in(most);
      block out = room<unsigned char>(most.out);
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= steps.size()) return;
        const step& st = steps[k];
        produce(st, in, out.get());
        lock_soon(write_lock);
        bool written;
        {
          std::lock_guard<std::mutex> hold(write_lock, std::adopt_lock);
          written = write_at(data_start + st.out_at, out.get(), st.out_bytes);
        }
        // A failed write stays with the output, as in the one-thread loop.
        if (!written) {
          stop.store(true);
          return;
        }
        left[st.tensor].fetch_sub(1, std::memory_order_release);
        after_step();
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stop.store(true);
    }
  };

  std::vector<std::thread> pool;
  // Stops and joins the other threads however this one leaves.
  struct joiner {
    std::vector<std::thread>& pool;
    std::atomic<bool>& stop;
    ~joiner() {
      stop.store(true);
      for (auto& t : pool)
        if (t.joinable()) t.join();
    }
  } join_all{pool, stop};
  pool.reserve(n_threads - 1);
  for (std::size_t k = 1; k < n_threads; ++k) pool.emplace_back([&] { work([] {}); });

  // The caller's thread takes steps too, and reports each tensor once it
  // and every tensor before it are written, in order.
  std::size_t reported = 0;
  auto report = [&] {
    for (; reported < records.size() && left[reported].load(std::memory_order_acquire) == 0 &&
           !stop.load(std::memory_order_relaxed);
         ++reported) {
      if (!progress) continue;
      try {
        progress(conversion_progress{records[reported].name, reported + 1, records.size(),
                                     data_start + records[reported].data_offsets[1], total_bytes});
      } catch (...) {
        stop.store(true);
        throw callback_exception{std::current_exception()};
      }
    }
  };
  work(report);
  for (auto& t : pool) t.join();
  pool.clear();
  if (failure) std::rethrow_exception(failure);
  report();
}

}  // namespace gorvel_detail
