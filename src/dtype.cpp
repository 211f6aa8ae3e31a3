/*
 * Searches one constant table by name and derives element widths and byte sizes from an entry's
 * two numbers.
 */
#include "dtype.hpp"

namespace gorvel_detail {

namespace {

constexpr dtype_info dtype_table[] = {
    {"BF16", 2, 1},    {"FP16", 2, 1},    {"F32", 4, 1}, {"U8", 1, 1},   {"I8", 1, 1},
    {"I16", 2, 1},     {"I32", 4, 1},     {"I64", 8, 1}, {"GORV", 5, 8}, {"F16", 2, 1},
    {"F64", 8, 1},     {"BOOL", 1, 1},    {"U16", 2, 1}, {"U32", 4, 1},  {"U64", 8, 1},
    {"F8_E5M2", 1, 1}, {"F8_E4M3", 1, 1},
};

}  // namespace

const dtype_info* find_dtype(const std::string& name) {
  // Entries have static storage, so the returned pointer stays valid.
  for (const auto& entry : dtype_table)
    if (name == entry.name) return &entry;
  return nullptr;
}

std::uint64_t dtype_width(const std::string& name) {
  // No entry has width 0, so 0 unambiguously means unknown.
  const dtype_info* type = find_dtype(name);
  return type == nullptr ? 0 : type->width();
}

bool dtype_byte_size(const dtype_info& type, std::uint64_t count, std::uint64_t& size,
                     bool& exact) {
  std::uint64_t scaled = 0;
  // Multiplying first keeps the fraction until the end: 12 "GORV" elements give 60 / 8 = 7 bytes,
  // inexact. On overflow `size` and `exact` stay unwritten.
  if (__builtin_mul_overflow(count, type.bytes, &scaled)) return false;
  size = scaled / type.per_elements;
  exact = scaled % type.per_elements == 0;
  return true;
}

}  // namespace gorvel_detail
