/*
 * Finds and opens a model directory, converts a quantized Llama model into one packed container,
 * and turns packed or unpacked weights back into bfloat16 or float. A conversion first surveys the
 * source records into an ordered list, derives the output records and offsets from that list, then
 * streams the data in the same order, so sources[i] and records[i] must stay in step. The inner
 * functions throw gorvel::error; the GORV methods turn that into process exit or standard
 * exceptions. GORV keeps its tensors, layer count and converted flag together, and they are
 * refreshed after a model is opened.
 */
#include "gorvel/gorvel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "container_writer.hpp"
#include "conversion.hpp"
#include "fail.hpp"
#include "gorvel/check.hpp"
#include "gorvel/dequantize.hpp"
#include "gorvel/llama.hpp"
#include "kernels/kernels.hpp"

using gorvel_detail::fail;
using gorvel_detail::shape_text;
namespace kernels = gorvel_kernels;

namespace {

using gorvel::layout::bytes_per_chunk;
using gorvel::layout::cols_per_chunk;
using gorvel::layout::rows_per_chunk;
using gorvel::layout::weights_per_chunk;
// The codes that share one scale and one zero point. Four 32-bit words of eight 4-bit codes make
// up one such group.
constexpr std::size_t group = gorvel::layout::group_size;

// Sizes and indices of a packed matrix must stay below 2^31 codes.
constexpr std::size_t max_codes = std::size_t{1} << 31;

// The facts of the packed layout that depend on the column count.
struct packed_geometry {
  std::size_t cols;  // a positive multiple of 256
  // Unpacked codes are 4 bits wide, eight to a 32-bit word. At 512 columns a row takes 64 words
  // and 16 groups, and a row block is two chunks side by side.
  std::size_t words_per_row() const { return cols / 8; }
  std::size_t groups_per_row() const { return cols / group; }
  std::size_t block_bytes() const { return cols / cols_per_chunk * bytes_per_chunk; }
};

// The row-block packer step: packs `n_blocks` blocks of 32 unpacked rows,
// whose first row starts at q, s and z, into consecutive row blocks at `out`.
// Rows from `valid_rows` on are padding and are not read.
void pack_row_blocks(kernels::isa isa, unsigned char* out, const std::uint32_t* q,
                     const std::uint16_t* s, const std::int32_t* z, const packed_geometry& g,
                     std::size_t n_blocks, std::size_t valid_rows) {
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t row0 = b * rows_per_chunk;
    // The inner min keeps the unsigned subtraction from wrapping once a block starts past the
    // valid rows. With 40 valid rows, block 0 gets 32, block 1 gets 40 - 32 = 8, and block 2 gets
    // 40 - 40 = 0.
    const std::size_t valid = std::min(rows_per_chunk, valid_rows - std::min(valid_rows, row0));
    kernels::pack_row_block(isa, out + b * g.block_bytes(), q + row0 * g.words_per_row(),
                            s + row0 * g.groups_per_row(), z + row0 * g.groups_per_row(), g.cols,
                            valid);
  }
}

// The float-to-bfloat16 span converter: the bfloat16 bits of `n` floats at
// `src`, written at `dst`. `dst` may be `src` itself: each result lands at or
// before the float it comes from.
void floats_to_bf16(kernels::isa isa, const void* src, void* dst, std::size_t n) {
  // The count is in floats, not bytes. In-place use relies on the kernel working front to back,
  // since result i is written at byte 2i and its float is read from byte 4i.
  kernels::to_bf16(isa, static_cast<const float*>(src), static_cast<std::uint16_t*>(dst), n);
}

// The layer index of "model.layers.%d.input_layernorm.weight", read the way
// %d reads it; false when there is none or it does not fit in an int.
bool layer_index(const std::string& name, int& index) {
  const char* const prefix = gorvel::llama::layer_prefix;
  // sizeof counts the terminating zero of the prefix array, hence the 1 taken off.
  constexpr std::size_t prefix_len = sizeof gorvel::llama::layer_prefix - 1;
  if (name.compare(0, prefix_len, prefix) != 0) return false;
  std::size_t i = prefix_len;
  while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
  bool negative = false;
  // The sign is consumed whether it is plus or minus; only a minus sets the flag. A second sign
  // then fails the digit test below.
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  if (i >= name.size() || name[i] < '0' || name[i] > '9') return false;
  long long value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    value = value * 10 + (name[i] - '0');
    // One more than INT_MAX is let through here because "-2147483648" has that magnitude; the
    // range test after the sign is applied refuses it when positive. Stopping this early also
    // keeps value far from overflowing on a long run of digits.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  // What follows the digits is not examined, so the caller has to match the rest of the name
  // itself. index is left untouched on each false return.
  index = static_cast<int>(value);
  return true;
}

// The layer of a name written as the conversion writes it,
// "model.layers." + std::to_string(i) + "." + ...; false for any other name.
bool listed_layer(const std::string& name, long long& index) {
  // Stricter than layer_index: no blanks, no sign, no leading zeros, and a dot must follow the
  // number. "model.layers.7.x" gives 7, while "model.layers.07.x" and "model.layers.+7.x" are
  // refused, so a layer number has just one accepted spelling.
  const char* const prefix = gorvel::llama::layer_prefix;
  constexpr std::size_t prefix_len = sizeof gorvel::llama::layer_prefix - 1;
  if (name.compare(0, prefix_len, prefix) != 0) return false;
  std::size_t i = prefix_len;
  const std::size_t first = i;
  long long value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > INT_MAX) return false;
  }
  const std::size_t digits = i - first;
  // A lone "0" is accepted; a zero in front of further digits is not, since std::to_string would
  // not have written it.
  if (digits == 0 || (digits > 1 && name[first] == '0') || i >= name.size() || name[i] != '.')
    return false;
  index = value;
  return true;
}

// Throws std::invalid_argument naming the broken condition.
void require(bool condition, const char* what, const std::string& numbers) {
  // The message joins the condition's text with the numbers that broke it, so `what` should read
  // as the condition itself.
  if (!condition) throw std::invalid_argument(std::string(what) + " does not hold: " + numbers);
}

}  // namespace

std::string gorvel_detail::converted_refusal(const std::string& path) {
  return "Refusing to convert " + path + ": it already holds a converted model (GORV tensors)";
}

// --- Model directory and survey ---------------------------------------------

