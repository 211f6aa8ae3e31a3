#pragma once

// gorvel::model: a model directory for a host program that must survive any
// model it is given. It opens the file the directory rule picks, says whether
// it holds a converted model and how many decoder layers it has, and converts
// a source model into a GORV model file.
//
// Failure style: every failure throws gorvel::error (<gorvel/error.hpp>), or
// std::bad_alloc when memory runs out; nothing ends the process or prints.
// Each call below names the kinds it throws.
//
// One object serves one thread at a time: its reads share its open files.
// Distinct objects are independent. The library starts no threads unless
// convert_options::threads asks for them, and joins them before the call
// returns; callbacks run on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "gorvel/export.hpp"
#include "gorvel/safetensors.hpp"

// What a conversion has done so far; passed to the progress callback after
// each tensor is written.
struct conversion_progress {
  std::string name;               // the tensor just written
  std::size_t tensors_done = 0;   // tensors written so far, this one included
  std::size_t tensors_total = 0;  // tensors the output file holds
  std::uint64_t bytes_done = 0;   // bytes of the output file written so far
  std::uint64_t bytes_total = 0;  // size of the output file
};

namespace gorvel {

// Selects the constructors of GORV and gorvel::model that open a directory's
// source model, passing over a "model.gorv" beside it.
struct source_model_t {
  explicit source_model_t() = default;
};
inline constexpr source_model_t source_model{};

using progress_callback = std::function<void(const conversion_progress&)>;

// How a conversion writes its output.
struct convert_options {
  // Flush the output's data to the disk before it is renamed into place, and
  // its folder after, so that a crash of the machine keeps either the old
  // state or the complete file.
  bool durable = false;
  // Called on the caller's thread after each tensor is written; may be empty.
  // An exception it throws stops the conversion (see model::convert).
  progress_callback progress;
  // Threads that convert: 1 (the default) starts none; any other count (0:
  // as many as the machine has) uses at most 3, the calling thread among
  // them, each reading, packing and writing steps of about 1 MiB of the
  // source in turn (the file system takes the writes one at a time, and
  // more threads do not make them go faster). The output is the same, byte
  // for byte, whatever the count; memory grows by about 3 MiB a thread.
  unsigned threads = 1;
};

class GORVEL_API model {
 public:
  // Opens the file that gorvel::locate_model(dir) picks ("model.gorv" when it
  // is a readable regular file, else "model.safetensors", else the shards of
  // "model.safetensors.index.json") as a gorvel::container, and surveys it.
  // Throws errc::not_found when the directory holds no model (the message
  // "Failed to open file: " + dir + "/model.safetensors: " + why, path() of
  // the error that file), and what gorvel::container's constructor throws for
  // the chosen file: not_found, io, format or unsupported.
  explicit model(const std::string& dir);

  // The same for the directory's source model, as gorvel::locate_source
  // finds it ("model.safetensors", else the shards of
  // "model.safetensors.index.json"): a "model.gorv" beside it is not opened.
  model(const std::string& dir, source_model_t);

  ~model();
  model(model&&) noexcept;
  model& operator=(model&&) noexcept;
  model(const model&) = delete;
  model& operator=(const model&) = delete;

  // The file opened: dir + "/model.gorv", "/model.safetensors" or
  // "/model.safetensors.index.json". Never fails.
  const std::string& path() const noexcept;

  // Whether that file holds at least one "GORV" tensor. Never fails.
  bool is_converted() const noexcept;

  // One more than the largest index N of a name
  // "model.layers.N.input_layernorm.weight", 0 when there is none. Never
  // fails.
  int num_layers() const noexcept;

  // The open file (or sharded model) as a container: its records, metadata
  // and reads, with the failure style of <gorvel/container.hpp>. The view
  // lasts as long as the object. Never fails.
  const container& file() const noexcept;

  // What a conversion writes: its output records, in the order the output
  // holds their data, data offsets counted from the start of the data region.
  // Reads only metadata. Throws errc::unsupported for a converted model and,
  // for a source the conversion refuses, the refusal: errc::not_found (a
  // tensor or companion missing), errc::size_mismatch (a byte size that
  // disagrees with the element width), errc::format (shapes that disagree or
  // data outside the file), errc::unsupported (a shape the packing cannot
  // hold). The message is the one GORV::convert_model ends the process with.
  std::vector<tensor_metadata> plan() const;

  // Every refusal a conversion of the open model would give, collected
  // instead of the first one thrown, as problems of the kinds plan() names,
  // in the order the conversion meets them; for a converted model, its one
  // errc::unsupported refusal. Empty when the model converts. Reads only
  // metadata; throws nothing but std::bad_alloc.
  std::vector<problem> refusals() const;

  // The size in bytes of the file a conversion writes. Fails as plan() does.
  std::uint64_t converted_size() const;

  // Converts the open source model into a GORV model file at exactly
  // `output`. Every source tensor is checked before the output is created;
  // the file appears only once every byte has been written, and a failed or
  // stopped conversion leaves `output` as it was. The object stays on its
  // source, whatever happens: open gorvel::model(dir) again to read the
  // converted file. A normal return means the output is complete and in
  // place.
  //
  // Throws what plan() throws, before anything is created; then
  // errc::invalid_argument when `output` is refused (empty, a folder or
  // another file that is not a regular file, or a file of the source itself:
  // "Failed to open output file: " + output + ": " + why); errc::io when it
  // cannot be created ("Failed to open output file: " + output + ...) or
  // written ("Failed to write output file: " + output + ...) or a source read
  // fails; errc::io, "Output file written, its durability unknown: ...", when
  // options.durable and only the flush of the folder after the rename failed:
  // the complete file is then in place. A file that replaces an existing one
  // keeps its mode (and owner, where permitted).
  //
  // An exception thrown by options.progress stops the conversion: the staged
  // output is discarded, `output` and this object stay as they were, and
  // convert rethrows that exception unchanged (a host that wants the
  // library's own kind throws gorvel::error(errc::cancelled, ...) from its
  // callback).
  void convert(const std::string& output, const convert_options& options = {});

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace gorvel
