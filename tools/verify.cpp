// gorvel verify: proves that a converted model file holds exactly the weights
// of its source and is laid out as a conversion lays it out, header included.
// It reads the chunks back into codes, scales and zero points and compares
// them with the source's, integer for integer, in bounded windows spread over
// the machine's cores, each thread reading its next window while the others
// compare theirs.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunk_codes.hpp"
#include "cli.hpp"
#include "container.hpp"
#include "gorvel/bfloat16.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/layout.hpp"
#include "gorvel/llama.hpp"
#include "gorvel/model.hpp"
#include "llama.hpp"
#include "progress.hpp"
#include "threads.hpp"

namespace gorvel_tool {

const char verify_usage[] =
    "usage: gorvel verify MODEL_DIR [--gorv FILE] [--threads N] [--quiet] [--json]\n"
    "\n"
    "Checks that a converted model file (MODEL_DIR/model.gorv, or FILE) is what a\n"
    "conversion of the source model of MODEL_DIR (model.safetensors, or the\n"
    "shards of model.safetensors.index.json) writes: its header holds the\n"
    "layout block and exactly the records a conversion lays out (names, dtypes,\n"
    "shapes, contiguous data offsets, in conversion order); every packed weight\n"
    "decodes to the source's codes, scales and zero points, and its padded rows\n"
    "are zero; every other tensor equals its source (F32 rounded to bfloat16).\n"
    "A zero point that bfloat16 cannot hold exactly (such as 257) is compared in\n"
    "its rounded form and reported in a NOTE.\n"
    "\n"
    "  --gorv FILE   the converted file to check (default MODEL_DIR/model.gorv)\n"
    "  --threads N   read and compare on N threads (default: every core)\n"
    "  --quiet       no progress; only differences and failures are printed\n"
    "  --json        print the report as one JSON document (no progress)\n"
    "\n"
    "Each tensor that differs is reported with its first difference (row,\n"
    "column, expected and found value) and the number of differing values.\n"
    "\n"
    "A hub cache folder (models--ORG--NAME) stands for the snapshot its\n"
    "refs/main names.\n"
    "\n"
    "Exit status: 0 the files match; 1 they differ, or the source is not one a\n"
    "conversion accepts; 2 bad usage, or a file cannot be read (the source's\n"
    "files as well as the converted one, also when a read fails midway).\n";

namespace {

// --- What a conversion writes --------------------------------------------

// The record a conversion writes for one listed tensor, with the source
// tensors it comes from.
struct planned {
  gorvel::llama::converted_tensor entry;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::uint64_t begin = 0;  // relative to the data region
  std::uint64_t bytes = 0;
  const tensor_metadata* weight = nullptr;  // the source tensor
  const tensor_metadata* scale = nullptr;   // packed weights only
  const tensor_metadata* zero = nullptr;
  std::size_t rows = 0;  // packed: source rows
  std::size_t cols = 0;  // packed: columns
};

// --- Findings --------------------------------------------------------------

// One differing value.
struct difference {
  std::uint64_t row = 0;
  std::uint64_t col = 0;  // the group's first column for a scale or zero point
  int kind = 0;           // 0 scale, 1 zero point, 2 code, 3 element
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  bool padded = false;  // in a row that only the packed form has

  bool before(const difference& o) const {
    if (row != o.row) return row < o.row;
    if (col != o.col) return col < o.col;
    return kind < o.kind;
  }
};

// What comparing (part of) one tensor found.
struct tally {
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;
  bool any = false;
  difference first;
  std::uint64_t inexact_groups = 0;
  bool inexact_any = false;
  difference inexact_first;  // its `expected` is the source's zero point

  void differ(const difference& d, std::uint64_t count = 1) {
    differing += count;
    if (!any || d.before(first)) first = d;
    any = true;
  }
  void inexact(const difference& d) {
    ++inexact_groups;
    if (!inexact_any || d.before(inexact_first)) inexact_first = d;
    inexact_any = true;
  }
  void merge(const tally& o) {
    compared += o.compared;
    if (o.any) differ(o.first, o.differing);
    inexact_groups += o.inexact_groups;
    if (o.inexact_any && (!inexact_any || o.inexact_first.before(inexact_first))) {
      inexact_first = o.inexact_first;
      inexact_any = true;
    }
  }
};

std::string bf16_text(std::uint64_t bits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (bits 0x%04x)",
                static_cast<double>(static_cast<float>(
                    rururivo::bfloat16_t::from_bits(static_cast<std::uint16_t>(bits)))),
                static_cast<unsigned>(bits));
  return text;
}

std::string hex_text(std::uint64_t bits, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, bits);
  return text;
}

