// The extension module gorvel._gorvel: the library's never-ending API for
// Python. The package python/gorvel wraps it; everything a user calls is
// documented there and in its stubs.
//
// Rules of this file:
// - every library call runs with the GIL released; a progress hook takes the
//   GIL back for the user's callable and for Python's signal handlers;
// - gorvel::error reaches Python as the gorvel.Error subclass of its kind;
// - an exception of a progress callable (KeyboardInterrupt from Ctrl-C
//   included) stops the library's work through the hook, and is raised again
//   as it was once the library call has cleaned up.

#include <sys/mman.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/dequantize.hpp"
#include "gorvel/error.hpp"
#include "gorvel/hub.hpp"
#include "gorvel/model.hpp"
#include "gorvel/quantize.hpp"
#include "gorvel/version.hpp"

namespace nb = nanobind;

namespace {

// --- Errors ------------------------------------------------------------------

// Raises the gorvel.Error subclass of `e`'s kind (gorvel._errors._rebuild
// picks it).
void raise_error(const gorvel::error& e) {
  try {
    nb::object rebuild = nb::module_::import_("gorvel._errors").attr("_rebuild");
    nb::object exc = rebuild(gorvel::errc_name(e.kind()), e.what(), e.path(), e.tensor());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } catch (nb::python_error& failed) {
    failed.restore();  // the package is broken: its own error goes up instead
  }
}

void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const gorvel::error& e) {
    raise_error(e);
  }
}

// --- Progress and interruption -----------------------------------------------

// Thrown through the library from a progress hook whose callable raised (or
// whose signal check found Ctrl-C): the library unwinds and cleans up, and the
// binding raises the saved Python exception again.
struct python_stop : std::exception {
  const char* what() const noexcept override { return "stopped by a Python exception"; }
};

// The bridge between a library call's progress hook and Python. Made with the
// GIL held; `call` runs on the library's (caller's) thread without the GIL.
class progress_bridge {
 public:
  explicit progress_bridge(nb::object callable) : callable_(std::move(callable)) {}

  // Takes the GIL, calls the callable (when there is one) with a dict that
  // `fill` fills, then runs Python's signal handlers (Ctrl-C); throws
  // python_stop, the exception saved, when either raises.
  template <typename Fill>
  void call(Fill&& fill) {
    nb::gil_scoped_acquire gil;
    if (callable_.is_valid() && !callable_.is_none()) {
      try {
        nb::dict d;
        fill(d);
        callable_(d);
      } catch (nb::python_error& e) {
        e.restore();
        save();
        throw python_stop{};
      }
    }
    if (PyErr_CheckSignals() != 0) {
      save();
      throw python_stop{};
    }
  }

  bool has_saved() const noexcept { return type_ != nullptr; }

  // With the GIL held, after the library call: raises the saved exception.
  [[noreturn]] void raise_saved() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
#endif
    throw nb::python_error();
  }

  // Made and destroyed with the GIL held.
  ~progress_bridge() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  progress_bridge(const progress_bridge&) = delete;
  progress_bridge& operator=(const progress_bridge&) = delete;

 private:
  // Takes the raised Python exception (the GIL held).
  void save() {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
    type_ = reinterpret_cast<PyObject*>(Py_TYPE(value_));
    Py_INCREF(type_);
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }

  nb::object callable_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Runs `work` without the GIL. When a hook stopped it, the saved Python
// exception is raised again, whatever the library made of the hook's
// python_stop (it may wrap it in an error of kind cancelled).
template <typename Work>
auto run_released(progress_bridge& bridge, Work&& work) -> decltype(work()) {
  try {
    nb::gil_scoped_release nogil;
    return work();
  } catch (...) {
    if (bridge.has_saved()) bridge.raise_saved();
    throw;
  }
}

// The progress dict's fields, from any of the library's progress structs.
template <typename P, typename = void>
struct has_bytes : std::false_type {};
template <typename P>
struct has_bytes<P, std::void_t<decltype(std::declval<const P&>().bytes_done)>> : std::true_type {};

template <typename P>
void fill_progress(nb::dict& d, const P& p) {
  d["name"] = p.name;
  d["done"] = p.tensors_done;
  d["total"] = p.tensors_total;
  if constexpr (has_bytes<P>::value) {
    d["bytes_done"] = p.bytes_done;
    d["bytes_total"] = p.bytes_total;
  } else {
    d["bytes_done"] = nb::none();
    d["bytes_total"] = nb::none();
  }
}

