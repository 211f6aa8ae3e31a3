#pragma once

// A 4-bit model written back as a plain float checkpoint: every quantized
// weight dequantized, in the layout a llama-family loader reads (the same
// tensor names, "model.safetensors" or shards with their index, the
// model's config.json and tokenizer files beside it).
//
// Failure style: dequantize_model throws gorvel::error (<gorvel/error.hpp>) of
// the kinds its comment names, or std::bad_alloc; it never ends the process
// and prints nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gorvel/error.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

// The float type of a written checkpoint.
enum class float_type {
  f32,   // "F32": every dequantized value exactly as the packed form computes it
  bf16,  // "BF16": that value rounded once to bfloat16 (to nearest, ties to even)
  f16,   // "F16": that value rounded once to IEEE half precision (likewise)
};

// "F32", "BF16" or "F16". Never fails.
GORVEL_API const char* float_type_name(float_type type) noexcept;

// What a dequantization has done so far; passed to the progress callback
// after each tensor is written.
struct dequantize_progress {
  std::string name;  // the tensor just written
  std::size_t tensors_done = 0;
  std::size_t tensors_total = 0;
  std::uint64_t bytes_done = 0;  // tensor data written so far, this one included
  std::uint64_t bytes_total = 0;
};

struct dequantize_options {
  float_type type = float_type::bf16;
  // 0: one "model.safetensors". Otherwise shards
  // "model-0000K-of-0000N.safetensors" of at most this many bytes of tensor
  // data each (a tensor larger than that alone in its shard) and
  // "model.safetensors.index.json" mapping every tensor to its shard.
  std::uint64_t shard_bytes = 0;
  // Flush every file's data to the disk before any is named, and the folder
  // once each is in place. A failed flush of the folder leaves the complete
  // files in place: the call then throws errc::io "Output file written, its
  // durability unknown: ...".
  bool durable = false;
  // Called on the caller's thread after each tensor; may be empty.
  std::function<void(const dequantize_progress&)> progress;
  // Other than 1 (0 included): a second thread writes each step of values
  // while the caller's thread reads and dequantizes the next. The writes are
  // the larger part of the time, so any count above 1 works as 2. The files
  // are the same whatever the count. A thread that cannot be started leaves
  // its writes to the caller's; it is joined before the call returns.
  unsigned threads = 1;
};

struct dequantize_report {
  std::string model_file;           // the file read: MODEL_DIR/model.gorv, the source or its index
  bool converted = false;           // whether it holds a converted (packed) model
  std::size_t tensors = 0;          // tensors written
  std::size_t dequantized = 0;      // of which quantized weights
  std::uint64_t data_bytes = 0;     // their bytes
  std::vector<std::string> files;   // the checkpoint's files in OUT_DIR, in writing order
  std::vector<std::string> copied;  // the other files copied (config.json edited)
  std::vector<std::string> left_out;  // source tensors not written, in name order
};

// Writes the weights of the model in `model_dir` to `out_dir` as a plain
// float checkpoint. The model is the file gorvel::locate_model picks: a
// converted "model.gorv" (packed weights) or a 4-bit source model (code words
// with "_scale" and "_zero_point" companions), one file or shards.
//
// Every weight the converter packs (lm_head.weight and the seven projections
// of each layer) becomes a rows x columns matrix of `options.type` holding
// (code - zero point) x scale: computed in float32 from the bfloat16 scale
// and the zero point as the packed form holds it (bfloat16), exactly as
// GORV::gorv_dequantize<float> of the packed chunks computes it, whether the
// model is the source or its converted form, then rounded once for BF16 and
// F16. A source and its conversion thus give the same dequantized weights.
// The converted form's padded rows are dropped: lm_head.weight has the
// embeddings' rows, q_proj, o_proj and down_proj the hidden size (the
// embeddings' columns), gate_proj and up_proj down_proj's columns, and k_proj
// and v_proj num_key_value_heads x head_dim of config.json (head_dim, else
// hidden_size / num_attention_heads; q_proj likewise when config.json gives
// head_dim). The plain tensors (embeddings, norms) are converted from their
// stored type: widened exactly, or rounded once. Every other tensor of a
// source model (a bias, a rotary table) is left out and listed in the report.
//
// Beside the checkpoint, every regular file of `model_dir` that is not a
// model file (containers, shard indexes, "model.gorv", "*.bin", "*.pt",
// "*.pth", "*.gguf") is copied; config.json loses its "quantization_config"
// and says "tie_word_embeddings": false (the checkpoint has its own
// lm_head.weight) and the checkpoint's "torch_dtype".
//
// Every file is staged beside its destination and appears only once complete;
// the checkpoint's files appear after the copied ones, and the shard index
// last. `out_dir` is created with its missing parents.
//
// Throws gorvel::error:
// - not_found: `model_dir` holds no model;
// - format, unsupported, io: as gorvel::container throws them for the model's
//   files; format also for a config.json that is not a JSON object, or
//   padded rows that disagree with it;
// - unsupported: a source the converter refuses (its first refusal's
//   message), a plain tensor whose type is not F32, BF16 or F16, or k_proj and
//   v_proj of a converted model without the config.json entries that give
//   their rows;
// - invalid_argument: `out_dir` is `model_dir`, or already holds a model file
//   (model.safetensors, model.gorv, a shard index or a shard) that this call
//   would not replace;
// - io: a file of `out_dir` cannot be created or written (the system's
//   reason in the message); nothing partial is left under a final name.
GORVEL_API dequantize_report dequantize_model(const std::string& model_dir,
                                              const std::string& out_dir,
                                              const dequantize_options& options = {});

}  // namespace gorvel