namespace {

// True when `path` is a regular file (or a link to one) that opens for
// reading. A special file is never opened for reading, so nothing blocks.
bool readable_regular_file(const std::string& path) {
  // The type is tested before opening because opening a device or a pipe can have effects of its
  // own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK covers the moment between stat and open: if the path has become a FIFO by then, the
  // open returns instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks again through the descriptor, so the answer is about the file that was really opened and
  // not about what the path named earlier.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// Why `model_dir` offers no model file, for a user to act on.
std::string no_model_reason(const std::string& model_dir, const std::string& single,
                            int single_errno) {
  // The causes are tried from the outside in: the directory itself, then its type, then
  // model.safetensors, and only then the absence of the known names. An earlier cause would make a
  // later message misleading.
  struct stat st {};
  if (::stat(model_dir.c_str(), &st) != 0) {
    // errno is copied before any string is built, since an allocation or another call may change
    // it.
    const int e = errno;
    if (e == ENOENT) return "no such directory: " + model_dir;
    return "cannot read the model directory " + model_dir + ": " + std::strerror(e);
  }
  if (S_ISREG(st.st_mode))
    return "a file was given where a model directory is expected: " + model_dir +
           " is a file; give the folder that holds model.safetensors";
  if (!S_ISDIR(st.st_mode))
    return model_dir + " is not a model directory: it is neither a folder nor a file";
  // The errno comes from the caller's stat of model.safetensors. Anything but ENOENT, such as
  // EACCES, means the file may well exist, so "holds none of" would be the wrong thing to say.
  if (single_errno != ENOENT) return "cannot read " + single + ": " + std::strerror(single_errno);
  std::string reason = "the model directory " + model_dir +
                       " holds none of model.gorv, model.safetensors and "
                       "model.safetensors.index.json";
  // lstat looks at the directory entry without following it, so a link whose target is gone still
  // counts as a model.gorv that is present.
  struct stat gorv {};
  if (::lstat((model_dir + "/model.gorv").c_str(), &gorv) == 0)
    reason += " (its model.gorv is not a readable regular file)";
  return reason;
}

}  // namespace

std::string gorvel_detail::unopenable_model(const gorvel::model_location& where) {
  return "Failed to open file: " + where.path + ": " + where.reason;
}

// A converted model takes precedence over its source. When model.gorv is absent or cannot be
// opened as a regular file, the search goes on to the source files instead of failing.
gorvel::model_location gorvel::locate_model(const std::string& model_dir) {
  const std::string converted = model_dir + "/model.gorv";
  if (readable_regular_file(converted)) return {model_file::gorv, converted, ""};
  return locate_source(model_dir);
}

gorvel::model_location gorvel::locate_source(const std::string& model_dir) {
  const std::string single = model_dir + "/model.safetensors";
  struct stat st {};
  // Existence is enough here: the file is not opened, so one that exists but cannot be read is
  // still chosen, and the failure surfaces when it is opened. A single file wins over a shard
  // index.
  if (::stat(single.c_str(), &st) == 0) return {model_file::safetensors, single, ""};
  // Kept now because the next stat overwrites errno, and no_model_reason needs the reason for this
  // one.
  const int single_errno = errno;
  const std::string index = model_dir + "/model.safetensors.index.json";
  if (::stat(index.c_str(), &st) == 0) return {model_file::sharded_index, index, ""};
  // Even with nothing found, path names model.safetensors, so that the error message and its path
  // field have a file to point at.
  return {model_file::none, single, no_model_reason(model_dir, single, single_errno)};
}

void gorvel_detail::require_model(const gorvel::model_location& where) {
  if (where.file == gorvel::model_file::none)
    throw gorvel::error(gorvel::errc::not_found, unopenable_model(where), where.path);
}

// Gathers two facts in one pass: whether a packed record exists, and the layer count as the
// largest input_layernorm index plus one. It is not a count of layers present: indices 0 and 5
// give 6, and survey_conversion later reports the gap.
gorvel_detail::survey_result gorvel_detail::survey(const std::vector<tensor_metadata>& records) {
  survey_result out;
  for (const auto& record : records) {
    if (record.dtype == "GORV") out.converted = true;
    // The layer suffix without its leading dot, as names have always been
    // matched.
    if (record.name.find(gorvel::llama::input_layernorm + 1) != std::string::npos) {
      // INT_MAX is excluded because index + 1 would overflow an int.
      int index = 0;
      if (layer_index(record.name, index) && index < INT_MAX)
        out.num_layers = std::max(out.num_layers, index + 1);
    }
  }
  return out;
}

// Opens the converted model when there is one, otherwise the source. Like the other constructor it
// ends the process when the directory holds neither.
GORV::GORV(std::string model_dir) : SafeTensors() {
  _open_located(gorvel::locate_model(model_dir));
}

// The tag selects the source files even when a model.gorv lies beside them, which lets a directory
// that has been converted before be converted again.
GORV::GORV(std::string model_dir, gorvel::source_model_t) : SafeTensors() {
  _open_located(gorvel::locate_source(model_dir));
}

void GORV::_open_located(const gorvel::model_location& where) {
  try {
    gorvel_detail::require_model(where);
  } catch (const gorvel::error& e) {
    gorvel_detail::end_process(e);
  }
  // A shard index and a single file are opened by different base class calls. Both have to fill
  // `tensors` before _grap_metadata runs below.
  if (where.file == gorvel::model_file::sharded_index)
    switch_sharded(where.path);
  else
    switch_model(where.path);
  _grap_metadata();
}

// Derives the object's state from `tensors`, so it must run again whenever another file is opened,
// as convert_model does at its end.
void GORV::_grap_metadata() {
  is_a_quantized_model = false;
  num_layers = 0;
  // Packed records get their size from the element count through packed_bytes, because 5 bits per
  // element is no whole number of bytes and so has no element width to multiply by.
  for (auto& record : tensors)
    if (record.dtype == "GORV")
      record.byte_size = gorvel::layout::packed_bytes(record.element_count);
  const gorvel_detail::survey_result found = gorvel_detail::survey(tensors);
  is_a_quantized_model = found.converted;
  num_layers = found.num_layers;
}

// --- Output records and bfloat16 conversion ----------------------------------

tensor_metadata gorvel_detail::output_record(const tensor_metadata& source, bool packed,
                                             std::size_t& offset) {
  // Plans one output tensor and moves `offset` past it, so calls made in file order give data
  // ranges that touch without gaps. A packed source must already be known to have two dimensions,
  // since shape[0] and shape[1] are read without a test.
  tensor_metadata out;
  out.name = source.name;
  if (packed) {
    // Rows are rounded up to whole blocks of 32 and columns are counted in codes, eight per stored
    // word. A source of shape [33, 64] becomes [64, 512], with 32768 elements.
    const size_t rows = gorvel::layout::padded_rows(source.shape[0]);
    const size_t cols = 8 * source.shape[1];
    out.dtype = "GORV";
    out.shape = {rows, cols};
    out.element_count = rows * cols;
    out.byte_size = gorvel::layout::packed_bytes(out.element_count);
  } else {
    out.shape = source.shape;
    out.dtype = source.dtype;
    out.element_count = source.element_count;
    out.byte_size = source.byte_size;
    // Floats shrink from 4 bytes to 2 while the shape and element count stay. Other dtypes keep
    // their bytes as they are; write_plain tests for the same dtype, and the two must agree or the
    // offsets would be wrong.
    if (out.dtype == "F32") {
      out.dtype = "BF16";
      out.byte_size /= 2;
    }
  }
  // Offsets are a half-open range relative to the start of the data, not of the file.
  out.data_offsets = {offset, offset + out.byte_size};
  offset += out.byte_size;
  return out;
}

tensor_metadata GORV::_convert_to_gorv(tensor_metadata tensor_meta, bool packed, size_t& offset) {
  // Checked here because output_record reads two dimensions of a packed source. The offset is not
  // advanced when this throws.
  if (packed && tensor_meta.shape.size() != 2)
    throw std::invalid_argument("tensor_meta.shape.size() == 2 does not hold for " +
                                tensor_meta.name + ": shape " + shape_text(tensor_meta.shape));
  return gorvel_detail::output_record(tensor_meta, packed, offset);
}

void GORV::_to_bf16(bytes& data) {
  // The size is taken before the shrink, since the conversion below still needs the original byte
  // count.
  const size_t n = data.size();
  if (n == 0 || n > bytes::max_allocation)
    throw std::runtime_error("Invalid size for bytes allocation");
  // The floats are rounded in place, front to back, with no copy and no new
  // array.
  data.shrink(n / 2);
  // Reads all n original bytes although data now reports half of that, so shrink must leave the
  // storage in place. With n = 8, two floats become two 2-byte values and data ends at 4 bytes.
  floats_to_bf16(kernels::best_isa(), data.data(), data.data(), n / 4);
}

// --- Packed weight layout ----------------------------------------------------

void GORV::_gorv_reorder(bytes& gorv_weight, buffer<unsigned int>& qweight,
                         buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols) {
  // This comes first because the row count below is found by dividing by the groups per row, which
  // would be zero for cols of 0.
  require(cols > 0 && cols % 256 == 0, "cols > 0 && cols % 256 == 0",
          "cols is " + std::to_string(cols));
  const packed_geometry g{static_cast<size_t>(cols)};
  const size_t groups_per_row = g.groups_per_row();
  // The row count is not passed in; it follows from the scales. The division rounds down, and the
  // check below catches a remainder: at 256 columns there are 8 groups per row, so 20 scales give
  // 2 rows, and 16 is not 20.
  const size_t rows = scales.size() / groups_per_row;
  require(zero_points.size() == scales.size(), "zero_points.size() == scales.size()",
          std::to_string(zero_points.size()) + " != " + std::to_string(scales.size()));
  require(scales.size() == rows * groups_per_row, "scales.size() % (cols / 32) == 0",
          std::to_string(scales.size()) + " scales for " + std::to_string(groups_per_row) +
              " groups per row");
  // More words than needed are accepted, and the surplus is ignored.
  require(qweight.size() >= rows * g.words_per_row(), "qweight.size() >= rows * cols / 8",
          std::to_string(qweight.size()) + " < " + std::to_string(rows) + " * " +
              std::to_string(cols) + " / 8");
  const size_t padded_rows = gorvel::layout::padded_rows(rows);
  require(padded_rows * g.cols < max_codes, "rows * cols < 2^31",
          std::to_string(padded_rows) + " * " + std::to_string(cols));
  // Half a byte per code plus 4 bytes per group, over the padded rows. For 32 rows of 256 columns
  // that is 4096 + 1024 = 5120 bytes, which is 5 bits per code. The output must be sized for
  // padding beforehand; it is not resized here.
  const size_t total_size = padded_rows * g.cols / 2 + 4 * padded_rows * groups_per_row;
  require(total_size == gorv_weight.size(), "total_size == gorv_weight.size()",
          std::to_string(total_size) + " != " + std::to_string(gorv_weight.size()));

  if (padded_rows != rows) {
    // Grow the three inputs to whole row blocks; the new rows are zero.
    auto grow = [&](auto& buf, size_t per_row) {
      using element = std::remove_reference_t<decltype(buf[0])>;
      // Only the rows that the scales account for are kept, so surplus words in qweight are
      // replaced by zeros and do not end up in the padding.
      const size_t keep = rows * per_row;
      // The rows are copied out before the resize and back after it, so nothing depends on resize
      // preserving contents. The caller's own buffers are the ones that grow, and they keep the
      // padded size afterwards.
      std::vector<element> aside(buf.data(), buf.data() + keep);
      buf.resize(padded_rows * per_row);
      std::memcpy(buf.data(), aside.data(), keep * sizeof(element));
      std::memset(static_cast<void*>(buf.data() + keep), 0,
                  (padded_rows - rows) * per_row * sizeof(element));
    };
    grow(qweight, g.words_per_row());
    grow(scales, groups_per_row);
    grow(zero_points, groups_per_row);
  }

  // All padded rows are passed as valid because they now exist in the inputs as zeros. The
  // pointers are taken here, after growing, as a resize may have moved the storage.
  pack_row_blocks(kernels::best_isa(), gorv_weight.data(), qweight.data(),
                  reinterpret_cast<const std::uint16_t*>(scales.data()), zero_points.data(), g,
                  padded_rows / rows_per_chunk, padded_rows);
}

// --- Model file header -------------------------------------------------------

nlohmann::json GORV::_process_json_header(std::vector<tensor_metadata>& tensors_data) {
  // Shares the header builder with the streamed conversion, so both describe tensors in the same
  // way.
  return gorvel_detail::header_json(gorvel::layout::metadata_block(), tensors_data);
}

// --- Conversion survey -------------------------------------------------------

void gorvel_detail::refusals::add(gorvel::errc kind, std::string tensor, std::string message) {
  // One survey serves three kinds of caller: messages are collected as strings, collected as
  // problems, or thrown at the first refusal. In the two collecting modes add returns, so the code
  // after a call to it has to cope with the bad tensor.
  if (strings_ != nullptr) {
    strings_->push_back(std::move(message));
  } else if (problems_ != nullptr) {
    problems_->push_back({kind, path_, std::move(tensor), std::move(message)});
  } else {
    throw gorvel::error(kind, message, path_, std::move(tensor));
  }
}

namespace {

using gorvel::errc;

namespace llama = gorvel::llama;

// Gives the prefix and number without a trailing dot, as the names in layer_tensors bring their
// own leading dot.
std::string layer_prefix(long long i) { return llama::layer_prefix + std::to_string(i); }

// The records of a source model by name (the first of a name wins, as in
// the reader's lookup), and which layers hold any tensor at all.
class source_index {
 public:
  // Keeps views of the names and pointers to the records, so the vector must outlive the index and
  // must not be changed or reallocated meanwhile.
  source_index(const std::vector<tensor_metadata>& records, int num_layers) {
    by_name_.reserve(records.size());
    for (const auto& record : records) {
      by_name_.emplace(record.name, &record);
      long long layer = 0;
      // Layers at or beyond num_layers are dropped, because the conversion does not walk them.
      if (listed_layer(record.name, layer) && layer < num_layers) layers_.push_back(layer);
    }
    // next_layer needs the layers in ascending order for its binary search. A layer is pushed once
    // per tensor, so the duplicates are removed as well.
    std::sort(layers_.begin(), layers_.end());
    layers_.erase(std::unique(layers_.begin(), layers_.end()), layers_.end());
  }

