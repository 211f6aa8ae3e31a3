/*
 * Puts a set of output files into a folder so that a failed run can be undone as far as possible.
 * The constructor picks the route: an existing output folder is written to directly, while a
 * missing one is built as a hidden sibling that the commit renames into place. Callers stage
 * files, fill them, may queue stale names for removal, and then commit; destruction without a
 * commit discards the staged work. The free functions sort the other entries of a model folder
 * into those to copy and those to skip, and copy one file's bytes into a staged file.
 */
#include "model_commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gorvel/error.hpp"

namespace gorvel_detail {

namespace {

bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

[[noreturn]] void io_failure(const std::string& what, const std::string& path, int error) {
  throw gorvel::error(gorvel::errc::io, what + ": " + path + ": " + std::strerror(error), path);
}

// Purely textual: "a/b" gives "a", "b" gives "." and "/b" gives "/". Both "/" and "." are their
// own parents, so a loop that climbs with this must stop at them.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links, so a link to a folder counts; a failure of stat reads as not a folder.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename(2) that never replaces an existing name; ENOSYS or EINVAL where the
// kernel or the file system lacks the flag.
int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  // Like the library's wrappers, syscall returns -1 and sets errno, so callers treat both branches
  // alike.
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* NOREPLACE */));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void sync_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) io_failure("Failed to open folder", dir, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) io_failure("Failed to flush folder", dir, e);
}

}  // namespace

bool is_weight_file_name(const std::string& name) {
  for (const char* suffix : {".safetensors", ".bin", ".pt", ".pth", ".gguf", ".index.json"})
    if (ends_with(name, suffix)) return true;
  // The prefix has 13 characters including the dot; a shorter name is compared over its own length
  // and simply does not match.
  return name.compare(0, 13, "consolidated.") == 0 || name == "model.gorv";
}

companion_listing list_companions(const std::string& dir,
                                  const std::vector<std::string>& model_files) {
  companion_listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) io_failure("Failed to read model directory", dir, errno);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    errno = 0;
    if (name == "." || name == ".." ||
        std::find(model_files.begin(), model_files.end(), name) != model_files.end())
      continue;
    struct stat st {};
    const bool found = ::stat((dir + "/" + name).c_str(), &st) == 0;
    // The order of these tests decides the list: a folder named x.bin is a skipped folder, and a
    // dangling link named x.bin is still a skipped weight. Only regular files, or links to them,
    // reach the list to copy.
    if (found && S_ISDIR(st.st_mode))
      out.skipped_folders.push_back(name);
    else if (is_weight_file_name(name))
      out.skipped_weights.push_back(name);
    else if (found && S_ISREG(st.st_mode))
      out.files.push_back(name);
    else
      out.skipped_other.push_back(name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) io_failure("Failed to read model directory", dir, e);
  // readdir promises no order, so sorting makes the lists repeatable.
  for (auto* list : {&out.files, &out.skipped_weights, &out.skipped_folders, &out.skipped_other})
    std::sort(list->begin(), list->end());
  return out;
}

void copy_file_into(const std::string& from, staged_file& to) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) io_failure("Failed to open file", from, errno);
  std::vector<char> chunk(std::size_t{1} << 20);
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      ::close(fd);
      io_failure("Failed to read file", from, e);
    }
    if (got == 0) break;
    // A read may return less than a full chunk, so both the write and the next offset use the
    // count actually read.
    if (!to.write_at(at, chunk.data(), static_cast<std::size_t>(got))) {
      ::close(fd);
      throw gorvel::error(gorvel::errc::io,
                          "Failed to write output file: " + to.destination() + ": " + to.error(),
                          to.destination());
    }
    at += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
}

