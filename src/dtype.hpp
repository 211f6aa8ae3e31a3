#pragma once

// The dtypes of container files: their names and how many bytes a tensor of
// a given element count takes. The reader, the writers and the checks all ask
// this table.

#include <cstdint>
#include <string>

namespace gorvel_detail {

struct dtype_info {
  const char* name;
  // A tensor of `per_elements` elements takes `bytes` bytes: 1 element in 1,
  // 2, 4 or 8 bytes, or for the packed "GORV" 8 elements (4-bit codes with
  // their share of the scales and zero points) in 5 bytes.
  std::uint64_t bytes;
  std::uint64_t per_elements;

  // The element width the reader reports: `bytes` for a plain dtype, 1 for
  // "GORV" (whose byte size is then 5/8 of the element count, rounded down).
  std::uint64_t width() const { return per_elements == 1 ? bytes : 1; }
  bool packed() const { return per_elements != 1; }
};

// The entry of `name` (compared exactly, case-sensitively), or null when the
// table has none.
const dtype_info* find_dtype(const std::string& name);

// The element width of `name` (see dtype_info::width), or 0 when unknown.
std::uint64_t dtype_width(const std::string& name);

// The byte size of `count` elements of `type`, rounded down to whole bytes;
// false when it overflows 64 bits. `exact` is set to whether no rounding was
// needed.
bool dtype_byte_size(const dtype_info& type, std::uint64_t count, std::uint64_t& size, bool& exact);

}  // namespace gorvel_detail
