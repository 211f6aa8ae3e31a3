// Host byte buffers and typed buffers: sizes and limits, the four ownership
// states, resize, copy_from and checked element access.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define GORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GORVEL_TEST_ASAN 1
#endif
#endif

namespace {

// The message of the std::runtime_error that `f` throws, or "" if it throws none.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::vector<unsigned char> content(const bytes& b) {
  return std::vector<unsigned char>(b.data(), b.data() + b.size());
}

void fill_pattern(bytes& b, unsigned char first) {
  for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<unsigned char>(first + i);
}

}  // namespace

TEST(BufferSize, InvalidByteCountsAreRefused) {
  const std::string invalid = "Invalid size for bytes allocation";
  EXPECT_EQ(error_of([] { bytes b(0); }), invalid);
  EXPECT_EQ(error_of([] { bytes b(std::size_t{1} << 33); }), invalid);
  EXPECT_EQ(error_of([] { bytes b(SIZE_MAX); }), invalid);
  // The limit is on bytes, not elements.
  EXPECT_EQ(error_of([] { buffer<int> b(0); }), invalid);
  EXPECT_EQ(error_of([] { buffer<int> b(std::size_t{1} << 31); }), invalid);
  EXPECT_EQ(error_of([] { buffer<rururivo::bfloat16_t> b(std::size_t{1} << 32); }), invalid);
  // Element counts whose byte count wraps around 64 bits must not slip through.
  EXPECT_EQ(error_of([] { buffer<int> b((std::size_t{1} << 62) + 1); }), invalid);
  EXPECT_EQ(error_of([] { buffer<float> b(SIZE_MAX / 4 + 2); }), invalid);
}

// The largest accepted size reaches the allocator: under an address-space limit
// its failure is reported with the size, and a failed resize leaves the
// buffer as it was. (The sanitizer's allocator ends the process instead of
// failing an allocation, so this runs in the plain builds only.)
TEST(BufferSize, LargestSizeReachesTheAllocator) {
#ifdef GORVEL_TEST_ASAN
  GTEST_SKIP() << "allocation failures abort under AddressSanitizer";
#else
  const auto limited = [](const std::function<void()>& f) {
    const rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    std::fprintf(stderr, "%s\n", error_of(f).c_str());
    std::exit(1);
  };
  EXPECT_EXIT(limited([] { bytes b(8589934591); }), testing::ExitedWithCode(1),
              "^Failed to allocate bytes of size 8589934591: .+");
  EXPECT_EXIT(limited([] { buffer<int> b(2147483647); }), testing::ExitedWithCode(1),
              "^Failed to allocate bytes of size 8589934588: .+");
  EXPECT_EXIT(limited([] {
                bytes b(8);
                fill_pattern(b, 1);
                const std::string e = error_of([&] { b.resize(std::size_t{1} << 40); });
                if (b.size() == 8 && b.is_owner() && content(b)[7] == 8)
                  throw std::runtime_error(e);
              }),
              testing::ExitedWithCode(1), "^Failed to allocate bytes of size 1099511627776: .+");
#endif
}

TEST(BufferSize, SizedConstructionIsZeroFilledAndTyped) {
  bytes b(16);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_TRUE(b.is_owner());
  EXPECT_FALSE(b.is_bo_owner());
  EXPECT_EQ(content(b), std::vector<unsigned char>(16, 0));

  buffer<rururivo::bfloat16_t> h(3);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(static_cast<bytes&>(h).size(), 6u);
  EXPECT_EQ(static_cast<void*>(h.data()), h.bdata());
  EXPECT_EQ(content(h), std::vector<unsigned char>(6, 0));

  // Large arrays are zeroed too, whatever the allocator hands out.
  buffer<unsigned int> big(1 << 18);
  for (std::size_t i = 0; i < big.size(); i += 4093) ASSERT_EQ(big[i], 0u) << i;
  EXPECT_EQ(big[big.size() - 1], 0u);
}

TEST(BufferResize, RulesAndMessages) {
  // Refused to zero size: size and content stay.
  bytes b(4);
  fill_pattern(b, 7);
  EXPECT_EQ(error_of([&] { b.resize(0); }), "Cannot resize to zero size");
  EXPECT_EQ(content(b), (std::vector<unsigned char>{7, 8, 9, 10}));

  // The same size still yields a fresh array (the old one is released after
  // the new one exists, so the two addresses differ).
  const unsigned char* old = b.data();
  b.resize(4);
  EXPECT_NE(b.data(), old);
  EXPECT_EQ(b.size(), 4u);
  b.resize(1000);
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_TRUE(b.is_owner());

  // An empty buffer becomes host-owning.
  bytes empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_FALSE(empty.is_owner());
  empty.resize(3);
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_TRUE(empty.is_owner());

  // Typed resize counts elements.
  buffer<int> ints;
  ints.resize(5);
  EXPECT_EQ(ints.size(), 5u);
  EXPECT_EQ(static_cast<bytes&>(ints).size(), 20u);
  ints[4] = -1;
  EXPECT_EQ(ints[4], -1);
  EXPECT_EQ(error_of([&] { ints.resize(0); }), "Cannot resize to zero size");
  const std::string overflow = error_of([&] { ints.resize(SIZE_MAX / 2); });
  EXPECT_EQ(overflow.rfind("Failed to allocate bytes of size ", 0), 0u) << overflow;
  EXPECT_EQ(ints.size(), 5u);
}

