#pragma once

// A model directory holding a 4-bit llama-family source model
// ("model.safetensors") and/or its packed GORV form ("model.gorv"), the
// converter between the two, and dequantization of packed and unpacked 4-bit
// weights.
//
// Failure styles, as for the container reader: bad input files and unknown
// names end the process with one line on standard error and exit status 1;
// misuse of a buffer throws std::runtime_error; inconsistent arguments to the
// dequantization operations throw std::invalid_argument before anything is
// written. Each operation below says which of them it uses. A host that must
// not end uses the same operations through gorvel::model (<gorvel/model.hpp>)
// and the dequantizations of <gorvel/dequantize.hpp>, which throw
// gorvel::error instead.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/dequantize.hpp"
#include "gorvel/export.hpp"
#include "gorvel/layout.hpp"
#include "gorvel/model.hpp"
#include "gorvel/safetensors.hpp"

using rururivo::bfloat16_t;

namespace gorvel {

// The files of a model directory, in the order GORV(dir) looks for them.
enum class model_file {
  none,           // nothing GORV(dir) can open
  gorv,           // "model.gorv": a readable regular file (any other kind counts as absent)
  safetensors,    // "model.safetensors"
  sharded_index,  // "model.safetensors.index.json": a model split into shard files
};

// Which file of a model directory GORV(dir) opens.
struct model_location {
  model_file file = model_file::none;
  // The file to open: model_dir + "/model.gorv", "/model.safetensors" or
  // "/model.safetensors.index.json". For `none`, model_dir +
  // "/model.safetensors", the file whose absence is reported.
  std::string path;
  // For `none`: why the directory holds no model, in words for a user.
  // Empty otherwise.
  std::string reason;
};

// The one rule that picks the file of a model directory: "model.gorv" when it
// is a regular file (or a link to one) that can be opened for reading, else
// "model.safetensors" when it exists, else "model.safetensors.index.json" when
// it exists, else none. Paths are model_dir + "/" + the name, by plain
// concatenation. Opens nothing but the probe of "model.gorv", reads no byte,
// never blocks on a special file, never ends the process and throws nothing
// but std::bad_alloc.
GORVEL_API model_location locate_model(const std::string& model_dir);

// The same rule without "model.gorv": where the directory's source model is
// ("model.safetensors", else "model.safetensors.index.json"), whether or not
// a converted file stands beside it. Same guarantees as locate_model.
GORVEL_API model_location locate_source(const std::string& model_dir);

}  // namespace gorvel

// One model: a container reader opened on the file of a model directory, plus
// whether that file holds a converted model and how many decoder layers it has.
//
// One object serves one thread at a time: its loads and its conversion share
// the one read position of its open file. Distinct objects are independent.
// The library starts no threads; callbacks run on the caller's thread.
class GORVEL_API GORV : public SafeTensors {
 public:
  using progress_callback = gorvel::progress_callback;

  // Opens the file that gorvel::locate_model(model_dir) picks (a sharded
  // model through switch_sharded) and surveys it. Ends the process when the
  // directory holds no model ("Failed to open file: " + model_dir +
  // "/model.safetensors", then why), and on every failure of the container
  // reader for the chosen file or shards.
  explicit GORV(std::string model_dir);

  // The same for the directory's source model, as gorvel::locate_source
  // finds it: a "model.gorv" beside it is not opened.
  GORV(std::string model_dir, gorvel::source_model_t);

  // The output records of a conversion of the open source model, in the order
  // the output file holds the data: what convert_model would write, with data
  // offsets relative to the output's data region. Reads only metadata. Ends
  // the process on every refusal convert_model gives for the source, with the
  // same message; throws std::runtime_error when the object holds a converted
  // model.
  std::vector<tensor_metadata> conversion_plan();

