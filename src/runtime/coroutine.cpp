// The Python coroutine type behind every C++ coroutine.
//
// A C++ frame suspends only at `co_await` of a Python awaitable. The awaitable's
// iterator becomes the frame's `awaiting`, and every send/throw from the driving task is
// forwarded to it, exactly as `await` delegates; whatever it yields goes up to the task
// unchanged. When the iterator returns or raises, the C++ frame resumes with that outcome.
// A Coro awaited by a frame runs in that frame's object: the object holds a chain of frames
// (the outermost its own), and its step resumes the innermost (`active`), the one that awaits
// a Python iterator. A frame that ends hands control straight back to the frame awaiting it.
#include "internal.hpp"

#include <frameobject.h>

#include <unordered_map>

namespace vt {

namespace detail {
namespace {
// Initial-exec: read with one instruction, not a call, on every step and every Local.
thread_local RefNode* frame_refs __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

RefNode*& current_frame_refs() noexcept { return frame_refs; }

void link_ref(RefNode* node) noexcept {
  RefNode* head = current_frame_refs();
  if (!head) return;
  node->prev = head;
  node->next = head->next;
  head->next->prev = node;
  head->next = node;
}
}  // namespace detail

namespace {
// The promise of the coroutine whose frame is running on this thread.
Coro::promise_type& running_promise() {
  static_assert(std::is_standard_layout_v<Coro::promise_type>, "the promise is found from its Locals' list");
  char* refs = reinterpret_cast<char*>(detail::current_frame_refs());
  return *reinterpret_cast<Coro::promise_type*>(refs - offsetof(Coro::promise_type, refs));
}
}  // namespace

FrameHandling::FrameHandling(py::handle exc) : p_(&running_promise()), enclosing_(p_->exc_state.exc_value) {
  p_->exc_state.exc_value = Py_NewRef(exc.ptr());
  if (!p_->exc_state.previous_item) handled::push(p_->exc_state);
}

// Left in a step, the frame's entry comes off the stack with the last region; left as a suspended
// frame is destroyed (its entry is not on the stack then), only the references go.
FrameHandling::~FrameHandling() noexcept(false) {
  PyObject* own = p_->exc_state.exc_value;
  p_->exc_state.exc_value = enclosing_;
  if (!enclosing_ && p_->exc_state.previous_item && has_thread_state()) handled::pop(p_->exc_state);
  Py_XDECREF(own);
}

namespace {

// getattr(o, name, None) without leaving an AttributeError behind; -1 on other errors.
int optional_attr(PyObject* o, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(o, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// A coroutine object and, after it in the same allocation (as an `async def`'s coroutine holds its
// frame), the slots of its bound arguments and, when it fits, the C++ frame (see NewCoroutine).
struct CoroObject {
  PyObject_VAR_HEAD Coro::Handle h;  // null once finished or closed
  Coro::promise_type* active;        // the innermost frame of the chain (h's own when it awaits no Coro)
  PyObject* name;
  PyObject* qualname;
  PyObject* code;
  PyObject* frame;   // lazily made, for cr_frame
  PyObject* origin;  // cr_origin: where it was made, when origin tracking is on
  PyObject* weakreflist;
  uint32_t depth;  // frames in the chain below the outermost
  uint16_t nargs;  // the bound arguments the frame views, in the object's room
  bool running : 1;
  bool started : 1;
  bool frame_in_room : 1;  // the frame lies in the object's room: it goes with the object
};

PyTypeObject* coro_type = nullptr;

bool is_coro(PyObject* o) { return Py_TYPE(o) == coro_type; }

Coro::promise_type& promise_of(CoroObject* self) { return self->h.promise(); }
Coro::Handle handle_of(Coro::promise_type* p) { return Coro::Handle::from_promise(*p); }
CoroObject* object_of(Coro::promise_type* p) { return reinterpret_cast<CoroObject*>(p->owner); }

// The iterator the innermost frame delegates to, or null.
PyObject* awaited(CoroObject* self) { return self->h ? self->active->awaiting : nullptr; }

// The object's room after its fields: its argument slots, then its frame when that fits.
constexpr size_t kAlign = 16;  // as a frame allocated on its own is aligned
constexpr size_t aligned(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
char* room_of(CoroObject* self) { return reinterpret_cast<char*>(self) + aligned(sizeof(CoroObject)); }
py::object* args_of(CoroObject* self) { return reinterpret_cast<py::object*>(room_of(self)); }

// The frame being destroyed in its object's room, whose memory goes with the object (see
// Coro::promise_type::operator delete).
constinit thread_local void* frame_kept __attribute__((tls_model("initial-exec"))) = nullptr;

// The C++ frame alone (the arguments it views stay): one in the object's room stays there.
void destroy_handle(CoroObject* self) {
  if (self->h) {
    auto h = std::exchange(self->h, {});
    self->active = nullptr;
    // (Saved and put back: destroying the frame may destroy other coroutines.)
    void* outer = std::exchange(frame_kept, self->frame_in_room ? h.address() : nullptr);
    h.destroy();
    frame_kept = outer;
  }
}

// The frame goes first: its destructors may still read the arguments it views.
void destroy_frame(CoroObject* self) {
  destroy_handle(self);
  Py_CLEAR(self->frame);
  if (uint32_t n = std::exchange(self->nargs, 0)) {
    py::object* args = args_of(self);
    for (uint32_t i = 0; i < n; ++i) args[i].~object();
  }
}

// Result of a throw() forwarded to an iterator: like PyIter_Send for throw.
PySendResult forward_throw(PyObject* inner, PyObject* exc, PyObject** out) {
  PyObject* meth = nullptr;
  if (optional_attr(inner, "throw", &meth) < 0) return PYGEN_ERROR;
  if (!meth) {
    // An iterator without throw(): the exception surfaces at the await itself, where a
    // StopIteration ends the await with its value, as CPython's await does.
    if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
      *out = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(exc)->value);
      return PYGEN_RETURN;
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* e = PyErr_GetRaisedException();
    PyObject* v = PyObject_GetAttrString(e, "value");
    Py_DECREF(e);
    if (!v) return PYGEN_ERROR;
    *out = v;
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

// As PEP 479: a StopIteration must not end the awaiting frame silently. The frame's entry stays on
// the StopIteration (the cause), as CPython's does: the RuntimeError is raised again on the way out
// and gets none for it.
void stop_iteration_ended_coroutine() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject* e = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  PyObject* n = PyErr_GetRaisedException();
  PyException_SetCause(n, Py_NewRef(e));
  PyException_SetContext(n, e);
  PyErr_SetRaisedException(n);
}

// Raises the finished frame's outcome, or returns its value.
PySendResult finish(CoroObject* self, PyObject** out) {
  auto& p = promise_of(self);
  PyObject* err = std::exchange(p.pending, nullptr);
  PyObject* result = std::exchange(p.value, nullptr);
  destroy_frame(self);
  if (err) {
    Py_XDECREF(result);
    PyErr_SetRaisedException(err);
    // The error left this coroutine's frame: its traceback shows it, as an `async def`'s.
    native::add_traceback(reinterpret_cast<PyObject*>(self));
    stop_iteration_ended_coroutine();
    return PYGEN_ERROR;
  }
  *out = result ? result : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Resumes frame `p` of the chain, the thread's Locals list its own while it runs.
void resume_frame(Coro::promise_type* p) {
  detail::RefNode*& current = detail::current_frame_refs();
  detail::RefNode* outer = std::exchange(current, &p->refs);
  handle_of(p).resume();
  current = outer;
}

// One step of the coroutine: send `value`, or throw `exc` when non-null, to the innermost frame.
PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (!self->h) {
    // Sent or thrown into alike, as CPython refuses an exhausted coroutine.
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (!self->started) {
    if (exc) {
      // Thrown into before it ran: it ends there, as a Python coroutine does (its frame in the traceback).
      destroy_frame(self);
      PyErr_SetRaisedException(Py_NewRef(exc));
      native::add_traceback(reinterpret_cast<PyObject*>(self));
      return PYGEN_ERROR;
    }
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
  }
  // Each step is a level of native recursion: counted as a Python frame is.
  RecursionGuard depth;
  if (!depth.enter()) return PYGEN_ERROR;
  self->started = true;
  self->running = true;
  Py_INCREF(self);  // the frame may drop the last outside reference while it runs
  Coro::promise_type* p = self->active;
  if (p->awaiting) {
    PyObject* r = nullptr;
    PySendResult s = exc ? forward_throw(p->awaiting, exc, &r) : PyAwaiter::send(p->awaiting, value, &r);
    if (s == PYGEN_NEXT) {
      self->running = false;
      *out = r;
      Py_DECREF(self);
      return PYGEN_NEXT;
    }
    Py_CLEAR(p->awaiting);
    if (s == PYGEN_RETURN) {
      p->value = r;
    } else {
      p->pending = PyErr_GetRaisedException();
    }
  } else if (exc) {
    p->pending = Py_NewRef(exc);
  }
  resume_frame(p);
  self->running = false;
  if (self->h.done()) {
    PySendResult s = finish(self, out);
    Py_DECREF(self);
    return s;
  }
  // Suspended on an awaitable whose first step yielded: that goes up to the driver.
  PyObject* y = std::exchange(self->active->value, nullptr);
  Py_DECREF(self);
  if (y) {
    *out = y;
    return PYGEN_NEXT;
  }
  PyErr_SetString(PyExc_SystemError, "vorn coroutine suspended without an awaitable");
  return PYGEN_ERROR;
}

// Every way into a frame (send, throw, close) goes through one: while the frame runs inside a
// handling region (FrameHandling), its own entry of handled errors is on the thread's stack, as a
// running Python coroutine's exception state is, and off it again once the step is over, so that a
// suspended frame's error shows to nothing else. Each frame of the chain has its own entry, as each
// coroutine of a chain of `async def`s has, outermost lowest. A note of a module's raise made
// during a step that then returned is of an error handled inside the step: it goes then.
namespace entries {
// Puts on the thread's stack the entries of the frames from `from` down that handle an error.
[[gnu::noinline]] void push_from(Coro::promise_type* from) {
  for (Coro::promise_type* p = from; p; p = p->child) {
    if (p->exc_state.exc_value && !p->exc_state.previous_item) [[unlikely]]
      handled::push(p->exc_state);
  }
}
// Takes them off again, innermost first.
[[gnu::noinline]] void pop_from(Coro::promise_type* from) {
  Coro::promise_type* last = from;
  while (last->child) last = last->child;
  for (Coro::promise_type* p = last;; p = p->parent) {
    if (p->exc_state.previous_item) [[unlikely]]
      handled::pop(p->exc_state);
    if (p == from) break;
  }
}
}  // namespace entries

class Entry {
 public:
  explicit Entry(CoroObject* self) : self_(self), serial_(native::raise_serial()) {
    if (!self->h || self->running) return;
    Coro::promise_type& p = promise_of(self);
    if (p.child) [[unlikely]] {
      entries::push_from(&p);
    } else if (p.exc_state.exc_value && !p.exc_state.previous_item) [[unlikely]] {
      handled::push(p.exc_state);
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  PySendResult leave(PySendResult s) {
    if (self_->h && !self_->running) {
      Coro::promise_type& p = promise_of(self_);
      if (p.child) [[unlikely]] {
        entries::pop_from(&p);
      } else if (p.exc_state.previous_item) [[unlikely]] {
        handled::pop(p.exc_state);
      }
    }
    if (s != PYGEN_ERROR) native::forget_raised_since(serial_);
    return s;
  }

 private:
  CoroObject* self_;
  unsigned long serial_;
};

[[gnu::always_inline]] inline PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
  auto* coro = reinterpret_cast<CoroObject*>(self);
  Entry entry(coro);
  return entry.leave(step(coro, arg, nullptr, out));
}

// send()/__next__ protocol: a return value travels as StopIteration(value).
PyObject* result_as_iter(PySendResult s, PyObject* r) {
  if (s == PYGEN_NEXT) return r;
  if (s == PYGEN_RETURN) {
    if (r == Py_None) {
      Py_DECREF(r);
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, r);
      Py_DECREF(r);
      if (e) PyErr_SetRaisedException(e);
    }
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* r;
  PySendResult s = am_send(self, arg, &r);
  return result_as_iter(s, r);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r;
  PySendResult s = am_send(self, Py_None, &r);
  if (s == PYGEN_RETURN && r == Py_None) {
    Py_DECREF(r);
    return nullptr;  // plain exhaustion, no StopIteration needed
  }
  return result_as_iter(s, r);
}

// throw()'s arguments as given (value and traceback may be null).
struct Thrown {
  PyObject* typ;
  PyObject* val;
  PyObject* tb;
};

// Arguments CPython refuses where the exception would be raised, before any frame runs there: a
// traceback that is none, an instance given with a separate value, or what is no exception.
// Sets that error; false when the arguments make an exception.
bool refused_arguments(const Thrown& t) {
  if (t.tb && t.tb != Py_None && !PyTraceBack_Check(t.tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return true;
  }
  if (PyExceptionInstance_Check(t.typ)) {
    if (!t.val || t.val == Py_None) return false;
    PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
    return true;
  }
  if (PyExceptionClass_Check(t.typ)) return false;
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(t.typ)->tp_name);
  return true;
}

// The two refusals only a three-argument throw() can meet (a bad traceback, a separate value).
bool refused_with_more_arguments(const Thrown& t) {
  return (t.tb && t.tb != Py_None && !PyTraceBack_Check(t.tb)) ||
         (PyExceptionInstance_Check(t.typ) && t.val && t.val != Py_None);
}

// `typ(val)` as CPython's error normalisation makes it: `val` itself when it is an instance of
// the class, else the class called with no argument, the tuple's items or the value (new reference).
PyObject* exception_of_class(PyObject* typ, PyObject* val) {
  if (!val) val = Py_None;
  if (PyExceptionInstance_Check(val)) {
    int is_subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
    if (is_subclass < 0) return nullptr;
    if (is_subclass) return Py_NewRef(val);
  }
  PyObject* exc = val == Py_None       ? PyObject_CallNoArgs(typ)
                  : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                       : PyObject_CallOneArg(typ, val);
  if (exc && !PyExceptionInstance_Check(exc)) {
    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                 Py_TYPE(exc)->tp_name);
    Py_CLEAR(exc);
  }
  return exc;
}

// The exception a throw() raises, made as CPython makes it where it is raised (new reference; the
// arguments are not refused). A class that cannot be made (its __init__ fails) gives the error
// making it raised, which is raised in its place, as there.
PyObject* thrown_exception(const Thrown& t) {
  PyObject* tb = t.tb == Py_None ? nullptr : t.tb;
  if (PyExceptionInstance_Check(t.typ)) {
    if (tb) PyException_SetTraceback(t.typ, tb);
    return Py_NewRef(t.typ);
  }
  PyObject* exc = exception_of_class(t.typ, t.val);
  if (!exc) {
    exc = PyErr_GetRaisedException();
    if (tb) {
      PyObject* own = PyException_GetTraceback(exc);
      if (!own) PyException_SetTraceback(exc, tb);
      Py_XDECREF(own);
    }
    return exc;
  }
  if (tb) {
    PyException_SetTraceback(exc, tb);
  } else {
#if PY_VERSION_HEX < 0x030E0000
    // Up to 3.13 it is raised with the traceback given or none: an instance passed as the value
    // loses its own.
    PyException_SetTraceback(exc, Py_None);
#endif
  }
  return exc;
}

int close_iter(PyObject* it);
int close_below(CoroObject* self, Coro::promise_type* g);

// Raises `exc` (stolen) at the frame's await, the awaited iterator already let go.
PySendResult raise_at_await(CoroObject* self, PyObject* exc, PyObject** out) {
  PySendResult s = step(self, Py_None, exc, out);
  Py_DECREF(exc);
  return s;
}

// After a failed call into an iterator: PYGEN_RETURN with the value a StopIteration carries,
// else PYGEN_ERROR with the error still set.
PySendResult stop_value(PyObject** out) {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
  PyObject* e = PyErr_GetRaisedException();
  *out = PyObject_GetAttrString(e, "value");
  Py_DECREF(e);
  return *out ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* interned_throw() {
  static PyObject* name = PyUnicode_InternFromString("throw");
  return name;
}

// A Python generator or coroutine: CPython's own coroutines throw into these directly (without their
// throw()'s deprecation warning), each passing the exception on to what it awaits, and the innermost
// makes the exception and raises it in its frame.
bool python_generator(PyObject* o) { return PyGen_CheckExact(o) || PyCoro_CheckExact(o); }

// What a suspended Python generator or coroutine delegates to (its `yield from` / `await`), or null.
PyObject* delegate_of(PyObject* gen) {
  PyObject* d = nullptr;
  if (optional_attr(gen, PyCoro_CheckExact(gen) ? "cr_await" : "gi_yieldfrom", &d) < 0) PyErr_Clear();
  if (d == Py_None) Py_CLEAR(d);
  return d;
}

// Whether a three-argument throw() into `self` meets arguments refused only at the innermost of a
// chain of Python generators below the native frames: that chain is given them as they are, and
// its own throw() gives the deprecation warning, which coro_throw() then leaves to it.
bool refused_below_python_generators(CoroObject* self, const Thrown& t) {
  if (!refused_with_more_arguments(t)) return false;
  PyObject* o = reinterpret_cast<PyObject*>(self);
  while (is_coro(o)) {
    auto* c = reinterpret_cast<CoroObject*>(o);
    if (!c->h || c->running || !awaited(c) || PyErr_GivenExceptionMatches(t.typ, PyExc_GeneratorExit)) return false;
    o = awaited(c);
  }
  if (!python_generator(o)) return false;
  PyObject* d = delegate_of(o);
  Py_XDECREF(d);
  return d != nullptr;
}

// The arguments a throw() is passing down a chain of Python generators (above): a native coroutine
// further down the chain, which CPython hands them to through its throw(), gives no warning of its
// own (the chain's throw() gave it, once, as a chain of `async def`s does).
thread_local Thrown passing_down{};

bool passed_down(const Thrown& t) {
  if (!passing_down.typ || t.typ != passing_down.typ || t.val != passing_down.val || t.tb != passing_down.tb) {
    return false;
  }
  passing_down = {};
  return true;
}

// throw() into an awaited Python generator or coroutine, as CPython's coroutines throw into one.
// `untouched` is set when the error came before anything ran (the deprecation warning, raised as
// an error): it then leaves every frame as it was.
PySendResult throw_into_generator(PyObject* gen, const Thrown& t, PyObject** out, bool* untouched) {
  PyObject* r;
  if (refused_with_more_arguments(t)) {
    PyObject* d = delegate_of(gen);
    if (!d) {
      refused_arguments(t);  // refused by the generator itself, which does not run
      return PYGEN_ERROR;
    }
    // Refused further down: the chain is given them as they are, and warns once.
    PyObject* meth = PyObject_GetAttr(gen, interned_throw());
    passing_down = t;
    r = meth ? PyObject_CallFunctionObjArgs(meth, t.typ, t.val, t.tb, nullptr) : nullptr;
    passing_down = {};
    Py_XDECREF(meth);
    if (!r && PyErr_ExceptionMatches(PyExc_DeprecationWarning)) {
      // The warning raised as an error, before the generator ran: nothing ran anywhere.
      PyObject* now = delegate_of(gen);
      *untouched = now == d;
      Py_XDECREF(now);
    }
    Py_DECREF(d);
  } else {
    // What the innermost would make, made here and thrown as one argument: what is no exception
    // is handed on as it is, to be refused there.
    PyObject* exc =
        PyExceptionInstance_Check(t.typ) || PyExceptionClass_Check(t.typ) ? thrown_exception(t) : Py_NewRef(t.typ);
    r = PyObject_CallMethodOneArg(gen, interned_throw(), exc);
    Py_DECREF(exc);
  }
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  return *untouched ? PYGEN_ERROR : stop_value(out);
}

PySendResult throw_step(CoroObject* self, const Thrown& t, PyObject** out, bool* untouched);

// throw() as CPython's coroutines do it: GeneratorExit closes the awaited iterator and is raised
// at the await; anything else is passed on to what the frame awaits (with the arguments as given
// to an iterator's own throw()), and what that raises or returns resumes the frame. With nothing
// to pass it on to, the exception is made and raised at the frame's await; arguments that make
// none are refused with nothing run (an `__init__` that fails raises its error in the frame).
PySendResult throw_into(CoroObject* self, const Thrown& t, PyObject** out, bool* untouched) {
  *out = nullptr;
  if (awaited(self) && !self->running) {
    if (PyErr_GivenExceptionMatches(t.typ, PyExc_GeneratorExit)) {
      // The frames the outermost awaits are closed first, innermost first, as a chain of
      // coroutines closes what it awaits.
      self->running = true;
      int err = close_below(self, &promise_of(self));
      self->running = false;
      if (err < 0) return raise_at_await(self, PyErr_GetRaisedException(), out);
    } else {
      PyObject* inner = Py_NewRef(awaited(self));
      PyObject* r = nullptr;
      PySendResult s;
      self->running = true;  // as CPython marks an outer frame while it throws into the inner
      if (is_coro(inner)) {
        s = throw_step(reinterpret_cast<CoroObject*>(inner), t, &r, untouched);
      } else if (python_generator(inner)) {
        s = throw_into_generator(inner, t, &r, untouched);
      } else {
        PyObject* meth = nullptr;
        s = PYGEN_ERROR;
        if (optional_attr(inner, "throw", &meth) < 0) {
          self->running = false;
          Py_DECREF(inner);
          return PYGEN_ERROR;
        }
        if (meth) {
          r = PyObject_CallFunctionObjArgs(meth, t.typ, t.val, t.tb, nullptr);
          Py_DECREF(meth);
          s = r ? PYGEN_NEXT : stop_value(&r);
        }
      }
      self->running = false;
      Py_DECREF(inner);
      if (s == PYGEN_NEXT) {
        *out = r;
        return PYGEN_NEXT;
      }
      if (*untouched) return PYGEN_ERROR;
      if (s == PYGEN_RETURN || PyErr_Occurred()) {
        Py_CLEAR(self->active->awaiting);
        if (s == PYGEN_ERROR) return raise_at_await(self, PyErr_GetRaisedException(), out);
        self->active->value = r;  // the await's value
        return step(self, Py_None, nullptr, out);
      }
      // An iterator without throw(): the exception is raised at the await itself, below.
      if (Coro::promise_type* c = self->active; c->parent) [[unlikely]] {
        if (refused_arguments(t)) {
          // Refused where the innermost frame would raise it, before that frame runs: as a
          // coroutine of its own whose throw() refused, it is let go, and the frame awaiting it
          // meets the error at its await.
          self->active = c->parent;
          return raise_at_await(self, PyErr_GetRaisedException(), out);
        }
      }
    }
  }
  if (refused_arguments(t)) return PYGEN_ERROR;
  return raise_at_await(self, thrown_exception(t), out);
}

PySendResult throw_step(CoroObject* self, const Thrown& t, PyObject** out, bool* untouched) {
  Entry entry(self);
  return entry.leave(throw_into(self, t, out, untouched));
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  auto* coro = reinterpret_cast<CoroObject*>(self);
  Thrown t{args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr};
  if (nargs > 1 && !passed_down(t) && !refused_below_python_generators(coro, t) &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, "
                   "use the single-arg signature instead.",
                   1) < 0) {
    return nullptr;
  }
#if PY_VERSION_HEX >= 0x030F0000
  // From 3.15 on, a finished coroutine refuses before the arguments are looked at.
  if (!coro->h) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
#endif
  PyObject* r;
  bool untouched = false;
  PySendResult s = throw_step(coro, t, &r, &untouched);
  return result_as_iter(s, r);
}

PyObject* coro_close(PyObject* o, PyObject*);

// Closes the iterator an await delegates to: 0, or -1 with its error set.
int close_iter(PyObject* it) {
  PyObject* r = nullptr;
  if (is_coro(it)) {
    r = coro_close(it, nullptr);
  } else {
    PyObject* meth = nullptr;
    if (optional_attr(it, "close", &meth) < 0) return -1;
    if (!meth) return 0;
    r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// close() as CPython's: the awaited iterator is closed, then GeneratorExit (or the error closing
// it raised) is raised at the frame's await, so its clean-up runs. A frame that awaits
// something that suspends again has ignored GeneratorExit.
PyObject* close_frame(CoroObject* self);

PyObject* coro_close(PyObject* o, PyObject*) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  Entry entry(self);
  PyObject* r = close_frame(self);
  entry.leave(r ? PYGEN_RETURN : PYGEN_ERROR);
  return r;
}

PyObject* close_frame(CoroObject* self) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (!self->h) Py_RETURN_NONE;
  if (!self->started) {
    self->started = true;  // a closed coroutine is not "never awaited"
#if PY_VERSION_HEX < 0x030E0000
    // Up to 3.13 a coroutine closed before it ran keeps its arguments until it is freed; from
    // 3.14 the close lets them go.
    destroy_handle(self);
#else
    destroy_frame(self);
#endif
    Py_RETURN_NONE;
  }
  self->running = true;
  int err = close_below(self, &promise_of(self));
  self->running = false;
  PyObject* exc = err < 0 ? PyErr_GetRaisedException() : PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exc) return nullptr;
  PyObject* r = nullptr;
  PySendResult s = raise_at_await(self, exc, &r);
  if (s == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (s == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// Raises `exc` (stolen) at the await of frame `f` and runs f alone: its end comes back here rather
// than resuming the frame awaiting it (what f awaits meanwhile runs as part of it). True when f
// ended, false when it suspended again (its yielded value dropped).
bool run_level(CoroObject* self, Coro::promise_type* f, PyObject* exc) {
  f->pending = exc;
  Coro::promise_type* parent = std::exchange(f->parent, nullptr);
  self->active = f;
  resume_frame(f);
  f->parent = parent;
  if (handle_of(f).done()) return true;
  Py_XDECREF(std::exchange(self->active->value, nullptr));
  return false;
}

// What a frame run to its end under close() gives its closer, as a coroutine's close() does:
// 0 when it ended (returned, or raised GeneratorExit), else -1 with the error it raised set.
int ended_under_close(Coro::promise_type* f) {
  PyObject* err = std::exchange(f->pending, nullptr);
  Py_CLEAR(f->value);
  if (!err) return 0;
  PyErr_SetRaisedException(err);
  stop_iteration_ended_coroutine();
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

// Closes frame `f` as its own coroutine's close() would, given what closing the level below gave
// (`below` < 0: its error, set, is raised at f's await; else GeneratorExit is): 0, or -1 with the
// error f's close raised set (a frame that suspends again has ignored GeneratorExit).
int close_level(CoroObject* self, Coro::promise_type* f, int below) {
  PyObject* exc = below < 0 ? PyErr_GetRaisedException() : PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exc) return -1;
  if (run_level(self, f, exc)) return ended_under_close(f);
  PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
  return -1;
}

// Closes the frames below `g` in the chain, innermost first, each as its own coroutine's close()
// would (a chain of `async def`s closes so): the iterator the innermost awaits is closed, then
// GeneratorExit (or the error closing it raised) is raised at each frame's await in turn, and what
// the frame's close gives goes up to the next. A frame that suspends again has ignored
// GeneratorExit; the frame above meets that RuntimeError, and lets the frame go as it unwinds
// (CoroAwaiter::release). 0, or -1 with the error to raise at g's await set. g is then active.
int close_below(CoroObject* self, Coro::promise_type* g) {
  Coro::promise_type* f = self->active;
  int err = 0;
  if (PyObject* it = f->awaiting) {
    err = close_iter(it);
    Py_CLEAR(f->awaiting);
  }
  while (f != g) {
    err = close_level(self, f, err);
    f = f->parent;
  }
  self->active = g;
  return err;
}

// A frame let go while suspended (its awaiting frame unwinds past it, or is destroyed) is closed
// as a coroutine dropped while suspended is finalised: what its close raises is reported as an
// error that cannot be raised.
void finalize_frames(CoroObject* self, Coro::promise_type* g) {
  PyObject* saved = PyErr_GetRaisedException();
  bool was_running = self->running;
  self->running = true;
  Coro::promise_type* was_active = self->active;
  Coro::promise_type* last = g;
  while (last->child) last = last->child;
  self->active = last;
  entries::push_from(g);
  {
    RecursionGuard depth;
    int err = -1;
    if (depth.enter()) err = close_level(self, g, close_below(self, g));
    if (err < 0) PyErr_WriteUnraisable(Py_REFCNT(self) > 0 ? reinterpret_cast<PyObject*>(self) : nullptr);
  }
  entries::pop_from(g);
  self->active = was_active;
  self->running = was_running;
  PyErr_SetRaisedException(saved);
}

// A second `await` of a coroutine that another one is awaiting is refused, as CPython refuses it.
bool refuse_second_await(PyObject* o) {
  if (!awaited(reinterpret_cast<CoroObject*>(o))) return false;
  PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
  return true;
}

// What `__await__()` gives: a separate iterator that steps the coroutine, as CPython's
// coroutine_wrapper, so the coroutine itself is no iterator (`list(coro)` is refused, and
// Iterable/Iterator/Generator checks are false, as for `async def`).
struct WrapperObject {
  PyObject_HEAD PyObject* coro;
};

PyTypeObject* wrapper_type = nullptr;

PyObject* wrapper_coro(PyObject* w) { return reinterpret_cast<WrapperObject*>(w)->coro; }

PyObject* wrapper_iternext(PyObject* w) { return coro_iternext(wrapper_coro(w)); }
PyObject* wrapper_send(PyObject* w, PyObject* arg) { return coro_send(wrapper_coro(w), arg); }
PyObject* wrapper_throw(PyObject* w, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw(wrapper_coro(w), args, nargs);
}
PyObject* wrapper_close(PyObject* w, PyObject*) { return coro_close(wrapper_coro(w), nullptr); }
PySendResult wrapper_am_send(PyObject* w, PyObject* arg, PyObject** out) { return am_send(wrapper_coro(w), arg, out); }

int wrapper_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(wrapper_coro(o));
  return 0;
}

int wrapper_clear(PyObject* o) {
  Py_CLEAR(reinterpret_cast<WrapperObject*>(o)->coro);
  return 0;
}

void wrapper_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(reinterpret_cast<WrapperObject*>(o)->coro);
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", (PyCFunction)wrapper_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)())wrapper_throw, METH_FASTCALL, "throw(value)\n\nRaise exception in coroutine."},
    {"close", (PyCFunction)wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wrapper_slots[] = {{Py_tp_dealloc, (void*)wrapper_dealloc},   {Py_tp_traverse, (void*)wrapper_traverse},
                               {Py_tp_clear, (void*)wrapper_clear},       {Py_tp_iter, (void*)PyObject_SelfIter},
                               {Py_tp_iternext, (void*)wrapper_iternext}, {Py_tp_methods, wrapper_methods},
                               {Py_am_send, (void*)wrapper_am_send},      {0, nullptr}};

PyType_Spec wrapper_spec = {
    "builtins.coroutine_wrapper", sizeof(WrapperObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots};

PyObject* new_wrapper(PyObject* self) {
  auto* w = PyObject_GC_New(WrapperObject, wrapper_type);
  if (!w) return nullptr;
  w->coro = Py_NewRef(self);
  PyObject_GC_Track(w);
  return reinterpret_cast<PyObject*>(w);
}

// `await coro` (the slot): refused while another awaits it, as the interpreter's await refuses a
// coroutine it finds awaiting something.
PyObject* coro_await(PyObject* self) {
  if (refuse_second_await(self)) return nullptr;
  return new_wrapper(self);
}

// `coro.__await__()` (the method) gives a wrapper whatever the coroutine's state, as CPython's does.
PyObject* coro_await_method(PyObject* self, PyObject*) { return new_wrapper(self); }

int coro_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->name);
  Py_VISIT(self->qualname);
  Py_VISIT(self->code);
  Py_VISIT(self->frame);
  for (uint32_t i = 0; i < self->nargs; ++i) Py_VISIT(args_of(self)[i].ptr());
  // Every frame of the chain: what it awaits and its Locals.
  for (const Coro::promise_type* p = self->h ? &self->h.promise() : nullptr; p; p = p->child) {
    Py_VISIT(p->awaiting);
    const detail::RefNode* head = &p->refs;
    for (const detail::RefNode* n = head->next; n != head; n = n->next) Py_VISIT(*n->slot);
  }
  return 0;
}

// Breaking a cycle: the C++ frames are destroyed (their destructors run and release what they
// hold, the awaitables among it), then the arguments go.
int coro_clear(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  self->started = true;  // cleared, not forgotten: no never-awaited warning
  destroy_frame(self);
  return 0;
}

// The never-awaited warning as CPython gives it for `async def`: through
// warnings._warn_unawaited_coroutine, which adds where the coroutine was made (cr_origin).
void warn_never_awaited(PyObject* o) {
  bool warned = false;
  PyObject* fn = nullptr;
  static PyObject* module_name = PyUnicode_InternFromString("warnings");
  if (PyObject* warnings = PyImport_GetModule(module_name)) {
    if (optional_attr(warnings, "_warn_unawaited_coroutine", &fn) < 0) PyErr_WriteUnraisable(o);
    Py_DECREF(warnings);
  }
  if (fn) {
    PyObject* r = PyObject_CallOneArg(fn, o);
    Py_DECREF(fn);
    warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    Py_XDECREF(r);
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(o);
  if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                  reinterpret_cast<CoroObject*>(o)->qualname) < 0) {
    PyErr_WriteUnraisable(o);
  }
}

void coro_finalize(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  if (!self->h) return;
  PyObject* saved = PyErr_GetRaisedException();
  if (!self->started) {
    warn_never_awaited(o);
    destroy_frame(self);
  } else {
    PyObject* r = coro_close(o, nullptr);
    if (!r) PyErr_WriteUnraisable(o);
    Py_XDECREF(r);
  }
  PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  PyObject_GC_UnTrack(o);
  if (self->weakreflist) PyObject_ClearWeakRefs(o);
  // A finished or closed coroutine has nothing to finalise (coro_finalize does nothing then).
  if (self->h) {
    // Tracked while the finaliser runs, as CPython's own coroutines are: one it brings back
    // stays visible to the collector.
    PyObject_GC_Track(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    PyObject_GC_UnTrack(o);
  }
  destroy_frame(self);
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  Py_CLEAR(self->code);
  Py_CLEAR(self->origin);
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  return PyUnicode_FromFormat("<coroutine object %S at %p>", self->qualname, o);
}

PyObject* get_running(PyObject* o, void*) { return PyBool_FromLong(reinterpret_cast<CoroObject*>(o)->running); }

PyObject* get_suspended(PyObject* o, void*) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  return PyBool_FromLong(self->h && self->started && !self->running);
}

#if PY_VERSION_HEX >= 0x030F0000
// What inspect.getcoroutinestate reads from 3.15 on (older releases' coroutines have no cr_state).
PyObject* get_state(PyObject* o, void*) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  py::handle state = !self->h        ? "CORO_CLOSED"_n
                     : self->running ? "CORO_RUNNING"_n
                     : self->started ? "CORO_SUSPENDED"_n
                                     : "CORO_CREATED"_n;
  return state.inc_ref().ptr();
}
#endif

// The iterator the innermost frame of the chain awaits: frames awaited from C++ have no object
// to show.
PyObject* get_await(PyObject* o, void*) {
  PyObject* it = awaited(reinterpret_cast<CoroObject*>(o));
  return Py_NewRef(it ? it : Py_None);
}

PyObject* frame_globals() {
  static PyObject* globals = nullptr;
  if (!globals) {
    globals = PyDict_New();
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals, "__name__", PyUnicode_FromString("vorn_tools")) < 0) {
      Py_CLEAR(globals);
    }
  }
  return globals;
}

}  // namespace

void native::add_traceback(PyObject* o) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyObject* code = code_of(o);
  PyObject* globals = code ? frame_globals() : nullptr;
  PyObject* frame = globals ? reinterpret_cast<PyObject*>(PyFrame_New(
                                  PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr))
                            : nullptr;
  if (frame) {
    // Made as TracebackType(tb_next, frame, lasti, lineno) makes one: a new frame has no line of
    // its own beyond its code's first, and the entry is to show the line of the raise.
    PyObject* next = PyException_GetTraceback(exc);
    PyObject* tb = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type), "OOii", next ? next : Py_None,
                                         frame, -1, raise_line(exc, code));
    Py_XDECREF(next);
    Py_DECREF(frame);
    if (tb) {
      PyException_SetTraceback(exc, tb);
      Py_DECREF(tb);
    }
  }
  PyErr_Clear();  // an entry that could not be made leaves the error as it was
  PyErr_SetRaisedException(exc);
}

