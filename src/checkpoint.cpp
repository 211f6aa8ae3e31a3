/*
 * Writes a model with packed 4-bit weights, either a converted container or the source form, as a
 * checkpoint of plain F32, F16 or BF16 tensors. dequantize_model turns the container's records
 * into a plan, spreads the plan over files, checks the output folder, and stages each file before
 * it commits the first. Per tensor, writer_of_values reads a step, converts or decodes it, and
 * hands the buffer to write_behind, whose thread writes it while the next step is prepared. The
 * plan fixes the order of both the header offsets and the data, so the two must be walked alike.
 * Refusals and failures are thrown as errors.
 */
#include "gorvel/checkpoint.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.hpp"
#include "conversion.hpp"
#include "fail.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/llama.hpp"
#include "half.hpp"
#include "kernels/kernels.hpp"

namespace gorvel {

// These are the dtype names of a container's header: they are written into the new records and
// compared with a stored record's dtype to see whether its bytes can pass unconverted. The last
// case leaves the switch, so each path ends in a return without a default label.
const char* float_type_name(float_type type) noexcept {
  switch (type) {
    case float_type::f32:
      return "F32";
    case float_type::f16:
      return "F16";
    case float_type::bf16:
      break;
  }
  return "BF16";
}

namespace {

namespace kernels = gorvel_kernels;
using gorvel::layout::bytes_per_chunk;
using gorvel::layout::cols_per_chunk;
using gorvel::layout::rows_per_chunk;

// The spelling config.json uses under torch_dtype, as against the header's names from
// float_type_name.
const char* torch_dtype_of(float_type type) {
  switch (type) {
    case float_type::f32:
      return "float32";
    case float_type::f16:
      return "float16";
    case float_type::bf16:
      break;
  }
  return "bfloat16";
}

std::size_t width_of(float_type type) { return type == float_type::f32 ? 4 : 2; }

// The size test has to come first: for a string shorter than the suffix the subtraction would wrap
// around.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Where a written tensor's values come from.
enum class origin {
  plain,             // a float tensor, converted to the output type
  packed_source,     // code words with their scale and zero point companions
  packed_converted,  // packed chunks, padded rows included
};

// One entry of the plan: what to read and what to write for it. The record pointers are borrowed
// from the container's list, so the container must outlive the plan.
struct out_tensor {
  std::string name;
  origin from = origin::plain;
  const tensor_metadata* record = nullptr;
  const tensor_metadata* scale = nullptr;  // packed_source only
  const tensor_metadata* zero = nullptr;
  std::size_t rows = 0;  // packed: rows written (the source's)
  std::size_t cols = 0;  // packed: columns
  std::vector<std::size_t> shape;
  std::uint64_t bytes = 0;  // written
  // Index into the list of output files; it stays 0 when one file takes the whole plan.
  std::size_t shard = 0;
};

// One more than the largest N of "model.layers.N.input_layernorm.weight"
// (N in decimal digits), 0 when there is none.
int layer_count(const std::vector<tensor_metadata>& records) {
  static const std::string prefix = llama::layer_prefix;
  static const std::string suffix = llama::input_layernorm;
  long long layers = 0;
  for (const auto& r : records) {
    // A name exactly as long as prefix and suffix together has no digits between them, hence "<=";
    // this also keeps the length passed to substr below from wrapping.
    if (r.name.size() <= prefix.size() + suffix.size() ||
        r.name.compare(0, prefix.size(), prefix) != 0 || !ends_with(r.name, suffix))
      continue;
    const std::string digits =
        r.name.substr(prefix.size(), r.name.size() - prefix.size() - suffix.size());
    // Nine digits at most keep the result within an int: 999999999 + 1 still fits. The digit test
    // also turns away signs and spaces, which stoll would accept.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // Layers count from zero, so "model.layers.31.input_layernorm.weight" gives 32. Gaps in the
    // numbering don't matter, as the largest number decides.
    layers = std::max(layers, std::stoll(digits) + 1);
  }
  return static_cast<int>(layers);
}

// The types widen can read. It takes whatever is neither F32 nor BF16 for F16, so a dtype has to
// pass here before its tensor enters the plan.
bool is_float_type(const std::string& dtype) {
  return dtype == "F32" || dtype == "BF16" || dtype == "F16";
}

// The regular file at `path`, at most `limit` bytes, as text; false when
// there is no regular file there.
bool read_small_file(const std::string& path, std::uint64_t limit, std::string& text) {
  // stat follows links, so a link to a regular file counts as one. A missing file is an ordinary
  // answer, false, while one that is there but too large or unreadable throws.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    throw error(errc::format,
                "too large to be a model's configuration: " + path + " holds " +
                    std::to_string(st.st_size) + " bytes, more than " + std::to_string(limit),
                path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error(errc::io, "cannot read " + path + ": " + std::strerror(errno), path);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw error(errc::io, "cannot read " + path, path);
  return true;
}

// 16 x 1048576 = 16777216 bytes, compared with the file's size before any of it is loaded.
constexpr std::uint64_t max_config_bytes = std::uint64_t{16} << 20;

// A whole number of config.json, or 0 when it has none.
std::uint64_t config_number(const nlohmann::json& config, const char* key) {
  // Without a config.json the value stays null, and each number asked of it reads as 0, the same
  // as a missing key.
  if (!config.is_object()) return 0;
  const auto it = config.find(key);
  // A negative number, a fraction or a number in quotes also counts as absent.
  if (it == config.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// The rows that a converted model's packed weight had before padding.
std::size_t source_rows(const container& model, const std::string& name, std::size_t padded,
                        const nlohmann::json& config, const std::string& config_path) {
  // One dimension of another tensor of the model, or 0 when that tensor is absent or not a matrix.
  // A 0 is not refused here but by the check at the end, which names the tensor it was sought
  // from.
  auto record_dim = [&](const std::string& tensor, std::size_t dim) -> std::size_t {
    if (!model.contains(tensor)) return 0;
    const tensor_metadata& r = model.record(tensor);
    return r.shape.size() == 2 ? r.shape[dim] : 0;
  };
  std::size_t rows = 0;
  std::string why;
  const std::uint64_t heads = config_number(config, "num_attention_heads");
  const std::uint64_t kv_heads = config_number(config, "num_key_value_heads");
  const std::uint64_t hidden = config_number(config, "hidden_size");
  std::uint64_t head_dim = config_number(config, "head_dim");
  const bool explicit_head_dim = head_dim != 0;
  // Hidden size 4096 with 32 heads gives a head_dim of 128. When the division leaves a remainder
  // head_dim stays 0, which counts as unknown below.
  if (head_dim == 0 && heads != 0 && hidden % heads == 0) head_dim = hidden / heads;
  if (name == llama::lm_head) {
    rows = record_dim(llama::embed_tokens, 0);
    why = std::string("the rows of ") + llama::embed_tokens;
  } else if (ends_with(name, llama::k_proj) || ends_with(name, llama::v_proj)) {
    // The zero tests come before the division they protect, and the division shows that the
    // product below fits. With 8 key-value heads of 128 the weight has 1024 rows.
    if (kv_heads == 0 || head_dim == 0 || kv_heads > SIZE_MAX / head_dim)
      throw error(errc::unsupported,
                  "cannot tell the rows of " + name + " from " + model.path() + " (" +
                      std::to_string(padded) +
                      " with padding): a config.json beside it with num_key_value_heads and "
                      "num_attention_heads (or head_dim) gives them",
                  model.path(), name);
    rows = static_cast<std::size_t>(kv_heads * head_dim);
    why = "num_key_value_heads x head_dim of " + config_path;
  } else if (ends_with(name, llama::q_proj) && explicit_head_dim && heads != 0) {
    // Only a head_dim stated in config.json can make this product differ from the hidden size. A
    // derived one gives the hidden size back, so that case is left to the last branch, which needs
    // no config.json.
    rows = static_cast<std::size_t>(heads * head_dim);
    why = "num_attention_heads x head_dim of " + config_path;
  } else if (ends_with(name, llama::gate_proj) || ends_with(name, llama::up_proj)) {
    // down_proj takes what gate_proj and up_proj put out, so its columns are their rows. Padding
    // is added to rows alone, so a packed record's columns can be used as they stand.
    const std::string down = name.substr(0, name.find(".mlp.")) + llama::down_proj;
    rows = record_dim(down, 1);
    why = "the columns of " + down;
  } else {
    rows = record_dim(llama::embed_tokens, 1);
    why = std::string("the columns of ") + llama::embed_tokens + " (the hidden size)";
  }
  // The derived count is only believed if padding it gives exactly the stored rows. This catches a
  // config.json that belongs to another model, as well as a 0 from a missing tensor.
  if (rows == 0 || rows > padded || gorvel::layout::padded_rows(rows) != padded)
    throw error(errc::format,
                name + " of " + model.path() + " has " + std::to_string(padded) +
                    " rows with padding, which cannot hold the " + std::to_string(rows) +
                    " rows that " + why + " give",
                model.path(), name);
  return rows;
}

// --- The output folder ------------------------------------------------------

// Whether a file name is one of a model's weight files, which are not copied.
bool is_model_file(const std::string& name) {
  // Names are matched by their ending: "model.safetensors.index.json" is caught by ".index.json",
  // while config.json is not caught and gets copied. The same test decides which files already in
  // the output folder are refused.
  for (const char* suffix :
       {".safetensors", ".gorv", ".bin", ".pt", ".pth", ".gguf", ".index.json"})
    if (ends_with(name, suffix)) return true;
  return false;
}

// Names without the folder, sorted because readdir promises no order; the copies and the report
// then come out in the same order on each run. A folder that cannot be opened gives an empty list.
std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat instead of the entry's own type, so that links to regular files are included and
    // subfolders are not.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Compares device and inode, so two spellings of a path, or a link, are recognised as one. When
// either path cannot be examined the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A file being written: staged, committed once every file is complete.
struct staged {
  staged(const std::string& path, std::uint64_t size, const write_options& options)
      : file(path, size, options) {
    // After construction the stream can be used without a further test, since a file that did not
    // open has already thrown.
    if (!file.is_open()) throw error(errc::io, "cannot create " + path + ": " + file.error(), path);
  }
  void write(const void* data, std::size_t n) {
    if (!gorvel_detail::write_block(file.stream(), data, n)) fail();
  }
  [[noreturn]] void fail() {
    // Both texts are taken before discard, so that the message does not depend on what discard
    // leaves in the file object.
    const std::string why = file.error();
    const std::string path = file.destination();
    file.discard();
    throw error(errc::io, "cannot write " + path + ": " + (why.empty() ? "the write failed" : why),
                path);
  }
  // Open to callers because dequantize_model writes the header through its stream and later
  // flushes and commits it directly.
  gorvel_detail::staged_file file;
};

// --- Values -----------------------------------------------------------------

// `n` floats into the output type at `dst`.
void store(float_type type, const float* src, std::size_t n, unsigned char* dst, kernels::isa isa) {
  switch (type) {
    case float_type::f32:
      std::memcpy(dst, src, n * 4);
      return;
    case float_type::bf16: {
      // This cast needs dst aligned for 16-bit values, which the start of a vector's heap buffer
      // is. The F16 case copies bytes instead and has no such need.
      auto* out = reinterpret_cast<std::uint16_t*>(dst);
      kernels::to_bf16(isa, src, out, n);
      return;
    }
    case float_type::f16:
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = gorvel_detail::float_to_half(src[i]);
        std::memcpy(dst + 2 * i, &h, 2);
      }
      return;
  }
}

// `n` elements of a stored float type as floats.
void widen(const std::string& dtype, const unsigned char* src, std::size_t n, float* dst) {
  if (dtype == "F32") {
    std::memcpy(dst, src, n * 4);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, src + 2 * i, 2);
    if (dtype == "BF16") {
      // A BF16 value is the upper half of the F32 with the same value: 0x3F80 becomes 0x3F800000,
      // which is 1.0. Widening is therefore exact.
      const std::uint32_t wide = std::uint32_t{bits} << 16;
      std::memcpy(dst + i, &wide, 4);
    } else {
      dst[i] = gorvel_detail::half_to_float(bits);
    }
  }
}

// Bytes of a plain tensor converted per step, and rows of packed weights
// per step (about as many values).
constexpr std::size_t step_values = std::size_t{1} << 20;

// Writes on a thread of its own, one block at a time, while the caller
// prepares the next; inline when it has no thread. A failed write is thrown
// on the caller's thread, by the next put or by drain.
class write_behind {
 public:
  // When no thread is wanted thread_ stays unjoinable, and that is what put, drain and the
  // destructor test to do their work inline.
  explicit write_behind(bool threaded) {
    if (!threaded) return;
    try {
      // Started in the constructor's body, when the mutex, the conditions and the job slot already
      // exist; the thread uses them at once.
      thread_ = std::thread([this] { work(); });
    } catch (...) {
      // No thread (none to start, or no memory for one): every write is the
      // caller's.
    }
  }
  // The thread holds this object's address, so the object must neither be copied nor move.
  write_behind(const write_behind&) = delete;
  write_behind& operator=(const write_behind&) = delete;
  // Lets the pending write end before asking the thread to stop, so that its buffer and file are
  // no longer in use when this returns. A failure still stored is dropped here: a caller that
  // wants to hear of it must call drain first.
  ~write_behind() {
    if (!thread_.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return job_.to == nullptr; });
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // Writes `n` bytes at `data` to `to`; `data` must stay as it is until the
  // next put, or drain, returns (each put first waits for the one before).
  void put(staged& to, const void* data, std::size_t n) {
    if (!thread_.joinable()) {
      to.write(data, n);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // There is a single job slot. Waiting for it to empty is what frees the previous buffer, and a
    // failure of that earlier write is thrown before the new job is taken.
    done_.wait(lock, [this] { return job_.to == nullptr; });
    rethrow(lock);
    job_ = {&to, data, n};
    lock.unlock();
    ready_.notify_one();
  }

  // Waits for the last put.
  void drain() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return job_.to == nullptr; });
    rethrow(lock);
  }

