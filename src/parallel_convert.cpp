// The data phase of a conversion on several threads: the output's data
// region cut into steps of about 1 MiB of source, read and packed by worker
// threads a few steps ahead while the caller's thread writes the finished
// ones in order. The bytes are those the one-thread loop writes, in the same
// order, through the same stream.

#include <algorithm>
#include <condition_variable>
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

// The most threads that read and pack. The writing thread sets the pace;
// beyond two, the workers' reads slow its writes more than they help.
constexpr unsigned max_workers = 2;

// Source bytes one step reads, as in the one-thread loop.
constexpr std::size_t step_bytes = std::size_t{1} << 20;

// One step: row blocks [first, first + count) of a packed weight, or bytes
// [first, first + count) of a plain tensor.
struct step {
  std::size_t tensor;
  std::size_t first;
  std::size_t count;
  std::size_t out_bytes;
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
        steps.push_back({i, b, count, count * g.block_bytes()});
      }
    } else {
      const bool halve = s.record->dtype == "F32";
      for (std::size_t at = 0; at < s.record->byte_size; at += step_bytes) {
        const std::size_t n = std::min(step_bytes, s.record->byte_size - at);
        steps.push_back({i, at, n, halve ? n / 4 * 2 : n});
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
                                    const std::vector<tensor_metadata>& records, std::ostream& out,
                                    const gorvel::progress_callback& progress, unsigned threads,
                                    std::uint64_t data_start) {
  const std::vector<step> steps = steps_of(sources, records);
  const std::uint64_t total_bytes =
      data_start + (records.empty() ? 0 : records.back().data_offsets[1]);
  const kernels::isa isa = kernels::best_isa();
  const std::size_t workers =
      std::min<std::size_t>(std::min(thread_budget(threads), max_workers), steps.size());
  // Steps in flight at most: each has its output buffer.
  const std::size_t window = 2 * std::max<std::size_t>(workers, 1);
  const step_sizes most = sizes_of(steps, sources);
  std::vector<block> slots;
  slots.reserve(window);
  for (std::size_t i = 0; i < window; ++i) slots.push_back(room<unsigned char>(most.out));
  std::vector<char> ready(window, 0);

  std::mutex lock;
  std::condition_variable space;  // workers wait for a free slot
  std::condition_variable done;   // the writer waits for its next step
  std::mutex read_lock;           // the source's reads serve one thread at a time
  std::size_t next = 0;           // the next step a worker takes
  std::size_t written = 0;        // steps written
  bool stop = false;
  std::exception_ptr failure;

  auto produce = [&](const step& st, inputs& in, unsigned char* dst) {
    const listed_source& s = sources[st.tensor];
    if (s.packed) {
      const geometry g = geometry_of(s);
      const std::size_t row0 = st.first * rows_per_chunk;
      const std::size_t n_rows = std::min(g.rows, row0 + st.count * rows_per_chunk) - row0;
      {
        std::lock_guard<std::mutex> hold(read_lock);
        src.read(in.q.get(), *s.record, row0 * g.words() * 4, n_rows * g.words() * 4);
        src.read(in.s.get(), *s.scale, row0 * g.groups() * 2, n_rows * g.groups() * 2);
        src.read(in.z.get(), *s.zero, row0 * g.groups() * 4, n_rows * g.groups() * 4);
      }
      for (std::size_t b = 0; b < st.count; ++b) {
        const std::size_t r = b * rows_per_chunk;
        const std::size_t valid = std::min(rows_per_chunk, n_rows - std::min(n_rows, r));
        kernels::pack_row_block(isa, dst + b * g.block_bytes(), in.q.get() + r * g.words(),
                                in.s.get() + r * g.groups(), in.z.get() + r * g.groups(), g.cols,
                                valid);
      }
    } else if (s.record->dtype == "F32") {
      {
        std::lock_guard<std::mutex> hold(read_lock);
        src.read(in.floats.get(), *s.record, st.first, st.count);
      }
      kernels::to_bf16(isa, in.floats.get(), reinterpret_cast<std::uint16_t*>(dst), st.count / 4);
    } else {
      std::lock_guard<std::mutex> hold(read_lock);
      src.read(dst, *s.record, st.first, st.count);
    }
  };

  auto worker = [&] {
    inputs in(most);
    block mine = room<unsigned char>(most.out);
    for (;;) {
      std::size_t k;
      {
        std::unique_lock<std::mutex> hold(lock);
        space.wait(hold, [&] { return stop || next >= steps.size() || next < written + window; });
        if (stop || next >= steps.size()) return;
        k = next++;
      }
      try {
        produce(steps[k], in, mine.get());
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
        space.notify_all();
        done.notify_all();
        return;
      }
      std::lock_guard<std::mutex> hold(lock);
      slots[k % window].swap(mine);
      ready[k % window] = 1;
      if (k == written) done.notify_one();
    }
  };

  std::vector<std::thread> pool;
  // Stops and joins the workers however the writing ends.
  struct joiner {
    std::vector<std::thread>& pool;
    std::mutex& lock;
    std::condition_variable& space;
    bool& stop;
    ~joiner() {
      {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
      }
      space.notify_all();
      for (auto& t : pool) t.join();
    }
  } join_all{pool, lock, space, stop};
  for (std::size_t k = 0; k < workers; ++k) pool.emplace_back(worker);

  std::size_t k = 0;
  block current = room<unsigned char>(most.out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (; k < steps.size() && steps[k].tensor == i; ++k) {
      {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return ready[k % window] || failure; });
        if (failure) break;
        current.swap(slots[k % window]);
        ready[k % window] = 0;
        ++written;
        space.notify_one();
      }
      if (!write_block(out, current.get(), steps[k].out_bytes)) break;
    }
    if (failure) break;
    out.flush();
    if (!out) break;
    if (!progress) continue;
    try {
      progress(conversion_progress{records[i].name, i + 1, records.size(),
                                   data_start + records[i].data_offsets[1], total_bytes});
    } catch (...) {
      throw callback_exception{std::current_exception()};
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  space.notify_all();
  for (auto& t : pool) t.join();
  pool.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gorvel_detail