const char* const kind_names[] = {"scale", "zero point", "code", "value"};

// "row 6, column 261: code 3, expected 5"
std::string where_text(const difference& d, bool two_d) {
  return two_d ? "row " + std::to_string(d.row) + ", column " + std::to_string(d.col) +
                     (d.padded ? " (a padded row)" : "")
               : "element " + std::to_string(d.col);
}

std::string value_text(const difference& d, std::uint64_t v, std::size_t width,
                       const std::string& dtype) {
  if (d.kind == 0 || d.kind == 1 || (d.kind == 3 && (dtype == "BF16" || dtype == "F32")))
    return bf16_text(v);
  if (d.kind == 2) return std::to_string(v);
  return hex_text(v, static_cast<int>(2 * width));
}

// --- Comparing the data -----------------------------------------------------

// Chunks compared per window; each thread holds one window of each file.
constexpr std::size_t window_chunks = 192;
// Source bytes of a plain tensor compared per window.
constexpr std::size_t window_bytes = std::size_t{1} << 20;

// Scratch buffers of one thread, kept from window to window.
struct scratch {
  std::vector<unsigned char> chunks;
  std::vector<std::uint32_t> q;
  std::vector<std::uint16_t> s;
  std::vector<std::int32_t> z;
  std::vector<std::uint32_t> words;
  std::vector<unsigned char> a;
  std::vector<unsigned char> b;
  // This thread's own handle on the source model: a handle serves one
  // thread at a time.
  std::unique_ptr<GORV> source;

  template <typename T>
  static T* sized(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

// The bfloat16 that the packed form keeps for zero point `z`, and whether it
// is exactly `z`.
std::uint16_t zero_bits(std::int32_t z, bool& exact) {
  const rururivo::bfloat16_t b(static_cast<float>(z));
  exact = static_cast<double>(static_cast<float>(b)) == static_cast<double>(z);
  return b.bits();
}

// How many elements of type T differ between `a` and `b` (n bytes each),
// and the index of the first that does.
template <typename T>
std::uint64_t count_differing(const unsigned char* a, const unsigned char* b, std::size_t n,
                              std::size_t& first) {
  const std::size_t count = n / sizeof(T);
  std::uint64_t differing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    T x, y;
    std::memcpy(&x, a + i * sizeof(T), sizeof(T));
    std::memcpy(&y, b + i * sizeof(T), sizeof(T));
    differing += x != y;
  }
  for (first = 0; first < count; ++first)
    if (std::memcmp(a + first * sizeof(T), b + first * sizeof(T), sizeof(T)) != 0) break;
  return differing;
}

class comparer {
 public:
  comparer(const raw_file& converted, const std::string& model_dir, std::uint64_t data_start)
      : converted_(converted), model_dir_(model_dir), data_start_(data_start) {}

  // Plans the comparison of one planned record, window by window once run()
  // starts: a packed weight's window is a run of whole row blocks or, for a
  // wide matrix, part of one row block; a plain tensor's window is a run of
  // its bytes.
  void add(const planned& p) {
    job j;
    j.p = &p;
    if (p.entry.packed) {
      const std::size_t col_blocks = p.cols / tile_cols;
      const std::size_t blocks = (p.rows + tile_rows - 1) / tile_rows;
      if (col_blocks <= window_chunks) {
        j.shape.row_blocks = window_chunks / col_blocks;
        j.shape.col_blocks = col_blocks;
      } else {
        j.shape.row_blocks = 1;
        j.shape.col_blocks = window_chunks;
      }
      j.across = (col_blocks + j.shape.col_blocks - 1) / j.shape.col_blocks;
      j.units = (blocks + j.shape.row_blocks - 1) / j.shape.row_blocks * j.across;
    } else {
      j.units = static_cast<std::size_t>((p.weight->byte_size + window_bytes - 1) / window_bytes);
    }
    jobs_.push_back(j);
  }