  const tensor_metadata* find(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  // The first layer from `i` on that holds a tensor, or `end`.
  long long next_layer(long long i, long long end) const {
    // With layers 0, 1 and 5 stored, asking from 2 gives 5 and asking from 6 gives `end`. A result
    // equal to `i` means that layer i itself holds something.
    const auto it = std::lower_bound(layers_.begin(), layers_.end(), i);
    return it == layers_.end() ? end : *it;
  }

 private:
  std::unordered_map<std::string_view, const tensor_metadata*> by_name_;
  std::vector<long long> layers_;
};

// A dtype and its element width, as a refusal names what it found.
std::string stored_as(const tensor_metadata& t) {
  // Handled apart because the whole-byte division below would report 0 bytes for it: 5120 / 8192
  // rounds down to 0.
  if (t.dtype == "GORV") return "GORV (packed, 5 bits per element)";
  // An empty tensor has no width to derive, and the test avoids a division by zero.
  const std::size_t width = t.element_count == 0 ? 0 : t.byte_size / t.element_count;
  return t.dtype + " (" + std::to_string(width) + (width == 1 ? " byte" : " bytes") +
         " per element)";
}

// The shape the scales of a 2-D packed weight must have.
std::string scale_shape_for(const tensor_metadata& weight) {
  const std::size_t rows = weight.shape[0];
  const std::size_t words = weight.shape[1];
  // Eight codes per word and 32 per scale make one scale per four words: 64 words a row need 16
  // scales. A count that does not divide, such as 6, is written out as the formula "8 x 6 / 32"
  // and not rounded.
  if (words % 4 == 0) return shape_text({rows, words / 4});
  return "[" + std::to_string(rows) + ", 8 x " + std::to_string(words) + " / 32]";
}

// The survey's checks of one packed weight and its companions, in the order
// the conversion has always applied them. False when one failed.
bool check_packed(gorvel_detail::listed_source& entry, const source_index& index,
                  gorvel_detail::refusals& out,
                  const std::function<void(const tensor_metadata&)>& check_range) {
  // Later checks rely on earlier ones: shapes are indexed only after their ranks are known, and
  // cols divides only after it is known not to be zero. So a failed check returns at once, except
  // for the element widths near the end.
  const tensor_metadata& source = *entry.record;
  // Worked out ahead of its own check because the message for missing scales can name their exact
  // shape only when the weight has two dimensions.
  const bool two_d = source.shape.size() == 2;
  const tensor_metadata* scale_p = index.find(source.name + llama::scale_suffix);
  if (scale_p == nullptr) {
    out.add(errc::not_found, source.name + "_scale",
            "Tensor not found: " + source.name + "_scale: a packed weight needs its scales " +
                "beside it, BF16 of shape " +
                (two_d ? scale_shape_for(source) : std::string("[rows, columns / 32]")));
    return false;
  }
  const tensor_metadata* zero_p = index.find(source.name + llama::zero_point_suffix);
  if (zero_p == nullptr) {
    out.add(errc::not_found, source.name + "_zero_point",
            "Tensor not found: " + source.name + "_zero_point: a packed weight needs its zero " +
                "points beside it, one I32 per scale (" + std::to_string(scale_p->element_count) +
                ")");
    return false;
  }
  // write_packed reads its scales and zero points through these pointers, so no lookup by name is
  // needed in the data phase.
  entry.scale = scale_p;
  entry.zero = zero_p;
  const tensor_metadata& scale = *scale_p;
  const tensor_metadata& zero = *zero_p;
  if (!two_d) {
    out.add(errc::format, source.name,
            "Packed weight is not 2-D: " + source.name + " has shape " + shape_text(source.shape) +
                ": expected [rows, columns / 8], one 4-byte word per 8 codes of a row");
    return false;
  }
  if (scale.shape.size() != 2) {
    out.add(errc::format, scale.name,
            "Scale tensor is not 2-D: " + scale.name + " has shape " + shape_text(scale.shape) +
                ": expected " + scale_shape_for(source) + ", one scale per 32 columns of a row");
    return false;
  }
  const size_t rows = source.shape[0];
  // A word count whose eightfold would overflow is turned into 0 columns, which the next test
  // refuses along with a weight that really has none.
  const size_t cols = source.shape[1] > SIZE_MAX / 8 ? 0 : 8 * source.shape[1];
  // Both tensors must imply the same columns: 64 words and 16 scales both give 512. The middle
  // test comes before the multiplication so that 32 times the scale count cannot wrap around to a
  // matching value.
  if (cols == 0 || scale.shape[1] > SIZE_MAX / 32 || 32 * scale.shape[1] != cols) {
    out.add(errc::format, source.name,
            "Column counts disagree for " + source.name + ": 8 x " +
                std::to_string(source.shape[1]) + " = " + std::to_string(cols) +
                " from the weight, 32 x " + std::to_string(scale.shape[1]) + " from " + scale.name +
                ": expected " + scale.name + " of shape " + scale_shape_for(source) + ", found " +
                shape_text(scale.shape));
    return false;
  }
  // A chunk spans 256 columns, and columns are not padded the way rows are. A weight of 40 words
  // has 320 columns and may agree with its 10 scales, yet it does not fill whole chunks.
  if (cols % cols_per_chunk != 0) {
    out.add(errc::unsupported, source.name,
            "Column count is not a multiple of 256: " + source.name + " has " +
                std::to_string(cols) + " columns: expected the weight's second dimension to be a " +
                "multiple of 32 (8 codes per word), found " + shape_text(source.shape));
    return false;
  }
  if (scale.shape[0] != rows) {
    out.add(errc::format, source.name,
            "Row counts disagree for " + source.name + ": " + std::to_string(rows) +
                " in the weight, " + std::to_string(scale.shape[0]) + " in " + scale.name +
                ": expected " + scale.name + " of shape " + scale_shape_for(source) + ", found " +
                shape_text(scale.shape));
    return false;
  }
  // Zero points are consumed in storage order, one per scale: their count
  // matters, not their shape.
  if (zero.element_count != scale.element_count) {
    out.add(errc::format, zero.name,
            "Zero points do not match the scales: " + zero.name + " has " +
                std::to_string(zero.element_count) + " elements, " + scale.name + " has " +
                std::to_string(scale.element_count) + ": expected " +
                std::to_string(scale.element_count) + " zero points (shape " +
                shape_text(scale.shape) + " or any shape of that many elements), found shape " +
                shape_text(zero.shape));
    return false;
  }
  // The plain row test goes first so that rounding a huge count up to whole blocks cannot
  // overflow. Dividing the limit avoids the product: at 512 columns, 2^31 / 512 allows 4194304
  // padded rows.
  if (rows >= max_codes || gorvel::layout::padded_rows(rows) > max_codes / cols) {
    out.add(errc::unsupported, source.name,
            "Packed weight too large: " + source.name + " has " +
                std::to_string(rows >= max_codes ? rows : gorvel::layout::padded_rows(rows)) +
                " x " + std::to_string(cols) + " codes, the limit is 2^31");
    return false;
  }
  // Only the byte sizes are checked, so any dtype of the right element width
  // is accepted; the message is the one a load into a buffer of `width` bytes
  // per element would give, then what was expected and found.
  bool sizes_ok = true;
  auto element_bytes = [&](const tensor_metadata& t, size_t width, const char* expected) {
    // Tested before multiplying, because a wrapped product could happen to equal the stored byte
    // size.
    const bool overflows = t.element_count > SIZE_MAX / width;
    if (!overflows && t.byte_size == width * t.element_count) return;
    out.add(errc::size_mismatch, t.name,
            t.name + " size mismatch: " + std::to_string(t.byte_size) + " != " +
                (overflows ? std::to_string(width) + " x " + std::to_string(t.element_count)
                           : std::to_string(width * t.element_count)) +
                ": expected " + expected + " (" + std::to_string(width) +
                " bytes per element), found " + stored_as(t));
    // A flag instead of a return lets a collecting caller hear about the weight, the scales and
    // the zero points in one run.
    sizes_ok = false;
  };
  element_bytes(source, 4, "I32 or U32 words of eight 4-bit codes");
  element_bytes(scale, 2, "BF16");
  element_bytes(zero, 4, "I32");
  if (!sizes_ok) return false;
  // Ranges are looked at last, when shapes and sizes are known to agree, and for the companions
  // too, since their bytes are read just like the weight's.
  check_range(source);
  check_range(scale);
  check_range(zero);
  return true;
}

}  // namespace

std::vector<gorvel_detail::listed_source> gorvel_detail::survey_conversion(
    const std::vector<tensor_metadata>& records, int num_layers, refusals& out,
    const std::function<void(const tensor_metadata&)>& check_range) {
  // The index and the returned list both point into `records`, which must stay alive and unchanged
  // as long as the list is used.
  const source_index index(records, num_layers);
  std::vector<listed_source> list;

  // Looks up one tensor the output needs and lists it if it passes. The order of these calls
  // becomes the order of tensors in the output, so moving a call changes the file's layout.
  auto visit = [&](const std::string& name, bool packed, const std::string& why_missing) {
    const tensor_metadata* source = index.find(name);
    if (source == nullptr) {
      out.add(errc::not_found, name, "Tensor not found: " + name + why_missing);
      return;
    }
    listed_source entry{source, packed};
    if (packed) {
      // A refused weight stays out of the list, so when refusals are collected the list can be
      // shorter than the full set of tensors.
      if (!check_packed(entry, index, out, check_range)) return;
    } else {
      check_range(*source);
    }
    list.push_back(entry);
  };

  // Affects only the wording of the refusal. A source without its own output projection is refused
  // either way, tied or not.
  const bool tied = index.find(llama::embed_tokens) != nullptr;
  static_assert(llama::model_tensor_count == 3, "the output projection, embeddings and norm");
  visit(llama::model_tensors[0].name, llama::model_tensors[0].packed,
        tied ? ": the model ties its output projection to its embeddings "
               "(model.embed_tokens.weight); it must be quantized with an output projection "
               "of its own, lm_head.weight with its _scale and _zero_point"
             : "");
  // Entry 0 was visited above with its special message, so the loop starts at 1.
  for (std::size_t k = 1; k < llama::model_tensor_count; ++k)
    visit(llama::model_tensors[k].name, llama::model_tensors[k].packed, "");

  // Only the layers that hold a tensor are walked name by name; each run of
  // layers that hold none is one refusal, so a huge index in one name costs
  // nothing.
  const long long layers = std::max(num_layers, 0);
  // The step varies: a run of empty layers is skipped in one go, a filled layer advances by one.
  // With tensors in layers 0 and 9 only and 10 layers in all, layers 1 to 8 give a single refusal.
  for (long long i = 0; i < layers;) {
    const long long next = index.next_layer(i, layers);
    if (next != i) {
      const std::string runs = next - i == 1 ? "layer " + std::to_string(i) + " holds"
                                             : "layers " + std::to_string(i) + " to " +
                                                   std::to_string(next - 1) + " hold";
      out.add(errc::not_found, layer_prefix(i) + llama::layer_tensors[0].name,
              "Tensor not found: " + layer_prefix(i) + llama::layer_tensors[0].name + ": " + runs +
                  " no tensors, though the model has " + std::to_string(layers) +
                  " layers (counted from the largest layer index of an input_layernorm.weight)");
      // next is either a layer with tensors or `layers` itself, which ends the loop.
      i = next;
      continue;
    }
    const std::string prefix = layer_prefix(i);
    // A layer that holds at least one tensor is checked for each name it should have, so its gaps
    // are refused one by one.
    for (const auto& t : llama::layer_tensors) visit(prefix + t.name, t.packed, "");
    ++i;
  }
  return list;
}

// --- Conversion --------------------------------------------------------------

namespace {

// Source bytes that one step of the data phase reads at a time.
constexpr size_t step_bytes = size_t{1} << 20;

// Row blocks of a packed tensor handled per step.
size_t blocks_per_step(const packed_geometry& g) {
  // The second term counts 6 bytes per group, a 2-byte scale and a 4-byte zero point, taken twice.
  // At 4096 columns the sum is 65536 + 49152 = 114688, giving 9 blocks per step.
  const size_t source_per_block =
      rows_per_chunk * g.words_per_row() * 4 + 2 * rows_per_chunk * g.groups_per_row() * 6;
  // At least one block, however wide the matrix. A result of 0 would keep write_packed's loop from
  // ever advancing.
  return std::max<size_t>(1, step_bytes / source_per_block);
}

// The reusable buffers of the data phase, allocated once per conversion.
struct workspace {
  // The input and packing buffers grow to the largest step seen and are then reused, so bytes of
  // an earlier tensor can remain in them. Each step must read only what it has just filled.
  buffer<unsigned int> qweight;
  buffer<std::uint16_t> scales;
  buffer<int> zeros;
  buffer<unsigned char> in;
  buffer<unsigned char> out;