template <typename P>
std::function<void(const P&)> hook(progress_bridge& bridge) {
  return [&bridge](const P& p) { bridge.call([&](nb::dict& d) { fill_progress(d, p); }); };
}

// --- Arrays --------------------------------------------------------------------

// A new numpy array of `n` uninitialised bytes, or of `n / sizeof(T)` elements
// of T in `rows` x `cols`; the library writes into `data()` without the GIL,
// then `release()` hands the memory to numpy. 64-byte aligned at least (the
// kernels' streaming stores want 32).
//
// Memory of 4 MiB or more is offered huge pages, as numpy offers them for its
// own large arrays: when the allocator maps it afresh, the first writes fault
// in a few huge pages instead of thousands of small ones, which on a virtual
// machine costs more than the writes themselves; memory the allocator hands
// out again keeps the pages it has. From 32 MiB, a size the C library's
// allocator maps afresh every time, the buffer starts on a 2 MiB boundary so
// that all of it can be huge pages.
class host_array {
 public:
  host_array() noexcept = default;
  explicit host_array(std::size_t n) : n_(n), align_(n >= huge_aligned_from ? huge : small) {
    p_ = static_cast<unsigned char*>(::operator new[](n ? n : 1, std::align_val_t{align_}));
#ifdef MADV_HUGEPAGE
    if (n >= huge_pages_from) {
      // The whole pages inside the buffer; advice only, so a refusal changes
      // nothing.
      const std::uintptr_t page = 4096;
      const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p_) + page - 1) / page * page;
      const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p_) + n) / page * page;
      ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
  }
  ~host_array() { free(); }
  host_array(host_array&& other) noexcept
      : n_(std::exchange(other.n_, 0)),
        align_(std::exchange(other.align_, small)),
        p_(std::exchange(other.p_, nullptr)) {}
  host_array& operator=(host_array&& other) noexcept {
    if (this != &other) {
      free();
      n_ = std::exchange(other.n_, 0);
      align_ = std::exchange(other.align_, small);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  host_array(const host_array&) = delete;
  host_array& operator=(const host_array&) = delete;

  unsigned char* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }

  template <typename T, std::size_t N>
  nb::object release(const std::size_t (&shape)[N]) {
    unsigned char* p = p_;
    nb::capsule owner = align_ == huge ? nb::capsule(p, [](void* q) noexcept { drop(q, huge); })
                                       : nb::capsule(p, [](void* q) noexcept { drop(q, small); });
    p_ = nullptr;
    n_ = 0;
    return nb::cast(nb::ndarray<nb::numpy, T>(p, N, shape, owner));
  }

 private:
  static void drop(void* p, std::size_t align) noexcept {
    ::operator delete[](static_cast<unsigned char*>(p), std::align_val_t{align});
  }
  void free() noexcept {
    if (p_) drop(p_, align_);
    p_ = nullptr;
  }

  static constexpr std::size_t small = 64;
  static constexpr std::size_t huge = std::size_t{2} << 20;
  static constexpr std::size_t huge_pages_from = std::size_t{4} << 20;
  static constexpr std::size_t huge_aligned_from = std::size_t{32} << 20;
  std::size_t n_ = 0;
  std::size_t align_ = small;
  unsigned char* p_ = nullptr;
};

nb::tuple shape_tuple(const std::vector<std::size_t>& shape) {
  nb::list l;
  for (std::size_t d : shape) l.append(d);
  return nb::tuple(l);
}

// --- Checks ------------------------------------------------------------------

nb::list check_path(const std::string& path, bool directory) {
  std::vector<gorvel::problem> problems;
  {
    nb::gil_scoped_release nogil;
    problems = directory ? gorvel::check_model(path) : gorvel::check_container(path);
  }
  nb::list out;
  for (const auto& p : problems)
    out.append(nb::make_tuple(gorvel::errc_name(p.kind), p.path, p.tensor, p.message));
  return out;
}

// --- Container -----------------------------------------------------------------

// gorvel.Container's core. The library object serves one thread at a time, so
// calls that run without the GIL take turns on `mutex`; close() drops the
// object once the calls that hold it are done.
class py_container {
 public:
  explicit py_container(const std::string& path) : path_(path) {
    nb::gil_scoped_release nogil;
    c_ = std::make_shared<gorvel::container>(path);
  }

