#pragma once

// The survey of a conversion: which source tensors a conversion reads, in the
// order it writes them, and every check they must pass before anything is
// written. The converter and the model check share it, so they refuse the
// same sources with the same words.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "container_writer.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel_detail {

// The message GORV(model_dir) ends the process with when the directory rule
// found no file it opens (`none`, or a sharded model, not opened yet).
std::string unopenable_model(const gorvel::model_location& where);

// Throws gorvel::error(errc::not_found, unopenable_model(where), where.path)
// when the directory rule found no file.
void require_model(const gorvel::model_location& where);

// The refusal of a conversion of an already converted model at `path`.
std::string converted_refusal(const std::string& path);

// The two facts the survey of an open model derives from its records: whether
// any is "GORV" and the layer count. Never fails.
struct survey_result {
  bool converted = false;
  int num_layers = 0;
};
survey_result survey(const std::vector<tensor_metadata>& records);

// Where the survey's refusals go: by default the first one is thrown as a
// gorvel::error naming `path` (the converter's style); given a list, each is
// appended to it (the check's style) and the survey goes on.
class refusals {
 public:
  explicit refusals(std::string path) : path_(std::move(path)) {}
  explicit refusals(std::vector<std::string>& list) : strings_(&list) {}
  refusals(std::vector<gorvel::problem>& list, std::string path)
      : path_(std::move(path)), problems_(&list) {}

  // One refusal of kind `kind` about the tensor `tensor`.
  void add(gorvel::errc kind, std::string tensor, std::string message);
  bool collecting() const { return strings_ != nullptr || problems_ != nullptr; }

 private:
  std::string path_;
  std::vector<std::string>* strings_ = nullptr;
  std::vector<gorvel::problem>* problems_ = nullptr;
};

// One source tensor of a conversion, as records of the open file; a packed
// one has its companions name + "_scale" and name + "_zero_point", a plain
// one has none (null).
struct listed_source {
  const tensor_metadata* record;
  bool packed;
  const tensor_metadata* scale = nullptr;
  const tensor_metadata* zero = nullptr;
};

// The source tensors of a conversion of the model whose records are
// `records` and whose layer count is `num_layers`, in conversion order, after
// checking each of them and their companions. `check_range` is called on each
// such record once its own checks pass (the reader's check that the file
// holds its bytes). Time and memory are proportional to the number of
// records, whatever `num_layers` says: layers that hold no tensor at all are
// passed over with one refusal for each run of them. When refusals are
// collected, the list holds only the tensors that passed.
std::vector<listed_source> survey_conversion(
    const std::vector<tensor_metadata>& records, int num_layers, refusals& out,
    const std::function<void(const tensor_metadata&)>& check_range);

// What a conversion reads: the open model's records (which must outlive the
// conversion), its layer count, the files that must never be the output, and
// the two reads, each throwing gorvel::error.
struct conversion_source {
  std::string path;  // the model file, named by refusals
  const std::vector<tensor_metadata>* records = nullptr;
  int num_layers = 0;
  std::vector<file_identity> identities;
  // Throws unless the file holds all of the record's bytes.
  std::function<void(const tensor_metadata&)> check_range;
  // Copies `n` bytes from `at` bytes into the record's data into `dst`.
  std::function<void(void* dst, const tensor_metadata&, std::uint64_t at, std::size_t n)> read;
  // Whether `read` may run on several threads at once; when not, a
  // conversion on threads calls it on one thread at a time.
  bool concurrent_reads = false;
  // The records laid out wrongly (gorvel::container::layout_problems),
  // refused after the survey.
  std::function<std::vector<gorvel::problem>()> layout;
};

// A progress callback's exception on its way out of a conversion, past the
// library's own handlers of gorvel::error; rethrow `inner` unchanged.
struct callback_exception {
  std::exception_ptr inner;
};

// The survey of `src`: its source tensors in conversion order; the first
// refusal is thrown as gorvel::error.
std::vector<listed_source> conversion_sources(const conversion_source& src);

// The output record of one source tensor (a packed one must be 2-D), its data
// at `offset`, which advances by its byte size.
tensor_metadata output_record(const tensor_metadata& source, bool packed, std::size_t& offset);

// The output records of the listed sources, data offsets from 0 on.
std::vector<tensor_metadata> output_records(const std::vector<listed_source>& list);

// The size of the converted file that holds `records`. Throws
// gorvel::error(errc::format) for names that are not UTF-8 text.
std::uint64_t converted_file_size(const std::vector<tensor_metadata>& records,
                                  const std::string& path);

// Writes `n` bytes at byte `offset` of a conversion's output; false when the
// write failed, the reason kept with the output (its stream failed). Called
// by one thread at a time.
using positional_write = std::function<bool(std::uint64_t offset, const void* data, std::size_t n)>;

// Writes the converted file: length, header, data. Stops at the first failed
// write, leaving the failure in `out`; a failed read throws gorvel::error, an
// exception of `progress` leaves as callback_exception.
// With `threads` other than 1 (0: as many as the machine has) and `write_at`
// (the same file as `out`, past the bytes written to `out`), the data region
// is read, packed and written on that many threads, the caller's among
// them: the same bytes. `progress` is called on the caller's thread, in
// order.
void write_conversion(const conversion_source& src, const std::vector<listed_source>& sources,
                      const std::vector<tensor_metadata>& records, std::ostream& out,
                      const gorvel::progress_callback& progress, unsigned threads = 1,
                      const positional_write& write_at = {});

// The data region of write_conversion on threads (src/parallel_convert.cpp),
// once the header is written: the data starts at byte `data_start`. Stops
// at the first failed write (the failure stays with the output, as with
// `out` above). At most 3 threads; each holds the buffers of one step, about
// 3 MiB.
void write_conversion_data_parallel(const conversion_source& src,
                                    const std::vector<listed_source>& sources,
                                    const std::vector<tensor_metadata>& records,
                                    const positional_write& write_at,
                                    const gorvel::progress_callback& progress, unsigned threads,
                                    std::uint64_t data_start);

// The whole conversion into a staged file at `output_path`, committed once
// complete: throws gorvel::error for every refusal and failure (the output
// left as it was, but where the commit placed the complete file and only the
// flush of its folder failed), callback_exception for the callback's.
void convert(const conversion_source& src, const std::string& output_path,
             const gorvel::convert_options& options);

}  // namespace gorvel_detail
