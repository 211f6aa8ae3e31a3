#pragma once

// Quantizing float weights to the library's unpacked 4-bit form: for each
// group of 32 consecutive columns of a row, one bfloat16 scale s, one integer
// zero point z and 32 codes q in 0..15, read back as
// bfloat16(float(s) * float(q - z)), exactly as the unpacked
// GORV::gorv_dequantize computes it.

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

// How close the read-back weights of a quantization are to the weights.
struct quantization_error {
  double squared_error = 0;    // sum of (read-back - weight)^2
  double squared_weights = 0;  // sum of weight^2
  std::size_t weights = 0;     // how many weights the sums cover

  // RMS of read-back minus weights over RMS of the weights; 0 when every
  // weight is zero (such weights read back exactly).
  double relative_rms() const noexcept {
    return squared_weights > 0 ? std::sqrt(squared_error / squared_weights) : 0.0;
  }

  quantization_error& operator+=(const quantization_error& other) noexcept {
    squared_error += other.squared_error;
    squared_weights += other.squared_weights;
    weights += other.weights;
    return *this;
  }
};

// Quantizes the row-major float matrix `weights` (`rows` x `cols`, cols a
// positive multiple of 32) into the unpacked form that GORV::gorv_dequantize
// and the converter take:
//   codes        rows x cols / 8 words, eight codes a word, least significant
//                nibble first (word k of a row holds columns 8k to 8k + 7);
//   scales       rows x cols / 32 bfloat16 scales, one per group of 32;
//   zero_points  rows x cols / 32 zero points, one per group.
// An empty output buffer is resized; a sized one must already hold exactly
// that many elements (a view of caller memory is written in place).
//
// Per group, the scale and zero point are chosen to make the squared error of
// the read-back values small: eight candidates (the spread max - min divided
// by 14.5, 15, 15.5 and 16, rounded to bfloat16 before anything else uses
// them, each with the two zero points around the one that centres the grid
// on the group) are ranked by an estimate of their error (uniform grid), the
// best one's scale is refit by least squares for its codes and rounded to
// bfloat16, and the better of the two by that estimate is kept. Its exact
// error is then compared with that of plain min/max rounding's scale and zero
// point (s = bf16((max - min) / 15), z = round(-min / s)), each with optimal
// codes, and the lower one is stored: a group's error is never above min/max
// rounding's (when that zero point fits the range below; errors are summed
// and compared in double, where no group's squares overflow or vanish). The codes are then optimal
// for the stored scale and zero point: each weight gets the code whose read-back value is nearest
// to it, the lower code when two are equally near. Zero points lie in [-256, 256], where bfloat16
// (the packed form's zero point type) holds every integer exactly, so packing loses nothing.
//
// Defined results:
//   - an all-zero group: scale 0, zero point 0, codes 0 (reads back as zeros);
//   - a constant group of value c != 0: scale bfloat16(|c|) (the largest
//     finite bfloat16 when |c| rounds past it), zero point 0 and codes 1 when
//     c > 0, zero point 1 and codes 0 when c < 0; it reads back as
//     bfloat16(c), the nearest value the layout can give. When |c| is below
//     the smallest normal bfloat16 the scale is 0 and the group reads back as
//     zeros;
//   - a group with one large outlier: the outlier sets the spread and so the
//     candidates' steps, and its error is weighed with the others'; as for
//     any group, the error is at most min/max rounding's, whose grid spans
//     the group and reads every weight back within about half a step;
//   - groups whose weights exceed 2^50 in magnitude, whose spread is below
//     2^-50, or whose centre lies more than three spreads from zero take a
//     slower search in double with the same rules: scales between the
//     smallest normal bfloat16 and the largest finite one, and codes whose
//     read-back values are finite (grid values that overflow are never the
//     nearest), so a weight near the largest float keeps its value as
//     min/max rounding keeps it.
//
// Failure style: throws std::invalid_argument before anything is written when
// cols is not a positive multiple of 32, rows is 0, the sizes overflow, a
// sized output buffer has the wrong size, or a weight is an infinity or a
// NaN; that message names `tensor_name`, the row and the column of the first
// such weight. Allocation failures throw std::runtime_error as buffer does.
GORVEL_API quantization_error quantize_matrix(const float* weights, std::size_t rows,
                                              std::size_t cols, buffer<unsigned int>& codes,
                                              buffer<rururivo::bfloat16_t>& scales,
                                              buffer<int>& zero_points,
                                              const std::string& tensor_name = "weights");

// --- Model directories ------------------------------------------------------

// What a model quantization has done so far; passed to the progress callback
// after each output tensor group is written (a quantized weight counts once).
struct quantize_progress {
  std::string name;              // the source tensor just written
  std::size_t tensors_done = 0;  // source tensors written so far, this one included
  std::size_t tensors_total = 0;
};

struct quantize_options {
  // Called on the caller's thread after each tensor; may be empty.
  std::function<void(const quantize_progress&)> progress;
  // Flush every output file's data and the output folder to disk once the
  // file is in place.
  bool durable = false;
};

// The read-back quality of one quantized tensor.
struct tensor_quality {
  std::string name;  // the weight's name in the output ("lm_head.weight" for tied embeddings)
  quantization_error error;
};

struct quantize_report {
  std::vector<tensor_quality> tensors;  // in the order they were written
  quantization_error overall;           // all quantized tensors together
};

// Quantizes the plain llama-family checkpoint in `src_dir` (one
// "model.safetensors") into a 4-bit source model in `out_dir` (created when
// missing; one level):
//   - the seven projections of every layer (self_attn q/k/v/o_proj, mlp
//     gate/up/down_proj; layers counted as the converter counts them) and
//     "lm_head.weight", as F32, BF16 or F16 matrices with a column count that
//     is a multiple of 32, become NAME ("I32" code words, [rows, cols / 8]),
//     NAME + "_scale" ("BF16", [rows, cols / 32]) and NAME + "_zero_point"
//     ("I32", [rows, cols / 32]), quantized as quantize_matrix does;
//   - without "lm_head.weight", "model.embed_tokens.weight" (tied embeddings)
//     is quantized into "lm_head.weight" as well as kept;
//   - "model.embed_tokens.weight" and the norms stay plain: F32 and BF16 as
//     they are, F16 rounded to BF16 as bfloat16_t rounds the float value;
//   - every other tensor, and the source's "__metadata__", is copied unchanged;
//   - every other regular file of `src_dir` (config.json, tokenizer files,
//     generation config) is copied unchanged; "model.safetensors" and
//     "model.gorv" are not (an OUT/model.gorv from before is left as it is;
//     GORV(OUT) opens it in preference, so convert again after quantizing).
// OUT/model.safetensors is written through the library's container writer:
// to a temporary file beside it, renamed into place once complete. Tensors
// are read and quantized in blocks of rows (about 1 Mi weights), so memory
// stays at a few such blocks whatever the model's size.
//
// Failure style: ends the process with exit status 1 and one line on
// standard error naming the file, tensor and numbers, leaving no output
// container behind, when the source cannot be opened or read, a tensor to
// quantize has an unsupported dtype or shape, `out_dir` is `src_dir` or cannot
// be created, an output cannot be written, or a weight is an infinity or a
// NaN ("Non-finite weight in NAME at row R, column C: VALUE").
GORVEL_API quantize_report quantize_model(const std::string& src_dir, const std::string& out_dir,
                                          const quantize_options& options = {});

}  // namespace gorvel