folder_commit::folder_commit(const std::string& out_dir, const gorvel::write_options& options,
                             staged_file::staging how)
    : out_dir_(out_dir), options_(options), how_(how) {
  while (out_dir_.size() > 1 && out_dir_.back() == '/') out_dir_.pop_back();
  if (out_dir_.empty())
    throw gorvel::error(gorvel::errc::invalid_argument, "Output directory is empty");
  // With the folder already there, sibling_ and made_parents_ stay empty, so clean_up has no
  // folder to remove.
  if (is_directory(out_dir_)) return;
  try {
    // The missing parents, outermost first.
    std::vector<std::string> missing;
    // For /a/b/c with only /a present, this collects /a/b and stops at /a. The break below ends
    // the climb at "/" or ".", where parent_of would return the same path forever.
    for (std::string p = parent_of(out_dir_); !is_directory(p); p = parent_of(p)) {
      missing.push_back(p);
      if (p == "/" || p == ".") break;
    }
    std::reverse(missing.begin(), missing.end());
    for (const std::string& p : missing) {
      // Only folders made by this call are recorded. One that another process created first gives
      // EEXIST and is used, but clean_up will not remove it.
      if (::mkdir(p.c_str(), 0777) == 0)
        made_parents_.push_back(p);
      else if (errno != EEXIST)
        io_failure("Failed to create output directory", p, errno);
      else if (!is_directory(p))
        throw gorvel::error(gorvel::errc::io,
                            "Failed to create output directory: " + p + ": " +
                                std::strerror(EEXIST) + " (not a directory)",
                            p);
    }
    // The hidden folder sits beside the final one, out/.model.gorvel-XXXXXX for out/model, so the
    // final rename normally stays within one file system. mkdtemp writes the chosen name over the
    // X characters in this buffer.
    std::string templ = parent_of(out_dir_) + "/." + base_of(out_dir_) + ".gorvel-XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr)
      io_failure("Failed to create output directory", out_dir_, errno);
    sibling_ = templ;
    // mkdtemp makes the folder 0700; the folder it becomes gets the usual
    // mode of a new folder.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(sibling_.c_str(), 0777 & ~mask);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the folders made so far must be
    // removed here.
    clean_up();
    throw;
  }
}

folder_commit::~folder_commit() {
  if (!committed_) clean_up();
}

// The order matters because rmdir removes only empty folders: staged files go first, then the
// named ones, then the hidden folder, then the parents from innermost to outermost. A parent that
// has gained other content survives, and errors are ignored.
void folder_commit::clean_up() noexcept {
  staged_.clear();  // discards what was not named
  if (!sibling_.empty()) {
    for (const std::string& name : named_in_sibling_) ::unlink((sibling_ + "/" + name).c_str());
    ::rmdir(sibling_.c_str());
  }
  for (auto p = made_parents_.rbegin(); p != made_parents_.rend(); ++p) ::rmdir(p->c_str());
}

staged_file& folder_commit::stage(const std::string& name, std::uint64_t final_size,
                                  std::vector<file_identity> sources) {
  const std::string path = staging_folder() + "/" + name;
  gorvel::write_options options = options_;
  if (makes_folder()) options.durable = false;  // the folder is flushed once, at the commit
  auto file = std::make_unique<staged_file>(path, final_size, options, std::move(sources), how_);
  if (!file->is_open()) {
    // Messages show the path in the output folder, not the one in the hidden folder.
    const std::string shown = out_dir_ + "/" + name;
    throw gorvel::error(gorvel::errc::io,
                        "Failed to open output file: " + shown + ": " + file->error(), shown);
  }
  // names_ and staged_ grow together, only after a successful open, so index k means the same file
  // in both. The returned reference survives later calls because the vector holds pointers, but it
  // ends when staged_ is cleared.
  names_.push_back(name);
  staged_.push_back(std::move(file));
  return *staged_.back();
}

// Only queues the name: dropping the object without a commit leaves that file alone.
void folder_commit::remove_at_commit(const std::string& name) { to_remove_.push_back(name); }