  const std::string& path() const { return path_; }
  void close() { c_.reset(); }

  // (name, file, absolute begin) of every record, in name order.
  nb::list layout() const {
    auto c = get();
    nb::list out;
    for (const auto& r : c->records())
      out.append(nb::make_tuple(r.name, c->tensor_file(r.name), r.data_offsets.at(0)));
    return out;
  }

  std::size_t count() const { return get()->records().size(); }
  bool contains(const std::string& name) const { return get()->contains(name); }

  nb::object metadata_json() const {
    auto c = get();
    const nlohmann::json& m = c->metadata();
    if (m.is_null()) return nb::none();
    return nb::cast(m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // dtype, shape, byte size, absolute begin and end, file.
  nb::tuple info(const std::string& name) const {
    auto c = get();
    const tensor_metadata& r = c->record(name);
    const std::uint64_t begin = r.data_offsets.at(0);
    return nb::make_tuple(r.dtype, shape_tuple(r.shape), r.byte_size, begin, begin + r.byte_size,
                          c->tensor_file(name));
  }

  // The tensor's bytes in a new uint8 array, with its dtype and shape.
  nb::tuple read(const std::string& name) const {
    auto c = get();
    const tensor_metadata& r = c->record(name);
    host_array data(r.byte_size);
    {
      nb::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(*mutex_);
      c->read(name, data.data(), data.size());
    }
    const std::size_t shape[1] = {data.size()};
    return nb::make_tuple(data.release<std::uint8_t>(shape), r.dtype, shape_tuple(r.shape));
  }

  // read() of each of `names`, the reads shared by up to `threads` threads
  // (0: the machine's cores), all joined before returning.
  nb::list read_many(const std::vector<std::string>& names, unsigned threads) const {
    auto c = get();
    std::vector<host_array> arrays;
    std::vector<gorvel::read_request> requests;
    arrays.reserve(names.size());
    requests.reserve(names.size());
    for (const auto& name : names) {
      arrays.emplace_back(c->record(name).byte_size);
      requests.push_back({name, arrays.back().data(), arrays.back().size()});
    }
    {
      nb::gil_scoped_release nogil;
      c->read_many(requests, threads);
    }
    nb::list out;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const tensor_metadata& r = c->record(names[k]);
      const std::size_t shape[1] = {arrays[k].size()};
      out.append(
          nb::make_tuple(arrays[k].release<std::uint8_t>(shape), r.dtype, shape_tuple(r.shape)));
    }
    return out;
  }

 private:
  std::shared_ptr<gorvel::container> get() const {
    if (!c_) throw nb::value_error("I/O operation on a closed gorvel.Container");
    return c_;
  }

  std::string path_;
  std::shared_ptr<gorvel::container> c_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// --- Dequantization --------------------------------------------------------------

using rururivo::bfloat16_t;
using u8_array = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using i32_array = nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>;
using u16_array = nb::ndarray<const std::uint16_t, nb::c_contig, nb::device::cpu>;

// A read-only view of caller memory as the library's byte buffer.
bytes view_of(const void* p, std::size_t n) { return bytes(const_cast<void*>(p), n); }

// The numpy element type of T's values: float32, or bfloat16 bits as uint16
// (the package views them as ml_dtypes.bfloat16).
template <typename T>
using array_type = std::conditional_t<std::is_same_v<T, float>, float, std::uint16_t>;

// A dequantized matrix, made without the GIL and handed to numpy with it.
struct matrix {
  host_array values;
  std::size_t rows = 0;
  std::size_t cols = 0;

  template <typename T>
  nb::object release() {
    const std::size_t shape[2] = {rows, cols};
    return values.release<array_type<T>>(shape);
  }
};

// A caller's array that a dequantized matrix goes into: `rows` x `cols`
// elements of the output type at `data`.
struct target {
  void* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// The memory of a `rows` x `cols` matrix of T: `into`'s when it is given (of
// that shape, else size_mismatch), else a new array that `m` owns.
template <typename T>
T* place(matrix& m, std::size_t rows, std::size_t cols, const target* into) {
  m.rows = rows;
  m.cols = cols;
  if (into == nullptr) {
    m.values = host_array(rows * cols * sizeof(T));
    return reinterpret_cast<T*>(m.values.data());
  }
  if (into->rows != rows || into->cols != cols)
    throw gorvel::error(gorvel::errc::size_mismatch,
                        "Output shape mismatch: (" + std::to_string(into->rows) + ", " +
                            std::to_string(into->cols) + ") != (" + std::to_string(rows) + ", " +
                            std::to_string(cols) + ")");
  return static_cast<T*>(into->data);
}

// Packed chunks to the padded matrix of `cols` columns, on `threads`
// threads (see gorvel::dequantize_matrix_options). Needs no GIL.
template <typename T>
matrix packed_values(const bytes& packed, std::size_t cols, const target* into = nullptr,
                     unsigned threads = 1) {
  if (cols == 0 || cols % 256 != 0)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        "Column count is not a positive multiple of 256: " + std::to_string(cols));
  const std::size_t values = packed.size() / 5120 * 8192;
  matrix m;
  T* out = place<T>(m, values / cols, cols, into);
  bytes view(out, values * sizeof(T));
  gorvel::dequantize_matrix_options options;
  options.threads = threads;
  gorvel::dequantize_packed<T>(view, packed, cols, options);
  return m;
}

// Unpacked codes, scales and zero points to a matrix of `cols` columns, on
// `threads` threads. Needs no GIL.
template <typename T>
matrix unpacked_values(const buffer<unsigned int>& codes, const buffer<bfloat16_t>& scales,
                       const buffer<int>& zero_points, std::size_t cols,
                       const target* into = nullptr, unsigned threads = 1) {
  if (cols == 0 || cols % 32 != 0)
    throw gorvel::error(gorvel::errc::invalid_argument,
                        "Column count is not a positive multiple of 32: " + std::to_string(cols));
  const std::size_t values = scales.size() * 32;
  matrix m;
  T* out = place<T>(m, values / cols, cols, into);
  buffer<T> view(out, values);
  gorvel::dequantize_matrix_options options;
  options.threads = threads;
  gorvel::dequantize_unpacked<T>(view, codes, scales, zero_points, cols, options);
  return m;
}

nb::object dequantize_packed_array(u8_array packed, std::size_t cols, bool bf16) {
  const bytes in = view_of(packed.data(), packed.size());
  matrix m;
  {
    nb::gil_scoped_release nogil;
    m = bf16 ? packed_values<bfloat16_t>(in, cols) : packed_values<float>(in, cols);
  }
  return bf16 ? m.release<bfloat16_t>() : m.release<float>();
}

nb::object dequantize_unpacked_array(i32_array codes, u16_array scales, i32_array zero_points,
                                     std::size_t cols, bool bf16) {
  const buffer<unsigned int> q(
      reinterpret_cast<unsigned int*>(const_cast<std::int32_t*>(codes.data())), codes.size());
  const buffer<bfloat16_t> s(
      reinterpret_cast<bfloat16_t*>(const_cast<std::uint16_t*>(scales.data())), scales.size());
  const buffer<int> z(const_cast<std::int32_t*>(zero_points.data()), zero_points.size());
  matrix m;
  {
    nb::gil_scoped_release nogil;
    m = bf16 ? unpacked_values<bfloat16_t>(q, s, z, cols) : unpacked_values<float>(q, s, z, cols);
  }
  return bf16 ? m.release<bfloat16_t>() : m.release<float>();
}

// --- Model -----------------------------------------------------------------------

class py_model {
 public:
  explicit py_model(const std::string& dir) {
    nb::gil_scoped_release nogil;
    m_ = std::make_unique<gorvel::model>(dir);
    file_ = std::make_unique<gorvel::container>(m_->path());
  }

  bool is_converted() const { return m_->is_converted(); }
  int num_layers() const { return m_->num_layers(); }
  const std::string& path() const { return m_->path(); }

  // (name, dtype, shape, byte size, begin) of every output record.
  nb::list plan() {
    std::vector<tensor_metadata> records;
    {
      nb::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      records = m_->plan();
    }
    nb::list out;
    for (const auto& r : records)
      out.append(
          nb::make_tuple(r.name, r.dtype, shape_tuple(r.shape), r.byte_size, r.data_offsets.at(0)));
    return out;
  }

  void convert(const std::string& output, bool durable, nb::object progress) {
    progress_bridge bridge(std::move(progress));
    gorvel::convert_options options;
    options.durable = durable;
    options.progress = hook<conversion_progress>(bridge);
    run_released(bridge, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      m_->convert(output, options);
    });
  }

  // Weight `name` dequantized on `threads` threads: from its packed chunks
  // in a converted model, else from its codes, scales and zero points.
  nb::object dequantize(const std::string& name, bool bf16, unsigned threads) {
    matrix m;
    {
      nb::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      m = bf16 ? values<bfloat16_t>(name, nullptr, threads) : values<float>(name, nullptr, threads);
    }
    return bf16 ? m.release<bfloat16_t>() : m.release<float>();
  }

  // The same into the caller's C-contiguous array `out` of the matrix's
  // shape (float32, or bfloat16 bits as uint16).
  template <typename A>
  void dequantize_into(const std::string& name,
                       nb::ndarray<A, nb::ndim<2>, nb::c_contig, nb::device::cpu> out,
                       unsigned threads) {
    const target into{out.data(), out.shape(0), out.shape(1)};
    nb::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(mutex_);
    if constexpr (std::is_same_v<A, float>)
      values<float>(name, &into, threads);
    else
      values<bfloat16_t>(name, &into, threads);
  }

 private:
  template <typename T>
  matrix values(const std::string& name, const target* into, unsigned threads) {
    const tensor_metadata& r = file_->record(name);
    if (m_->is_converted()) {
      if (r.dtype != "GORV" || r.shape.size() != 2)
        throw gorvel::error(gorvel::errc::unsupported,
                            "Not a packed weight: " + name + " (" + r.dtype + ")", m_->path(),
                            name);
      unsigned char* p = scratch({r.byte_size})[0];
      file_->read(name, p, r.byte_size);
      return packed_values<T>(bytes(p, r.byte_size), r.shape[1], into, threads);
    }
    const tensor_metadata& s = file_->record(name + "_scale");
    const tensor_metadata& z = file_->record(name + "_zero_point");
    if (r.dtype != "I32" || s.dtype != "BF16" || z.dtype != "I32" || r.shape.size() != 2)
      throw gorvel::error(gorvel::errc::unsupported,
                          "Not a 4-bit weight (I32 codes, BF16 scales, I32 zero points): " + name,
                          m_->path(), name);
    const auto parts = scratch({r.byte_size, s.byte_size, z.byte_size});
    file_->read(name, parts[0], r.byte_size);
    file_->read(s.name, parts[1], s.byte_size);
    file_->read(z.name, parts[2], z.byte_size);
    const buffer<unsigned int> codes(reinterpret_cast<unsigned int*>(parts[0]), r.byte_size / 4);
    const buffer<bfloat16_t> scales(reinterpret_cast<bfloat16_t*>(parts[1]), s.byte_size / 2);
    const buffer<int> zero_points(reinterpret_cast<int*>(parts[2]), z.byte_size / 4);
    return unpacked_values<T>(codes, scales, zero_points, 8 * r.shape[1], into, threads);
  }

  // Room for the file bytes of one weight, 64-byte aligned parts of the given
  // sizes, kept from call to call (grown when a weight needs more), so that
  // reading a weight does not pay for fresh memory each time.
  template <std::size_t N>
  std::array<unsigned char*, N> scratch(const std::uint64_t (&sizes)[N]) {
    std::array<std::size_t, N> offsets{};
    std::size_t total = 0;
    for (std::size_t k = 0; k < N; ++k) {
      offsets[k] = total;
      total += (static_cast<std::size_t>(sizes[k]) + 63) / 64 * 64;
    }
    if (scratch_.size() < total) {
      scratch_ = host_array();  // the old room goes before the new one comes
      scratch_ = host_array(total);
    }
    std::array<unsigned char*, N> parts{};
    for (std::size_t k = 0; k < N; ++k) parts[k] = scratch_.data() + offsets[k];
    return parts;
  }

  std::unique_ptr<gorvel::model> m_;
  std::unique_ptr<gorvel::container> file_;  // the same file, for reads
  host_array scratch_;                       // see scratch()
  std::mutex mutex_;
};

// --- Quantization ------------------------------------------------------------------

nb::dict quantize(const std::string& src, const std::string& out, bool durable, bool replace,
                  unsigned threads, const std::string& importance, bool error_feedback,
                  bool norm_gains, nb::object progress) {
  progress_bridge bridge(std::move(progress));
  gorvel::quantize_options options;
  options.durable = durable;
  options.replace_existing = replace;
  options.threads = threads;
  options.importance = importance;
  options.error_feedback = error_feedback;
  options.norm_gain_importance = norm_gains;
  options.progress = hook<gorvel::quantize_progress>(bridge);
  const gorvel::quantize_report report =
      run_released(bridge, [&] { return gorvel::quantize_model(src, out, options); });
  const auto quality = [](const gorvel::quantization_error& e) {
    nb::dict d;
    d["weights"] = e.weights;
    d["relative_rms_error"] = e.relative_rms();
    d["weighted_relative_rms_error"] = e.weighted_relative_rms();
    return d;
  };
  nb::list tensors;
  for (const auto& t : report.tensors) {
    nb::dict d = quality(t.error);
    d["name"] = t.name;
    d["importance"] = t.importance;
    d["norm_gain"] = t.norm_gain;
    tensors.append(d);
  }
  nb::dict files;
  files["copied"] = report.files.copied;
  files["skipped_weights"] = report.files.skipped_weights;
  files["skipped_folders"] = report.files.skipped_folders;
  files["skipped_other"] = report.files.skipped_other;
  nb::dict d;
  d["tensors"] = tensors;
  d["overall"] = quality(report.overall);
  d["files"] = files;
  d["removed"] = report.removed;
  d["replaced_model"] = report.replaced_model;
  d["without_importance"] = report.without_importance;
  d["method"] = report.method;
  return d;
}

nb::tuple resolve(const std::string& dir) {
  gorvel::resolved_model_dir r;
  {
    nb::gil_scoped_release nogil;
    r = gorvel::resolve_model_dir(dir);
  }
  return nb::make_tuple(r.path, r.from_cache, r.revision);
}

}  // namespace