  // Compares every window of the records added, in the order added, on
  // `threads` threads, each reading its window of both files and comparing
  // it while the others read theirs. Calls `done(i, found)` on this thread
  // for record i as soon as it and every record added before it are
  // compared. The first exception a thread throws ends the others' work and
  // is rethrown here, once the records finished before it were passed on and
  // every thread is joined.
  template <typename Done>
  void run(std::size_t threads, Done done) {
    std::vector<std::size_t> first_unit(jobs_.size() + 1, 0);
    for (std::size_t i = 0; i < jobs_.size(); ++i)
      first_unit[i + 1] = first_unit[i] + jobs_[i].units;
    const std::size_t units = first_unit.back();
    std::vector<std::size_t> left(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) left[i] = jobs_[i].units;
    std::vector<tally> found(jobs_.size());

    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    std::exception_ptr failure;
    auto worker = [&] {
      try {
        scratch sc;
        for (std::size_t u; (u = next.fetch_add(1)) < units;) {
          const std::size_t i = static_cast<std::size_t>(
              std::upper_bound(first_unit.begin(), first_unit.end(), u) - first_unit.begin() - 1);
          tally t;
          compare_unit(jobs_[i], u - first_unit[i], sc, t);
          std::lock_guard<std::mutex> hold(lock);
          found[i].merge(t);
          if (--left[i] == 0) finished.notify_all();
        }
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        next = units;
        finished.notify_all();
      }
    };
    std::vector<std::thread> pool;
    // Stops and joins the threads however this call ends.
    struct joiner {
      std::vector<std::thread>& pool;
      std::atomic<std::size_t>& next;
      std::size_t units;
      ~joiner() {
        next = units;
        for (auto& t : pool)
          if (t.joinable()) t.join();
      }
    } join_all{pool, next, units};
    const std::size_t n = std::min(std::max<std::size_t>(threads, 1), units);
    for (std::size_t k = 0; k < n; ++k) pool.emplace_back(worker);
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [&] { return left[i] == 0 || failure; });
        if (left[i] != 0) break;
      }
      done(i, found[i]);
    }
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
  }

  // Bytes per element of a plain source tensor, as the reader sized it (1,
  // 2, 4 or 8; elements of any other size are compared byte for byte).
  static std::size_t element_width(const tensor_metadata& t) {
    const std::size_t w = t.element_count != 0 ? t.byte_size / t.element_count : 1;
    return (w == 2 || w == 4 || w == 8) && w * t.element_count == t.byte_size ? w : 1;
  }

 private:
  struct window_shape {
    std::size_t row_blocks = 1;
    std::size_t col_blocks = 1;
  };

  // The windows of one record.
  struct job {
    const planned* p = nullptr;
    window_shape shape;      // packed weights only
    std::size_t across = 1;  // windows across a row block
    std::size_t units = 0;   // windows
  };

  // A window of a tensor stored as it is (F32 rounded to bfloat16).
  void compare_plain(const planned& p, std::size_t u, scratch& sc, tally& t) {
    const tensor_metadata& w = *p.weight;
    const bool rounded = w.dtype == "F32";
    const std::size_t width = element_width(w);
    const std::size_t step = window_bytes;
    const std::size_t row_len = w.shape.size() == 2 ? w.shape[1] : 0;
    const std::uint64_t at = std::uint64_t{u} * step;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, w.byte_size - at));
    const std::size_t n_out = rounded ? n / 2 : n;
    unsigned char* src = scratch::sized(sc.a, n);
    unsigned char* have = scratch::sized(sc.b, n_out);
    source_of(sc).read_tensor_bytes(src, w, at, n);
    converted_.read_at(have, data_start_ + p.begin + (rounded ? at / 2 : at), n_out, w.name);
    t.compared += n / width;
    auto differ = [&](std::uint64_t element, std::uint64_t want, std::uint64_t got) {
      difference d;
      d.row = row_len ? element / row_len : 0;
      d.col = row_len ? element % row_len : element;
      d.kind = 3;
      d.expected = want;
      d.found = got;
      t.differ(d);
    };
    if (rounded) {
      for (std::size_t i = 0; i < n / 4; ++i) {
        float v;
        std::uint16_t got;
        std::memcpy(&v, src + 4 * i, 4);
        std::memcpy(&got, have + 2 * i, 2);
        const std::uint16_t want = rururivo::bfloat16_t(v).bits();
        if (got != want) differ(at / 4 + i, want, got);
      }
    } else if (std::memcmp(src, have, n) != 0) {
      std::uint64_t count = 0;
      std::size_t first = n;
      switch (width) {
        case 2:
          count = count_differing<std::uint16_t>(src, have, n, first);
          break;
        case 4:
          count = count_differing<std::uint32_t>(src, have, n, first);
          break;
        case 8:
          count = count_differing<std::uint64_t>(src, have, n, first);
          break;
        default:
          count = count_differing<std::uint8_t>(src, have, n, first);
          break;
      }
      if (count != 0) {
        std::uint64_t want = 0, got = 0;
        std::memcpy(&want, src + first * width, width);
        std::memcpy(&got, have + first * width, width);
        differ(at / width + first, want, got);
        t.differing += count - 1;
      }
    }
  }

  void compare_unit(const job& j, std::size_t u, scratch& sc, tally& t) {
    if (j.p->entry.packed)
      compare_window(*j.p, j.shape, u / j.across * j.shape.row_blocks,
                     u % j.across * j.shape.col_blocks, sc, t);
    else
      compare_plain(*j.p, u, sc, t);
  }

  // Reads `count` elements of `width` bytes from each of `n_rows` rows of a
  // row-major source tensor with `per_row` elements a row, starting at row
  // `row0`, element `first` of each row.
  static void read_rows(SafeTensors& source, void* dst, const tensor_metadata& t, std::size_t row0,
                        std::size_t n_rows, std::size_t per_row, std::size_t first,
                        std::size_t count, std::size_t width) {
    auto* out = static_cast<unsigned char*>(dst);
    if (first == 0 && count == per_row) {
      source.read_tensor_bytes(out, t, std::uint64_t{row0} * per_row * width,
                               n_rows * per_row * width);
      return;
    }
    for (std::size_t r = 0; r < n_rows; ++r)
      source.read_tensor_bytes(out + r * count * width, t,
                               (std::uint64_t{row0 + r} * per_row + first) * width, count * width);
  }

  // The thread's handle on the source model, opened on first use; records of
  // another handle on the same model name the same tensors.
  SafeTensors& source_of(scratch& sc) {
    if (!sc.source) sc.source = std::make_unique<GORV>(model_dir_, gorvel::source_model);
    return *sc.source;
  }

  // Step 1 of a window: its chunks and the source rows they come from.
  struct window {
    std::size_t row_blocks = 0;  // in the window
    std::size_t col_blocks = 0;
    std::size_t row0 = 0;  // the window's first row and column block
    std::size_t cb0 = 0;
    std::size_t real = 0;  // source rows in the window; the rest are padding
    const unsigned char* chunks = nullptr;
    const std::uint32_t* q = nullptr;  // real x (col_blocks x 32) words
    const std::uint16_t* s = nullptr;  // real x (col_blocks x 8) scales
    const std::int32_t* z = nullptr;   // and zero points
  };

  window read_window(const planned& p, const window_shape& shape, std::size_t rb0, std::size_t cb0,
                     scratch& sc) {
    const std::size_t col_blocks = p.cols / tile_cols;
    const std::size_t blocks = (p.rows + tile_rows - 1) / tile_rows;
    window w;
    w.row_blocks = std::min(shape.row_blocks, blocks - rb0);
    w.col_blocks = std::min(shape.col_blocks, col_blocks - cb0);
    w.row0 = rb0 * tile_rows;
    w.cb0 = cb0;
    w.real = std::min(p.rows, w.row0 + w.row_blocks * tile_rows) - w.row0;
    const std::size_t win_words = w.col_blocks * 32;
    const std::size_t win_groups = w.col_blocks * tile_groups;
    unsigned char* chunks = scratch::sized(sc.chunks, w.row_blocks * w.col_blocks * tile_bytes);
    std::uint32_t* q = scratch::sized(sc.q, w.real * win_words);
    std::uint16_t* s = scratch::sized(sc.s, w.real * win_groups);
    std::int32_t* z = scratch::sized(sc.z, w.real * win_groups);
    // Whole row blocks lie one after another, and so do the chunks of one
    // row block.
    const bool whole_rows = w.col_blocks == col_blocks;
    for (std::size_t b = 0; b < w.row_blocks; b += whole_rows ? w.row_blocks : 1) {
      const std::size_t n = whole_rows ? w.row_blocks * w.col_blocks : w.col_blocks;
      const std::uint64_t first = std::uint64_t{rb0 + b} * col_blocks + cb0;
      converted_.read_at(chunks + b * w.col_blocks * tile_bytes,
                         data_start_ + p.begin + first * tile_bytes, n * tile_bytes, p.entry.name);
    }
    SafeTensors& source = source_of(sc);
    read_rows(source, q, *p.weight, w.row0, w.real, p.cols / 8, cb0 * 32, win_words, 4);
    read_rows(source, s, *p.scale, w.row0, w.real, p.cols / group_cols, cb0 * tile_groups,
              win_groups, 2);
    read_rows(source, z, *p.zero, w.row0, w.real, p.cols / group_cols, cb0 * tile_groups,
              win_groups, 4);
    w.chunks = chunks;
    w.q = q;
    w.s = s;
    w.z = z;
    return w;
  }

  // One chunk of a window and the source values it must hold.
  struct tile {
    const unsigned char* chunk;
    const std::uint32_t* q;  // row r's 32 words at q + r * word_stride
    const std::uint16_t* s;  // row r's 8 groups at s + r * group_stride
    const std::int32_t* z;
    std::size_t word_stride;
    std::size_t group_stride;
    std::size_t valid;   // rows that the source has; the rest must be zero
    std::uint64_t row0;  // where the tile lies in the matrix
    std::uint64_t col0;
  };

  // What one chunk's comparison found: how many values differ and the first
  // in row order.
  struct tile_finding {
    std::uint64_t differing = 0;
    bool any = false;
    difference first;

    void add(const difference& d, std::uint64_t count) {
      differing += count;
      if (!any || d.before(first)) first = d;
      any = true;
    }
  };

  // Step 2: scales and zero points, integer for integer. Rows then groups,
  // so the first difference met is the chunk's first in row order.
  static void compare_groups(const tile& x, tally& t, tile_finding& f) {
    bool found = false;
    for (std::size_t r = 0; r < tile_rows; ++r) {
      for (std::size_t g = 0; g < tile_groups; ++g) {
        const std::uint16_t have_s = tile_scale(x.chunk, r, g);
        const std::uint16_t have_z = tile_zero(x.chunk, r, g);
        std::uint16_t want_s = 0;
        std::uint16_t want_z = 0;
        std::int32_t source_z = 0;
        bool exact = true;
        if (r < x.valid) {
          want_s = x.s[r * x.group_stride + g];
          source_z = x.z[r * x.group_stride + g];
          want_z = zero_bits(source_z, exact);
        }
        const unsigned n = unsigned{have_s != want_s} + unsigned{have_z != want_z};
        if (n == 0 && exact) continue;
        difference d;
        d.row = x.row0 + r;
        d.col = x.col0 + g * group_cols;
        d.padded = r >= x.valid;
        if (n != 0) {
          const bool scale = have_s != want_s;
          d.kind = scale ? 0 : 1;
          d.expected = scale ? want_s : want_z;
          d.found = scale ? have_s : have_z;
          if (!found)
            f.add(d, n);
          else
            f.differing += n;
          found = true;
        } else {
          d.kind = 1;
          d.expected = static_cast<std::uint64_t>(static_cast<std::int64_t>(source_z));
          d.found = have_z;
          t.inexact(d);
        }
      }
    }
  }

  // Step 3: the chunk's nibbles back into the source's words, compared
  // word for word; the differing codes are counted without branches.
  static void compare_codes(const tile& x, std::uint32_t* words, tile_finding& f) {
    tile_words(x.chunk, words);
    auto want_of = [&](std::size_t r, std::size_t w) -> std::uint32_t {
      return r < x.valid ? x.q[r * x.word_stride + w] : 0;
    };
    std::uint32_t diff = 0;
    for (std::size_t r = 0; r < x.valid; ++r)
      for (std::size_t w = 0; w < 32; ++w) diff |= x.q[r * x.word_stride + w] ^ words[32 * r + w];
    for (std::size_t r = x.valid; r < tile_rows; ++r)
      for (std::size_t w = 0; w < 32; ++w) diff |= words[32 * r + w];
    if (diff == 0) return;
    bool found = false;
    for (std::size_t r = 0; r < tile_rows; ++r) {
      std::uint64_t row_count = 0;
      for (std::size_t w = 0; w < 32; ++w)
        row_count += static_cast<std::uint64_t>(differing_codes(want_of(r, w), words[32 * r + w]));
      if (row_count == 0) continue;
      if (found) {
        f.differing += row_count;
        continue;
      }
      std::size_t w = 0;
      while (want_of(r, w) == words[32 * r + w]) ++w;
      const std::uint32_t want = want_of(r, w);
      const std::uint32_t have = words[32 * r + w];
      const int at = first_differing_code(want, have);
      difference d;
      d.row = x.row0 + r;
      d.col = x.col0 + 8 * w + static_cast<std::size_t>(at);
      d.kind = 2;
      d.expected = (want >> (4 * at)) & 0xFu;
      d.found = (have >> (4 * at)) & 0xFu;
      d.padded = r >= x.valid;
      f.add(d, row_count);
      found = true;
    }
  }

  void compare_window(const planned& p, const window_shape& shape, std::size_t rb0, std::size_t cb0,
                      scratch& sc, tally& t) {
    const window w = read_window(p, shape, rb0, cb0, sc);
    std::uint32_t* words = scratch::sized(sc.words, tile_rows * 32);
    const std::size_t word_stride = w.col_blocks * 32;
    const std::size_t group_stride = w.col_blocks * tile_groups;
    for (std::size_t b = 0; b < w.row_blocks; ++b) {
      for (std::size_t c = 0; c < w.col_blocks; ++c) {
        const std::size_t local_row = b * tile_rows;
        const std::size_t valid = std::min(tile_rows, w.real - std::min(w.real, local_row));
        const std::size_t first_row = std::min(local_row, w.real);  // no source rows past real
        const tile x{w.chunks + (b * w.col_blocks + c) * tile_bytes,
                     w.q + first_row * word_stride + c * 32,
                     w.s + first_row * group_stride + c * tile_groups,
                     w.z + first_row * group_stride + c * tile_groups,
                     word_stride,
                     group_stride,
                     valid,
                     w.row0 + local_row,
                     std::uint64_t{w.cb0 + c} * tile_cols};
        t.compared += tile_rows * tile_cols + 2 * tile_rows * tile_groups;
        tile_finding f;
        compare_groups(x, t, f);
        compare_codes(x, words, f);
        if (f.any) t.differ(f.first, f.differing);
      }
    }
  }

  const raw_file& converted_;
  std::string model_dir_;
  std::uint64_t data_start_;
  std::vector<job> jobs_;
};

