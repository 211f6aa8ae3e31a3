// The container reader: the input is a container file.
//
// gorvel::check_container decides first. Only a file it passes is opened with
// SafeTensors, listed, loaded tensor by tensor through both load_weights
// overloads, written out again with write_safetensors and reopened. The
// target asserts that none of that ends the process, that both loads give
// the same bytes and the record's dtype, and that the written file passes the
// check and holds the same records, metadata and bytes. Every JSON text the
// target emits (the problems as a --json document, the written header) is
// valid UTF-8 and parses.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/safetensors.hpp"

namespace {

constexpr std::size_t kLead = 7;  // bytes before the data in the offset load
constexpr unsigned char kFill = 0x5A;

// Every tensor's bytes, loaded both ways.
std::vector<std::string> load_all(SafeTensors& file) {
  std::vector<std::string> contents;
  for (const tensor_metadata& record : file.records()) {
    std::string whole;
    if (record.byte_size == 0) {
      // An empty buffer cannot be sized to zero bytes: the buffer refuses.
      bytes empty;
      bool refused = false;
      try {
        file.load_weights(empty, record.name);
      } catch (const std::runtime_error&) {
        refused = true;
      }
      FUZZ_REQUIRE(refused);
    } else {
      bytes sized;
      FUZZ_REQUIRE(file.load_weights(sized, record.name) == record.dtype);
      FUZZ_REQUIRE(sized.size() == record.byte_size);
      whole.assign(reinterpret_cast<const char*>(sized.data()), sized.size());
    }

    bytes placed(record.byte_size + kLead);
    std::memset(placed.data(), kFill, placed.size());
    FUZZ_REQUIRE(file.load_weights(placed, record.name, kLead) == record.dtype);
    for (std::size_t i = 0; i < kLead; ++i) FUZZ_REQUIRE(placed.data()[i] == kFill);
    FUZZ_REQUIRE(std::memcmp(placed.data() + kLead, whole.data(), whole.size()) == 0);
    contents.push_back(std::move(whole));
  }
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz_support::scratch_dir() + "/input.safetensors";
  const std::string output = fuzz_support::scratch_dir() + "/output.safetensors";
  fuzz_support::write_file(input, data, size);

  const std::vector<gorvel::problem> problems = gorvel::check_container(input);
  for (const auto& problem : problems) FUZZ_REQUIRE(!problem.message.empty());
  fuzz_support::require_json_text(
      fuzz_support::document_text({{"problems", fuzz_support::problems_json(problems)}}));

  // The library's own reader throws nothing but gorvel::error, and refuses to
  // open with the check's first problem; a file it opens and the check passes
  // reads whole.
  try {
    gorvel::container c(input);
    for (const auto& record : c.records()) {
      if (!problems.empty()) break;
      bytes dst;
      c.read(record.name, dst);
      FUZZ_REQUIRE(dst.size() == record.byte_size);
    }
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(!problems.empty());
    FUZZ_REQUIRE(e.kind() == problems.front().kind && e.what() == problems.front().message);
  }
  if (!problems.empty()) return 0;

  SafeTensors file(input);
  const std::vector<std::string> names = file.tensor_names();
  const std::vector<tensor_metadata>& records = file.records();
  FUZZ_REQUIRE(names.size() == records.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    FUZZ_REQUIRE(names[i] == records[i].name);
    FUZZ_REQUIRE(file.has_tensor(names[i]));
    FUZZ_REQUIRE(file.find_tensor(names[i]) == &records[i]);
  }
  const std::vector<std::string> contents = load_all(file);

  file.write_safetensors(output);
  fuzz_support::require_json_text(fuzz_support::header_text_of(output));
  FUZZ_REQUIRE(gorvel::check_container(output).empty());
  SafeTensors copy(output);
  FUZZ_REQUIRE(copy.get_metadata() == file.get_metadata());
  FUZZ_REQUIRE(copy.records().size() == records.size());
  const std::vector<std::string> copied = load_all(copy);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const tensor_metadata* same = copy.find_tensor(records[i].name);
    FUZZ_REQUIRE(same != nullptr);
    FUZZ_REQUIRE(same->dtype == records[i].dtype && same->shape == records[i].shape);
    FUZZ_REQUIRE(same->byte_size == records[i].byte_size);
    FUZZ_REQUIRE(copied[static_cast<std::size_t>(same - copy.records().data())] == contents[i]);
  }
  return 0;
}
