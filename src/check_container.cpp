// gorvel::check_container: the reader's own reading of a header, with every
// problem collected instead of the first one ending the process.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "container_scan.hpp"
#include "gorvel/check.hpp"

namespace {

struct closing {
  int fd;
  ~closing() { ::close(fd); }
};

}  // namespace

namespace gorvel {

// A "model.safetensors.index.json" is read like any other path: as a
// container file, which it is not, so its problems are a container's.
std::vector<std::string> check_container(const std::string& path) {
  std::vector<std::string> problems;
  const gorvel_detail::problem_handler collect = [&](gorvel_detail::header_problem problem) {
    problems.push_back(std::move(problem.message));
  };

  std::uint64_t file_size = 0;
  const int fd = gorvel_detail::open_container(path, file_size, collect);
  if (fd < 0) return problems;
  const closing guard{fd};

  std::uint64_t header_length = 0;
  nlohmann::json metadata;
  std::vector<tensor_metadata> records;
  gorvel_detail::read_header(fd, file_size, path, header_length, metadata, records, collect);

  // What loading each tensor checks before it reads: the byte range of the
  // whole tensor. A zero-byte tensor is no problem of the file's (the offset
  // overload of load_weights takes it), so only its position is checked.
  for (const auto& record : records) {
    std::string problem =
        gorvel_detail::data_range_problem(record, 0, record.byte_size, file_size, path);
    if (!problem.empty()) problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace gorvel