// --- The report -------------------------------------------------------------

struct tensor_report {
  std::string name;
  std::vector<std::string> problems;
  bool checked = false;
  tally found;
  std::string dtype;      // of the source, for value texts
  std::size_t width = 1;  // its bytes per element
  bool two_d = true;
};

class report_printer {
 public:
  report_printer(bool json, progress_meter& meter) : json_(json), meter_(meter) {}

  void problem(const std::string& tensor, const std::string& message) {
    ++problems;
    if (json_) {
      problems_.push_back({{"tensor", tensor.empty() ? nlohmann::json() : nlohmann::json(tensor)},
                           {"message", message}});
      return;
    }
    say("FAIL " + (tensor.empty() ? "" : tensor + ": ") + message);
  }

  void tensor(const tensor_report& r) {
    for (const auto& p : r.problems) problem(r.name, p);
    const tally& t = r.found;
    const std::size_t width = r.width;
    if (t.any) {
      const difference& d = t.first;
      const std::string what = kind_names[d.kind];
      if (json_) {
        differences_.push_back({{"tensor", r.name},
                                {"row", d.row},
                                {"column", d.col},
                                {"padded_row", d.padded},
                                {"what", what},
                                {"expected", d.expected},
                                {"found", d.found},
                                {"differing", t.differing},
                                {"compared", t.compared}});
      } else {
        say("FAIL " + r.name + ": " + std::to_string(t.differing) + " of " +
            std::to_string(t.compared) + " values differ; first at " + where_text(d, r.two_d) +
            ": " + what + " " + value_text(d, d.found, width, r.dtype) + ", expected " +
            value_text(d, d.expected, width, r.dtype));
      }
    }
    if (t.inexact_any) {
      ++notes;
      const auto zero =
          static_cast<std::int32_t>(static_cast<std::int64_t>(t.inexact_first.expected));
      if (json_) {
        notes_.push_back({{"tensor", r.name},
                          {"inexact_zero_point", zero},
                          {"stored_as", bf16_text(t.inexact_first.found)},
                          {"groups", t.inexact_groups}});
      } else {
        say("NOTE " + r.name + ": not comparable exactly (zero point " + std::to_string(zero) +
            " not exact in bfloat16, stored as " + bf16_text(t.inexact_first.found) +
            "): " + std::to_string(t.inexact_groups) + " groups compared in their rounded form");
      }
    }
  }

