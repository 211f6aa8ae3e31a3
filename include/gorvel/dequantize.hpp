#pragma once

// Dequantization of 4-bit weights for a host program: the packed "GORV"
// chunks of a converted model, or the unpacked codes, scales and zero points
// of a source model, turned into bfloat16_t or float values. The same
// arithmetic as GORV::gorv_dequantize, with this library's failure style.
//
// Failure style: gorvel::error (<gorvel/error.hpp>), thrown before anything
// is written to the output, or std::bad_alloc when the output cannot be
// allocated; nothing ends the process or prints.
// - errc::size_mismatch: a sized output of another size ("Weight size
//   mismatch: " actual " != " expected, in bytes for the packed form, in
//   elements for the unpacked one).
// - errc::invalid_argument: `cols` not a positive multiple of 256 (packed) or
//   32 (unpacked); chunks that do not fill whole row blocks; too few qweight
//   words or zero points for the scales; nothing to produce (no whole chunk,
//   no scales) or an empty view as the output.
//
// T is bfloat16_t or float. The inputs are only read.
//
// Threads: the forms without options, and those whose options leave
// `threads` at 1, work on the caller's thread only. Other counts start
// threads for the call once every check has passed, and join them all before
// it returns; the values are the same bits whatever the count.

#include <cstddef>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

struct dequantize_matrix_options {
  // How many threads decode one matrix: 1 (the default) the caller's only;
  // 0 as many as the machine has; N up to N, the caller's among them. Each
  // takes runs of whole row blocks (32 rows; whole rows for the unpacked
  // form) in turn. A small matrix gets fewer: no more than one thread per
  // 2 MiB of output. A thread the system cannot start leaves its share to the
  // others, and is not an error. Worth it for outputs larger than the
  // last-level cache, where one thread's decoding and stores fall short of
  // what the memory takes.
  unsigned threads = 1;
};

// Packed chunks to the row-major padded matrix of `cols` columns: 8192 values
// per whole chunk, trailing bytes short of a chunk ignored. An empty `output`
// is sized to that many T values; a sized one must hold exactly as many bytes.
template <typename T>
void dequantize_packed(bytes& output, const bytes& packed, std::size_t cols);
template <typename T>
void dequantize_packed(bytes& output, const bytes& packed, std::size_t cols,
                       const dequantize_matrix_options& options);

// Unpacked codes (8 per word, least significant nibble first), scales and
// zero points to a row-major matrix of `cols` columns, consumed in storage
// order: 32 values per scale. An empty `output` is sized to 32 x the number
// of scales; a sized one must hold exactly that many elements.
template <typename T>
void dequantize_unpacked(buffer<T>& output, const buffer<unsigned int>& qweight,
                         const buffer<rururivo::bfloat16_t>& scales, const buffer<int>& zero_points,
                         std::size_t cols);
template <typename T>
void dequantize_unpacked(buffer<T>& output, const buffer<unsigned int>& qweight,
                         const buffer<rururivo::bfloat16_t>& scales, const buffer<int>& zero_points,
                         std::size_t cols, const dequantize_matrix_options& options);

extern template GORVEL_API void dequantize_packed<rururivo::bfloat16_t>(bytes&, const bytes&,
                                                                        std::size_t);
extern template GORVEL_API void dequantize_packed<float>(bytes&, const bytes&, std::size_t);
extern template GORVEL_API void dequantize_packed<rururivo::bfloat16_t>(
    bytes&, const bytes&, std::size_t, const dequantize_matrix_options&);
extern template GORVEL_API void dequantize_packed<float>(bytes&, const bytes&, std::size_t,
                                                         const dequantize_matrix_options&);
extern template GORVEL_API void dequantize_unpacked<rururivo::bfloat16_t>(
    buffer<rururivo::bfloat16_t>&, const buffer<unsigned int>&, const buffer<rururivo::bfloat16_t>&,
    const buffer<int>&, std::size_t);
extern template GORVEL_API void dequantize_unpacked<float>(buffer<float>&,
                                                           const buffer<unsigned int>&,
                                                           const buffer<rururivo::bfloat16_t>&,
                                                           const buffer<int>&, std::size_t);
extern template GORVEL_API void dequantize_unpacked<rururivo::bfloat16_t>(
    buffer<rururivo::bfloat16_t>&, const buffer<unsigned int>&, const buffer<rururivo::bfloat16_t>&,
    const buffer<int>&, std::size_t, const dequantize_matrix_options&);
extern template GORVEL_API void dequantize_unpacked<float>(buffer<float>&,
                                                           const buffer<unsigned int>&,
                                                           const buffer<rururivo::bfloat16_t>&,
                                                           const buffer<int>&, std::size_t,
                                                           const dequantize_matrix_options&);

}  // namespace gorvel