TEST(BufferView, NonOwningViewIsNeitherResizedNorReleased) {
  std::vector<unsigned char> memory = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    bytes view(memory.data(), memory.size());
    EXPECT_EQ(view.size(), 8u);
    EXPECT_EQ(view.data(), memory.data());
    EXPECT_FALSE(view.is_owner());
    EXPECT_EQ(error_of([&] { view.resize(16); }), "Cannot resize a non-owner buffer");
    EXPECT_EQ(error_of([&] { view.resize(0); }), "Cannot resize a non-owner buffer");
    EXPECT_EQ(view.data(), memory.data());
    EXPECT_EQ(view.size(), 8u);

    buffer<int> ints(reinterpret_cast<int*>(memory.data()), 2);
    EXPECT_EQ(ints.size(), 2u);
    ints[1] = 0x01020304;
    EXPECT_EQ(error_of([&] { ints.resize(1); }), "Cannot resize a non-owner buffer");
  }
  // The views are gone and the memory is untouched by their destruction
  // (AddressSanitizer would report a release of memory they do not own).
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[4], 4);

  // A view over no memory is empty and may be sized.
  bytes nothing(nullptr, 8);
  EXPECT_EQ(nothing.size(), 0u);
  nothing.resize(2);
  EXPECT_EQ(nothing.size(), 2u);
  EXPECT_TRUE(nothing.is_owner());
}

TEST(BufferObject, OwnsTheBufferObjectAndRefusesResize) {
  std::vector<unsigned char> host(32, 0xAB);
  {
    bytes b(std::make_unique<xrt::bo>(), host.data(), host.size());
    EXPECT_TRUE(b.is_bo_owner());
    EXPECT_FALSE(b.is_owner());
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.data(), host.data());
    EXPECT_DEATH(b.resize(64), "!is_bo_owner_");
    EXPECT_DEATH(b.resize(0), "!is_bo_owner_");

    buffer<float> f(std::make_unique<xrt::bo>(), reinterpret_cast<float*>(host.data()), 8);
    EXPECT_TRUE(f.is_bo_owner());
    EXPECT_EQ(f.size(), 8u);
    EXPECT_DEATH(f.resize(8), "!is_bo_owner_");
    // Content is copied into the mapped bytes like any other buffer's.
    buffer<float> src(8);
    src[3] = 2.5f;
    f.copy_from(src);
    EXPECT_EQ(f[3], 2.5f);
  }
  // Destruction released the objects (leak detection would report them) and
  // left the mapped bytes alone.
  float third = 0;
  std::memcpy(&third, host.data() + 12, sizeof third);
  EXPECT_EQ(third, 2.5f);
}

TEST(BufferCopy, SizesMustMatch) {
  buffer<int> four(4);
  buffer<int> five(5);
  for (int i = 0; i < 4; ++i) four[i] = i + 1;
  EXPECT_EQ(error_of([&] { five.copy_from(four); }), "Size mismatch in copy_from(buffer)");
  EXPECT_EQ(error_of([&] { four.copy_from(five); }), "Size mismatch in copy_from(buffer)");
  EXPECT_EQ(four[3], 4);
  EXPECT_EQ(five[4], 0);

  buffer<int> other(4);
  other.copy_from(four);
  EXPECT_EQ(content(other), content(four));

  bytes raw(6);
  fill_pattern(raw, 10);
  buffer<unsigned char> same(6);
  same.copy_from(raw);
  EXPECT_EQ(content(same), content(raw));
  buffer<unsigned char> longer(7);
  EXPECT_EQ(error_of([&] { longer.copy_from(raw); }), "Size mismatch in copy_from(bytes)");
  EXPECT_EQ(content(longer), std::vector<unsigned char>(7, 0));
  // The untyped copy compares bytes, not elements: 16 bytes into a buffer<int> of 4.
  bytes sixteen(16);
  fill_pattern(sixteen, 0);
  other.copy_from(sixteen);
  EXPECT_EQ(content(other), content(sixteen));
  EXPECT_EQ(error_of([&] { five.copy_from(sixteen); }), "Size mismatch in copy_from(bytes)");

  // A typed buffer sized in bytes through `bytes&` (as a tensor load does) can
  // have the element count of another buffer over fewer bytes: the block copy
  // would read past the smaller one.
  buffer<int> six_bytes;
  static_cast<bytes&>(six_bytes).resize(6);
  buffer<int> one(1);
  ASSERT_EQ(six_bytes.size(), one.size());
  EXPECT_EQ(error_of([&] { six_bytes.copy_from(one); }), "Size mismatch in copy_from(buffer)");
  EXPECT_EQ(error_of([&] { one.copy_from(six_bytes); }), "Size mismatch in copy_from(buffer)");
}

TEST(BufferAccessDeathTest, IndexIsChecked) {
  buffer<int> b(3);
  const buffer<int>& cb = b;
  EXPECT_DEATH(b[3], "index < size\\(\\)");
  EXPECT_DEATH(cb[3], "index < size\\(\\)");
  EXPECT_DEATH(b[SIZE_MAX], "index < size\\(\\)");
  buffer<int> empty;
  EXPECT_DEATH(empty[0], "data_ != nullptr");
  // A trailing partial element is not addressable.
  buffer<int> partial;
  static_cast<bytes&>(partial).resize(7);
  EXPECT_DEATH(partial[1], "index < size\\(\\)");
}
