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
  // A thread ended while the interpreter exits unwinds through here with its state freed.
  ~RecursionGuard() {
    if (entered_ && has_thread_state()) Py_LeaveRecursiveCall();
  }

 private:
  bool entered_ = false;
};

// Makes, once, what the runtime would otherwise make lazily on a first use that may come
// deep in a recursion, where making it fails (pybind11's internals above all).
void warm_up();
// The attribute fast path's probe of CPython (warm_up calls it).
void init_attributes();
// The coroutine type (made on first use; warm_up makes it early).
void coroutine_type();

}  // namespace vt