  std::size_t problems = 0;  // refusals and records out of place
  std::size_t notes = 0;     // tensors with inexact zero points
  nlohmann::json problems_ = nlohmann::json::array();
  nlohmann::json differences_ = nlohmann::json::array();
  nlohmann::json notes_ = nlohmann::json::array();

 private:
  void say(const std::string& line) {
    meter_.clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  bool json_;
  progress_meter& meter_;
};

// --- The steps of a verification --------------------------------------------

// The records a conversion of the source writes, from the library's plan,
// with the source tensors each is compared against. A source the conversion
// refuses gets no plan: each of the library's refusals goes to `refused`.
std::vector<planned> plan_conversion(const std::string& dir, const SafeTensors& source,
                                     std::vector<tensor_report>& refused) {
  const gorvel::model model(dir, gorvel::source_model);
  const std::vector<gorvel::problem> refusals = model.refusals();
  for (const auto& p : refusals) {
    tensor_report r;
    r.name = p.tensor;
    r.problems.push_back(p.message);
    refused.push_back(r);
  }
  if (!refusals.empty()) return {};
  std::vector<planned> plan;
  for (const tensor_metadata& record : model.plan()) {
    planned p;
    p.entry = {record.name, record.dtype == "GORV"};
    p.dtype = record.dtype;
    p.shape = record.shape;
    p.begin = record.data_offsets[0];
    p.bytes = record.byte_size;
    p.weight = source.find_tensor(record.name);
    if (p.entry.packed) {
      p.scale = source.find_tensor(record.name + gorvel::llama::scale_suffix);
      p.zero = source.find_tensor(record.name + gorvel::llama::zero_point_suffix);
      p.rows = p.weight->shape[0];
      p.cols = record.shape[1];
    }
    plan.push_back(p);
  }
  return plan;
}

// The converted file's header, read and parsed here rather than by the
// library, against what a conversion writes: the layout block, then for each
// planned record its dtype, shape and data offsets, and nothing else.
// Returns the names whose records are as planned.
// A header longer than this is not one a conversion writes (about 150
// bytes a record).
constexpr std::uint64_t max_header_bytes = std::uint64_t{64} << 20;

std::set<std::string> check_header(const raw_file& converted, const std::vector<planned>& plan,
                                   report_printer& out, std::uint64_t& data_start) {
  const std::string& file = converted.path();
  if (converted.size() < 8) {
    out.problem("", file + " is " + std::to_string(converted.size()) +
                        " bytes, too short for a header length");
    return {};
  }
  unsigned char prefix[8];
  converted.read_at(prefix, 0, 8, "the header length");
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
  if (length > converted.size() - 8 || length > max_header_bytes) {
    out.problem("", "the header length of " + file + " is " + std::to_string(length) +
                        ", more than the file (" + std::to_string(converted.size()) +
                        " bytes) or any conversion holds");
    return {};
  }
  data_start = 8 + length;
  std::string text(static_cast<std::size_t>(length), '\0');
  converted.read_at(text.data(), 8, text.size(), "the header");
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    out.problem("", "the header of " + file + " is not JSON: " + e.what());
    return {};
  }
  if (!header.is_object()) {
    out.problem("", "the header of " + file + " is not a JSON object");
    return {};
  }
  const auto meta = header.find("__metadata__");
  if (meta == header.end())
    out.problem("__metadata__", file + " has no \"__metadata__\" layout block; expected " +
                                    gorvel::layout::metadata_block().dump());
  else if (*meta != gorvel::layout::metadata_block())
    out.problem("__metadata__", "the layout block of " + file + " is " + meta->dump() +
                                    ", expected " + gorvel::layout::metadata_block().dump());