  // Converts the open source model into a GORV model file at exactly
  // `output_path`, then reopens the object on it. Every source tensor is
  // checked before the output is created; the file appears only once every
  // byte has been written; a failed conversion leaves `output_path` as it was.
  // Throws std::runtime_error, before anything is opened, when the object
  // already holds a converted model; ends the process on a bad source (the
  // messages of conversion_plan), on an output that cannot be opened ("Failed
  // to open output file: ") or written ("Failed to write output file: "), and
  // on a failed read of the source. Where only the flush of the folder after
  // the rename failed (options.durable), the complete file stays in place and
  // the process ends with "Output file written, its durability unknown: ";
  // where the complete output cannot be opened again, with "Converted model
  // written to " + output_path + " (the output is complete), but it cannot be
  // opened again: " and the reader's message. An exception thrown by the
  // progress callback stops the conversion and passes through unchanged, the
  // output left as it was. A replaced file keeps its mode (and owner where
  // permitted). gorvel::model::convert is the same conversion with errors
  // thrown instead.
  void convert_model(std::string output_path, const gorvel::convert_options& options);

  // As above with default options.
  void convert_model(std::string output_path);

  // As above, calling `progress` on the caller's thread after each tensor.
  void convert_model(std::string output_path, const progress_callback& progress);

  // Layout constants of a packed chunk; never fail.
  int get_weight_per_chunk() const { return static_cast<int>(gorvel::layout::weights_per_chunk); }
  int get_block_size() const { return static_cast<int>(gorvel::layout::bytes_per_chunk); }

  // Packed chunks to a row-major matrix of `cols` columns: the padded matrix,
  // 8192 values per whole chunk; trailing bytes short of a chunk are ignored.
  // An empty `output` is sized; a sized one must hold exactly that many bytes,
  // else the process ends ("Weight size mismatch: " actual " != " expected, in
  // bytes). Throws std::invalid_argument, before writing, unless `cols` is a
  // positive multiple of 256 and the chunks fill whole row blocks; throws
  // std::runtime_error (from the buffer) when there is nothing to produce.
  template <typename T>
  static void gorv_dequantize(bytes& output, bytes& gorv_weight, int cols);

  // Unpacked codes, scales and zero points to a row-major matrix of `cols`
  // columns, consumed in storage order: 32 values per scale. An empty
  // `output` is sized; a sized one must hold exactly that many elements, else
  // the process ends ("Weight size mismatch: " actual " != " expected, in
  // elements; in bytes, with the reason, when its bytes are not a whole
  // number of elements). Throws std::invalid_argument, before writing, unless
  // `cols` is a positive multiple of 32 and qweight and zero_points hold
  // enough values for the scales.
  template <typename T>
  static void gorv_dequantize(buffer<T>& output, buffer<unsigned int>& qweight,
                              buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols);

  // Whether the open file holds at least one "GORV" tensor.
  bool is_a_quantized_model;
  // The one layer-count rule: one more than the largest index N of a name
  // "model.layers.N.input_layernorm.weight" (N read as %d reads it), 0 when
  // there is none.
  int num_layers;

 private:
  // The library's tests reach the private helpers below through this one
  // class, which only the test tree defines (tests/internal.hpp); it is not
  // part of the API, and a host must not define it. The helpers stay members
  // because they are the class's own steps, and C++ grants access to members
  // only through a friend named inside the class.
  friend class gorvel_private_access;

  // The conversion's survey and data phase (src/gorvel.cpp).
  struct conversion;

  void _grap_metadata();
  void _open_located(const gorvel::model_location& where);
  tensor_metadata _convert_to_gorv(tensor_metadata tensor_meta, bool packed, size_t& offset);
  void _to_bf16(bytes& data);
  void _gorv_reorder(bytes& gorv_weight, buffer<unsigned int>& qweight, buffer<bfloat16_t>& scales,
                     buffer<int>& zero_points, int cols);
  nlohmann::json _process_json_header(std::vector<tensor_metadata>& tensors_data);
  void _convert_llama(std::ofstream& out);
};

extern template void GORV::gorv_dequantize<bfloat16_t>(bytes&, bytes&, int);
extern template void GORV::gorv_dequantize<float>(bytes&, bytes&, int);
extern template void GORV::gorv_dequantize<bfloat16_t>(buffer<bfloat16_t>&, buffer<unsigned int>&,
                                                       buffer<bfloat16_t>&, buffer<int>&, int);
extern template void GORV::gorv_dequantize<float>(buffer<float>&, buffer<unsigned int>&,
                                                  buffer<bfloat16_t>&, buffer<int>&, int);
