#pragma once

// One table of hostile container files, run through gorvel::container and
// gorvel::check_container (test_container.cpp) and through SafeTensors, the
// original reader (test_check_container.cpp): they must agree on the kind and
// the words of the first problem.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gorvel/error.hpp"
#include "support.hpp"

namespace test_support {

struct hostile_case {
  std::string what;
  std::string content;  // the file's bytes, unless `what` names a special file
  gorvel::errc kind;
  std::string first;     // the start of the first message; "{path}" is the file
  bool at_read = false;  // the file opens; reading tensor "t" fails
  // What SafeTensors does with it, when it does not end with `first`:
  // "json" lets the JSON library's exception out, "opens" opens the file and
  // loads every tensor, any other text starts the line it ends with.
  std::string original = "";
};

inline std::string entry(const std::string& dtype, const std::string& shape,
                         const std::string& offsets) {
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}";
}

inline std::string one_tensor(const std::string& dtype, const std::string& shape,
                              const std::string& offsets) {
  return "{\"t\":" + entry(dtype, shape, offsets) + "}";
}

inline std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

inline const std::vector<hostile_case>& hostile_cases() {
  using gorvel::errc;
  const std::string not_json =
      "not a safetensors-layout file: {path}: its header is not valid JSON: ";
  static const std::vector<hostile_case> cases = {
      {"missing file", "", errc::not_found,
       "Failed to open file: {path}: No such file or directory"},
      {"folder", "", errc::io, "Failed to open file: {path}: not a regular file"},
      {"fifo", "", errc::io, "Failed to open file: {path}: not a regular file"},
      {"empty file", "", errc::format,
       "File too short for a header length: {path} holds 0 bytes, fewer than 8"},
      {"five bytes", std::string(5, ' '), errc::format,
       "File too short for a header length: {path} holds 5 bytes, fewer than 8"},
      {"header length past the end, cut JSON", le64(std::uint64_t{1} << 62) + R"({"t":)",
       errc::format,
       "not a safetensors-layout file: {path}: the header length 4611686018427387904 reaches "
       "past the end of the file (13 bytes)",
       false, "json"},
      {"header length past the end, complete JSON",
       le64(std::uint64_t{1} << 62) + one_tensor("U8", "[1]", "[0,1]"), errc::format,
       "not a safetensors-layout file: {path}: the header length 4611686018427387904 reaches "
       "past the end of the file (",
       false,
       "Tensor data runs past the end of the file: t in {path}: bytes 4611686018427387912 + 1"},
      {"header length past a complete header",
       le64(std::uint64_t{1} << 40) + R"({"__metadata__":{"k":"v"}})", errc::format,
       "not a safetensors-layout file: {path}: the header length 1099511627776 reaches past the "
       "end of the file (34 bytes)",
       false, "opens"},
      {"not JSON", container("hello"), errc::format, not_json, false, "json"},
      {"empty header", container(""), errc::format, not_json, false, "json"},
      {"trailing text", container("{} x"), errc::format, not_json, false, "json"},
      {"cut JSON", container(R"({"t":{"dtype":"U8","sha)"), errc::format, not_json, false, "json"},
      {"a JSON array", container("[1,2]"), errc::format,
       "not a safetensors-layout file: {path}: its header is a JSON array, not an object", false,
       "opens"},
      {"a JSON number", container("7"), errc::format,
       "not a safetensors-layout file: {path}: its header is a JSON number, not an object", false,
       "opens"},
      {"deep nesting", container(std::string(1000, '[')), errc::format,
       "Header nested too deeply: {path} nests deeper than 128 levels"},
      {"unknown dtype", container(one_tensor("F17", "[1]", "[0,1]"), "x"), errc::unsupported,
       "Unknown dtype: F17: t in {path}"},
      {"shape not an array", container(one_tensor("U8", "3", "[0,1]"), "x"), errc::format,
       "Ill-typed tensor entry: t in {path}: [json.exception.type_error", false, "json"},
      {"dtype not a string", container(R"({"t":{"dtype":8,"shape":[1],"data_offsets":[0,1]}})"),
       errc::format, "Ill-typed tensor entry: t in {path}: [json.exception.type_error", false,
       "json"},
      {"no data_offsets member", container(R"({"t":{"dtype":"U8","shape":[1]}})", "x"),
       errc::format, "Ill-typed tensor entry: t in {path}: [json.exception.type_error", false,
       "json"},
      {"fractional shape", container(one_tensor("U8", "[1e300]", "[0,1]")), errc::format,
       "Tensor shape entry out of range: t in {path}: 1e+300"},
      {"overflowing shape", container(one_tensor("U8", "[4294967296,4294967297]", "[0,1]")),
       errc::format, "Tensor shape overflows 64 bits: t in {path}: shape [4294967296, 4294967297]"},
      {"overflowing byte size", container(one_tensor("I64", "[4611686018427387904]", "[0,1]")),
       errc::format,
       "Tensor byte size overflows 64 bits: t in {path}: 4611686018427387904 elements of I64"},
      {"overflowing offset", container(one_tensor("U8", "[1]", "[18446744073709551615,0]")),
       errc::format, "Tensor data offset overflows 64 bits: t in {path}: header length "},
      {"tensor past the end", container(one_tensor("F32", "[4]", "[0,16]"), std::string(15, 'x')),
       errc::format, "Tensor data runs past the end of the file: t in {path}: bytes ", true},
      {"empty data_offsets", container(one_tensor("U8", "[1]", "[]"), "x"), errc::format,
       "Tensor has no data_offsets: t in {path}", true},
  };
  return cases;
}

// The path of a fresh file made as `c` says (private nodes in a fresh folder
// for the folder and the FIFO).
inline std::string make_hostile(const hostile_case& c) {
  const std::string path = fresh_dir() + "/model.safetensors";
  if (c.what == "folder") {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  } else if (c.what == "fifo") {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (c.what != "missing file") {
    write_file(path, c.content);
  }
  return path;
}

}  // namespace test_support