  static void ensure(bytes& b, size_t n) {
    // The buffer is taken as bytes, so n is a byte count even for buffers of wider elements.
    // Contents need not survive the resize, as each step refills what it uses.
    if (n > b.size()) b.resize(n);
  }
};

// The data phase of a conversion, as named steps.
struct conversion_steps {
  // A reference, so the conversion source has to outlive the steps.
  const gorvel_detail::conversion_source& src;

  // The one checked read of the data phase: `n` bytes from `at` bytes into
  // the source tensor's data.
  void read(void* dst, const tensor_metadata& source, size_t at, size_t n) const {
    src.read(dst, source, at, n);
  }

  // Packs a weight and its companions, a few row blocks per step.
  void write_packed(std::ostream& out, const tensor_metadata& record,
                    const gorvel_detail::listed_source& from, workspace& ws,
                    kernels::isa isa) const {
    const tensor_metadata& source = *from.record;
    const tensor_metadata& scale = *from.scale;
    const tensor_metadata& zero = *from.zero;
    // These are the rows that exist in the source. record.shape[0] is the padded count, and the
    // blocks below are derived from that one.
    const size_t rows = source.shape[0];
    const packed_geometry geometry{32 * scale.shape[1]};
    const size_t words_per_row = geometry.words_per_row();
    const size_t groups_per_row = geometry.groups_per_row();
    const size_t blocks = record.shape[0] / rows_per_chunk;
    const size_t step = std::min(blocks, blocks_per_step(geometry));
    // Sizes are for a full step; the last step may use less. They are in bytes, hence the element
    // widths of 4, 2 and 4.
    workspace::ensure(ws.qweight, step * rows_per_chunk * words_per_row * 4);
    workspace::ensure(ws.scales, step * rows_per_chunk * groups_per_row * 2);
    workspace::ensure(ws.zeros, step * rows_per_chunk * groups_per_row * 4);
    workspace::ensure(ws.out, step * geometry.block_bytes());
    // A stream that has failed ends the loop quietly; write_conversion tests the stream after each
    // tensor.
    for (size_t rb = 0; rb < blocks && out; rb += step) {
      const size_t n_blocks = std::min(step, blocks - rb);
      const size_t row0 = rb * rows_per_chunk;
      // Limits the last step to rows that exist. With 70 rows padded to 96 and 2 blocks per step,
      // the second step starts at row 64 and reads 6 rows. Padding is shorter than a block, so
      // row0 stays below rows and the subtraction cannot wrap.
      const size_t n_rows = std::min(rows, row0 + n_blocks * rows_per_chunk) - row0;
      // The three tensors are read for the same rows, each at its own bytes per row, so they stay
      // aligned without being loaded whole.
      read(ws.qweight.data(), source, row0 * words_per_row * 4, n_rows * words_per_row * 4);
      read(ws.scales.data(), scale, row0 * groups_per_row * 2, n_rows * groups_per_row * 2);
      read(ws.zeros.data(), zero, row0 * groups_per_row * 4, n_rows * groups_per_row * 4);
      // n_rows marks where the valid rows end. Rows beyond it may hold values from the step
      // before, and the packer does not read them.
      pack_row_blocks(isa, ws.out.data(), ws.qweight.data(), ws.scales.data(), ws.zeros.data(),
                      geometry, n_blocks, n_rows);
      // Whole blocks are written, padding included, to match the byte size planned in
      // output_record.
      gorvel_detail::write_block(out, ws.out.data(), n_blocks * geometry.block_bytes());
    }
  }

