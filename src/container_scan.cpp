/*
 * Opens a container file, reads its JSON header into tensor records, and checks byte ranges and
 * data layout. The file starts with an 8-byte little-endian header length, then the JSON text,
 * then the data that the offsets count from. read_header bounds the nesting depth before the full
 * parse and turns each entry into a record with absolute offsets, which the range and layout
 * checks rely on. Problems met while opening or scanning go to a handler that may throw or return,
 * so the code after a report must also work when it returns. Data reads and range checks throw
 * directly.
 */
#include "container_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "dtype.hpp"
#include "fail.hpp"

namespace gorvel_detail {

namespace {

using gorvel::errc;

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
std::size_t nesting_depth(const std::string& text) {
  // For {"a":[1]} the result is 2. This is a plain scan without recursion, so the text can be
  // measured before the parser sees it.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and brackets after
        // it are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard keeps an unbalanced closing bracket from wrapping the unsigned depth; the parser
      // reports the imbalance later.
      --depth;
    } else if (c == '\0') {
      // A NUL outside a string ends the JSON text, so brackets beyond it do not count.
      break;
    }
  }
  return deepest;
}

// The member `key` of a tensor's object, or null when it has none, so that a
// missing member is reported by the conversion that follows as a type error.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  static const nlohmann::json absent;
  const auto it = value.find(key);
  return it == value.end() ? absent : *it;
}

// The JSON library's text of an error without its "[json.exception...] "
// prefix.
std::string json_reason(const nlohmann::json::exception& e) {
  const std::string text = e.what();
  const auto end = text.find("] ");
  return text.rfind("[json.exception.", 0) == 0 && end != std::string::npos ? text.substr(end + 2)
                                                                            : text;
}

// The JSON library's conversion of an array of numbers to sizes (its type
// errors propagate). Integers convert as the library converts them; a
// fractional number outside the range of size_t has no defined conversion and
// is refused: false, with the message in `problem`.
bool sizes_of(const nlohmann::json& value, const char* field, const std::string& tensor,
              const std::string& path, std::vector<size_t>& out, std::string& problem) {
  if (value.is_array()) {
    for (const auto& entry : value) {
      if (!entry.is_number_float()) continue;
      const double x = entry.get<double>();
      // The upper bound is 2 to the 64th, the first value size_t cannot hold. Conversion truncates
      // toward zero, so -0.5 gives 0 and is let through, while -1.0 is not. Written as a negation,
      // the test also refuses a NaN.
      if (!(x > -1.0 && x < 18446744073709551616.0)) {
        problem = std::string("Tensor ") + field + " entry out of range: " + tensor + " in " +
                  path + ": " + entry.dump();
        return false;
      }
    }
  }
  out = value.get<std::vector<size_t>>();
  return true;
}