namespace {

// A frame object for cr_frame: inspect.getcoroutinestate and asyncio's task repr and
// stack read it. None once the coroutine is finished or closed.
PyObject* get_frame(PyObject* o, void*) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  if (!self->h) Py_RETURN_NONE;
  if (!self->frame) {
    PyObject* globals = frame_globals();
    if (!globals) return nullptr;
    self->frame = reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(self->code), globals, nullptr));
    if (!self->frame) return nullptr;
  }
  return Py_NewRef(self->frame);
}

PyObject* get_code(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(o)->code); }
PyObject* get_origin(PyObject* o, void*) {
  PyObject* origin = reinterpret_cast<CoroObject*>(o)->origin;
  return Py_NewRef(origin ? origin : Py_None);
}

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(o)->name); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(o)->qualname); }

int set_text(PyObject** slot, PyObject* v, const char* what) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(v));
  return 0;
}
int set_name(PyObject* o, PyObject* v, void*) {
  return set_text(&reinterpret_cast<CoroObject*>(o)->name, v, "__name__");
}
int set_qualname(PyObject* o, PyObject* v, void*) {
  return set_text(&reinterpret_cast<CoroObject*>(o)->qualname, v, "__qualname__");
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)())coro_throw, METH_FASTCALL, "throw(value)\n\nRaise exception in coroutine."},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Beside the slot's own __await__, which refuses a coroutine being awaited.
    {"__await__", (PyCFunction)coro_await_method, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                             {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030F0000
                             {"cr_state", get_state, nullptr, nullptr, nullptr},
#endif
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_frame, nullptr, nullptr, nullptr},
                             {"cr_code", get_code, nullptr, nullptr, nullptr},
                             {"cr_origin", get_origin, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakreflist), READONLY, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {{Py_tp_dealloc, (void*)coro_dealloc},
                            {Py_tp_finalize, (void*)coro_finalize},
                            {Py_tp_traverse, (void*)coro_traverse},
                            {Py_tp_clear, (void*)coro_clear},
                            {Py_tp_repr, (void*)coro_repr},
                            {Py_tp_methods, coro_methods},
                            {Py_tp_getset, coro_getset},
                            {Py_tp_members, coro_members},
                            {Py_am_await, (void*)coro_await},
                            {Py_am_send, (void*)am_send},
                            {0, nullptr}};

PyType_Spec coro_spec = {"builtins.coroutine", sizeof(CoroObject), 1,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, coro_slots};

PyTypeObject* ensure_type() {
  if (!coro_type) {
    coro_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
    if (!coro_type) throw py::error_already_set();
    wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
    if (!wrapper_type) throw py::error_already_set();
    // Named as CPython's own types (in `builtins`), so errors read the same: "'coroutine' object
    // is not iterable". The spec names the module; the C-level name drops it, as a static type's.
    coro_type->tp_name = "coroutine";
    wrapper_type->tp_name = "coroutine_wrapper";
  }
  return coro_type;
}

// A generator-based coroutine (`types.coroutine`), which `await` takes as it is.
bool iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
  bool flagged = code->co_flags & CO_ITERABLE_COROUTINE;
  Py_DECREF(code);
  return flagged;
}