  // Copies a plain tensor, rounding "F32" to bfloat16, a step at a time.
  void write_plain(std::ostream& out, const gorvel_detail::listed_source& from, workspace& ws,
                   kernels::isa isa) const {
    const tensor_metadata& source = *from.record;
    const bool to_bf16 = source.dtype == "F32";
    // Small tensors do not claim a full step. An empty one asks for nothing, skips the loop and
    // writes nothing.
    workspace::ensure(ws.in, std::min(source.byte_size, step_bytes));
    for (size_t at = 0; at < source.byte_size && out;) {
      // A full step of 2^20 bytes is a multiple of 4, so a float is not split between two steps.
      const size_t n = std::min(step_bytes, source.byte_size - at);
      read(ws.in.data(), source, at, n);
      if (to_bf16) {
        // Converts inside the input buffer, after which only its first half is meaningful: a full
        // step of 1048576 bytes writes 524288.
        floats_to_bf16(isa, ws.in.data(), ws.in.data(), n / 4);
        gorvel_detail::write_block(out, ws.in.data(), n / 4 * 2);
      } else {
        gorvel_detail::write_block(out, ws.in.data(), n);
      }
      at += n;
    }
  }
};

// Called once to size the output and again to write it, so the same records must give the same
// text each time. The JSON library's exception for a name that is not UTF-8 becomes a
// gorvel::error here, which callers already handle.
std::string converted_header(const std::vector<tensor_metadata>& records, const std::string& path) {
  try {
    return gorvel_detail::header_text(
        gorvel_detail::header_json(gorvel::layout::metadata_block(), records));
  } catch (const nlohmann::json::exception& e) {
    throw gorvel::error(gorvel::errc::format,
                        "Tensor names are not valid UTF-8 text in " + path + ": " + e.what(), path);
  }
}

std::uint64_t data_end(const std::vector<tensor_metadata>& records) {
  // Offsets rise without gaps, so the end of the last record is the size of all the data.
  return records.empty() ? 0 : records.back().data_offsets[1];
}

}  // namespace

std::vector<gorvel_detail::listed_source> gorvel_detail::conversion_sources(
    const conversion_source& src) {
  // Built from a path alone, this collects nothing: the first refusal is thrown and ends the
  // survey.
  refusals first_is_thrown(src.path);
  auto list = survey_conversion(*src.records, src.num_layers, first_is_thrown, src.check_range);
  // Records whose bytes are laid out wrongly would read other tensors' bytes.
  if (src.layout) {
    const std::vector<gorvel::problem> layout = src.layout();
    if (!layout.empty())
      throw gorvel::error(layout[0].kind, layout[0].message, layout[0].path, layout[0].tensor);
  }
  // In throwing mode an incomplete list cannot get this far, so a different count would mean the
  // survey and converted_count disagree on which tensors belong to a model.
  GORVEL_CHECK(list.size() == gorvel::llama::converted_count(src.num_layers));
  return list;
}

std::vector<tensor_metadata> gorvel_detail::output_records(const std::vector<listed_source>& list) {
  std::vector<tensor_metadata> out;
  out.reserve(list.size());
  // One running offset is passed through the calls, so the records lie back to back in list order,
  // which keeps index i the same in both vectors.
  size_t offset = 0;
  for (const auto& source : list)
    out.push_back(output_record(*source.record, source.packed, offset));
  return out;
}

void gorvel_detail::write_conversion(const conversion_source& src,
                                     const std::vector<listed_source>& sources,
                                     const std::vector<tensor_metadata>& records, std::ostream& out,
                                     const gorvel::progress_callback& progress, unsigned threads,
                                     const positional_write& write_at) {
  const std::string text = converted_header(records, src.path);
  // Stream failures are not thrown from this function. It returns, and the caller learns of them
  // from the stream or from the commit.
  if (!write_header(out, text)) return;
  // The data begins after an 8-byte length field and the header text. Offsets in the records are
  // relative to this point.
  const std::uint64_t data_start = 8 + text.size();
  // Writing in parallel needs a way to write at a given offset, so without write_at the data goes
  // through the stream in order whatever `threads` says. The header has gone through the stream in
  // both cases.
  if (threads != 1 && write_at) {
    write_conversion_data_parallel(src, sources, records, write_at, progress, threads, data_start);
    return;
  }
  const std::uint64_t total_bytes = data_start + data_end(records);

  const conversion_steps steps{src};
  const kernels::isa isa = kernels::best_isa();
  // Shared by all tensors, so large buffers are allocated a few times and not once per tensor.
  workspace ws;
  size_t done_tensors = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const tensor_metadata& record = records[i];
    if (sources[i].packed)
      steps.write_packed(out, record, sources[i], ws, isa);
    else
      steps.write_plain(out, sources[i], ws, isa);
    // Pushes out buffered bytes so that a write error shows up now, before this tensor is counted
    // and reported as done.
    out.flush();
    if (!out) return;
    ++done_tensors;
    if (!progress) continue;
    try {
      // The byte counts include the header, so the last call reports a position equal to
      // total_bytes.
      progress(conversion_progress{record.name, done_tensors, records.size(),
                                   data_start + record.data_offsets[1], total_bytes});
    } catch (...) {
      // Wrapped to tell a callback's exception from one of the conversion. Otherwise a
      // gorvel::error thrown by the callback would make convert_model end the process instead of
      // reaching the caller.
      throw callback_exception{std::current_exception()};
    }
  }
}

std::uint64_t gorvel_detail::converted_file_size(const std::vector<tensor_metadata>& records,
                                                 const std::string& path) {
  // The same sum as total_bytes in write_conversion: length field, header text and data.
  return 8 + converted_header(records, path).size() + data_end(records);
}

void gorvel_detail::convert(const conversion_source& src, const std::string& output_path,
                            const gorvel::convert_options& options) {
  // Everything that can be checked without writing is checked before the
  // output is created.
  const auto sources = conversion_sources(src);
  // These two lists fix the whole layout, so the exact file size is known before the first byte is
  // written.
  const std::vector<tensor_metadata> records = output_records(sources);
  staged_file staged(output_path, converted_file_size(records, src.path),
                     gorvel::write_options{options.durable}, src.identities);
  if (!staged.is_open()) throw staged.failure(true, false);
  // A failed read or a callback's exception leaves through here; the staged
  // file goes with `staged`.
  write_conversion(src, sources, records, staged.stream(), options.progress, options.threads,
                   [&staged](std::uint64_t offset, const void* data, std::size_t n) {
                     // Gives write_conversion its positional writes into the same staged file that
                     // the stream belongs to; `staged` outlives the call, so capturing it by
                     // reference holds.
                     return staged.write_at(offset, data, n);
                   });
  // Errors that only stopped the writing loop come to light here, as write_conversion returns
  // normally after a stream failure.
  if (!staged.commit()) throw staged.failure(false, false);
}

// The specified class as a source of conversions; its reads throw.
struct GORV::conversion {
  // The result refers to g through a pointer to its tensors and through captured references. It
  // must be used up before g opens another file, which convert_model does only after the
  // conversion has returned.
  static gorvel_detail::conversion_source source(GORV& g) {
    gorvel_detail::conversion_source src;
    src.path = g.model_path;
    src.records = &g.tensors;
    src.num_layers = g.num_layers;
    src.identities = gorvel_detail::identities_of(g.model_path, g.shard_files());
    src.check_range = [&g](const tensor_metadata& record) { g._require_data_range(record); };
    src.layout = [&g] { return g._layout_problems(); };
    src.read = [&g](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
      g._read_range(dst, record, at, n);
    };
    return src;
  }
};

void GORV::_convert_llama(std::ofstream& out) {
  // Writes to a stream the caller owns, with no staging and no progress callback. A failed write
  // is left for the caller to find in the stream's state.
  const gorvel_detail::conversion_source src = conversion::source(*this);
  try {
    const auto sources = gorvel_detail::conversion_sources(src);
    gorvel_detail::write_conversion(src, sources, gorvel_detail::output_records(sources), out, {});
  } catch (const gorvel::error& e) {
    gorvel_detail::end_process(e);
  }
}

std::vector<tensor_metadata> GORV::conversion_plan() {
  // A converted model is refused by an exception, while a source that cannot be converted ends the
  // process below.
  if (is_a_quantized_model) throw std::runtime_error(gorvel_detail::converted_refusal(model_path));
  try {
    // Runs the same checks and layout steps as a real conversion but stops before any output, so
    // the plan's names, shapes and offsets match what convert_model would write.
    return gorvel_detail::output_records(
        gorvel_detail::conversion_sources(conversion::source(*this)));
  } catch (const gorvel::error& e) {
    gorvel_detail::end_process(e);
  }
}

void GORV::convert_model(std::string output_path) {
  convert_model(std::move(output_path), gorvel::convert_options{});
}

void GORV::convert_model(std::string output_path, const progress_callback& progress) {
  gorvel::convert_options options;
  // Only the callback is set; the other options keep their defaults.
  options.progress = progress;
  convert_model(std::move(output_path), options);
}

void GORV::convert_model(std::string output_path, const gorvel::convert_options& options) {
  // Tested before the output path is touched, so a refused call leaves any existing file there
  // alone.
  if (is_a_quantized_model) throw std::runtime_error(gorvel_detail::converted_refusal(model_path));
  try {
    gorvel_detail::convert(conversion::source(*this), output_path, options);
  } catch (const gorvel::error& e) {
    gorvel_detail::end_process(e);
  } catch (const gorvel_detail::callback_exception& c) {
    // Unwraps the callback's exception, so the caller catches exactly what its own callback threw.
    std::rethrow_exception(c.inner);
  }

  // The output is complete and in place; should it not open again, say so
  // rather than leave the reader's message alone to suggest that nothing was
  // written.
  const std::vector<gorvel::problem> reopening = gorvel::check_container(output_path);
  if (!reopening.empty())
    fail("Converted model written to " + output_path +
         " (the output is complete), but it cannot be opened again: " + reopening.front().message);
  // From here on the object describes the converted file. _grap_metadata finds its packed records
  // and sets the flag, so a further convert_model on this object is refused.
  switch_model(output_path);
  _grap_metadata();
}

// --- Dequantization ----------------------------------------------------------

namespace {

// Used in static assertions, so that another element type fails at compile time with a clear
// message.
template <typename T>
constexpr bool dequantized_type =
    std::is_same<T, bfloat16_t>::value || std::is_same<T, float>::value;

// Takes the column count as text because its callers hold it in different types; a negative int is
// then shown as it was given.
std::string cols_refusal(const char* who, std::size_t multiple, const std::string& cols) {
  return std::string(who) + ": cols must be a positive multiple of " + std::to_string(multiple) +
         ", not " + cols;
}

// Sizes an empty output to `n` bytes. With `strict`, what the buffer would
// refuse is thrown as gorvel::error first (nothing to produce, a view, a size
// above the limit) and a failed allocation as std::bad_alloc; without it the
// buffer's own std::runtime_error passes, as the specified class has it.
void size_output(bytes& output, std::size_t n, const char* who, bool strict) {
  if (strict) {
    if (n == 0)
      throw gorvel::error(gorvel::errc::invalid_argument,
                          std::string(who) + ": nothing to produce: the input holds no weights");
    // An output of size 0 that still has a data pointer is a view of someone else's memory, which
    // is not to be replaced by an allocation.
    if (output.data() != nullptr)
      throw gorvel::error(gorvel::errc::invalid_argument,
                          std::string(who) + ": an empty view cannot be sized as the output");
    if (n > bytes::max_allocation)
      throw gorvel::error(gorvel::errc::invalid_argument,
                          std::string(who) + ": the output of " + std::to_string(n) +
                              " bytes is above the buffer limit of " +
                              std::to_string(bytes::max_allocation));
    try {
      output.resize(n);
    } catch (const std::runtime_error&) {
      // The causes tested above are ruled out by now, so a refusal by the buffer at this point is
      // reported as memory running out.
      throw std::bad_alloc();
    }
    return;
  }
  output.resize(n);
}

std::string mismatch(std::size_t actual, std::size_t expected) {
  return "Weight size mismatch: " + std::to_string(actual) + " != " + std::to_string(expected);
}

template <typename T>
void dequantize_packed_core(bytes& output, const bytes& packed, std::size_t cols, const char* who,
                            bool strict, unsigned threads = 1) {
  static_assert(dequantized_type<T>, "dequantization gives bfloat16_t or float");
  if (cols == 0 || cols % cols_per_chunk != 0)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        cols_refusal(who, cols_per_chunk, std::to_string(cols)));
  // A row block is this many chunks side by side, so the chunk count must divide by it. At 512
  // columns there are 2 per row block, and 7 chunks would leave half a block over.
  const size_t column_blocks = cols / cols_per_chunk;
  const size_t chunks = packed.size() / bytes_per_chunk;
  if (chunks % column_blocks != 0)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        std::string(who) + ": gorv_weight holds " + std::to_string(chunks) +
                            " chunks, not a multiple of the " + std::to_string(column_blocks) +
                            " column blocks of cols " + std::to_string(cols));
  // Sizes of this form are compared in bytes.
  const size_t expected = chunks * weights_per_chunk * sizeof(T);
  // An empty output is sized to fit; one that has a size must match exactly and is then written in
  // place.
  if (output.size() == 0)
    size_output(output, expected, who, strict);
  else if (output.size() != expected)
    throw gorvel::error(gorvel::errc::size_mismatch, mismatch(output.size(), expected));