void folder_commit::commit() {
  auto write_failure = [&](std::size_t k) {
    const std::string shown = out_dir_ + "/" + names_[k];
    return gorvel::error(gorvel::errc::io,
                         "Failed to write output file: " + shown + ": " + staged_[k]->error(),
                         shown);
  };
  auto name_one = [&](std::size_t k) {
    if (!staged_[k]->commit()) throw write_failure(k);
  };
  if (!makes_folder()) {
    // Every file's data reach the disk before anything is removed or named,
    // so that a failed flush leaves the folder as it was.
    if (options_.durable)
      for (std::size_t k = 0; k < staged_.size(); ++k)
        if (!staged_[k]->flush_data()) throw write_failure(k);
    for (const std::string& name : to_remove_) {
      const std::string path = out_dir_ + "/" + name;
      // A stale file that is already gone counts as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        io_failure("Failed to remove stale output file", path, errno);
    }
    // A file whose folder flush failed is in place all the same: the others
    // are still named, and the first such failure is reported at the end.
    std::unique_ptr<gorvel::error> unflushed;
    for (std::size_t k = 0; k < staged_.size(); ++k) {
      if (staged_[k]->commit()) continue;
      // Not in place means the file never got its name, so the commit stops here instead of
      // carrying on with the others.
      if (!staged_[k]->in_place()) throw write_failure(k);
      if (!unflushed) unflushed = std::make_unique<gorvel::error>(staged_[k]->failure(false, true));
    }
    // Set before the throw, since the files are in place even when a folder flush failed.
    committed_ = true;
    if (unflushed) throw *unflushed;
    return;
  }
  // Every file named inside the hidden folder, then the folder renamed.
  for (std::size_t k = 0; k < staged_.size(); ++k) {
    name_one(k);
    // Recorded only once named, so that clean_up unlinks these names and leaves the rest to the
    // staged files' own destruction.
    named_in_sibling_.push_back(names_[k]);
  }
  staged_.clear();
  if (options_.durable) {
    // File contents are flushed first, then the hidden folder's entries, and only then is the
    // folder renamed, so that the final name does not reach the disk ahead of its data.
    for (const std::string& name : named_in_sibling_) {
      const std::string path = sibling_ + "/" + name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        io_failure("Failed to flush output file", out_dir_ + "/" + name, e);
      }
      ::close(fd);
    }
    sync_folder(sibling_);
  }
  int rc = rename_no_replace(sibling_, out_dir_);
  if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) {
    // Plain rename can replace an empty folder, hence the test first. If the folder exists, errno
    // still holds ENOSYS or EINVAL, and the next line turns it into EEXIST so that the branch
    // below handles both routes.
    rc = is_directory(out_dir_) ? -1 : ::rename(sibling_.c_str(), out_dir_.c_str());
    if (rc != 0 && errno != ENOENT && is_directory(out_dir_)) errno = EEXIST;
  }
  if (rc != 0 && (errno == EEXIST || errno == ENOTEMPTY) && is_directory(out_dir_)) {
    // The folder appeared meanwhile (another run): the files move into it.
    for (std::size_t k = 0; k < named_in_sibling_.size(); ++k) {
      const std::string from = sibling_ + "/" + named_in_sibling_[k];
      const std::string to = out_dir_ + "/" + named_in_sibling_[k];
      // If a later move fails, files already moved stay in the output folder, and clean_up unlinks
      // those still in the hidden one.
      if (::rename(from.c_str(), to.c_str()) != 0) io_failure("Failed to rename into", to, errno);
    }
    named_in_sibling_.clear();
    ::rmdir(sibling_.c_str());
    sibling_.clear();
    made_parents_.clear();
    // Set before the flush, which may throw: the output is in place by then and must not be
    // treated as abandoned.
    committed_ = true;
    if (options_.durable) flush_named(out_dir_);
    return;
  }
  if (rc != 0) io_failure("Failed to rename the staged folder into place", out_dir_, errno);
  sibling_.clear();
  named_in_sibling_.clear();
  made_parents_.clear();
  committed_ = true;
  // The rename changed an entry of the parent folder, so it is the parent that needs flushing.
  if (options_.durable) flush_named(parent_of(out_dir_));
}

// Unlike sync_folder, this runs after the output has its final name, so its error says that the
// files are complete and only their durability is unknown. A failed open is reported the same way
// as a failed fsync.
void folder_commit::flush_named(const std::string& dir) const {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int rc = fd < 0 ? -1 : ::fsync(fd);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (rc == 0) return;
  // Names the last staged file, or the folder itself when nothing was staged.
  const std::string shown = names_.empty() ? out_dir_ : out_dir_ + "/" + names_.back();
  throw gorvel::error(gorvel::errc::io,
                      "Output file written, its durability unknown: " + shown +
                          ": the complete output is in place, but flushing its folder " + dir +
                          " to the disk failed: " + std::strerror(e),
                      shown);
}

}  // namespace gorvel_detail