// What `await o` delegates to: the object itself for coroutines, else __await__().
PyObject* awaitable_iter(PyObject* o) {
  // (A Python coroutine is taken as it is: asking it whether another awaits it costs an
  // attribute read on every await, a third of the await itself.)
  if (PyCoro_CheckExact(o)) [[likely]]
    return Py_NewRef(o);
  if (is_coro(o)) {
    if (refuse_second_await(o)) return nullptr;
    return Py_NewRef(o);
  }
  if (iterable_coroutine(o)) return Py_NewRef(o);
  PyTypeObject* t = Py_TYPE(o);
  unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
  if (!getter) {
#if PY_VERSION_HEX >= 0x030E0000
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
#endif
    return nullptr;
  }
  PyObject* it = getter(o);
  if (!it) return nullptr;
  // The texts are the interpreter's own, which 3.15 words anew.
  if (PyCoro_CheckExact(it) || is_coro(it) || iterable_coroutine(it)) {
    Py_DECREF(it);
#if PY_VERSION_HEX >= 0x030F0000
    PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not coroutine", o);
#else
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
#endif
    return nullptr;
  }
  if (!PyIter_Check(it)) {
#if PY_VERSION_HEX >= 0x030F0000
    PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not %T", o, it);
#else
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
#endif
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// cr_origin as CPython records it: (filename, line, function) of the calling Python frames,
// innermost first, as many as the tracking depth asks for.
PyObject* origin_of_call(int depth) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  PyFrameObject* f = PyThreadState_GetFrame(PyThreadState_Get());
  for (int i = 0; f && i < depth; ++i) {
    PyCodeObject* code = PyFrame_GetCode(f);
    PyObject* item = Py_BuildValue("(OiO)", code->co_filename, PyFrame_GetLineNumber(f), code->co_name);
    Py_DECREF(code);
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(f);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
    PyFrameObject* back = PyFrame_GetBack(f);
    Py_DECREF(f);
    f = back;
  }
  Py_XDECREF(f);
  PyObject* t = PyList_AsTuple(list);
  Py_DECREF(list);
  return t;
}

}  // namespace