 private:
  // A null `to` means the slot is free, and both conditions wait on that. It stays set for as long
  // as the write lasts, not just until the thread picks the job up.
  struct job {
    staged* to = nullptr;
    const void* data = nullptr;
    std::size_t n = 0;
  };

  // The unused parameter makes the caller show that it holds the mutex. The stored failure is
  // cleared before it is thrown, so it is reported once.
  void rethrow(std::unique_lock<std::mutex>&) {
    if (!failure_) return;
    std::exception_ptr e = failure_;
    failure_ = nullptr;
    std::rethrow_exception(e);
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stop_ || job_.to != nullptr; });
      // Reached with an empty slot only when stop_ is set; a job still in the slot would be
      // written first.
      if (job_.to == nullptr) return;
      // The job is copied so that the slow write runs without the mutex, while job_ itself stays
      // set to mark the slot as busy.
      const job j = job_;
      lock.unlock();
      std::exception_ptr e;
      try {
        j.to->write(j.data, j.n);
      } catch (...) {
        // An exception that left the thread's function would end the process, so it is kept for
        // the caller's thread.
        e = std::current_exception();
      }
      lock.lock();
      // The failure is stored under the same lock that frees the slot, so a caller that sees the
      // slot free also sees the failure. An earlier failure not yet thrown is kept in preference
      // to a later one.
      if (e && !failure_) failure_ = e;
      job_ = {};
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  job job_;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::thread thread_;
};