  std::set<std::string> good;
  std::set<std::string> planned_names;
  std::uint64_t data_bytes = 0;
  for (const auto& p : plan) {
    planned_names.insert(p.entry.name);
    data_bytes = p.begin + p.bytes;
    const auto it = header.find(p.entry.name);
    if (it == header.end()) {
      out.problem(p.entry.name, "missing from " + file);
      continue;
    }
    const nlohmann::json want = {
        {"dtype", p.dtype}, {"shape", p.shape}, {"data_offsets", {p.begin, p.begin + p.bytes}}};
    if (*it != want) {
      out.problem(p.entry.name, "the record in " + file + " is " + it->dump() +
                                    ", a conversion writes " + want.dump());
      continue;
    }
    good.insert(p.entry.name);
  }
  for (const auto& item : header.items())
    if (item.key() != "__metadata__" && planned_names.count(item.key()) == 0)
      out.problem(item.key(), "in " + file + ", which no conversion of this source writes");
  const std::uint64_t want_size = data_start + data_bytes;
  if (converted.size() != want_size) {
    out.problem("", file + " is " + std::to_string(converted.size()) +
                        " bytes; its header length and records make " + std::to_string(want_size));
    good.clear();  // the data cannot be where the records say
  }
  return good;
}

}  // namespace

