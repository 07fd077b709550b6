// Shared between the runtime's own sources; not part of the module-facing API.
#pragma once

#include <structmember.h>

#include "vorn/runtime.hpp"

namespace vt {

// A code object that names native code as a `def`'s names it: co_name and co_qualname from the
// qualified name, co_filename the module's source path (`vorn_tools/code_interpreter/code_sandbox/
// utils.cpp`), flagged as a coroutine's for cr_code / cr_frame when `coroutine` (new reference).
PyObject* code_object(const std::string& qualname, const std::string& module, bool coroutine = true);

// `args` are the bound arguments the frame views (owned by the coroutine object from here on).
py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code,
                                    std::unique_ptr<py::object[]> args = nullptr, size_t nargs = 0);
// The pending Python error as a kept `Exception`; rethrows anything else.
py::error_already_set caught_exception_from_pending();

// A call of a native function is C recursion: like CPython's own C functions it is bounded by
// the stack it has left, checked against this thread's stack (a few instructions: the check
// runs on every call, where fetching the thread state would cost a fifth of a trivial call).
// False, with RecursionError set, when less than a safe margin is left.
namespace stack {
extern thread_local uintptr_t floor __attribute__((tls_model("initial-exec")));
bool check_slow(uintptr_t sp) noexcept;
inline bool enough() noexcept {
  auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp > floor && floor) [[likely]]
    return true;
  return check_slow(sp);
}
}  // namespace stack

// One step of a native coroutine is C recursion, as a Python coroutine's step is when a C caller
// drives it: counted through the interpreter's own check (a counter up to 3.13, the stack left
// from 3.14), so a deep chain of awaits ends in RecursionError instead of overflowing the stack.
// Only the public calls: the thread state's counters are not the same from one release to the next.
// The stack left is checked first, as for a call: the counter of 3.12 and 3.13 allows a depth
// sized for the interpreter's frames, which unoptimised (sanitizer) builds of ours may outgrow.
class RecursionGuard {
 public:
  bool enter() noexcept {
    if (!stack::enough()) return false;
    entered_ = Py_EnterRecursiveCall("") == 0;
    return entered_;
  }
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }

 private:
  bool entered_ = false;
};

// Where native code is, for traceback entries and log records.
namespace native {
// The code object of a native function or coroutine (borrowed; a function's is made on its first
// use), or null for what has none to show (the runtime's own nested coroutines, other objects).
PyObject* code_of(PyObject* o);
// The code object of a native coroutine (borrowed), or null for a nested one or another object.
PyObject* coroutine_code_of(PyObject* o);
// Adds an entry for the native function or coroutine `o` to the traceback of the pending error,
// as for a frame the error left: at the line of the `raise` that made it when that is in o's own
// source, else at the first line. Keeps the pending error as it is if the entry cannot be made.
void add_traceback(PyObject* o);
// The line the pending error `exc` was raised at when a module's `raise` made it in `code`'s
// source, else the code's first line; the note is used once.
int raise_line(PyObject* exc, PyObject* code);
// The line of `site` (a source file and line) when the file is `code`'s, else the code's first line.
int line_in(PyObject* code, const char* file, unsigned line);
// A module's source as traceback entries and log records show it: `vorn_tools/mcp/client/tool.cpp`.
py::object module_source(const std::string& module);
}  // namespace native

// Gives the native function in `member` (a function, or one wrapped as a classmethod, staticmethod
// or property) `to` as its return annotation where its definition says `from`.
void resolve_returns(py::handle member, py::handle from, py::handle to);

// Makes, once, what the runtime would otherwise make lazily on a first use that may come
// deep in a recursion, where making it fails (pybind11's internals above all).
void warm_up();
// The attribute fast path's probe of CPython (warm_up calls it).
void init_attributes();
// The coroutine type (made on first use; warm_up makes it early).
void coroutine_type();

}  // namespace vt