// Converts one planned tensor at a time, in steps that alternate between two sets of buffers. Step
// 0 fills side 0 and puts it; step 1 fills side 1, and its put returns only once step 0 is
// written; step 2 can then refill side 0. Each step must therefore flip exactly once and put
// exactly once.
class writer_of_values {
 public:
  // With `threads` other than 1, the writes go on a thread of their own.
  writer_of_values(container& model, float_type type, unsigned threads)
      : model_(model), type_(type), writes_(threads != 1) {}

  // Every value handed to the writes is written.
  void finish_tensor() { writes_.drain(); }

  void plain(const out_tensor& t, staged& out) {
    const tensor_metadata& r = *t.record;
    const std::size_t in_width = r.dtype == "F32" ? 4 : 2;
    const std::size_t count = r.byte_size / in_width;
    // 2500000 values go in steps of 1048576, 1048576 and 402848. Values are counted in `done`, and
    // read_range is given the matching byte offset within the tensor.
    for (std::size_t done = 0; done < count; flip()) {
      const std::size_t n = std::min(step_values, count - done);
      auto& raw = raw_[side_];
      auto& result = out_[side_];
      raw.resize(n * in_width);
      floats_.resize(n);
      result.resize(n * width_of(type_));
      model_.read_range(r.name, std::uint64_t{done} * in_width, raw.data(), raw.size());
      if (r.dtype == dtype_name()) {
        // The bytes pass through unchanged, without a round trip through float. Here the writing
        // thread reads raw_ itself, which is why that buffer comes in a pair too.
        writes_.put(out, raw.data(), raw.size());  // already of the output type
      } else {
        widen(r.dtype, raw.data(), n, floats_.data());
        store(type_, floats_.data(), n, result.data(), isa_);
        writes_.put(out, result.data(), result.size());
      }
      done += n;
    }
  }

