#pragma once

// A model directory holding a 4-bit llama-family source model
// ("model.safetensors") and/or its packed GORV form ("model.gorv"), the
// converter between the two, and dequantization of packed and unpacked 4-bit
// weights.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/export.hpp"
#include "gorvel/safetensors.hpp"

using rururivo::bfloat16_t;

// What a conversion has done so far; passed to the progress callback after
// each tensor is written.
struct conversion_progress {
  std::string name;               // the tensor just written
  std::size_t tensors_done = 0;   // tensors written so far, this one included
  std::size_t tensors_total = 0;  // tensors the output file holds
  std::uint64_t bytes_done = 0;   // bytes of the output file written so far
  std::uint64_t bytes_total = 0;  // size of the output file
};

class GORVEL_API GORV : public SafeTensors {
 public:
  using progress_callback = std::function<void(const conversion_progress&)>;

  // Opens `model_dir` + "/model.gorv" when it can be read, else
  // `model_dir` + "/model.safetensors".
  explicit GORV(std::string model_dir);

  // Converts the open source model into a GORV model file at exactly
  // `output_path`, then reopens the object on it. The file appears only once
  // every byte has been written; a failed conversion leaves `output_path` as
  // it was. Throws std::runtime_error when the object already holds a
  // converted model.
  void convert_model(std::string output_path);

  // As above, calling `progress` on the caller's thread after each tensor.
  void convert_model(std::string output_path, const progress_callback& progress);

  int get_weight_per_chunk() const { return 8192; }
  int get_block_size() const { return 5120; }

  // Packed chunks to a row-major matrix of `cols` columns.
  template <typename T>
  static void gorv_dequantize(bytes& output, bytes& gorv_weight, int cols);

  // Unpacked codes, scales and zero points to a row-major matrix of `cols`
  // columns.
  template <typename T>
  static void gorv_dequantize(buffer<T>& output, buffer<unsigned int>& qweight,
                              buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols);

  bool is_a_quantized_model;
  int num_layers;

 private:
  friend class gorvel_private_access;  // lets the library's tests and benchmarks reach the helpers

  void _grap_metadata();
  tensor_metadata _convert_to_gorv(tensor_metadata tensor_meta, bool packed, size_t& offset);
  void _to_bf16(bytes& data);
  void _gorv_reorder(bytes& gorv_weight, buffer<unsigned int>& qweight, buffer<bfloat16_t>& scales,
                     buffer<int>& zero_points, int cols);
  nlohmann::json _process_json_header(std::vector<tensor_metadata>& tensors_data);
  void _convert_llama(std::ofstream& out);

  // The output records of a conversion, in conversion order, after checking
  // every source tensor they need.
  std::vector<tensor_metadata> _survey_conversion();

  // Writes the file that `records` describe: length, header text, data.
  // Stops at the first failed write, leaving the failure in `out`.
  void _write_converted(std::ofstream& out, std::vector<tensor_metadata> records,
                        const progress_callback& progress);
};

extern template void GORV::gorv_dequantize<bfloat16_t>(bytes&, bytes&, int);
extern template void GORV::gorv_dequantize<float>(bytes&, bytes&, int);
extern template void GORV::gorv_dequantize<bfloat16_t>(buffer<bfloat16_t>&, buffer<unsigned int>&,
                                                       buffer<bfloat16_t>&, buffer<int>&, int);
extern template void GORV::gorv_dequantize<float>(buffer<float>&, buffer<unsigned int>&,
                                                  buffer<bfloat16_t>&, buffer<int>&, int);
