#pragma once

// Importing a published 4-bit checkpoint (AWQ "GEMM", GPTQ in its "gptq" and
// "gptq_v2" checkpoint formats, compressed-tensors "pack-quantized") into the
// library's 4-bit source model, which GORV::convert_model then takes. The
// checkpoint's own codes, scales and zero points are kept: its calibration is
// not thrown away. doc/format.md describes each layout and its
// dequantization.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/export.hpp"
#include "gorvel/quantize.hpp"

namespace gorvel {

// What an import has done so far; passed to the progress callback after each
// output tensor group is done (an imported weight counts once).
struct import_progress {
  std::string name;              // the output tensor just done
  std::size_t tensors_done = 0;  // output tensor groups done so far, this one included
  std::size_t tensors_total = 0;
  std::uint64_t bytes_done = 0;  // checkpoint bytes those tensors read
  std::uint64_t bytes_total = 0;
};

struct import_options {
  // Called on the caller's thread after each tensor; may be empty. When it
  // throws, the work stops, the output is left as it was, and import_model
  // throws gorvel::error (errc::cancelled) carrying the callback's what() (a
  // gorvel::error of kind cancelled goes on as it is).
  std::function<void(const import_progress&)> progress;
  // Flush every output file's data and the output folder to disk once the
  // file is in place.
  bool durable = false;
  // Replace a model that `out_dir` already holds (model.safetensors or a
  // sharded index, removed at the commit); without it such a folder is
  // refused before anything is read.
  bool replace_existing = false;
  // Read and check everything and compute the report, but write nothing and
  // create no folder.
  bool dry_run = false;
};

// One weight of the output.
struct imported_weight {
  std::string name;  // the weight's name in the output, "model.layers.0.mlp.up_proj.weight"
  // "imported": the checkpoint's 4-bit weight, re-laid out; `error` is the
  // added error, the read-back values against the checkpoint's own
  // dequantization. "quantized": a plain float weight of the checkpoint (an
  // unquantized lm_head, or the embeddings when tied) quantized by
  // quantize_matrix; `error` is against the float weights.
  std::string how;
  std::size_t group_size = 0;  // the checkpoint's group along the input (imported only)
  quantization_error error;
};

struct import_report {
  // The detected layout: "awq-gemm", "gptq", "gptq_v2" or
  // "compressed-tensors-pack-quantized".
  std::string format;
  bool symmetric = false;                // as the checkpoint's configuration says
  std::string source;                    // the model file read (a single file or the index)
  std::string output;                    // out_dir + "/model.safetensors"
  std::vector<imported_weight> weights;  // in the order they are written
  quantization_error imported;           // all imported weights together (added error)
  quantization_error quantized;          // all quantized weights together
  std::size_t tensors = 0;               // tensors of the output container
  std::vector<std::string> copied;       // the folder's other files copied into OUT, by name
  std::vector<std::string> removed;      // files of OUT the commit removed (a stale model.gorv)
  // Facts worth a user's attention that do not stop the import.
  std::vector<std::string> notes;
};

// Imports the 4-bit llama checkpoint in `src_dir` (model.safetensors or the
// shards that model.safetensors.index.json lists; links followed, so a
// snapshot folder of a hub cache serves as it is: the tool resolves a
// models--ORG--NAME folder to it with gorvel::resolve_model_dir) into a 4-bit source model in
// `out_dir` (created when missing; one level).
//
// The format comes from config.json's "quantization_config" (or, for older
// checkpoints that have none there, quantize_config.json / quant_config.json),
// checked against the tensors' names, dtypes and shapes; the folder's name is
// never looked at. 4 bits only, group sizes that are multiples of 32 (a group
// of G becomes G / 32 groups of 32 with its scale and zero point).
//   - The seven projections of every layer and lm_head.weight, where the
//     checkpoint quantized them, become NAME (I32 codes [rows = out, cols =
//     in / 8], eight codes a word, least significant nibble first), NAME +
//     "_scale" (BF16 [rows, cols / 32]) and NAME + "_zero_point" (I32 [rows,
//     cols / 32]), read back as (q - z) * s. Each F16 or F32 scale becomes a
//     bfloat16 scale: the one nearest to the checkpoint's when it holds it
//     exactly (then every value reads back exactly as the checkpoint's);
//     otherwise, per group of 32, the candidate among the nearest bfloat16
//     values around it that, with each code re-picked as the one whose
//     read-back value is nearest to the checkpoint's, gives the smallest
//     squared difference to the checkpoint's dequantized weights.
//   - Those that the checkpoint keeps as plain float matrices (an
//     unquantized lm_head; the embeddings when there is no lm_head.weight,
//     quantized into lm_head.weight) are quantized as quantize_matrix does.
//   - The embeddings and norms stay plain (F16 rounded to BF16); the
//     quantization's own tensors (g_idx, weight_shape, ...) are left out;
//     every other tensor is copied unchanged.
//   - The folder's other regular files that are not weights are copied
//     (quantize_config.json and quant_config.json, which describe the
//     checkpoint, are not); config.json with its "quantization_config"
//     replaced by the record quantize_model writes, the checkpoint's kept
//     under "imported_from" (and "tie_word_embeddings" false when lm_head
//     was made from the embeddings). The container's "__metadata__" gets
//     the "quantization.*" entries quantize_model adds, the method being
//     "imported " + the format.
// Memory: about three times the largest packed weight (its packed words,
// then a byte per code and the output's words), plus blocks of about 1 Mi
// weights for what is quantized.
//
// The output is committed as quantize_model commits it: every file is staged
// and they are named together once all are complete, the model last (OUT and
// its missing parents are made when missing, through a hidden sibling folder
// renamed into place); an OUT/model.gorv, which is of an earlier model, is
// removed at the commit. A failed or stopped import leaves OUT as it was.
//
// Failure style: throws gorvel::error, naming the file, the tensor and the
// numbers, before anything is written when the checkpoint is not one of the
// formats (errc::unsupported: not 4 bits, another packing, act-order, a group
// size that is not a multiple of 32; the message says what was found), a
// tensor is missing (errc::not_found), a shape, dtype, packed size or group
// count disagrees with the configuration or with the other tensors of its
// weight, a zero point or scale is out of range (errc::format), the source
// model it would write is one that GORV::convert_model refuses (a column
// count that is not a multiple of 256, a missing norm; the converter's kind
// and message, after "could not be converted"), `out_dir` is
// `src_dir` or holds a model without `replace_existing` (errc::invalid_argument),
// the progress callback threw (errc::cancelled); and
// errc::io when a file cannot be read or written (the system's reason in the
// message). std::bad_alloc when memory runs out.
GORVEL_API import_report import_model(const std::string& src_dir, const std::string& out_dir,
                                      const import_options& options = {});

}  // namespace gorvel