  // A packed weight, a few row blocks at a time: a source's blocks are
  // packed first, so that both forms go through the one dequantization.
  void packed(const out_tensor& t, staged& out) {
    const std::size_t col_blocks = t.cols / cols_per_chunk;
    const std::size_t block_values = rows_per_chunk * t.cols;
    // At least one row block per step: a matrix so wide that one block exceeds step_values would
    // otherwise give a step of 0, and the loop would not advance.
    const std::size_t step = std::max<std::size_t>(1, step_values / block_values);
    const std::size_t blocks = gorvel::layout::padded_rows(t.rows) / rows_per_chunk;
    for (std::size_t b = 0; b < blocks; b += step, flip()) {
      const std::size_t n_blocks = std::min(step, blocks - b);
      const std::size_t row0 = b * rows_per_chunk;
      // Rows of the source in this step. Only the last step can have fewer than its blocks hold,
      // because t.rows excludes the padding.
      const std::size_t n_rows = std::min(t.rows, row0 + n_blocks * rows_per_chunk) - row0;
      chunks_.resize(n_blocks * col_blocks * bytes_per_chunk);
      if (t.from == origin::packed_converted)
        model_.read_range(t.name, std::uint64_t{b} * col_blocks * bytes_per_chunk, chunks_.data(),
                          chunks_.size());
      else
        pack_source(t, row0, n_rows, n_blocks);
      // The decoders write whole row blocks; the padded rows past n_rows
      // are not written out.
      const std::size_t n_values = n_rows * t.cols;
      auto& result = out_[side_];
      if (type_ == float_type::bf16 || type_ == float_type::f32) {
        // Straight into the written block; for bfloat16 in one pass, the
        // decoder rounding the float value once, as to_bf16 would.
        const std::size_t w = width_of(type_);
        result.resize(n_blocks * block_values * w);
        if (type_ == float_type::bf16)
          kernels::dequant_packed_bf16(decoding_isa_, chunks_.data(), n_blocks * col_blocks, t.cols,
                                       reinterpret_cast<std::uint16_t*>(result.data()));
        else
          kernels::dequant_packed_f32(decoding_isa_, chunks_.data(), n_blocks * col_blocks, t.cols,
                                      reinterpret_cast<float*>(result.data()));
        // The buffer was sized for whole row blocks, but only the real rows are handed on. The
        // flip sits in the loop's header so that the continue below still changes sides.
        writes_.put(out, result.data(), n_values * w);
        continue;
      }
      // F16 has no decoder of its own here: the blocks are decoded to floats first, and only the
      // real rows are then converted.
      floats_.resize(n_blocks * block_values);
      kernels::dequant_packed_f32(decoding_isa_, chunks_.data(), n_blocks * col_blocks, t.cols,
                                  floats_.data());
      result.resize(n_values * width_of(type_));
      store(type_, floats_.data(), n_values, result.data(), isa_);
      writes_.put(out, result.data(), result.size());
    }
  }