  const kernels::isa isa = kernels::best_decoding_isa();
  if constexpr (std::is_same<T, float>::value)
    kernels::dequant_packed_f32(isa, packed.data(), chunks, cols,
                                reinterpret_cast<float*>(output.data()), threads);
  else
    kernels::dequant_packed_bf16(isa, packed.data(), chunks, cols,
                                 reinterpret_cast<std::uint16_t*>(output.data()), threads);
}

template <typename T>
void dequantize_unpacked_core(buffer<T>& output, const buffer<unsigned int>& qweight,
                              const buffer<bfloat16_t>& scales, const buffer<int>& zero_points,
                              std::size_t cols, const char* who, bool strict,
                              unsigned threads = 1) {
  static_assert(dequantized_type<T>, "dequantization gives bfloat16_t or float");
  // Unpacked weights need only whole groups of 32 columns, not the 256 of the packed form.
  if (cols == 0 || cols % group != 0)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        cols_refusal(who, group, std::to_string(cols)));
  // The scales set the amount of work: 32 weights for each. The other two inputs may be longer,
  // and their surplus is not used.
  const size_t groups = scales.size();
  // Dividing first keeps groups * 4 from wrapping to a small number that a short qweight would
  // satisfy.
  if (groups > SIZE_MAX / 4 || qweight.size() < groups * 4)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        std::string(who) + ": qweight holds " + std::to_string(qweight.size()) +
                            " words, fewer than the 4 x " + std::to_string(groups) +
                            " that the scales need");
  if (zero_points.size() < groups)
    throw gorvel::error(gorvel::errc::invalid_argument, std::string(who) + ": zero_points holds " +
                                                            std::to_string(zero_points.size()) +
                                                            " values, fewer than the " +
                                                            std::to_string(groups) + " scales");
  // Sizes of this form are compared in elements. An output whose bytes are
  // not a whole number of elements (sized through `bytes&`) has no element
  // count to compare, so it is reported in bytes, with the reason.
  const size_t expected = groups * group;
  // The qualified call gives the size in bytes, where the buffer's own size() counts elements. The
  // difference matters for the remainder test below.
  const size_t output_bytes = output.bytes::size();
  if (output_bytes == 0) {
    // Checked before the multiplication in the strict branch, where a wrapped byte count could
    // pass the limit test in size_output.
    if (strict && expected > SIZE_MAX / sizeof(T))
      throw gorvel::error(gorvel::errc::invalid_argument,
                          std::string(who) + ": the output of " + std::to_string(expected) +
                              " elements is above the buffer limit");
    // The strict branch sizes through bytes& and so passes bytes; the other calls the typed
    // resize, which takes elements.
    if (strict)
      size_output(output, expected * sizeof(T), who, true);
    else
      output.resize(expected);
  } else if (output_bytes % sizeof(T) != 0) {
    throw gorvel::error(gorvel::errc::size_mismatch,
                        mismatch(output_bytes, expected * sizeof(T)) + ": the output holds " +
                            std::to_string(output_bytes) + " bytes, not a whole number of " +
                            std::to_string(sizeof(T)) + "-byte elements; " +
                            std::to_string(expected) + " elements expected");
  } else if (output.size() != expected) {
    throw gorvel::error(gorvel::errc::size_mismatch, mismatch(output.size(), expected));
  }

  const kernels::isa isa = kernels::best_isa();
  const auto* s = reinterpret_cast<const std::uint16_t*>(scales.data());
  // Both kernels also get the groups per row, cols / 32, beside the thread count. The total work
  // is still given by `groups`.
  if constexpr (std::is_same<T, float>::value)
    kernels::dequant_unpacked_f32(isa, qweight.data(), s, zero_points.data(), groups, output.data(),
                                  threads, cols / group);
  else
    kernels::dequant_unpacked_bf16(isa, qweight.data(), s, zero_points.data(), groups,
                                   reinterpret_cast<std::uint16_t*>(output.data()), threads,
                                   cols / group);
}

