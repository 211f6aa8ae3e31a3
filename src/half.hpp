#pragma once

// IEEE half precision (binary16) bits to and from float.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace gorvel_detail {

// The float value of half-precision bits: exact.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // exact
    return sign ? -magnitude : magnitude;
  }
  const std::uint32_t bits = exponent == 31 ? sign | 0x7F800000u | (mantissa << 13)
                                            : sign | ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// `f` rounded to the nearest half-precision value, ties to even: values from
// 65520 in magnitude become infinities; a NaN stays a NaN (quieted, its sign
// and top payload bits kept).
inline std::uint16_t float_to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));
  if (ax >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // 65520 and up
  if (ax < 0x38800000u) {
    // Below the smallest normal half (2^-14): a whole number of 2^-24 steps,
    // 1024 of them being that smallest normal's bits. Scaling by 2^24 is
    // exact; the integer part and the rest decide the rounding.
    float a;
    std::memcpy(&a, &ax, 4);
    const float scaled = a * 16777216.0f;
    const auto whole = static_cast<std::uint32_t>(scaled);
    const float rest = scaled - static_cast<float>(whole);
    const std::uint32_t q = whole + (rest > 0.5f || (rest == 0.5f && (whole & 1u)) ? 1u : 0u);
    return static_cast<std::uint16_t>(sign | q);
  }
  std::uint32_t h = ((((ax >> 23) - 127 + 15) << 10) | ((ax & 0x7FFFFFu) >> 13));
  const std::uint32_t rest = ax & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
  return static_cast<std::uint16_t>(sign | h);
}

}  // namespace gorvel_detail