// The source a module is compiled from, as a path below the package's parent: what traceback
// entries and log records show as the file (and `module`, the file's stem, as for a `.py`).
py::object native::module_source(const std::string& module) {
  static std::unordered_map<std::string, PyObject*> known;  // kept for the process
  auto found = known.find(module);
  if (found != known.end()) return py::reinterpret_borrow<py::object>(found->second);
  std::string path = module;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  // A package's own code is its `__init__.cpp`; the module is being imported or is in sys.modules.
  bool package = false;
  if (PyObject* m = PyImport_GetModule(py::str(module).ptr())) {
    package = PyObject_HasAttrString(m, "__path__");
    Py_DECREF(m);
  }
  PyErr_Clear();
  path += package ? "/__init__.cpp" : ".cpp";
  PyObject* text = PyUnicode_InternFromString(path.c_str());
  if (!text) throw py::error_already_set();
  known.emplace(module, text);
  return py::reinterpret_borrow<py::object>(text);
}

PyObject* code_object(const std::string& qualname, const std::string& module, bool coroutine) {
  py::object filename = native::module_source(module.empty() ? std::string("vorn_tools") : module);
  PyCodeObject* c = PyCode_NewEmpty(PyUnicode_AsUTF8(filename.ptr()), qualname.c_str(), 1);
  if (!c) throw py::error_already_set();
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
  // co_name is the last part of the qualified name, as a `def`'s is; a coroutine's code is
  // marked as `async def` code is.
  size_t dot = qualname.rfind('.');
  py::str name(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
  int flags = code.attr("co_flags"_n).cast<int>() | (coroutine ? CO_COROUTINE : 0);
  py::object replace = code.attr("replace"_n);
  return call(replace, "co_flags"_kw = py::int_(flags), "co_name"_kw = name, "co_qualname"_kw = py::str(qualname))
      .release()
      .ptr();
}

PyObject* native::coroutine_code_of(PyObject* o) {
  if (!coro_type || !is_coro(o)) return nullptr;
  return reinterpret_cast<CoroObject*>(o)->code;
}

namespace {
// The room the next frame made on this thread goes into (see NewCoroutine), and the size of the
// last frame allocated on its own (what a function learns its frames need).
struct FrameRoom {
  char* place;
  size_t size;
};
constinit thread_local FrameRoom frame_room __attribute__((tls_model("initial-exec"))){nullptr, 0};
constinit thread_local size_t frame_size_made __attribute__((tls_model("initial-exec"))) = 0;

CoroObject* coroutine_object(size_t room) {
  auto* self = PyObject_GC_NewVar(CoroObject, ensure_type(), static_cast<Py_ssize_t>(room));
  if (!self) throw py::error_already_set();
  self->h = {};
  self->active = nullptr;
  self->name = self->qualname = self->code = self->frame = self->origin = self->weakreflist = nullptr;
  self->nargs = 0;
  self->depth = 0;
  self->running = self->started = self->frame_in_room = false;
  return self;
}

void start(CoroObject* self, Coro c, py::handle name, py::handle qualname, py::handle code) {
  self->h = c.release();
  self->name = Py_NewRef(name.ptr());
  self->qualname = Py_NewRef(qualname.ptr());
  self->code = Py_NewRef(code.ptr());
  self->h.promise().owner = reinterpret_cast<PyObject*>(self);
  self->active = &self->h.promise();
  PyObject_GC_Track(self);
  if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth) [[unlikely]] {
    self->origin = origin_of_call(depth);
    if (!self->origin) throw py::error_already_set();
  }
}

// An allocation Python's small-object allocator serves (CPython's own limit): the coroutine object
// and its frame together, when they fit, cost one allocation from it.
constexpr size_t kSmallObject = 512;
constexpr size_t kGcHeader = 2 * sizeof(void*);  // the collector's header, before the object
}  // namespace