// The record made from the tensor entry `value` named `name`, or false after
// reporting why none can be made.
bool make_record(const std::string& name, const nlohmann::json& value, std::uint64_t n,
                 const std::string& path, tensor_metadata& record, const problem_handler& report) {
  // Returns false so that callers can report and leave in one statement when the handler does not
  // throw.
  const auto refuse = [&](errc kind, const std::string& message) {
    report({gorvel::error(kind, message, path, name), nullptr});
    return false;
  };
  // The name is set first because the steps below fill the record piece by piece; on false the
  // caller must drop it half filled.
  record.name = name;
  std::string problem;
  try {
    // A number out of range is reported below, outside the handler of the
    // JSON library's errors.
    if (sizes_of(member(value, "shape"), "shape", name, path, record.shape, problem) &&
        sizes_of(member(value, "data_offsets"), "data_offsets", name, path, record.data_offsets,
                 problem))
      record.dtype = value["dtype"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    report({gorvel::error(errc::format,
                          "Ill-typed tensor entry: " + name + " in " + path + ": " + e.what(), path,
                          name),
            std::current_exception()});
    return false;
  }
  if (!problem.empty()) return refuse(errc::format, problem);

  // Starting from 1 gives a scalar with an empty shape one element. A dimension of 0 is rewritten
  // to 1 in the record itself, so [2, 0, 3] is stored as [2, 1, 3] with 6 elements.
  size_t count = 1;
  for (auto& dim : record.shape) {
    if (dim == 0) dim = 1;
    if (__builtin_mul_overflow(count, dim, &count))
      return refuse(errc::format, "Tensor shape overflows 64 bits: " + name + " in " + path +
                                      ": shape " + shape_text(record.shape));
  }
  record.element_count = count;

  const dtype_info* type = find_dtype(record.dtype);
  if (type == nullptr)
    return refuse(errc::unsupported,
                  "Unknown dtype: " + record.dtype + ": " + name + " in " + path);
  std::uint64_t size = 0;
  bool exact = true;
  if (!dtype_byte_size(*type, count, size, exact))
    return refuse(errc::format, "Tensor byte size overflows 64 bits: " + name + " in " + path +
                                    ": " + std::to_string(count) + " elements of " + record.dtype);
  record.byte_size = size;

  constexpr std::uint64_t prefix = 8;
  // Tested separately because n + prefix below would itself wrap before the checked addition could
  // notice.
  const bool data_start_overflows = n > std::numeric_limits<std::uint64_t>::max() - prefix;
  // Turns offsets relative to the data into file positions. With a header length of 100, [0, 16]
  // becomes [108, 124].
  for (auto& offset : record.data_offsets) {
    size_t absolute = 0;
    if (data_start_overflows || __builtin_add_overflow(offset, n + prefix, &absolute))
      return refuse(errc::format, "Tensor data offset overflows 64 bits: " + name + " in " + path +
                                      ": header length " + std::to_string(n) + " + offset " +
                                      std::to_string(offset));
    // Stored only after the check, so the message above can still quote the offset as the header
    // gave it.
    offset = absolute;
  }
  return true;
}

// Half-open, as the layout checks treat spans: 108 and 124 print as [108, 124).
std::string range_text(std::uint64_t begin, std::uint64_t end) {
  return "[" + std::to_string(begin) + ", " + std::to_string(end) + ")";
}

}  // namespace

// Does not return. A problem that came from the JSON library is thrown as json_failure, which
// carries the original exception along; others are thrown as the plain error.
void raise(header_problem problem) {
  if (problem.json_error) throw json_failure(problem.error, problem.json_error);
  throw problem.error;
}

const problem_handler& raise_problem() {
  // Never destroyed: a reader may run from a static object's destructor.
  static const problem_handler* const handler =
      new problem_handler([](header_problem problem) { raise(std::move(problem)); });
  return *handler;
}

// Throwing from the callback stops the parse at the first excess, before the rest of the text is
// built into a tree. Keys are counted across all objects together, not per object: with
// max_members of 2, the third key anywhere throws.
nlohmann::json parse_bounded(const std::string& text, std::size_t max_members) {
  std::size_t members = 0;
  return nlohmann::json::parse(
      text,
      [&members, max_members](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (static_cast<std::size_t>(depth) > max_json_depth) throw nested_too_deeply{};
        if (event == nlohmann::json::parse_event_t::key && ++members > max_members)
          throw too_many_members{};
        return true;
      },
      true, false);
}

std::string system_reason(int error) { return std::strerror(error); }

// Returns an open descriptor that the caller must close, or -1 when the handler returns after a
// report.
int open_container(const std::string& path, file_stamp& stamp, const problem_handler& report) {
  const auto refuse = [&](const std::string& why, int error) {
    // A missing path is not_found; all else is io, including the 0 passed for something that is
    // not a regular file.
    const errc kind = error == ENOENT || error == ENOTDIR ? errc::not_found : errc::io;
    report({gorvel::error(kind, "Failed to open file: " + path + ": " + why, path), nullptr});
    return -1;
  };
  // The kind of file is known before it is opened: opening a FIFO for reading
  // would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since building the message may change errno.
    const int error = errno;
    return refuse(system_reason(error), error);
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file", 0);
  // Non-blocking, in case the name was replaced by something else since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return refuse(system_reason(error), error);
  }
  // Checked again on the descriptor, because the path may name another file than the one stat saw.
  // From here on st describes the file that is really open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The first stat saw a regular file, and the code counts on a failed fstat leaving that in st.
    // A regular mode here therefore means fstat failed and errno is valid. It is read before close
    // can overwrite it.
    const int error = S_ISREG(st.st_mode) ? errno : 0;
    const std::string why = S_ISREG(st.st_mode) ? system_reason(error) : "not a regular file";
    ::close(fd);
    return refuse(why, error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag was wanted only for the open itself; the other status flags are kept.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  stamp.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return fd;
}