int run_verify(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--gorv", nullptr, true},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false},
                                              {"--threads", nullptr, true}});
  require_positional(args, {"MODEL_DIR"});
  const std::size_t threads = thread_count(args);
  const std::string given = args.positional[0];
  if (given.empty()) throw usage_error("empty MODEL_DIR");
  const std::string dir = model_dir_of(given);
  const std::string converted_path =
      args.has("--gorv") ? args.options.at("--gorv") : dir + "/model.gorv";
  if (converted_path.empty()) throw usage_error("empty FILE");
  const bool json = args.has("--json");
  const std::string source_path = find_model(dir, true, exit_cannot_run).path;
  // A float checkpoint has no conversion to compare with: its next step is
  // quantize.
  if (is_float_checkpoint(gorvel::list_source(dir).files))
    throw tool_error(given +
                         " holds a plain float checkpoint, not a 4-bit source model: nothing to "
                         "verify; quantize it first: gorvel quantize " +
                         given + " OUT, then gorvel convert OUT and gorvel verify OUT",
                     exit_bad_input);
  if (!readable_file(converted_path)) {
    // Without a converted file, the next step is a conversion, unless the
    // source is one that no conversion accepts.
    std::string hint;
    if (!args.has("--gorv")) {
      const std::vector<gorvel::problem> refusals = gorvel::check_model(dir);
      hint = refusals.empty()
                 ? " (convert the model first: gorvel convert " + given + ")"
                 : " (and the source cannot be converted: " + refusals.front().message +
                       "; 'gorvel check " + given + "' lists every problem)";
    }
    require_readable(converted_path, hint, exit_cannot_run);
  }
  // A source that cannot be read ends the run with status 2 too, also when
  // the library's reader finds it so while the data is compared.
  on_library_failure([](const std::string& line) {
    return is_read_failure(line) ? exit_cannot_run : exit_bad_input;
  });

  const raw_file converted(converted_path);
  progress_meter meter("verify", true, args.has("--quiet") || json);
  report_printer out(json, meter);

  // A source the library's reader would refuse is reported before it is
  // opened; no converted file matches it.
  const std::vector<gorvel::problem> source_problems = gorvel::list_source(dir).problems;
  bool unreadable_source = false;
  for (const auto& p : source_problems) {
    out.problem(p.tensor, p.message);
    unreadable_source = unreadable_source || p.kind == gorvel::errc::io;
  }
  std::vector<tensor_report> refused;
  std::vector<planned> plan;
  std::unique_ptr<GORV> source;
  if (source_problems.empty()) {
    source = std::make_unique<GORV>(dir, gorvel::source_model);
    plan = plan_conversion(dir, *source, refused);
  }
  for (const auto& r : refused) out.tensor(r);
  // Against a source that a conversion refuses, no converted file matches.
  std::uint64_t data_start = 0;
  const std::set<std::string> good = refused.empty() && source_problems.empty()
                                         ? check_header(converted, plan, out, data_start)
                                         : std::set<std::string>();

  std::uint64_t bytes_total = 0;
  for (const auto& p : plan) bytes_total += p.bytes;
  meter.set_totals(plan.size(), bytes_total);
  comparer compare(converted, dir, data_start);
  std::vector<std::size_t> compared_records;  // indexes into plan
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].weight != nullptr && good.count(plan[i].entry.name) != 0) {
      compare.add(plan[i]);
      compared_records.push_back(i);
    }
  std::size_t checked = 0;
  std::size_t failed_tensors = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_compared = 0;
  std::size_t done = 0;
  // Records up to `end` (not compared, or compared by now) are done.
  auto pass = [&](std::size_t end) {
    for (; done < end; ++done) {
      bytes_done += plan[done].bytes;
      meter.tensor_done(plan[done].entry.name, done + 1, bytes_done);
    }
  };
  compare.run(threads, [&](std::size_t k, const tally& found) {
    const std::size_t i = compared_records[k];
    pass(i);
    const planned& p = plan[i];
    tensor_report r;
    r.name = p.entry.name;
    r.dtype = p.weight->dtype;
    r.width = comparer::element_width(*p.weight);
    r.two_d = p.entry.packed || p.weight->shape.size() == 2;
    r.found = found;
    ++checked;
    bytes_compared += p.bytes;
    if (r.found.any) ++failed_tensors;
    out.tensor(r);
    pass(i + 1);
  });
  pass(plan.size());
  meter.finish();

  const std::size_t mismatches = failed_tensors + out.problems;
  const double seconds = meter.seconds();
  const int status = unreadable_source ? exit_cannot_run
                     : mismatches == 0 ? exit_ok
                                       : exit_bad_input;
  if (json) {
    emit_json({{"source", source_path},
               {"converted", converted_path},
               {"ok", status == exit_ok},
               {"match", mismatches == 0},
               {"tensors_listed", plan.size()},
               {"tensors_checked", checked},
               {"bytes_compared", bytes_compared},
               {"seconds", seconds},
               {"problems", out.problems_},
               {"differences", out.differences_},
               {"notes", out.notes_}});
  } else {
    std::printf(
        "verify: %zu of %zu tensors checked, %llu bytes compared (%s) in %s, %zu mismatch%s",
        checked, plan.size(), static_cast<unsigned long long>(bytes_compared),
        format_mb(bytes_compared).c_str(), format_seconds(seconds).c_str(), mismatches,
        mismatches == 1 ? "" : "es");
    if (!out.notes_.empty() || out.notes > 0)
      std::printf(", %zu not comparable exactly", out.notes);
    if (mismatches == 0)
      std::printf(": %s holds exactly the weights of %s\n", converted_path.c_str(),
                  source_path.c_str());
    else
      std::printf(": %s does not match %s\n", converted_path.c_str(), source_path.c_str());
  }
  return status;
}

}  // namespace gorvel_tool
