// Shared between the runtime's own sources; not part of the module-facing API.
#pragma once

#include <structmember.h>

#include "vorn/runtime.hpp"

namespace vt {

// A code object flagged as a coroutine's, for cr_code / cr_frame (new reference).
PyObject* code_object(const std::string& qualname, const std::string& module);
// `args` are the bound arguments the frame views (owned by the coroutine object from here on).
py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code,
                                    std::unique_ptr<py::object[]> args = nullptr, size_t nargs = 0);
// The pending Python error as a kept `Exception`; rethrows anything else.
py::error_already_set caught_exception_from_pending();

// One level of native recursion (a call of a native function, a step of a native coroutine),
// counted against the interpreter's recursion limit as a Python frame is, and against the
// C-level limit CPython's own C functions use, so deep recursion ends in RecursionError
// instead of overflowing the stack.
class RecursionGuard {
 public:
  bool enter() noexcept {
    ts_ = PyThreadState_Get();
    if (ts_->py_recursion_remaining <= 0 || ts_->c_recursion_remaining <= 0) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      ts_ = nullptr;
      return false;
    }
    --ts_->py_recursion_remaining;
    --ts_->c_recursion_remaining;
    return true;
  }
  ~RecursionGuard() {
    if (ts_) {
      ++ts_->py_recursion_remaining;
      ++ts_->c_recursion_remaining;
    }
  }

 private:
  PyThreadState* ts_ = nullptr;
};

// Makes, once, what the runtime would otherwise make lazily on a first use that may come
// deep in a recursion, where making it fails (pybind11's internals above all).
void warm_up();
// The coroutine type (made on first use; warm_up makes it early).
void coroutine_type();

}  // namespace vt