 private:
  const char* dtype_name() const { return float_type_name(type_); }

  // Fills chunks_ with the same packed form that a converted model stores, from the rows row0 to
  // row0 + n_rows of the code words and their two companions.
  void pack_source(const out_tensor& t, std::size_t row0, std::size_t n_rows,
                   std::size_t n_blocks) {
    // A 32-bit word holds eight 4-bit codes: 4096 columns take 512 words, or 2048 bytes, a row.
    // Scales are 2 bytes and zero points 4 bytes, one of each per group, which gives the factors
    // in the reads below.
    const std::size_t words = t.cols / 8;
    const std::size_t groups = t.cols / gorvel::layout::group_size;
    // Room for whole blocks, though only n_rows rows are read. A reused vector keeps its old
    // elements, so rows past the last real one may hold an earlier step's data; `valid` below
    // tells the packer where the real rows end.
    q_.resize(n_blocks * rows_per_chunk * words);
    s_.resize(n_blocks * rows_per_chunk * groups);
    z_.resize(n_blocks * rows_per_chunk * groups);
    model_.read_range(t.record->name, std::uint64_t{row0} * words * 4, q_.data(),
                      n_rows * words * 4);
    model_.read_range(t.scale->name, std::uint64_t{row0} * groups * 2, s_.data(),
                      n_rows * groups * 2);
    model_.read_range(t.zero->name, std::uint64_t{row0} * groups * 4, z_.data(),
                      n_rows * groups * 4);
    const std::size_t col_blocks = t.cols / cols_per_chunk;
    for (std::size_t k = 0; k < n_blocks; ++k) {
      const std::size_t first = k * rows_per_chunk;
      // The real rows of block k. For one full block plus 3 rows, k = 0 gives the full block and k
      // = 1 gives 3. The inner min keeps the subtraction from wrapping for a block that starts
      // past the last row.
      const std::size_t valid = std::min(rows_per_chunk, n_rows - std::min(n_rows, first));
      kernels::pack_row_block(isa_, chunks_.data() + k * col_blocks * bytes_per_chunk,
                              q_.data() + first * words, s_.data() + first * groups,
                              z_.data() + first * groups, t.cols, valid);
    }
  }

  // The other of the two output buffers: one is being written while the
  // next step fills the other.
  void flip() { side_ ^= 1; }