// A frame made apart (a nested coroutine's, a first call's) is allocated by Python's allocator, as
// a Python coroutine is: frames are made and destroyed only with the GIL held. The sanitizer build
// allocates each with `new`, where the address sanitizer watches it.
void* Coro::promise_type::operator new(size_t size) {
  FrameRoom room = std::exchange(frame_room, FrameRoom{nullptr, 0});
  if (room.place && size <= room.size) [[likely]] {
    frame_kept = room.place;  // until its object holds it (NewCoroutine::start)
    return room.place;
  }
  frame_size_made = size;
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new(size);
#else
  void* p = PyObject_Malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
#endif
}

void Coro::promise_type::operator delete(void* frame, size_t) noexcept {
  if (frame == frame_kept) return;  // its object frees it
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(frame);
#else
  PyObject_Free(frame);
#endif
}

NewCoroutine::NewCoroutine(size_t nargs, size_t frame_size) {
  size_t args_bytes = aligned(nargs * sizeof(py::object));
  size_t fields = aligned(sizeof(CoroObject));
#if defined(__SANITIZE_ADDRESS__)
  frame_size = 0;
#endif
  // The GC's header comes before the object.
  if (frame_size && kGcHeader + fields + args_bytes + frame_size > kSmallObject) frame_size = 0;
  CoroObject* self = coroutine_object(fields - sizeof(CoroObject) + args_bytes + frame_size);
  object_ = reinterpret_cast<PyObject*>(self);
  args_ = args_of(self);
  for (size_t i = 0; i < nargs; ++i) new (&args_[i]) py::object();
  self->nargs = static_cast<uint16_t>(nargs);
  if (frame_size && !(reinterpret_cast<uintptr_t>(args_) % kAlign)) {
    frame_place_ = room_of(self) + args_bytes;
    frame_size_ = frame_size;
  }
}