int open_container(const std::string& path, std::uint64_t& file_size,
                   const problem_handler& report) {
  file_stamp stamp;
  const int fd = open_container(path, stamp, report);
  file_size = stamp.size;
  return fd;
}

// Returns how many bytes were read. A short count with error 0 means the file ended or the
// position passed what off_t can hold; a nonzero error is the errno of the failed read. Using
// pread leaves the file position alone, so threads can share a descriptor.
std::size_t read_fully(int fd, void* dst, std::uint64_t offset, std::size_t n, int& error) {
  error = 0;
  std::size_t done = 0;
  constexpr std::uint64_t last_position = std::numeric_limits<off_t>::max();
  // One call asks for at most 1 GiB, so a read of 2.5 GiB takes at least three rounds.
  constexpr std::size_t max_step = std::size_t{1} << 30;
  while (done < n) {
    // Compares by subtraction, so that offset + done is added only once it is known to fit in
    // off_t.
    if (offset > last_position || done > last_position - offset) break;
    const std::size_t step = std::min(n - done, max_step);
    const ssize_t got = ::pread(fd, static_cast<unsigned char*>(dst) + done, step,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      // Interrupted by a signal before any byte arrived; the same step is tried again.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // End of file. Without this break a truncated file would loop forever.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void read_exactly(int fd, void* dst, std::uint64_t offset, std::size_t n, const std::string& path,
                  const std::string& tensor) {
  int error = 0;
  const std::size_t got = read_fully(fd, dst, offset, n, error);
  if (got == n) return;
  std::string message = "Failed to read tensor data: " + tensor + " in " + path + ": read " +
                        std::to_string(got) + " of " + std::to_string(n) + " bytes at offset " +
                        std::to_string(offset);
  // Without a system error the file simply ended early, and the byte counts already say so.
  if (error != 0) message += ": " + system_reason(error);
  throw gorvel::error(errc::io, message, path, tensor);
}

// When the handler returns, a refusal of the whole header ends the call with no records added,
// while a refused tensor entry is only left out. Records are appended to the vector, which is not
// cleared first.
void read_header(int fd, std::uint64_t file_size, const std::string& path,
                 std::uint64_t& header_length, nlohmann::json& metadata,
                 std::vector<tensor_metadata>& records, const problem_handler& report,
                 const header_rules& rules) {
  const auto refuse = [&](errc kind, const std::string& message) {
    report({gorvel::error(kind, message, path), nullptr});
  };
  const auto read_failed = [&](const char* what, int error) {
    refuse(errc::io,
           "Failed to read file: " + path + ": reading the " + what + ": " + system_reason(error));
  };
  const std::string not_a_container = "not a safetensors-layout file: " + path + ": ";
  unsigned char prefix[8] = {};
  int error = 0;
  if (read_fully(fd, prefix, 0, sizeof prefix, error) != sizeof prefix) {
    // A failed read is reported as io, and only a file that really ends within 8 bytes as a format
    // error.
    if (error != 0) return read_failed("header length", error);
    return refuse(errc::format, "File too short for a header length: " + path + " holds " +
                                    std::to_string(file_size) + " bytes, fewer than 8");
  }
  std::uint64_t n = 0;
  // Goes from the last byte to the first because the length is little-endian: bytes 16, 1 and six
  // zeros give 1 * 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  // Set before the checks, so the caller gets the stated length even when the header is refused.
  header_length = n;

  // Only the bytes that the file holds after the prefix are read; a header
  // length beyond the end of the file reads as NUL padding, which ends the
  // JSON text.
  const std::uint64_t available = file_size > sizeof prefix ? file_size - sizeof prefix : 0;
  if (rules.header_within_file && n > available)
    return refuse(errc::format, not_a_container + "the header length " + std::to_string(n) +
                                    " reaches past the end of the file (" +
                                    std::to_string(file_size) + " bytes)");
  const auto not_json = [&](const nlohmann::json::exception& e) {
    report(
        {gorvel::error(errc::format,
                       not_a_container + "its header is not valid JSON: " + json_reason(e), path),
         std::current_exception()});
  };
  // Bounds the allocation below by the real file size, whatever length the prefix claims.
  const std::uint64_t wanted = std::min<std::uint64_t>(n, available);

  // A long header is read whole only when its start parses: the bytes of
  // another format, whose first eight read as a length of gigabytes, fail
  // within the first few, with the error the whole text would give.
  constexpr std::size_t probe_size = 64 * 1024;
  if (wanted > probe_size) {
    std::string probe(probe_size, '\0');
    // Shrinks to the bytes actually read, in case the file became shorter since its size was
    // taken.
    probe.resize(read_fully(fd, probe.data(), sizeof prefix, probe.size(), error));
    if (error != 0) return read_failed("header", error);
    // A start that is already too deep is not parsed here; the depth check on the whole text
    // refuses it below.
    if (nesting_depth(probe) <= max_json_depth) {
      try {
        const nlohmann::json start = nlohmann::json::parse(probe, nullptr, true, false);
        (void)start;
      } catch (const nlohmann::json::parse_error& e) {
        // An error before the probe's last byte is not one of its end.
        if (e.byte < probe.size()) return not_json(e);
      }
    }
  }

  std::string text(static_cast<std::size_t>(wanted), '\0');
  text.resize(read_fully(fd, text.data(), sizeof prefix, text.size(), error));
  if (error != 0) return read_failed("header", error);

  // Must precede the parse, so that a tree nested too deeply is never built.
  if (nesting_depth(text) > max_json_depth)
    return refuse(errc::format, "Header nested too deeply: " + path + " nests deeper than " +
                                    std::to_string(max_json_depth) + " levels");

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return not_json(e);
  }
  // Lets go of the text, which can be large, before the records are built beside the parsed tree.
  text = std::string();
  if (rules.header_is_object && !header.is_object())
    return refuse(errc::format, not_a_container + "its header is a JSON " + header.type_name() +
                                    ", not an object");

  // On a value that is not an object, find gives end(), so metadata becomes null just as for a
  // header without this key.
  const auto meta = header.find("__metadata__");
  metadata = meta != header.end() ? *meta : nlohmann::json();

  // The JSON library keeps object keys sorted and unique, so the records of an object header come
  // out in name order without duplicates. The binary search in container.cpp depends on that
  // order.
  for (const auto& item : header.items()) {
    // "__metadata__" describes the file, whatever keys it holds.
    if (item.key() == "__metadata__") continue;
    const nlohmann::json& value = item.value();
    // Also false for a value that is not an object, so such entries are passed over without a
    // report.
    if (!value.contains("dtype")) continue;
    tensor_metadata record;
    if (make_record(item.key(), value, n, path, record, report))
      records.push_back(std::move(record));
  }
}

// Returns the problem instead of throwing, so a caller can collect it. A range outside the tensor
// is invalid_argument, the caller's mistake, while one outside the file is a format error. Only
// the first offset and byte_size matter here; the second offset is compared in layout_problems.
std::optional<gorvel::error> data_range_problem(const tensor_metadata& record, std::uint64_t at,
                                                std::uint64_t n, std::uint64_t file_size,
                                                const std::string& path) {
  const auto problem = [&](errc kind, const std::string& message) {
    return std::optional<gorvel::error>(gorvel::error(kind, message, path, record.name));
  };
  const std::string where = record.name + " in " + path;
  if (record.data_offsets.empty())
    return problem(errc::format, "Tensor has no data_offsets: " + where);
  // Written without at + n, which could wrap. For a tensor of 16 bytes, at 12 with n 8 fails
  // because 8 > 16 - 12, while at 16 with n 0 passes.
  if (at > record.byte_size || n > record.byte_size - at)
    return problem(errc::invalid_argument, "Read outside the tensor's data: " + where + ": bytes " +
                                               std::to_string(at) + " + " + std::to_string(n) +
                                               " > byte size " + std::to_string(record.byte_size));
  const std::uint64_t begin = record.data_offsets[0];
  std::uint64_t offset = 0;
  // A sum that wraps would look like a small, valid position, so it is refused as lying past the
  // end of the file.
  if (__builtin_add_overflow(begin, at, &offset))
    return problem(errc::format, "Tensor data runs past the end of the file: " + where +
                                     ": bytes " + std::to_string(begin) + " + " +
                                     std::to_string(at) + " + " + std::to_string(n) +
                                     " > file size " + std::to_string(file_size));
  if (offset > file_size || n > file_size - offset)
    return problem(errc::format, "Tensor data runs past the end of the file: " + where +
                                     ": bytes " + std::to_string(offset) + " + " +
                                     std::to_string(n) + " > file size " +
                                     std::to_string(file_size));
  return std::nullopt;
}

void require_data_range(const tensor_metadata& record, std::uint64_t at, std::uint64_t n,
                        std::uint64_t file_size, const std::string& path) {
  if (auto problem = data_range_problem(record, at, n, file_size, path)) throw *problem;
}

// Finds two kinds of problem: a span whose length differs from the size its shape and dtype need,
// and spans that share bytes. Gaps between tensors are not reported.
std::vector<gorvel::problem> layout_problems(const std::vector<tensor_metadata>& records,
                                             const std::string& path) {
  std::vector<gorvel::problem> problems;
  struct span {
    std::uint64_t begin, end;
    const tensor_metadata* record;
  };
  std::vector<span> spans;
  spans.reserve(records.size());
  for (const auto& record : records) {
    if (record.data_offsets.size() < 2) continue;  // the reader's own problem, or none
    const std::uint64_t begin = record.data_offsets[0];
    const std::uint64_t end = record.data_offsets[1];
    // The order test comes first, since end - begin would wrap when end is smaller.
    if (end < begin || end - begin != record.byte_size) {
      problems.push_back(
          {errc::format, path, record.name,
           "Tensor data span differs from its size: " + record.name + " in " + path +
               ": data_offsets span " + range_text(begin, end) + " of " +
               (end < begin ? std::string("negative length")
                            : std::to_string(end - begin) + " bytes") +
               ", but shape " + shape_text(record.shape) + " of " + record.dtype + " takes " +
               std::to_string(record.byte_size) + " bytes" +
               (end == begin ? " (a dimension of 0 holds no tensor, but reads as 1)" : "")});
      // A span of the wrong length is left out of the overlap check, where it could blame its
      // neighbours.
      continue;
    }
    // An empty span shares no bytes with another.
    if (end > begin) spans.push_back({begin, end, &record});
  }
  // Sorting by begin is what lets one pass find the overlaps. The name breaks ties, so the order
  // of reports does not depend on the sort.
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.record->name < b.record->name;
  });
  // Each span against the one reaching furthest among those before it: every
  // record that overlaps an earlier one is reported once.
  const span* furthest = nullptr;
  for (const auto& s : spans) {
    // Strictly less, so tensors that merely touch, such as [108, 124) and [124, 140), do not
    // overlap.
    if (furthest != nullptr && s.begin < furthest->end)
      problems.push_back({errc::format, path, s.record->name,
                          "Tensor data overlaps another tensor's: " + s.record->name + " " +
                              range_text(s.begin, s.end) + " and " + furthest->record->name + " " +
                              range_text(furthest->begin, furthest->end) + " in " + path});
    if (furthest == nullptr || s.end > furthest->end) furthest = &s;
  }
  return problems;
}

