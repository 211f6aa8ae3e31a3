#pragma once

// Host byte buffers and typed buffers over them.
//
// A `bytes` owns host memory it allocated itself, owns an XRT buffer object
// whose host-visible bytes it describes, views memory owned elsewhere, or is
// empty. `buffer<T>` sees the same memory as an array of `T`; its sizes and
// indices count elements.
//
// Failure styles: misuse throws std::runtime_error with a fixed message
// (an allocation failure becomes one too, naming the size); a broken memory-
// safety condition (GORVEL_CHECK) prints the condition and aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <xrt/xrt_bo.h>

#include "gorvel/export.hpp"

// Memory-safety conditions that hold in every build type: a broken one prints
// the condition and aborts, release builds included.
#define GORVEL_CHECK(cond)                                                 \
  do {                                                                     \
    if (!(cond)) ::gorvel_detail::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace gorvel_detail {

[[noreturn]] inline void check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
  std::fflush(stderr);
  std::abort();
}

// Host arrays are aligned so that reads from files and vector loads run at
// full speed: a page for large arrays, a cache line for small ones.
inline std::size_t host_alignment(std::size_t n) noexcept {
  return n >= (std::size_t{1} << 16) ? 4096 : 64;
}

struct host_array_deleter {
  std::size_t alignment = 64;
  void operator()(unsigned char* p) const noexcept {
    ::operator delete[](p, std::align_val_t{alignment});
  }
};

using host_array = std::unique_ptr<unsigned char[], host_array_deleter>;

inline host_array allocate_host_array(std::size_t n) {
  const std::size_t alignment = host_alignment(n);
  try {
    auto* p = static_cast<unsigned char*>(::operator new[](n, std::align_val_t{alignment}));
    return host_array(p, host_array_deleter{alignment});
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error("Failed to allocate bytes of size " + std::to_string(n) + ": " +
                             e.what());
  }
}

}  // namespace gorvel_detail

// One object serves one thread at a time; nothing in it is synchronised.
class GORVEL_API bytes {
 public:
  // The largest host allocation the sized constructor accepts (8 GiB - 1).
  static constexpr std::size_t max_allocation = 8589934591ULL;

  // An empty buffer: no memory, size 0. `resize` makes it host-owning.
  // Cannot fail.
  bytes() noexcept = default;

  // `n` host bytes, all zero. Throws std::runtime_error when n is 0 or above
  // max_allocation, or when the memory cannot be allocated.
  explicit bytes(std::size_t n) : size_(n), is_owner_(true) {
    if (n == 0 || n > max_allocation) throw std::runtime_error("Invalid size for bytes allocation");
    storage_ = gorvel_detail::allocate_host_array(n);
    std::memset(storage_.get(), 0, n);
    data_ = storage_.get();
  }

  // A view of `n` bytes at `data`, owned elsewhere; it is never resized or
  // released by this buffer. Cannot fail.
  bytes(void* data, std::size_t n) noexcept
      : data_(static_cast<unsigned char*>(data)), size_(data ? n : 0) {}

  // Takes ownership of an XRT buffer object whose host-visible bytes the host
  // has mapped at `host_data` (`n` bytes). The object is destroyed with this
  // buffer. Cannot fail.
  bytes(std::unique_ptr<xrt::bo> bo, void* host_data, std::size_t n) noexcept
      : data_(static_cast<unsigned char*>(host_data)),
        size_(host_data ? n : 0),
        is_bo_owner_(bo != nullptr),
        bo_(std::move(bo)) {}

  bytes(const bytes&) = delete;
  bytes& operator=(const bytes&) = delete;

  // Releases what the buffer owns. Cannot fail.
  virtual ~bytes() {
    if (is_owner_) storage_.reset();
    data_ = nullptr;
    if (is_bo_owner_) bo_.reset();
    bo_word_ = 0;
  }

  // The byte count and the first byte (null when empty). Cannot fail.
  std::size_t size() const noexcept { return size_; }
  unsigned char* data() const noexcept { return data_; }
  void* bdata() const noexcept { return data_; }

  // Whether the buffer owns the host memory it holds, or an XRT buffer object.
  // Cannot fail.
  bool is_owner() const noexcept { return is_owner_; }
  bool is_bo_owner() const noexcept { return is_bo_owner_; }