// A frame made in the room and destroyed before its object held it (a failed call) stays there too.
NewCoroutine::~NewCoroutine() {
  frame_room = FrameRoom{nullptr, 0};
  Py_XDECREF(object_);
  if (frame_next_) frame_kept = outer_kept_;
}

void NewCoroutine::frame_next() {
  frame_room = FrameRoom{frame_place_, frame_size_};
  frame_size_made = 0;
  outer_kept_ = frame_kept;
  frame_next_ = true;
}

size_t NewCoroutine::frame_made() {
  frame_room = FrameRoom{nullptr, 0};
  return frame_size_made;
}

py::object NewCoroutine::start(Coro c, py::handle name, py::handle qualname, py::handle code) {
  frame_room = FrameRoom{nullptr, 0};
  if (frame_next_) frame_kept = outer_kept_;
  frame_next_ = false;
  auto* self = reinterpret_cast<CoroObject*>(object_);
  self->frame_in_room = frame_place_ && c.frame() == frame_place_;
  vt::start(self, std::move(c), name, qualname, code);
  return py::reinterpret_steal<py::object>(std::exchange(object_, nullptr));
}

py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code) {
  py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(coroutine_object(0)));
  start(reinterpret_cast<CoroObject*>(self.ptr()), std::move(c), name, qualname, code);
  return self;
}

