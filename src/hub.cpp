/*
 * Turns the folder a caller names into the folder to load a model from. A path whose last name
 * starts with "models--", and which holds none of the three model files looked for, is taken as a
 * Hub cache folder: its refs/main is read, checked to be a single hexadecimal hash, and used to
 * pick the folder under snapshots/. Other paths come back as given. Failures on the cache route
 * are thrown as `error` with the path concerned.
 */
#include "gorvel/hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gorvel {

namespace {

constexpr std::size_t max_ref_bytes = 256;
constexpr std::size_t min_hash_digits = 7;
constexpr std::size_t max_hash_digits = 64;

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last name of `path`, trailing slashes aside.
std::string last_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/" the slash is at 0 and the result is empty; for "a/b//" the search starts at 'b' and
  // yields "b".
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end - begin);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text of refs/main, at most max_ref_bytes + 1 bytes of it.
std::string read_ref(const std::string& ref) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the fstat check
  // could reject it.
  const int fd = ::open(ref.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT)
      throw error(errc::not_found,
                  "Hub cache folder without refs/main: " + ref +
                      " is missing; give the snapshot folder (snapshots/HASH) instead",
                  ref);
    throw error(errc::io, "Failed to open file: " + ref + ": " + std::strerror(e), ref);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw error(errc::format, "Hub cache reference is not a regular file: " + ref, ref);
  }
  // The extra byte lets the caller tell a file of exactly max_ref_bytes from a longer one.
  std::string text(max_ref_bytes + 1, '\0');
  std::size_t got = 0;
  // One read may return less than asked for, so go on until the buffer is full or the file ends.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw error(errc::io, "Failed to read file: " + ref + ": " + std::strerror(e), ref);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace

resolved_model_dir resolve_model_dir(const std::string& dir) {
  resolved_model_dir r;
  r.path = dir;
  if (last_name(dir).rfind("models--", 0) != 0 || !is_folder(dir)) return r;
  for (const char* name : {"model.gorv", "model.safetensors", "model.safetensors.index.json"})
    if (exists(dir + "/" + name)) return r;
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const std::string ref = base + "refs/main";
  std::string text = read_ref(ref);
  if (text.size() > max_ref_bytes)
    throw error(errc::format,
                "Hub cache reference is too long: " + ref + " holds more than " +
                    std::to_string(max_ref_bytes) + " bytes; expected one revision hash",
                ref);
  // Strips one line ending, LF before CR: "abc1234\r\n" becomes the 7 digits "abc1234". A second
  // newline stays and fails the digit check.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // Empty text fails on length. Digits alone leave no room for '/' or "..", so the text names a
  // direct child of snapshots/.
  bool hex = text.size() >= min_hash_digits && text.size() <= max_hash_digits;
  for (const char c : text) hex = hex && hex_digit(c);
  if (!hex)
    throw error(errc::format,
                "Hub cache reference is not a revision hash: " + ref + " must hold " +
                    std::to_string(min_hash_digits) + " to " + std::to_string(max_hash_digits) +
                    " hexadecimal digits",
                ref);
  const std::string snapshot = base + "snapshots/" + text;
  if (!is_folder(snapshot))
    throw error(errc::not_found,
                "Hub cache snapshot not found: " + snapshot + " (named by " + ref + ")", snapshot);
  r.path = snapshot;
  r.from_cache = true;
  r.revision = text;
  return r;
}

}  // namespace gorvel