  // Keeps the first `n` bytes of a host-owning buffer (0 < n <= size()) in
  // place; the memory stays allocated until the buffer is released or
  // resized. Throws std::runtime_error for a view or n == 0; aborts for a
  // buffer owning an XRT buffer object or n > size().
  void shrink(std::size_t n) {
    GORVEL_CHECK(!is_bo_owner_);
    if (data_ != nullptr && !is_owner_)
      throw std::runtime_error("Cannot resize a non-owner buffer");
    if (n == 0) throw std::runtime_error("Cannot resize to zero size");
    GORVEL_CHECK(n <= size_);
    size_ = n;
  }

  // Replaces the content with `n` fresh, uninitialised host bytes. Throws
  // std::runtime_error for a view, n == 0 or an allocation failure (the old
  // content then stays); aborts for a buffer owning an XRT buffer object.
  void resize(std::size_t n) {
    GORVEL_CHECK(!is_bo_owner_);
    if (data_ != nullptr && !is_owner_)
      throw std::runtime_error("Cannot resize a non-owner buffer");
    if (n == 0) throw std::runtime_error("Cannot resize to zero size");
    gorvel_detail::host_array fresh = gorvel_detail::allocate_host_array(n);
    storage_ = std::move(fresh);
    data_ = storage_.get();
    size_ = n;
    is_owner_ = true;
  }

  // Copies every byte of `other`. Throws std::runtime_error when the sizes
  // differ, before anything is copied.
  void copy_from(const bytes& other) {
    if (size_ != other.size_) throw std::runtime_error("Size mismatch in copy_from(bytes)");
    if (size_ != 0) std::memcpy(data_, other.data_, size_);
  }

 protected:
  // Members are destroyed in reverse order: `bo_` before `storage_`.
  gorvel_detail::host_array storage_;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool is_owner_ = false;
  bool is_bo_owner_ = false;
  std::uint64_t bo_word_ = 0;
  std::unique_ptr<xrt::bo> bo_;
};

// One object serves one thread at a time, as for bytes.
template <typename T>
class buffer : public bytes {
 public:
  // An empty buffer. Cannot fail.
  buffer() noexcept = default;

  // `count` zeroed elements. Throws std::runtime_error as bytes(n) does for
  // count x sizeof(T) bytes.
  explicit buffer(std::size_t count) : bytes(byte_count(count)) {}

  // A view of `count` elements at `data`, owned elsewhere. Cannot fail.
  buffer(T* data, std::size_t count) noexcept : bytes(data, count * sizeof(T)) {}

  // Takes ownership of an XRT buffer object mapped at `host_data`. Cannot
  // fail.
  buffer(std::unique_ptr<xrt::bo> bo, T* host_data, std::size_t count) noexcept
      : bytes(std::move(bo), host_data, count * sizeof(T)) {}

  ~buffer() override = default;

  // The element count and the first element. Cannot fail.
  std::size_t size() const noexcept { return size_ / sizeof(T); }
  T* data() const noexcept { return reinterpret_cast<T*>(data_); }

  // `count` fresh, uninitialised elements. Throws std::runtime_error when the
  // byte count overflows, and as bytes::resize otherwise.
  void resize(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T))
      throw std::runtime_error("Failed to allocate bytes of size " + std::to_string(count) + " x " +
                               std::to_string(sizeof(T)) + ": the byte count overflows");
    bytes::resize(count * sizeof(T));
  }

  // The element at `index`. Aborts when the buffer is empty or index >= size().
  T& operator[](std::size_t index) {
    GORVEL_CHECK(data_ != nullptr);
    GORVEL_CHECK(index < size());
    return data()[index];
  }
  const T& operator[](std::size_t index) const {
    GORVEL_CHECK(data_ != nullptr);
    GORVEL_CHECK(index < size());
    return data()[index];
  }

  // Equal element counts over unequal byte counts (a buffer sized in bytes
  // through `bytes&`) are refused too: the block copy would overrun one side.
  // Throws std::runtime_error on a mismatch, before anything is copied.
  void copy_from(const buffer<T>& other) {
    if (size() != other.size() || size_ != other.size_)
      throw std::runtime_error("Size mismatch in copy_from(buffer)");
    if (size_ != 0) std::memcpy(data_, other.bdata(), size_);
  }
  // As bytes::copy_from.
  void copy_from(const bytes& other) { bytes::copy_from(other); }

 private:
  // An element count whose byte count does not fit in 64 bits is refused as an
  // invalid size rather than wrapped around.
  static std::size_t byte_count(std::size_t count) {
    if (count > bytes::max_allocation / sizeof(T) + 1) return bytes::max_allocation + 1;
    return count * sizeof(T);
  }
};