// Offsets count within their own file, so records are grouped by shard and each group is checked
// alone; equal offsets in two shards are no overlap. shard_of runs parallel to records, and a
// record without a valid shard index is left out.
std::vector<gorvel::problem> layout_problems(const std::vector<tensor_metadata>& records,
                                             const std::vector<std::uint32_t>& shard_of,
                                             const std::vector<std::string>& shard_paths) {
  std::vector<std::vector<tensor_metadata>> per_shard(shard_paths.size());
  for (std::size_t i = 0; i < records.size() && i < shard_of.size(); ++i)
    if (shard_of[i] < per_shard.size()) per_shard[shard_of[i]].push_back(records[i]);
  std::vector<gorvel::problem> problems;
  for (std::size_t k = 0; k < per_shard.size(); ++k)
    for (auto& p : layout_problems(per_shard[k], shard_paths[k])) problems.push_back(std::move(p));
  return problems;
}

// Throws only the first problem found. Wrong span lengths are listed before overlaps, so they win
// when both occur.
void require_sound_layout(const std::vector<tensor_metadata>& records, const std::string& path) {
  auto problems = layout_problems(records, path);
  if (!problems.empty()) {
    const auto& p = problems.front();
    throw gorvel::error(p.kind, p.message, p.path, p.tensor);
  }
}

}  // namespace gorvel_detail