namespace {
// The names and code object of each named coroutine, made on its first call and kept for the
// process, as a `def`'s code object is made once.
struct CoroutineNames {
  PyObject *name, *qualname, *code;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

const CoroutineNames& names_of(std::string_view name, std::string_view qualname, const char* module_name) {
  static auto* known = new std::unordered_map<std::string, CoroutineNames, TextHash, std::equal_to<>>();
  // A coroutine made while no module is compiled in (the runtime's own) belongs to the module
  // being imported.
  std::string_view module = module_name ? std::string_view(module_name) : std::string_view(current_module());
  thread_local std::string key;
  key.assign(module).append(1, '\0').append(qualname).append(1, '\0').append(name);
  if (auto found = known->find(std::string_view(key)); found != known->end()) return found->second;
  std::string new_key = key;
  py::str n(name.data(), name.size()), q(qualname.data(), qualname.size());
  py::object code = py::reinterpret_steal<py::object>(code_object(std::string(qualname), std::string(module)));
  // Another thread may have made the same meanwhile (making it calls Python): the first stays.
  auto [entry, added] = known->try_emplace(std::move(new_key), CoroutineNames{n.ptr(), q.ptr(), code.ptr()});
  if (added) {
    n.release();
    q.release();
    code.release();
  }
  return entry->second;
}
}  // namespace

py::object make_coroutine(Coro c, std::string_view name, std::string_view qualname, const char* module) {
  const CoroutineNames& names = names_of(name, qualname, module);
  return make_coroutine_with_code(std::move(c), names.name, names.qualname, names.code);
}

Coro Coro::promise_type::get_return_object() noexcept { return Coro(Handle::from_promise(*this)); }

Coro::promise_type::~promise_type() {
  Py_XDECREF(exc_state.exc_value);
  Py_XDECREF(value);
  Py_XDECREF(pending);
  Py_XDECREF(awaiting);
}

// The exception leaving the frame, made the Python error it is where it leaves (a C++ one
// converted), as the frame's step would raise it.
void Coro::promise_type::unhandled_exception() {
  set_python_error_from_current();
  Py_XSETREF(pending, PyErr_GetRaisedException());
}

// (An awaitable a call made is taken over by the await (await_transform): the temporary in the
// frame is left empty rather than a reference the collector cannot see, and it is let go before
// the first send, as CPython's await lets it go once it has its iterator.)
PyAwaiter Coro::promise_type::await_other(PyObject* awaitable, bool owned) {
  PyObject* it = awaitable_iter(awaitable);
  if (owned) Py_DECREF(awaitable);
  if (!it) throw py::error_already_set();
  return PyAwaiter(this, it);
}

void coroutine_type() { ensure_type(); }

// A chain as deep as the recursion limit ends in RecursionError, as a chain of `async def`s
// awaiting each other does (each is a frame the limit counts). The limit is read only past a
// depth no program sets a lower limit than: reading it costs a thread-state lookup.
constexpr uint32_t kDepthUnchecked = 32;

CoroAwaiter Coro::promise_type::await_transform(Coro&& other) {
  uint32_t depth = object_of(this)->depth + 1;
  if (depth >= kDepthUnchecked) [[unlikely]] {
    if (depth > static_cast<uint32_t>(Py_GetRecursionLimit())) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      throw py::error_already_set();
    }
    if (!stack::enough()) throw py::error_already_set();
  }
  return CoroAwaiter(this, other.release());
}

