// Chooses between the portable, AVX2 and AVX-512 forms of each kernel at run
// time, so the shipped library runs on any x86-64 processor; and shares a
// whole matrix's decoding among threads when the caller asks for them.

#include "kernels/kernels.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace gorvel_kernels {

bool isa_supported(isa which) noexcept {
  switch (which) {
    case isa::portable:
      return true;
    case isa::avx2:
#if defined(__x86_64__) || defined(__i386__)
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
    case isa::avx512:
#if defined(__x86_64__) || defined(__i386__)
      return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
             __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#else
      return false;
#endif
  }
  return false;
}

isa best_isa() noexcept { return isa_supported(isa::avx2) ? isa::avx2 : isa::portable; }

isa best_decoding_isa() noexcept { return isa_supported(isa::avx512) ? isa::avx512 : best_isa(); }

const char* isa_name(isa which) noexcept {
  switch (which) {
    case isa::portable:
      return "portable";
    case isa::avx2:
      return "avx2";
    case isa::avx512:
      return "avx512";
  }
  return "portable";
}

std::size_t streaming_threshold() noexcept {
  constexpr std::size_t least = std::size_t{8} << 20;
  constexpr std::size_t most = std::size_t{32} << 20;
  const long reported = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (reported <= 0) return most;
  return std::clamp(static_cast<std::size_t>(reported), least, most);
}

#define GORVEL_DISPATCH(call)     \
  do {                            \
    if (which != isa::portable) { \
      avx2::call;                 \
    } else {                      \
      portable::call;             \
    }                             \
  } while (0)

void to_bf16(isa which, const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  GORVEL_DISPATCH(to_bf16(src, dst, n));
}

void pack_row_block(isa which, unsigned char* out, const std::uint32_t* qweight,
                    const std::uint16_t* scales, const std::int32_t* zeros, std::size_t cols,
                    std::size_t valid_rows) noexcept {
  GORVEL_DISPATCH(pack_row_block(out, qweight, scales, zeros, cols, valid_rows));
}

void dequant_chunk_f32(isa which, const unsigned char* chunk, float* out, std::size_t ld) noexcept {
  if (which == isa::avx512)
    avx512::dequant_chunk_f32(chunk, out, ld);
  else
    GORVEL_DISPATCH(dequant_chunk_f32(chunk, out, ld));
}

void dequant_chunk_bf16(isa which, const unsigned char* chunk, std::uint16_t* out,
                        std::size_t ld) noexcept {
  if (which == isa::avx512)
    avx512::dequant_chunk_bf16(chunk, out, ld);
  else
    GORVEL_DISPATCH(dequant_chunk_bf16(chunk, out, ld));
}

namespace {

// Whether a whole output of `bytes` bytes at `out` takes streaming stores:
// the vector forms have them, and they need a 32-byte aligned start (64
// for AVX-512).
bool streams_output(isa which, const void* out, std::size_t bytes) noexcept {
  const std::size_t alignment = which == isa::avx512 ? 64 : 32;
  return which != isa::portable && reinterpret_cast<std::uintptr_t>(out) % alignment == 0 &&
         bytes >= streaming_threshold();
}

// The threads for an output of `bytes` bytes made of `units` runs that can
// be decoded apart: at most `threads` (0: the machine's), one per `units`
// and one per min_bytes_per_thread.
unsigned threads_for(unsigned threads, std::size_t bytes, std::size_t units) noexcept {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t by_size = std::max<std::size_t>(1, bytes / min_bytes_per_thread);
  return static_cast<unsigned>(std::min({std::size_t{threads}, by_size, units}));
}

// Calls part(first, count) over units 0 to `units` - 1 in runs, on `threads`
// threads, the caller's among them. The runs are handed out in order as the
// threads ask for them, four per thread, so that a thread slowed by others
// on the machine leaves more of the work to the rest. A thread the system
// cannot start leaves its share to the others; all are joined on return.
template <typename Part>
void in_parts(std::size_t units, unsigned threads, Part part) noexcept {
  if (threads <= 1) {
    part(std::size_t{0}, units);
    return;
  }
  const std::size_t parts = std::min(units, std::size_t{threads} * 4);
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      const std::size_t first = units / parts * k + std::min(k, units % parts);
      const std::size_t count = units / parts + (k < units % parts ? 1 : 0);
      part(first, count);
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads: the ones started and the caller's do all of it.
  }
  work();
  for (std::thread& t : pool) t.join();
}