// The specified operations' failure styles over the throwing core: a size
// mismatch ends the process, an inconsistent argument is std::invalid_argument.
template <typename F>
void as_specified(F&& f) {
  try {
    f();
  } catch (const gorvel::error& e) {
    // Only this kind ends the process. The others are rethrown as std::invalid_argument with the
    // same text, dropping the kind and the path.
    if (e.kind() == gorvel::errc::size_mismatch) gorvel_detail::end_process(e);
    throw std::invalid_argument(e.what());
  }
}

// Put into messages so that they name the public method and not the shared core beneath it.
constexpr const char* specified_name = "gorv_dequantize";

}  // namespace

template <typename T>
void GORV::gorv_dequantize(bytes& output, bytes& gorv_weight, int cols) {
  // The sign has to be tested before the cast: -256 as a size_t is still a multiple of 256 and
  // would pass the core's own test as an enormous width.
  if (cols <= 0)
    throw std::invalid_argument(cols_refusal(specified_name, cols_per_chunk, std::to_string(cols)));
  as_specified([&] {
    dequantize_packed_core<T>(output, gorv_weight, static_cast<size_t>(cols), specified_name,
                              false);
  });
}

template <typename T>
void GORV::gorv_dequantize(buffer<T>& output, buffer<unsigned int>& qweight,
                           buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols) {
  // As in the packed overload, a negative count such as -32 would survive the cast as a multiple
  // of 32.
  if (cols <= 0)
    throw std::invalid_argument(cols_refusal(specified_name, group, std::to_string(cols)));
  as_specified([&] {
    dequantize_unpacked_core<T>(output, qweight, scales, zero_points, static_cast<size_t>(cols),
                                specified_name, false);
  });
}

