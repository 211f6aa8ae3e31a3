// Packed-file dequantization: the input's bytes are the data of a GORV tensor
// in a model file.
//
// The file is opened as a model directory, the tensor is loaded through both
// load_weights overloads and dequantized to bfloat16 and to float. The target
// asserts that the loads return the bytes that were written, that every chunk
// decodes as the portable and AVX2 kernels decode it, that the float output
// rounds to the bfloat16 one, and that the same bytes passed straight to
// gorv_dequantize with any cols are refused with std::invalid_argument or
// decoded to the size their whole chunks make.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_kernels.hpp"
#include "fuzz_support.hpp"
#include "gorvel/gorvel.hpp"
#include "kernels/kernels.hpp"

using rururivo::bfloat16_t;
namespace kernels = gorvel_kernels;

namespace {

constexpr std::size_t kRows = 32;
constexpr std::size_t kCols = 256;
constexpr std::size_t kChunk = 5120;

using fuzz_support::isas;

// The input's bytes as a packed matrix of `cols` columns, through a file.
void through_a_file(const std::string& data, std::size_t cols) {
  const std::size_t block_bytes = cols / kCols * kChunk;
  const std::size_t blocks = data.size() / block_bytes;
  const std::size_t rows = blocks * kRows;
  const std::string payload = data.substr(0, blocks * block_bytes);

  nlohmann::json header = {
      {"__metadata__", {{"row_chunk_size", "32"}, {"col_chunk_size", "256"}}},
      {"w", {{"dtype", "GORV"}, {"shape", {rows, cols}}, {"data_offsets", {0, payload.size()}}}},
  };
  const std::string dir = fuzz_support::fresh_subdir("model");
  fuzz_support::write_file(dir + "/model.gorv",
                           fuzz_support::container_image(header.dump(), payload));

  GORV model(dir);
  FUZZ_REQUIRE(model.is_a_quantized_model);
  const tensor_metadata record = model.get_tensor_metadata("w");
  FUZZ_REQUIRE(record.byte_size == payload.size());

  bytes loaded;
  FUZZ_REQUIRE(model.load_weights(loaded, "w") == "GORV");
  FUZZ_REQUIRE(loaded.size() == payload.size());
  FUZZ_REQUIRE(std::memcmp(loaded.data(), payload.data(), payload.size()) == 0);
  bytes at_offset(payload.size() + 3);
  std::memset(at_offset.data(), 0xA5, at_offset.size());
  FUZZ_REQUIRE(model.load_weights(at_offset, "w", 3) == "GORV");
  FUZZ_REQUIRE(std::memcmp(at_offset.data() + 3, payload.data(), payload.size()) == 0);
  FUZZ_REQUIRE(at_offset.data()[0] == 0xA5 && at_offset.data()[2] == 0xA5);

  const int icols = static_cast<int>(record.shape[1]);
  bytes pb;
  bytes pf;
  GORV::gorv_dequantize<bfloat16_t>(pb, loaded, icols);
  GORV::gorv_dequantize<float>(pf, loaded, icols);
  FUZZ_REQUIRE(pb.size() == rows * cols * 2 && pf.size() == rows * cols * 4);
  const auto* pbv = reinterpret_cast<const std::uint16_t*>(pb.data());
  const auto* pfv = reinterpret_cast<const float*>(pf.data());
  for (std::size_t i = 0; i < rows * cols; ++i) FUZZ_REQUIRE(bfloat16_t(pfv[i]).bits() == pbv[i]);

  fuzz_support::require_chunks_match(reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size() / kChunk, cols, pbv, pfv);
}

// The same bytes, any length, straight to gorv_dequantize with any cols.
void as_given(const std::string& data, int cols) {
  bytes packed;
  if (!data.empty()) {
    packed.resize(data.size());
    std::memcpy(packed.data(), data.data(), data.size());
  }
  bytes pb;
  try {
    GORV::gorv_dequantize<bfloat16_t>(pb, packed, cols);
  } catch (const std::invalid_argument&) {
    FUZZ_REQUIRE(pb.size() == 0);
    return;
  } catch (const std::runtime_error&) {
    FUZZ_REQUIRE(data.size() < kChunk);  // an output of zero size cannot be allocated
    return;
  }
  FUZZ_REQUIRE(cols > 0 && cols % 256 == 0);
  FUZZ_REQUIRE(pb.size() == data.size() / kChunk * kRows * kCols * 2);
  bytes pf;
  GORV::gorv_dequantize<float>(pf, packed, cols);
  FUZZ_REQUIRE(pf.size() == pb.size() * 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t column_blocks = fdp.ConsumeIntegralInRange<std::size_t>(1, 4);
  const int any_cols =
      fdp.ConsumeBool() ? static_cast<int>(kCols * column_blocks) : fdp.ConsumeIntegral<int>();
  const std::size_t least_blocks = fdp.ConsumeIntegralInRange<std::size_t>(1, 3);
  std::string bytes_in = fdp.ConsumeRemainingBytesAsString();

  as_given(bytes_in, any_cols);

  // Short inputs are padded with zeros to at least `least_blocks` row blocks.
  const std::size_t block_bytes = column_blocks * kChunk;
  if (bytes_in.size() < least_blocks * block_bytes) bytes_in.resize(least_blocks * block_bytes);
  through_a_file(bytes_in, kCols * column_blocks);
  return 0;
}
