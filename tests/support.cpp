#include "support.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gorvel/gorvel.hpp"

namespace test_support {

namespace {

// Removes `path` and all it holds, opening up folders a test left unreadable
// or unwritable; links are removed, never followed.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  for (const std::string& name : folder_entries(path)) remove_tree(path + "/" + name);
  ::rmdir(path.c_str());
}

// The one folder under which this test program makes its scratch folders,
// made on first use and removed with everything in it when the program's
// tests have run (by the process that made it, not by a death test's child).
class scratch_root : public testing::Environment {
 public:
  const std::string& path() {
    if (path_.empty()) {
      std::string pattern = testing::TempDir() + "gorvel-test-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
      // Open to other users, as the temporary folder holding it is: tests
      // that run a step as another user reach their own folders.
      ::chmod(pattern.c_str(), 0755);
      path_ = pattern;
      owner_ = ::getpid();
    }
    return path_;
  }
  void TearDown() override {
    if (!path_.empty() && owner_ == ::getpid()) remove_tree(path_);
    path_.clear();
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

scratch_root& root() {
  // Owned by GoogleTest once registered.
  static scratch_root* const r =
      static_cast<scratch_root*>(testing::AddGlobalTestEnvironment(new scratch_root));
  return *r;
}

// Registered before the tests run, so that TearDown comes after the last.
[[maybe_unused]] const bool root_registered = (root(), true);

}  // namespace

std::string fresh_dir() {
  std::string pattern = root().path() + "/XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  return pattern;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::uint64_t read_le64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

std::string regex_literal(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr && c != '\0') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

testing::AssertionResult contains(const std::string& s, const std::string& part) {
  if (s.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << s << "\" does not contain \"" << part << "\"";
}

GORV& scratch_model() {
  static const std::string dir = [] {
    const std::string d = fresh_dir();
    write_file(d + "/model.safetensors", container("{}"));
    return d;
  }();
  static GORV model(dir);
  return model;
}

std::string container(const std::string& header, const std::string& data) {
  return le64(header.size()) + header + data;
}

}  // namespace test_support

namespace test_support {

std::vector<std::string> messages(const std::vector<gorvel::problem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p.message);
  return out;
}

}  // namespace test_support
