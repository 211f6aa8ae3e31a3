#pragma once

// The 16-bit brain floating-point value type. Its bits are the upper half of
// the IEEE 754 binary32 encoding of the value it stands for.
//
// No operation here can fail: all are noexcept and none reports an error.

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rururivo {

// A plain 2-byte value. One object serves one thread at a time; copies are
// independent.
class bfloat16_t {
 public:
  // Uninitialised bits, as for a built-in number. Cannot fail.
  bfloat16_t() noexcept = default;

  // Round to nearest, ties to even. NaN stays NaN (quiet bit forced on),
  // infinities pass, zeros and subnormals become a zero of the same sign, and
  // finite values that round past the largest bfloat16 become infinity.
  // Cannot fail.
  bfloat16_t(float value) noexcept : bits_(from_float_bits(bit_cast<unsigned int>(value))) {}

  // Through float with the host's rounding, then rounded to bfloat16.
  // Cannot fail.
  template <typename I, typename std::enable_if<std::is_integral<I>::value, int>::type = 0>
  bfloat16_t(I value) noexcept
      : bits_(convert_bits_of_normal_or_zero(bit_cast<unsigned int>(static_cast<float>(value)))) {}

  // Assigns an integer converted as above. Cannot fail.
  template <typename I, typename std::enable_if<std::is_integral<I>::value, int>::type = 0>
  bfloat16_t& operator=(I value) noexcept {
    bits_ = bfloat16_t(value).bits_;
    return *this;
  }

  // Exact: the 16 stored bits followed by 16 zero bits. Cannot fail.
  operator float() const noexcept {
    return bit_cast<float>(static_cast<unsigned int>(bits_) << 16);
  }

  // The bfloat16 bits of a binary32 pattern that encodes a normal number or
  // zero, rounded to nearest with ties to even. Cannot fail.
  static std::uint16_t convert_bits_of_normal_or_zero(unsigned int bits) noexcept {
    return static_cast<std::uint16_t>((bits + ((bits >> 16) & 1u) + 0x7FFFu) >> 16);
  }

  // Rounds any binary32 pattern to bfloat16 bits. Cannot fail.
  static std::uint16_t from_float_bits(unsigned int bits) noexcept {
    const unsigned int magnitude = bits & 0x7FFFFFFFu;
    const auto hi = static_cast<std::uint16_t>(bits >> 16);
    if (magnitude > 0x7F800000u) return static_cast<std::uint16_t>(hi | 0x0040u);  // NaN
    if (magnitude == 0x7F800000u) return hi;                                       // infinity
    if (magnitude < 0x00800000u)
      return static_cast<std::uint16_t>(hi & 0x8000u);  // zero, subnormal
    return convert_bits_of_normal_or_zero(bits);
  }

  // The bits of `from` as a `To` of the same size. Cannot fail.
  template <typename To, typename From>
  static To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From), "bit_cast needs types of one size");
    static_assert(std::is_trivially_copyable<To>::value && std::is_trivially_copyable<From>::value,
                  "bit_cast needs trivially copyable types");
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
  }

  // The stored bit pattern, and the value of a given pattern. Cannot fail.
  std::uint16_t bits() const noexcept { return bits_; }
  static bfloat16_t from_bits(std::uint16_t bits) noexcept {
    bfloat16_t value;
    value.bits_ = bits;
    return value;
  }

 private:
  std::uint16_t bits_;
};

static_assert(sizeof(bfloat16_t) == 2, "bfloat16_t must add nothing to its 16 bits");
static_assert(std::is_trivially_copyable<bfloat16_t>::value,
              "bfloat16_t must be trivially copyable");

}  // namespace rururivo
