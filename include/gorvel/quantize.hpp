#pragma once

// Quantizing float weights to the library's unpacked 4-bit form: for each
// group of 32 consecutive columns of a row, one bfloat16 scale s, one integer
// zero point z and 32 codes q in 0..15, read back as
// bfloat16(float(s) * float(q - z)), exactly as the unpacked
// GORV::gorv_dequantize computes it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/error.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

// How close the read-back weights of a quantization are to the weights:
// plainly, and weighted as the search weighs each weight's error (its
// salience, or its column's importance when given; see quantize_matrix).
struct quantization_error {
  double squared_error = 0;             // sum of (read-back - weight)^2
  double squared_weights = 0;           // sum of weight^2
  std::size_t weights = 0;              // how many weights the sums cover
  double weighted_squared_error = 0;    // sum of c * (read-back - weight)^2
  double weighted_squared_weights = 0;  // sum of c * weight^2

  // RMS of read-back minus weights over RMS of the weights; 0 when every
  // weight is zero (such weights read back exactly).
  double relative_rms() const noexcept {
    return squared_weights > 0 ? std::sqrt(squared_error / squared_weights) : 0.0;
  }

  // The same with each weight's error and square weighted by its c.
  double weighted_relative_rms() const noexcept {
    return weighted_squared_weights > 0
               ? std::sqrt(weighted_squared_error / weighted_squared_weights)
               : 0.0;
  }

  quantization_error& operator+=(const quantization_error& other) noexcept {
    squared_error += other.squared_error;
    squared_weights += other.squared_weights;
    weights += other.weights;
    weighted_squared_error += other.weighted_squared_error;
    weighted_squared_weights += other.weighted_squared_weights;
    return *this;
  }
};

