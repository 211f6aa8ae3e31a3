#pragma once

// Writing a model folder: which of a source folder's files go with a model
// (companions) and which are weights, and an output folder whose files are
// all staged first and named together once every one is complete, the model
// last. Used by quantize_model; meant for every operation that writes a model
// folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container_writer.hpp"
#include "gorvel/quantize.hpp"
#include "gorvel/writer.hpp"

namespace gorvel_detail {

// Whether a file name is one of a model's weight files or weight indexes:
// *.safetensors, *.bin, *.pt, *.pth, *.gguf, *.index.json, consolidated.*,
// model.gorv.
bool is_weight_file_name(const std::string& name);

// The entries of a model folder, sorted by name within each list.
struct companion_listing {
  std::vector<std::string> files;            // regular files that are not weights: to copy
  std::vector<std::string> skipped_weights;  // other weight files and indexes
  std::vector<std::string> skipped_folders;  // subfolders
  std::vector<std::string> skipped_other;    // FIFOs, sockets, devices, dangling links
};

// Lists `dir` (links followed). `model_files` names the model's own files
// (its container, or its index and every shard the index names, whatever
// they are called), which are in no list. Throws gorvel::error (io) when the
// folder cannot be read.
companion_listing list_companions(const std::string& dir,
                                  const std::vector<std::string>& model_files);

// Copies every byte of the file `from` into `to`. Throws gorvel::error (io)
// naming the file that failed.
void copy_file_into(const std::string& from, staged_file& to);

// The files of one output folder, staged and then named together.
//
// When the folder does not exist, its missing parents are made and the files
// are staged in a hidden sibling folder (".NAME.gorvel-XXXXXX") that the
// commit renames into place, never over a folder that appeared meanwhile
// (then the files are moved into it one by one, the last staged last).
// When it exists, each file is staged in it as staged_file does, and the
// commit first removes the names given to remove_at_commit, then names the
// staged files in the order they were staged: stage the model last, so that
// a model in the folder always has its companions.
//
// Unless commit() succeeds, the destructor removes everything the object
// made (staged files, the sibling folder, the parents it made, each only
// while still empty of anyone's files) and leaves an existing folder as it
// was.
class folder_commit {
 public:
  // Throws gorvel::error (io) when a missing folder or one of its parents
  // cannot be made.
  folder_commit(const std::string& out_dir, const gorvel::write_options& options,
                staged_file::staging how = staged_file::staging::unnamed_if_possible);
  ~folder_commit();
  folder_commit(const folder_commit&) = delete;
  folder_commit& operator=(const folder_commit&) = delete;

  // The output folder as given (trailing slashes removed).
  const std::string& folder() const { return out_dir_; }
  // Whether the folder did not exist: the commit makes it.
  bool makes_folder() const { return !sibling_.empty(); }
  // Where the files are staged: the sibling folder or the folder itself.
  const std::string& staging_folder() const { return makes_folder() ? sibling_ : out_dir_; }

  // A new file `name` of the folder, staged; `final_size` and `sources` as
  // staged_file takes them. Throws gorvel::error (io) naming the file when
  // it cannot be staged.
  staged_file& stage(const std::string& name, std::uint64_t final_size = 0,
                     std::vector<file_identity> sources = {});

  // A file of the existing folder that the commit removes before naming the
  // staged files.
  void remove_at_commit(const std::string& name);

  // Names every staged file. Throws gorvel::error (io) when a file cannot be
  // completed or named; what was not named yet is removed. Durable: every
  // file's data are flushed before any is named, and a failed flush of the
  // folder once the files are in place is errc::io "Output file written,
  // its durability unknown: ..." with every file named (the commit stands).
  void commit();

 private:
  void clean_up() noexcept;
  // Flushes the folder `dir` once the files are named; throws the
  // durability-unknown error naming the last staged file when that fails.
  void flush_named(const std::string& dir) const;

  std::string out_dir_;
  gorvel::write_options options_;
  staged_file::staging how_;
  std::string sibling_;
  std::vector<std::string> made_parents_;  // outermost first
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<staged_file>> staged_;
  std::vector<std::string> named_in_sibling_;
  std::vector<std::string> to_remove_;
  bool committed_ = false;
};

// gorvel::quantize_model with the staging of its files chosen (the named
// fallback for the tests of file systems without unnamed files).
gorvel::quantize_report quantize_model_staged(const std::string& src_dir,
                                              const std::string& out_dir,
                                              const gorvel::quantize_options& options,
                                              staged_file::staging how);

}  // namespace gorvel_detail