template <typename T, typename Portable, typename Vector>
void packed_in_parts(isa which, const unsigned char* packed, std::size_t chunks, std::size_t cols,
                     T* out, unsigned threads, Portable portable_form,
                     Vector vector_form) noexcept {
  using namespace gorvel::layout;
  const std::size_t blocks = cols / cols_per_chunk;
  const std::size_t row_blocks = chunks / blocks;
  const std::size_t bytes = chunks * weights_per_chunk * sizeof(T);
  const bool streamed = streams_output(which, out, bytes);
  in_parts(row_blocks, threads_for(threads, bytes, row_blocks),
           [&](std::size_t first, std::size_t count) {
             const unsigned char* in = packed + first * blocks * bytes_per_chunk;
             T* dst = out + first * rows_per_chunk * cols;
             if (which == isa::portable)
               portable_form(in, count * blocks, cols, dst);
             else
               vector_form(in, count * blocks, cols, dst, streamed);
           });
}

template <typename T, typename Portable, typename Vector>
void unpacked_in_parts(isa which, const std::uint32_t* q, const std::uint16_t* s,
                       const std::int32_t* z, std::size_t groups, T* out, unsigned threads,
                       std::size_t row_groups, Portable portable_form,
                       Vector vector_form) noexcept {
  row_groups = std::max<std::size_t>(1, row_groups);
  const std::size_t rows = groups / row_groups + (groups % row_groups != 0 ? 1 : 0);
  const std::size_t bytes = groups * 32 * sizeof(T);
  const bool streamed = streams_output(which, out, bytes);
  in_parts(rows, threads_for(threads, bytes, rows), [&](std::size_t first, std::size_t count) {
    const std::size_t g = first * row_groups;
    const std::size_t n = std::min(groups - g, count * row_groups);
    if (which == isa::portable)
      portable_form(q + 4 * g, s + g, z + g, n, out + 32 * g);
    else
      vector_form(q + 4 * g, s + g, z + g, n, out + 32 * g, streamed);
  });
}

}  // namespace

void dequant_packed_f32(isa which, const unsigned char* packed, std::size_t chunks,
                        std::size_t cols, float* out, unsigned threads) noexcept {
  packed_in_parts(which, packed, chunks, cols, out, threads, portable::dequant_packed_f32,
                  which == isa::avx512 ? avx512::dequant_packed_f32 : avx2::dequant_packed_f32);
}

void dequant_packed_bf16(isa which, const unsigned char* packed, std::size_t chunks,
                         std::size_t cols, std::uint16_t* out, unsigned threads) noexcept {
  packed_in_parts(which, packed, chunks, cols, out, threads, portable::dequant_packed_bf16,
                  which == isa::avx512 ? avx512::dequant_packed_bf16 : avx2::dequant_packed_bf16);
}

void dequant_unpacked_f32(isa which, const std::uint32_t* q, const std::uint16_t* s,
                          const std::int32_t* z, std::size_t groups, float* out, unsigned threads,
                          std::size_t row_groups) noexcept {
  if (which == isa::avx512) which = isa::avx2;
  unpacked_in_parts(which, q, s, z, groups, out, threads, row_groups,
                    portable::dequant_unpacked_f32, avx2::dequant_unpacked_f32);
}

void dequant_unpacked_bf16(isa which, const std::uint32_t* q, const std::uint16_t* s,
                           const std::int32_t* z, std::size_t groups, std::uint16_t* out,
                           unsigned threads, std::size_t row_groups) noexcept {
  if (which == isa::avx512) which = isa::avx2;
  unpacked_in_parts(which, q, s, z, groups, out, threads, row_groups,
                    portable::dequant_unpacked_bf16, avx2::dequant_unpacked_bf16);
}

}  // namespace gorvel_kernels
