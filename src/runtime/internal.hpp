// Shared between the runtime's own sources; not part of the module-facing API.
#pragma once

#include <structmember.h>

#include "vorn/runtime.hpp"

namespace vt {

// A code object that names native code as a `def`'s names it: co_name and co_qualname from the
// qualified name, co_filename the module's source path (`vorn_tools/code_interpreter/code_sandbox/
// utils.cpp`), flagged as a coroutine's for cr_code / cr_frame when `coroutine` (new reference).
PyObject* code_object(const std::string& qualname, const std::string& module, bool coroutine = true);

// A coroutine object for a C++ frame made apart (a nested coroutine, a named one).
py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code);

// A call of a coroutine function, in one allocation as an `async def`'s: the coroutine object is
// made first, with empty slots for the bound arguments (`args()`, where the collector sees them)
// and room for a frame of `frame_size` bytes (0: unknown yet), which the next frame made on this
// thread goes into after `frame_next()`. A function learns its frames' size from its first call
// (`frame_made()`: the size of the frame it made apart). Released if the call fails.
class NewCoroutine {
 public:
  NewCoroutine(size_t nargs, size_t frame_size);
  NewCoroutine(const NewCoroutine&) = delete;
  NewCoroutine& operator=(const NewCoroutine&) = delete;
  ~NewCoroutine();
  py::object* args() { return args_; }
  void frame_next();
  size_t frame_made();
  // The coroutine, running `c` (whose frame views the arguments).
  py::object start(Coro c, py::handle name, py::handle qualname, py::handle code);

 private:
  PyObject* object_ = nullptr;
  py::object* args_ = nullptr;
  char* frame_place_ = nullptr;
  size_t frame_size_ = 0;
  void* outer_kept_ = nullptr;
  bool frame_next_ = false;
};
// The pending Python error as a kept `Exception`; rethrows anything else.
py::error_already_set caught_exception_from_pending();

// A call of a native function is C recursion: like CPython's own C functions it is bounded by
// the stack it has left, checked against this thread's stack (a few instructions: the check
// runs on every call, where fetching the thread state would cost a fifth of a trivial call).
// False, with RecursionError set, when less than a safe margin is left.
namespace stack {
extern constinit thread_local uintptr_t floor __attribute__((tls_model("initial-exec")));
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

// The thread's stack of handled errors (what `sys.exception()` reads: the topmost entry that holds
// one, and what an error raised gets as its `__context__`), as CPython keeps it: a running generator
// or coroutine has its own entry on it while it runs. Entries come off in the order they went on.
namespace handled {
inline void push(_PyErr_StackItem& entry) {
  PyThreadState* ts = PyThreadState_Get();
  entry.previous_item = ts->exc_info;
  ts->exc_info = &entry;
}
inline void pop(_PyErr_StackItem& entry) {
  PyThreadState_Get()->exc_info = entry.previous_item;
  entry.previous_item = nullptr;
}
}  // namespace handled

// In a coroutine of the runtime (an `async with`'s exit, a clean-up): from here to the end of the
// scope `exc` is the error the running frame handles, across its awaits, as in a Python coroutine's
// `except` or `finally` block. It is kept in the frame's own entry (Coro::promise_type::exc_state),
// which each step of the frame puts on the thread's stack while the frame runs.
class FrameHandling {
 public:
  explicit FrameHandling(py::handle exc);
  FrameHandling(const FrameHandling&) = delete;
  FrameHandling& operator=(const FrameHandling&) = delete;
  ~FrameHandling() noexcept(false);

 private:
  Coro::promise_type* p_;
  PyObject* enclosing_;  // owned: the error the frame handled around this scope, or null
};

// Where native code is, for traceback entries and log records.
namespace native {
// Where the error last raised by a module's `raise(...)` on this thread was raised, for the line of
// the traceback entry of the native function it leaves (raise_line). The error is held, so the note
// can never be taken for a later error at the same address; and it is let go at the latest when the
// call or coroutine step it was raised in returns (the error was handled inside it), so the note
// keeps nothing longer than the call that raised it. Read on every call and step: initial-exec.
// (No member initialisers: a thread_local with constant initialisation is read with no
// initialisation check around it.)
struct RaiseNote {
  PyObject* exc;  // owned
  const char* file;
  unsigned line;
  unsigned long serial;  // counts the notes made: a call sees whether one was made during it
};
extern constinit thread_local RaiseNote raise_note __attribute__((tls_model("initial-exec")));
void forget_raise_note();
inline unsigned long raise_serial() noexcept { return raise_note.serial; }
// At the end of a call or step that returned: a note made since `serial` was read is of an error
// handled inside it.
inline void forget_raised_since(unsigned long serial) {
  if (raise_note.serial != serial) [[unlikely]]
    forget_raise_note();
}
// A runtime helper that keeps an error across an await and raises it again after (a clean-up, an
// `async with`'s exit) takes its note with it, so the entry still shows the module's line.
struct RaisePlace {
  const char* file = nullptr;
  unsigned line = 0;
};
RaisePlace take_raise_note(PyObject* exc);
void put_raise_note(PyObject* exc, RaisePlace place);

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