std::coroutine_handle<> CoroAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
  Coro::promise_type& c = h.promise();
  c.parent = parent;
  c.owner = parent->owner;
  parent->child = &c;
  CoroObject* self = object_of(parent);
  self->active = &c;
  ++self->depth;
  detail::current_frame_refs() = &c.refs;
  return h;
}

std::coroutine_handle<> FinalAwaiter::await_suspend(Coro::Handle h) noexcept {
  Coro::promise_type& p = h.promise();
  Coro::promise_type* parent = p.parent;
  if (!parent) return std::noop_coroutine();
  object_of(parent)->active = parent;
  detail::current_frame_refs() = &parent->refs;
  return handle_of(parent);
}

// The awaited frame's outcome, as a coroutine of its own would give it to its await (a C++
// exception becomes a Python error there; PEP 479 applies). An error raised at the await itself
// (a close() of the chain) comes first.
py::object CoroAwaiter::await_resume() {
  if (parent->pending) [[unlikely]] {
    PyErr_SetRaisedException(std::exchange(parent->pending, nullptr));
    throw py::error_already_set();
  }
  Coro::promise_type& c = h.promise();
  if (c.pending) [[unlikely]] {
    PyErr_SetRaisedException(std::exchange(c.pending, nullptr));
    stop_iteration_ended_coroutine();
    throw py::error_already_set();
  }
  PyObject* r = std::exchange(c.value, nullptr);
  return py::reinterpret_steal<py::object>(r ? r : Py_NewRef(Py_None));
}

// The awaited frame goes with its await: one let go while suspended is closed first.
void CoroAwaiter::release() {
  Coro::Handle c = std::exchange(h, {});
  Coro::promise_type& p = c.promise();
  if (p.parent) {
    CoroObject* self = object_of(&p);
    if (!c.done()) finalize_frames(self, &p);
    parent->child = nullptr;
    --self->depth;
  }
  c.destroy();
}

Attempt attempt(py::object awaitable) { return Attempt{std::move(awaitable), {}, {}}; }

Attempt attempt(Coro&& c) { return Attempt{{}, {}, std::move(c)}; }

AttemptAwaiter Coro::promise_type::await_transform(Attempt&& a) {
  AttemptAwaiter w;
  if (a.early) {
    w.early = std::move(a.early);
    return w;
  }
  if (a.coro) {
    try {
      w.nested.emplace(await_transform(std::move(a.coro)));
    } VT_CATCH_ALL {
      w.early = caught_exception();
    }
    return w;
  }
  py::object taken = std::move(a.awaitable);
  PyObject* it = awaitable_iter(taken.ptr());
  if (!it) {
    w.early = caught_exception_from_pending();
    return w;
  }
  w.inner.emplace(this, it);
  return w;
}

Outcome AttemptAwaiter::await_resume() {
  Outcome out;
  if (early) {
    out.error = std::move(early);
    early.reset();
    out.value = py::none();
    return out;
  }
  try {
    out.value = nested ? nested->await_resume() : inner->await_resume();
  } VT_CATCH_ALL {
    out.error = caught_exception();
    out.value = py::none();
  }
  return out;
}

void PyAwaiter::started(PySendResult s, PyObject* r) {
  if (s == PYGEN_NEXT) {
    promise->value = r;
    return;
  }
  Py_CLEAR(iter);
  promise->pending = PyErr_GetRaisedException();
}

void PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
  Py_XSETREF(promise->awaiting, std::exchange(iter, nullptr));
}

void PyAwaiter::raise_pending() {
  PyErr_SetRaisedException(std::exchange(promise->pending, nullptr));
  throw py::error_already_set();
}

}  // namespace vt
