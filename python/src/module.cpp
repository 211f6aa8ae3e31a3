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

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gorvel/check.hpp"
#include "gorvel/error.hpp"
#include "gorvel/version.hpp"

namespace nb = nanobind;

namespace {

// --- Errors ------------------------------------------------------------------

// Raises the gorvel.Error subclass of `e`'s kind (gorvel._errors._rebuild
// picks it).
void raise_error(const gorvel::error& e) {
  nb::object rebuild = nb::module_::import_("gorvel._errors").attr("_rebuild");
  nb::object exc = rebuild(gorvel::errc_name(e.kind()), e.what(), e.path(), e.tensor());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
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
struct python_stop {};

// The bridge between a library call's progress hook and Python. Made with the
// GIL held; `call` runs on the library's (caller's) thread without the GIL.
class progress_bridge {
 public:
  explicit progress_bridge(nb::object callable) : callable_(std::move(callable)) {}

  // Takes the GIL, runs Python's signal handlers, then the callable with a
  // dict of `fields`; throws python_stop, the exception saved, when either
  // raises.
  template <typename Fill>
  void call(Fill&& fill) {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      save();
      throw python_stop{};
    }
    if (!callable_.is_valid() || callable_.is_none()) return;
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

  // With the GIL held, after the library call: raises the saved exception.
  [[noreturn]] void raise_saved() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw nb::python_error();
  }

  ~progress_bridge() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  progress_bridge(const progress_bridge&) = delete;
  progress_bridge& operator=(const progress_bridge&) = delete;

 private:
  void save() { PyErr_Fetch(&type_, &value_, &traceback_); }

  nb::object callable_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Runs `work` without the GIL; a python_stop from a hook becomes the saved
// Python exception again.
template <typename Work>
auto run_released(progress_bridge& bridge, Work&& work) -> decltype(work()) {
  try {
    nb::gil_scoped_release nogil;
    return work();
  } catch (const python_stop&) {
    bridge.raise_saved();
  }
}

// --- Checks ------------------------------------------------------------------

std::vector<std::string> check_path(const std::string& path, bool directory) {
  nb::gil_scoped_release nogil;
  return directory ? gorvel::check_model(path) : gorvel::check_container(path);
}

}  // namespace

NB_MODULE(_gorvel, m) {
  m.doc() = "The compiled part of the gorvel package; use the package gorvel.";
  nb::register_exception_translator(translate);
  m.attr("__version__") = gorvel::version_string;

  m.def("check", &check_path, nb::arg("path"), nb::arg("directory"));
}