template <typename T>
void gorvel::dequantize_packed(bytes& output, const bytes& packed, std::size_t cols) {
  // Strict mode lets the core's gorvel::error through unchanged, in contrast to the GORV methods,
  // which translate it in as_specified.
  dequantize_packed_core<T>(output, packed, cols, "dequantize_packed", true);
}

template <typename T>
void gorvel::dequantize_packed(bytes& output, const bytes& packed, std::size_t cols,
                               const dequantize_matrix_options& options) {
  dequantize_packed_core<T>(output, packed, cols, "dequantize_packed", true, options.threads);
}

template <typename T>
void gorvel::dequantize_unpacked(buffer<T>& output, const buffer<unsigned int>& qweight,
                                 const buffer<bfloat16_t>& scales, const buffer<int>& zero_points,
                                 std::size_t cols) {
  dequantize_unpacked_core<T>(output, qweight, scales, zero_points, cols, "dequantize_unpacked",
                              true);
}

template <typename T>
void gorvel::dequantize_unpacked(buffer<T>& output, const buffer<unsigned int>& qweight,
                                 const buffer<bfloat16_t>& scales, const buffer<int>& zero_points,
                                 std::size_t cols, const dequantize_matrix_options& options) {
  dequantize_unpacked_core<T>(output, qweight, scales, zero_points, cols, "dequantize_unpacked",
                              true, options.threads);
}

// The template bodies are visible only in this source file, so other code can link only against
// the instantiations listed from here on. A new element type needs entries here as well as in
// dequantized_type and the kernel selection.
template GORVEL_API void gorvel::dequantize_packed<bfloat16_t>(bytes&, const bytes&, std::size_t);
template GORVEL_API void gorvel::dequantize_packed<float>(bytes&, const bytes&, std::size_t);
template GORVEL_API void gorvel::dequantize_packed<bfloat16_t>(bytes&, const bytes&, std::size_t,
                                                               const dequantize_matrix_options&);
template GORVEL_API void gorvel::dequantize_packed<float>(bytes&, const bytes&, std::size_t,
                                                          const dequantize_matrix_options&);
template GORVEL_API void gorvel::dequantize_unpacked<bfloat16_t>(buffer<bfloat16_t>&,
                                                                 const buffer<unsigned int>&,
                                                                 const buffer<bfloat16_t>&,
                                                                 const buffer<int>&, std::size_t,
                                                                 const dequantize_matrix_options&);
template GORVEL_API void gorvel::dequantize_unpacked<float>(buffer<float>&,
                                                            const buffer<unsigned int>&,
                                                            const buffer<bfloat16_t>&,
                                                            const buffer<int>&, std::size_t,
                                                            const dequantize_matrix_options&);
template GORVEL_API void gorvel::dequantize_unpacked<bfloat16_t>(buffer<bfloat16_t>&,
                                                                 const buffer<unsigned int>&,
                                                                 const buffer<bfloat16_t>&,
                                                                 const buffer<int>&, std::size_t);
template GORVEL_API void gorvel::dequantize_unpacked<float>(buffer<float>&,
                                                            const buffer<unsigned int>&,
                                                            const buffer<bfloat16_t>&,
                                                            const buffer<int>&, std::size_t);
template GORVEL_API void GORV::gorv_dequantize<bfloat16_t>(bytes&, bytes&, int);
template GORVEL_API void GORV::gorv_dequantize<float>(bytes&, bytes&, int);
template GORVEL_API void GORV::gorv_dequantize<bfloat16_t>(buffer<bfloat16_t>&,
                                                           buffer<unsigned int>&,
                                                           buffer<bfloat16_t>&, buffer<int>&, int);
template GORVEL_API void GORV::gorv_dequantize<float>(buffer<float>&, buffer<unsigned int>&,
                                                      buffer<bfloat16_t>&, buffer<int>&, int);