// How quantize_matrix weighs each weight's squared error.
struct quantize_matrix_options {
  // Empty (nullptr): each weight counts by its salience, sigma^2 + w^2 with
  // sigma^2 the mean square of its group, so that the largest weights keep
  // their values best. Otherwise `cols` finite values >= 0, one per column:
  // what an error in that column costs the layer's output, for example the
  // mean square of that column's input activations over calibration text;
  // each weight counts by its column's value instead of its salience (only
  // the ratios within a group matter): the output error that the values
  // describe is what the search then makes small. A group whose columns are
  // all 0 is searched by the plain squared error and counts for nothing in
  // the weighted measure.
  const float* importance = nullptr;
  // Empty (nullptr), or `cols` x `cols` finite values, row-major and
  // symmetric: the second moment of the layer's inputs, E[x x^T] over
  // calibration text. Then error feedback: each row is quantized from its
  // first column to its last, each group's scale and zero point chosen when
  // its first column is reached, as above, on the row's current values with
  // the matrix's diagonal as the importance (`importance` is not used), and
  // each weight's rounding error carried into the row's later columns
  // through the inverse of the matrix (a tenth of its mean diagonal added to
  // its diagonal first), so that the layer's output error is small rather
  // than each weight's. Costs O(cols^3) once and O(rows x cols^2) in all.
  // Neither the comparison with min/max rounding nor the nearest codes hold
  // for the weights themselves then: each code is the nearest to its
  // weight's value after the feedback. The result's weighted sums weigh
  // each weight by the diagonal.
  const float* second_moment = nullptr;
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
// Per group, the scale and zero point are chosen to make the weighted
// squared error of the read-back values small, each weight's error counting
// by its weight c (see quantize_matrix_options): eight candidates (the spread
// max - min divided by 14.5, 15, 15.5 and 16, rounded to bfloat16 before
// anything else uses them, each with the two zero points around the one that
// centres the grid on the group, but for two: the grid that keeps the
// group's largest-magnitude weight, min/max rounding's zero point below with
// the scale that puts that weight exactly on its end code before rounding,
// in place of the last; and in place of the seventh (16, lower zero point),
// the same zero point with the scale that puts the weight of the largest c
// exactly on its nearest code of min/max rounding's grid) are ranked by an
// estimate of their weighted error (uniform grid), the best one's scale is
// refit by weighted least squares for its codes and rounded to bfloat16, and
// the better of the two by that estimate is kept. Its exact weighted error
// is then compared with that of plain min/max rounding's scale and zero
// point (s = bf16((max - min) / 15), z = round(-min / s)), each with optimal
// codes; the lower is stored. So a group's weighted error is never above
// min/max rounding's (when that zero point fits the range below; errors are
// summed and compared in double, where no group's squares overflow or
// vanish). The codes are then optimal
// for the stored scale and zero point, whatever the weighting: each weight
// gets the code whose read-back value is nearest to it, the lower code when
// two are equally near. Zero points lie in [-256, 256], where bfloat16 (the
// packed form's zero point type) holds every integer exactly, so packing
// loses nothing.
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
// The result's weighted sums are in the measure the search minimized.
//
// Failure style: throws gorvel::error (errc::invalid_argument, its tensor()
// `tensor_name`) before anything is written when cols is not a positive
// multiple of 32, rows is 0, the sizes overflow, a sized output buffer has
// the wrong size, a weight is an infinity or a NaN (the message names
// `tensor_name`, the row and the column of the first such weight:
// "Non-finite weight in NAME at row R, column C: VALUE"), or an importance
// value is negative, an infinity or a NaN ("Bad importance for NAME at
// column C: VALUE"), or the second moment holds an infinity or a NaN, is not
// symmetric or has a negative diagonal value or cannot be factored ("Bad
// second moment for NAME: ..."). Allocation failures throw
// std::runtime_error as buffer does.
GORVEL_API quantization_error quantize_matrix(const float* weights, std::size_t rows,
                                              std::size_t cols, buffer<unsigned int>& codes,
                                              buffer<rururivo::bfloat16_t>& scales,
                                              buffer<int>& zero_points,
                                              const quantize_matrix_options& options,
                                              const std::string& tensor_name = "weights");

// The same with the default objective (each weight by its salience).
GORVEL_API quantization_error quantize_matrix(const float* weights, std::size_t rows,
                                              std::size_t cols, buffer<unsigned int>& codes,
                                              buffer<rururivo::bfloat16_t>& scales,
                                              buffer<int>& zero_points,
                                              const std::string& tensor_name = "weights");

// --- Model directories ------------------------------------------------------

// What a model quantization has done so far; passed to the progress callback
// after each source tensor's output is written (a quantized weight counts
// once), in the plan's order.
struct quantize_progress {
  std::string name;              // the output tensor just written
  std::size_t tensors_done = 0;  // tensors written so far, this one included
  std::size_t tensors_total = 0;
  std::uint64_t bytes_done = 0;  // source bytes those tensors read
  std::uint64_t bytes_total = 0;
};

struct quantize_options {
  // Called on the caller's thread after each tensor; may be empty. When it
  // throws, the work stops, OUT is left as it was, and quantize_model throws
  // gorvel::error (errc::cancelled) whose message carries the callback's
  // what() (a gorvel::error of kind cancelled thrown by the callback goes on
  // as it is).
  std::function<void(const quantize_progress&)> progress;
  // Flush every output file's data to the disk before any of them is named,
  // and the output folder once they are. A failed flush of a file's data is
  // a write failure (OUT as it was); a failed flush of the folder comes once
  // the files are named, so OUT is then complete and the call throws
  // errc::io "Output file written, its durability unknown: ...".
  bool durable = false;
  // Replace an OUT/model.safetensors (and an OUT/model.safetensors.index.json)
  // that is already there; without it such an OUT is refused before anything
  // is read.
  bool replace_existing = false;
  // How many threads quantize: 1 (the default) works on the caller's thread
  // only; 0 takes as many as the machine has; N starts N worker threads, all
  // joined before the call returns. The output is byte for byte the same
  // whatever the count.
  unsigned threads = 1;
  // Empty, or a container file (safetensors layout) holding for each
  // quantized weight, under its name (the output name, "lm_head.weight" for
  // tied embeddings, or the source's), an F32 vector of shape [cols]: the
  // importance of each column, the mean square of the inputs that column
  // multiplies over calibration text (see quantize_matrix_options). Weights
  // it has no entry for take the default objective and are listed in the
  // report's without_importance. The file is read and checked before
  // anything is written.
  std::string importance;
  // Without an importance entry, weigh each column of a projection by the
  // square of the gain of the RMS norm its input has just passed through
  // (as quantize_matrix_options::importance, in place of the salience):
  // a normed input is x / rms(x) * gain, so that, with no activations at
  // hand and each normalized channel taken to have the same mean square,
  // gain^2 is what an error in that column costs the output, in the same
  // units as an importance entry. The final norm ("model.norm.weight") for
  // "lm_head.weight", each layer's input_layernorm for q/k/v_proj, its
  // post_attention_layernorm for gate/up_proj; o_proj and down_proj take
  // inputs that no norm precedes and keep the salience alone, as does a
  // weight whose norm is not F32, BF16 or F16 of shape [cols] or has a
  // square that is not finite. The report's tensor_quality::norm_gain
  // says which weights were weighted so.
  bool norm_gain_importance = true;
  // Error feedback (quantize_matrix_options::second_moment): the importance
  // file's entries are then the inputs' second moments, F32 of shape
  // [cols, cols], each factored before anything is written; weights without
  // an entry take the default objective. Needs `importance`.
  bool error_feedback = false;
};

// The read-back quality of one quantized tensor.
struct tensor_quality {
  std::string name;  // the weight's name in the output ("lm_head.weight" for tied embeddings)
  quantization_error error;
  bool importance = false;  // weighted by the importance file's entry for it
  bool norm_gain = false;   // weighted by its norm's squared gain (no entry for it)
};

// What a source folder holds besides its model's tensors, by file name,
// sorted: what the quantization copies into OUT and what it leaves out.
struct quantize_files {
  std::vector<std::string> copied;           // companions (config.json, tokenizer files, ...)
  std::vector<std::string> skipped_weights;  // weight files: *.safetensors, *.bin, *.pt, *.pth,
                                             // *.gguf, *.index.json, consolidated.*, model.gorv,
                                             // and every shard an index lists
  std::vector<std::string> skipped_folders;  // subfolders (never copied)
  std::vector<std::string> skipped_other;    // FIFOs, sockets, devices, dangling links
};

// One output tensor of a quantization plan.
struct quantize_step {
  enum class action {
    quantize,  // becomes NAME, NAME + "_scale" and NAME + "_zero_point"
    to_bf16,   // a plain F16 tensor rounded to BF16
    copy,      // copied unchanged
  };
  std::string name;    // the output name
  std::string source;  // the source tensor read
  action what = action::copy;
  std::string dtype;               // the source's dtype
  std::vector<std::size_t> shape;  // the source's shape
  std::uint64_t source_bytes = 0;  // bytes read from the source
};

// What quantize_model would do with a source folder, and why it cannot.
struct quantize_plan {
  std::string source;                // the file opened (model.safetensors or the index)
  std::vector<quantize_step> steps;  // in the order the output holds them
  std::uint64_t output_bytes = 0;    // the size of OUT/model.safetensors
  std::uint64_t source_bytes = 0;    // the bytes the steps read
  int layers = 0;                    // decoder layers found
  quantize_files files;              // the folder's other files
  // Every reason the source cannot become a model that converts: not a llama
  // checkpoint (no model.layers.N tensors), a missing projection, norm or
  // embedding, a dtype that is not F32, BF16 or F16, a column count that is
  // not a multiple of 256 (named by its dimension: "hidden size 576 is not a
  // multiple of 256: ..."), shapes that differ between layers or disagree
  // with each other, no tensors, a record whose data_offsets span differs
  // from its size or overlaps another record's. Empty when it can be
  // quantized.
  std::vector<problem> problems;
};

// Reads the headers of the plain llama-family checkpoint in `src_dir` and
// plans its quantization with `options` (which set the output's recorded
// method, and so its size). Failure style: throws gorvel::error when the source
// cannot be opened or read (errc::not_found for a folder with no model,
// errc::io, errc::format for a damaged header, naming the file); the
// checkpoint's own problems are returned in `problems`, not thrown.
GORVEL_API quantize_plan plan_quantize_model(const std::string& src_dir,
                                             const quantize_options& options = {});

struct quantize_report {
  std::vector<tensor_quality> tensors;  // in the order they were written
  quantization_error overall;           // all quantized tensors together
  quantize_files files;                 // what was copied and what was left out
  std::vector<std::string> removed;     // files of OUT the commit removed (a stale model.gorv)
  bool replaced_model = false;          // an OUT/model.safetensors was replaced
  std::vector<std::string> without_importance;  // quantized weights the importance file lacks
  std::string method;  // the search, as the output's "quantization.method" records it
};

// Quantizes the plain llama-family checkpoint in `src_dir` (one
// "model.safetensors", or the shards of "model.safetensors.index.json") into
// a 4-bit source model in `out_dir` (created, with its missing parents, when
// missing):
//   - the seven projections of every layer (self_attn q/k/v/o_proj, mlp
//     gate/up/down_proj) and "lm_head.weight", as F32, BF16 or F16 matrices,
//     become NAME ("I32" code words, [rows, cols / 8]), NAME + "_scale"
//     ("BF16", [rows, cols / 32]) and NAME + "_zero_point" ("I32",
//     [rows, cols / 32]), quantized as quantize_matrix does;
//   - without "lm_head.weight", "model.embed_tokens.weight" (tied embeddings)
//     is quantized into "lm_head.weight" as well as kept;
//   - "model.embed_tokens.weight" and the norms stay plain: F32 and BF16 as
//     they are, F16 rounded to BF16 as bfloat16_t rounds the float value;
//   - every other tensor is copied unchanged; the source's "__metadata__" is
//     kept, with the quantization's parameters added:
//     "quantization.format_version" "1", "quantization.bits" "4",
//     "quantization.group_size" "32", "quantization.method" the search:
//     "norm-gain" (the norm gains' squares where a norm precedes, the
//     salience elsewhere; quantize_options::norm_gain_importance),
//     "salience" (the salience alone), "importance" (an importance file,
//     and the norm gains for weights it lacks unless turned off) or
//     "error-feedback";
//   - the other regular files of `src_dir` that are not weights (see
//     quantize_files) are copied; "config.json", when it holds a JSON object,
//     gets a "quantization_config" ({"quant_method": "gorvel", "bits": 4,
//     "group_size": 32, "zero_point": true, "method": as in the metadata,
//     "format_version": 1}) and, when
//     an lm_head.weight was made from the embeddings, "tie_word_embeddings"
//     false;
//   - an OUT/model.gorv is of an earlier model: the commit removes it
//     (report.removed says so);
//   - OUT's own other files are left alone, but those a copied file
//     replaces.
// The source is checked first (plan_quantize_model): with any problem,
// nothing is written. Every output file is staged and they are named only
// once all are complete, the model last; when OUT did not exist, they are
// staged in a hidden sibling folder renamed into place. A failure, or a
// process killed at any point, leaves OUT as it was or complete; a run
// removes only what it made.
// Memory: each thread holds one block of rows (about 1 Mi weights, some
// 9 MiB of buffers whatever the source dtype), so peak memory is about
// threads x 9 MiB beyond the tensor headers, whatever the model's size.
//
// Failure style: throws gorvel::error, never ending the process, with OUT as
// it was (but for the durability failure under quantize_options::durable): errc::not_found (no
// model in `src_dir`), errc::io (a file cannot be opened, read or written; the system's reason),
// errc::format (a damaged header, naming the file), errc::unsupported (the plan's first problem; a
// weight that is an infinity or a NaN: "Non-finite weight in NAME at row R, column C: VALUE"),
// errc::invalid_argument (`out_dir` is `src_dir`, or it holds a model.safetensors without
// replace_existing; an importance value that is negative, an infinity or a NaN; error_feedback
// without an importance file, or a second moment that quantize_matrix refuses), errc::cancelled
// (the progress callback threw). The importance file's own failures are those of opening and
// reading a container file (not_found, io, format, naming it), and format for an entry that is not
// F32 of shape [cols] (of shape [cols, cols] with error_feedback).
GORVEL_API quantize_report quantize_model(const std::string& src_dir, const std::string& out_dir,
                                          const quantize_options& options = {});

}  // namespace gorvel