NB_MODULE(_gorvel, m) {
  m.doc() = "The compiled part of the gorvel package; use the package gorvel.";
  nb::register_exception_translator(translate);
  m.attr("__version__") = gorvel::version_string;

  m.def("check", &check_path, nb::arg("path"), nb::arg("directory"));
  m.def("quantize", &quantize, nb::arg("src"), nb::arg("out"), nb::arg("durable"),
        nb::arg("replace"), nb::arg("threads"), nb::arg("importance"), nb::arg("error_feedback"),
        nb::arg("norm_gains"), nb::arg("progress").none());
  m.def("resolve_model_dir", &resolve, nb::arg("dir"));

  nb::class_<py_container>(m, "Container")
      .def(nb::init<const std::string&>(), nb::arg("path"))
      .def_prop_ro("path", &py_container::path)
      .def("close", &py_container::close)
      .def("layout", &py_container::layout)
      .def("count", &py_container::count)
      .def("contains", &py_container::contains, nb::arg("name"))
      .def("metadata_json", &py_container::metadata_json)
      .def("info", &py_container::info, nb::arg("name"))
      .def("read", &py_container::read, nb::arg("name"))
      .def("read_many", &py_container::read_many, nb::arg("names"), nb::arg("threads"));

  nb::class_<py_model>(m, "Model")
      .def(nb::init<const std::string&>(), nb::arg("directory"))
      .def_prop_ro("is_converted", &py_model::is_converted)
      .def_prop_ro("num_layers", &py_model::num_layers)
      .def_prop_ro("path", &py_model::path)
      .def("plan", &py_model::plan)
      .def("convert", &py_model::convert, nb::arg("output"), nb::arg("durable"),
           nb::arg("progress").none())
      .def("dequantize", &py_model::dequantize, nb::arg("name"), nb::arg("bf16"),
           nb::arg("threads"))
      .def("dequantize_into", &py_model::dequantize_into<float>, nb::arg("name"),
           nb::arg("out").noconvert(), nb::arg("threads"))
      .def("dequantize_into", &py_model::dequantize_into<std::uint16_t>, nb::arg("name"),
           nb::arg("out").noconvert(), nb::arg("threads"));

  m.def("dequantize_packed", &dequantize_packed_array, nb::arg("packed"), nb::arg("cols"),
        nb::arg("bf16"));
  m.def("dequantize_unpacked", &dequantize_unpacked_array, nb::arg("codes"), nb::arg("scales"),
        nb::arg("zero_points"), nb::arg("cols"), nb::arg("bf16"));
}