  container& model_;
  float_type type_;
  // Packing and float conversion use this instruction set; the dequantizing kernels are given
  // decoding_isa_, which is chosen separately.
  kernels::isa isa_ = kernels::best_isa();
  kernels::isa decoding_isa_ = kernels::best_decoding_isa();
  std::vector<unsigned char> raw_[2];
  // Single, like floats_, q_, s_ and z_ below: a step has finished with them before its put, so
  // the writing thread does not touch them.
  std::vector<unsigned char> chunks_;
  std::vector<unsigned char> out_[2];
  std::size_t side_ = 0;
  std::vector<float> floats_;
  std::vector<std::uint32_t> q_;
  std::vector<std::uint16_t> s_;
  std::vector<std::int32_t> z_;
  // Last: its thread stops before the buffers it writes go.
  write_behind writes_;
};

}  // namespace

// The model and its configuration are examined in full before the output folder is created, so a
// model refused for its tensors leaves no new folder behind.
dequantize_report dequantize_model(const std::string& model_dir, const std::string& out_dir,
                                   const dequantize_options& options) {
  if (out_dir.empty()) throw error(errc::invalid_argument, "dequantize_model: empty OUT_DIR");
  const model_location where = locate_model(model_dir);
  if (where.file == model_file::none)
    throw error(
        errc::not_found,
        "no model in " + model_dir +
            ": it holds none of model.gorv, model.safetensors, model.safetensors.index.json",
        model_dir);
  // Must stay alive to the end: the plan points into its records, and the values are read through
  // it.
  container model(where.path);
  dequantize_report report;
  report.model_file = where.path;
  const std::vector<tensor_metadata>& records = model.records();
  // A single packed record marks the whole model as converted and so decides which way the plan is
  // built.
  for (const auto& r : records) report.converted = report.converted || r.dtype == "GORV";

  // The configuration, when the folder has one.
  const std::string config_path = model_dir + "/config.json";
  nlohmann::json config;
  std::string config_text;
  const bool has_config = read_small_file(config_path, max_config_bytes, config_text);
  if (has_config) {
    // With exceptions turned off, bad syntax gives a discarded value, which is not an object
    // either, so one test covers both cases.
    config = nlohmann::json::parse(config_text, nullptr, false);
    if (!config.is_object())
      throw error(errc::format, "not a JSON object: " + config_path, config_path);
  }

  // The tensors to write.
  std::vector<out_tensor> plan;
  // Names that are written or used up in writing another, such as a packed weight's scale and zero
  // point. Records not in here are reported as left out.
  std::set<std::string> used;
  const std::size_t width = width_of(options.type);
  // Keeps the address of its argument, so it must be given a record of the container and not a
  // copy.
  auto plain = [&](const tensor_metadata& r) {
    if (!is_float_type(r.dtype))
      throw error(errc::unsupported,
                  r.name + " of " + model.path() + " is " + r.dtype +
                      ", not a float type (F32, BF16 or F16) a checkpoint holds",
                  model.path(), r.name);
    out_tensor t;
    t.name = r.name;
    t.record = &r;
    t.shape = r.shape;
    // The number of values times the output width: 1000 bytes of F16 are 500 values, or 2000 bytes
    // as F32.
    t.bytes = std::uint64_t{r.byte_size / (r.dtype == "F32" ? 4 : 2)} * width;
    plan.push_back(t);
    used.insert(r.name);
  };
  if (report.converted) {
    for (const auto& r : records) {
      if (r.dtype != "GORV") {
        plain(r);
        continue;
      }
      const std::size_t padded = r.shape.size() == 2 ? r.shape[0] : 0;
      const std::size_t cols = r.shape.size() == 2 ? r.shape[1] : 0;
      // The order matters: the zero and multiple tests make cols / cols_per_chunk at least 1
      // before anything is divided by it, and the SIZE_MAX test shows that the product on the last
      // line cannot overflow.
      if (padded == 0 || cols == 0 || padded % rows_per_chunk != 0 || cols % cols_per_chunk != 0 ||
          padded / rows_per_chunk > SIZE_MAX / bytes_per_chunk / (cols / cols_per_chunk) ||
          r.byte_size != padded / rows_per_chunk * (cols / cols_per_chunk) * bytes_per_chunk)
        throw error(errc::format,
                    r.name + " of " + model.path() + " is not a packed matrix: shape " +
                        gorvel_detail::shape_text(r.shape) + ", " + std::to_string(r.byte_size) +
                        " bytes",
                    model.path(), r.name);
      out_tensor t;
      t.name = r.name;
      t.from = origin::packed_converted;
      t.record = &r;
      t.cols = cols;
      // The record only knows the padded rows, so the source's count has to be worked out from the
      // rest of the model.
      t.rows = source_rows(model, r.name, padded, config, config_path);
      t.shape = {t.rows, cols};
      t.bytes = std::uint64_t{t.rows} * cols * width;
      plan.push_back(t);
      used.insert(r.name);
    }
  } else {
    std::vector<std::string> refused;
    gorvel_detail::refusals collect(refused);
    const auto listed = gorvel_detail::survey_conversion(records, layer_count(records), collect,
                                                         [](const tensor_metadata&) {});
    // The survey gathers all refusals, but the error quotes the first and counts the others: three
    // refusals end in "(and 2 more problems)".
    if (!refused.empty())
      throw error(errc::unsupported,
                  "not a 4-bit model the converter takes: " + model.path() + ": " + refused[0] +
                      (refused.size() > 1
                           ? " (and " + std::to_string(refused.size() - 1) + " more problems)"
                           : ""),
                  model.path());
    for (const auto& s : listed) {
      if (!s.packed) {
        plain(*s.record);
        continue;
      }
      out_tensor t;
      t.name = s.record->name;
      t.from = origin::packed_source;
      t.record = s.record;
      t.scale = s.scale;
      t.zero = s.zero;
      t.rows = s.record->shape[0];
      // The source's second dimension counts words of eight codes, so 512 there means 4096
      // columns.
      t.cols = 8 * s.record->shape[1];
      t.shape = {t.rows, t.cols};
      t.bytes = std::uint64_t{t.rows} * t.cols * width;
      plan.push_back(t);
      used.insert(t.name);
      used.insert(s.scale->name);
      used.insert(s.zero->name);
    }
  }
  for (const auto& r : records)
    if (used.count(r.name) == 0) report.left_out.push_back(r.name);
  // Sorted before shards are assigned, so the same tensors and limit give the same files whatever
  // the order of the records.
  std::sort(plan.begin(), plan.end(),
            [](const out_tensor& a, const out_tensor& b) { return a.name < b.name; });

  std::uint64_t all_bytes = 0;
  for (const auto& t : plan) all_bytes += t.bytes;

  // The files: one, or shards of at most shard_bytes of data.
  std::vector<std::string> files;
  if (options.shard_bytes == 0) {
    files.push_back("model.safetensors");
  } else {
    std::size_t shard = 0;
    std::uint64_t in_shard = 0;
    for (auto& t : plan) {
      // A shard never starts empty-handed, so a tensor larger than the limit gets one to itself.
      // Comparing with the room left avoids an overflowing sum, and the min makes that room 0 once
      // a shard is over the limit. With a limit of 10, sizes 6, 3, 4, 12, 1 give the shards 6+3,
      // 4, 12 and 1.
      if (in_shard != 0 &&
          t.bytes > options.shard_bytes - std::min(options.shard_bytes, in_shard)) {
        ++shard;
        in_shard = 0;
      }
      t.shard = shard;
      in_shard += t.bytes;
    }
    // An empty plan still gets one file, holding just a header.
    const std::size_t count = plan.empty() ? 1 : shard + 1;
    for (std::size_t k = 0; k < count; ++k) {
      char name[64];
      // Shards are numbered from 1 in the name: the first of three is
      // "model-00001-of-00003.safetensors".
      std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", k + 1, count);
      files.push_back(name);
    }
  }
  const std::string index_name = "model.safetensors.index.json";

  // The output folder: not the model's, and no other model in it.
  std::error_code ec;
  // The error code is only kept for the message; the stat below decides, so a folder that already
  // exists is accepted.
  std::filesystem::create_directories(out_dir, ec);
  struct stat st {};
  if (::stat(out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw error(errc::io,
                "cannot create the folder " + out_dir + ": " +
                    (ec ? ec.message() : std::string("not a folder")),
                out_dir);
  if (same_file(out_dir, model_dir))
    throw error(errc::invalid_argument,
                "OUT_DIR " + out_dir + " is the model's own folder " + model_dir, out_dir);
  const std::vector<std::string> existing = regular_files(out_dir);
  for (const auto& name : existing) {
    // Files this run will write may be replaced. Others are refused, such as a shard "of-00002"
    // when this run makes three, or an index when it writes a single file; left there, they would
    // mix two models in one folder.
    const bool ours = std::find(files.begin(), files.end(), name) != files.end() ||
                      (options.shard_bytes != 0 && name == index_name);
    if (is_model_file(name) && !ours)
      throw error(errc::invalid_argument,
                  out_dir + " already holds a model file, " + name +
                      ", that this checkpoint would not replace: remove it first",
                  out_dir + "/" + name);
  }

  // Stage every file, then commit them: the copies, the checkpoint, the
  // index.
  const write_options wo{options.durable};
  std::vector<std::unique_ptr<staged>> copies;
  for (const auto& name : regular_files(model_dir)) {
    if (is_model_file(name)) continue;
    const std::string from = model_dir + "/" + name;
    std::string text;
    // Written from the parsed object instead of copied: the weights are no longer quantized, their
    // type has changed, and tie_word_embeddings is set to false so that a loader does not share
    // the embedding with lm_head.
    if (name == "config.json") {
      nlohmann::json edited = config;
      edited.erase("quantization_config");
      edited["tie_word_embeddings"] = false;
      edited["torch_dtype"] = torch_dtype_of(options.type);
      text = edited.dump(2) + "\n";
    } else {
      std::ifstream in(from, std::ios::binary);
      if (!in) throw error(errc::io, "cannot read " + from + ": " + std::strerror(errno), from);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) throw error(errc::io, "cannot read " + from, from);
    }
    copies.push_back(std::make_unique<staged>(out_dir + "/" + name, text.size(), wo));
    copies.back()->write(text.data(), text.size());
    report.copied.push_back(name);
  }

  // The shards before the writer: on a failure its thread stops before the
  // files it writes are gone.
  std::vector<std::unique_ptr<staged>> shards;
  writer_of_values values(model, options.type, options.threads);
  nlohmann::json weight_map = nlohmann::json::object();
  std::uint64_t total = 0;
  std::size_t done = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // The header stands before the data, so offsets are assigned in a first pass. The second loop
    // must visit the same tensors in the same order, or the values would not lie where the header
    // says.
    std::vector<tensor_metadata> laid;
    std::uint64_t offset = 0;
    for (const auto& t : plan) {
      if (t.shard != k) continue;
      tensor_metadata r;
      r.name = t.name;
      r.shape = t.shape;
      r.dtype = float_type_name(options.type);
      // Offsets count from the end of the header, so each file's first tensor starts at 0.
      r.data_offsets = {offset, offset + t.bytes};
      laid.push_back(std::move(r));
      offset += t.bytes;
      weight_map[t.name] = files[k];
    }
    const std::string text = gorvel_detail::padded_header_text(
        gorvel_detail::header_json(nlohmann::json{{"format", "pt"}}, laid));
    const std::string path = out_dir + "/" + files[k];
    // The whole size is known beforehand: 8 bytes for the header's length, the header, then the
    // data. The header is written directly from this thread, which is possible because the
    // previous tensor's writes were drained.
    shards.push_back(std::make_unique<staged>(path, 8 + text.size() + offset, wo));
    if (!gorvel_detail::write_header(shards.back()->file.stream(), text)) shards.back()->fail();
    for (const auto& t : plan) {
      if (t.shard != k) continue;
      if (t.from == origin::plain)
        values.plain(t, *shards.back());
      else
        values.packed(t, *shards.back());
      // Waits here so that a failed write is thrown before the tensor is counted or reported as
      // progress.
      values.finish_tensor();
      ++report.tensors;
      if (t.from != origin::plain) ++report.dequantized;
      report.data_bytes += t.bytes;
      if (options.progress)
        options.progress({t.name, ++done, plan.size(), report.data_bytes, all_bytes});
    }
    // Counts tensor data only, without headers, for the index's total_size.
    total += offset;
  }
  std::unique_ptr<staged> index;
  if (options.shard_bytes != 0) {
    const nlohmann::json doc = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
    const std::string text = doc.dump(2) + "\n";
    index = std::make_unique<staged>(out_dir + "/" + index_name, text.size(), wo);
    index->write(text.data(), text.size());
  }
  // Durable: every file's data reach the disk before any is named. A file
  // whose folder flush fails is in place all the same: the rest are still
  // named, and the first such failure is thrown at the end.
  std::vector<staged*> order;
  // The index goes last, so it gets its name only after the shards it refers to have theirs.
  for (auto& c : copies) order.push_back(c.get());
  for (auto& sh : shards) order.push_back(sh.get());
  if (index) order.push_back(index.get());
  if (wo.durable)
    for (staged* f : order)
      if (!f->file.flush_data()) f->fail();
  std::unique_ptr<error> unflushed;
  for (staged* f : order) {
    if (f->file.commit()) continue;
    // A file that did not reach its name ends the run: fail throws, and the files after it in the
    // order are not committed.
    if (!f->file.in_place()) f->fail();
    if (!unflushed) unflushed = std::make_unique<error>(f->file.failure(false, true));
  }
  for (std::size_t k = 0; k < shards.size(); ++k) report.files.push_back(files[k]);
  if (index) report.files.push_back(index_name);
  if (unflushed) throw *unflushed;
  return report;
}

}  // namespace gorvel
