// Native functions that pass for `def` and `async def`.
//
// inspect, typing, pydantic and LangChain read a function's __signature__, __annotations__,
// __name__/__qualname__/__module__/__doc__ and (for coroutines) inspect's coroutine marker, which
// it answers from its type (so functools.wraps does not copy it to a wrapper), and bind it as a
// method through __get__ returning types.MethodType. What a definition says is kept once per
// definition (a function made at run time shares it with every other made from the same
// definition, as Python closures share their code object); what only introspection reads is
// made on its first read.
#include "internal.hpp"

#include <pthread.h>

namespace vt {

namespace stack {
constinit thread_local uintptr_t floor __attribute__((tls_model("initial-exec"))) = 0;

bool check_slow(uintptr_t sp) noexcept {
  if (!floor) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    if (!base || !size) {  // unknown stack: assume the 8 MiB Linux gives a thread
      size = size_t{8} << 20;
      base = reinterpret_cast<void*>(sp - size + (size_t{64} << 10));
    }
    // Leave a quarter of the stack (at most 1 MiB) for the code that runs below the last check:
    // the body, the Python it calls, and the handling of the error.
    size_t margin = std::min(size / 4, size_t{1} << 20);
    floor = reinterpret_cast<uintptr_t>(base) + margin;
    if (sp > floor) return true;
  }
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return false;
}
}  // namespace stack

struct Signature {
  std::vector<ParamSpec> params;
  std::vector<PyObject*> names;  // interned parameter names, owned for the life of the function
  std::string qualname;
  size_t n_positional = 0;  // leading PosOnly / PosOrKw parameters
  ptrdiff_t var_pos = -1;
  ptrdiff_t var_kw = -1;
  bool simple = false;    // positional parameters only, no *args/**kwargs (a call giving them all binds as it is)
  size_t n = 0;           // params.size(), kept for the call path
  size_t n_required = 0;  // of a simple signature: the leading parameters without a default

  // The slot a keyword binds to, or -1. Names are compared by identity first, as CPython's
  // own argument parsers do: keyword names are almost always interned.
  ptrdiff_t keyword_index(PyObject* key) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) return bindable(i);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      int eq = PyObject_RichCompareBool(names[i], key, Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) return bindable(i);
    }
    return -1;
  }
  ptrdiff_t bindable(size_t i) const {
    Kind k = params[i].kind;
    if (k == Kind::VarPos || k == Kind::VarKw || k == Kind::PosOnly) return -1;
    return static_cast<ptrdiff_t>(i);
  }
  ~Signature() {
    for (PyObject* n : names) Py_XDECREF(n);
  }
};

void detail::not_a_python_signature(const char* why) { throw std::logic_error(why); }

py::object detail::annotation_object(Annotation a) {
  if (a.self) return ClassBuilder::returns_self();
  if (a.none) return py::none();
  if (!a.type) return py::object();
  py::object t = a.type->object();
  if (!t) raise(PyExc_SystemError, "an annotation is used before it is bound");
  return a.or_none ? or_none(t) : t;
}

namespace {
py::object default_object(const Default& d) {
  switch (d.is) {
    case Default::Is::required:
      return py::object();
    case Default::Is::none:
      return py::none();
    case Default::Is::integer:
      return py::int_(d.integer);
    case Default::Is::real:
      return py::float_(d.real);
    case Default::Is::boolean:
      return py::bool_(d.integer != 0);
    case Default::Is::text:
      return py::str(d.text);
    case Default::Is::object: {
      py::object v = d.object->object();
      if (!v) raise(PyExc_SystemError, "a default is used before it is bound");
      return v;
    }
  }
  return py::object();
}
}  // namespace

FnSpec detail::spec_of(const char* name, const Param* params, size_t n, Annotation returns, const char* doc,
                       const char* qualname, const char* module) {
  FnSpec s;
  s.name = name;
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    s.params.push_back({p.name, p.kind, annotation_object(p.annotation), default_object(p.default_)});
  }
  s.returns = annotation_object(returns);
  s.doc = doc;
  if (qualname) s.qualname = qualname;
  s.module = or_empty(module);
  return s;
}

namespace {

// One definition: what every function made from it shares.
struct Impl {
  Signature sig;
  SyncFn sync;
  py::object (*direct)(ArgView&) = nullptr;  // the target of `sync` when it is a plain C++ function
  CoroFn coro;
  size_t frame_size = 0;  // of its coroutines' frames, learned from the first
  py::object name, qualname, module, doc, code;
  py::object returns;    // the return annotation (empty: none)
  py::object signature;  // the inspect.Signature, made on the first read
  bool closure = false;  // its functions keep captured objects
  bool shared = false;   // a closure's definition: kept for the process, not owned by one function
};

// A closure whose objects the collector has already let go (only reachable again from a
// finaliser) refuses to run rather than read them.
bool lost_closure(const Impl* impl, PyObject* captured) {
  if (!impl->closure || captured) return false;
  PyErr_SetString(PyExc_RuntimeError, "this function's captured objects were already released");
  return true;
}

// The attributes a function may set for itself, as a `def` may; null: the definition's.
enum Own { kName, kQualname, kModule, kDoc, kAnnotations, kSignature, kAnnotate, kOwnCount };

struct FuncObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* captured;  // a closure's objects (a tuple), or null
  Impl* impl;
  PyObject* own[kOwnCount];
};

FuncObject* as_func(PyObject* o) { return reinterpret_cast<FuncObject*>(o); }

PyObject* name_of(FuncObject* self) { return self->own[kName] ? self->own[kName] : self->impl->name.ptr(); }
PyObject* qualname_of(FuncObject* self) {
  return self->own[kQualname] ? self->own[kQualname] : self->impl->qualname.ptr();
}

PyTypeObject* func_type = nullptr;

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// The error texts of a failed binding, as CPython words them (built only on failure), and in
// the order CPython checks: keywords first, then the positional count, then what is missing.
[[noreturn]] void too_many_positional(const Signature& sig, size_t nargs, uint64_t set) {
  size_t required = 0, kwonly_given = 0;
  for (size_t i = 0; i < sig.n_positional; ++i) required += !sig.params[i].default_;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    kwonly_given += sig.params[i].kind == Kind::KwOnly && (set & (uint64_t{1} << i));
  }
  bool defaults = required != sig.n_positional;
  std::string takes = defaults ? "from " + std::to_string(required) + " to " + std::to_string(sig.n_positional)
                               : std::to_string(sig.n_positional);
  bool plural = defaults || sig.n_positional != 1;
  std::string given = std::to_string(nargs);
  if (kwonly_given) {
    given += std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " + std::to_string(kwonly_given) +
             " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
  }
  type_error(sig.qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " + given +
             (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
}

[[noreturn]] void missing_arguments(const Signature& sig, uint64_t set) {
  std::vector<std::string> missing_pos, missing_kw;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (set & (uint64_t{1} << i) || sig.params[i].default_) continue;
    (sig.params[i].kind == Kind::KwOnly ? missing_kw : missing_pos).push_back(sig.params[i].name);
  }
  const bool positional = !missing_pos.empty();
  const std::vector<std::string>& names = positional ? missing_pos : missing_kw;
  type_error(sig.qualname + "() missing " + std::to_string(names.size()) + " required " +
             (positional ? "positional" : "keyword-only") + " argument" + (names.size() == 1 ? "" : "s") + ": " +
             join_names(names));
}

// A keyword that names no parameter it can bind: positional-only names given as keywords are
// reported as such, anything else as unexpected. Python text throughout (a lone surrogate in
// the name is shown as the character it is).
[[noreturn]] void unexpected_keyword(const Signature& sig, PyObject* key, PyObject* kwnames) {
  py::list posonly;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].kind != Kind::PosOnly) continue;
    for (py::handle given : py::reinterpret_borrow<py::tuple>(kwnames)) {
      int eq = PyObject_RichCompareBool(sig.names[i], given.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) posonly.append(given);
    }
  }
  py::str qualname(sig.qualname);
  if (posonly.size()) {
    py::object names = py::str(", ").attr("join")(posonly);
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname.ptr(), names.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), key);
  }
  throw py::error_already_set();
}

// Binds one call into `values` (one slot per parameter) with Python's rules. Nothing is
// allocated unless the function takes *args or **kwargs.
void bind_args(const Signature& sig, py::object* values, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const auto& params = sig.params;
  if (sig.simple && !kwnames && nargs <= sig.n && nargs >= sig.n_required) {
    for (size_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    for (size_t i = nargs; i < sig.n; ++i) values[i] = params[i].default_;
    return;
  }
  if (sig.n == 1 && sig.var_kw == 0 && nargs == 0) {
    // Only **kwargs: the keywords as they come.
    PyObject* kw = PyDict_New();
    if (!kw) throw py::error_already_set();
    values[0] = py::reinterpret_steal<py::object>(kw);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (PyDict_SetItem(kw, PyTuple_GET_ITEM(kwnames, k), args[k]) < 0) throw py::error_already_set();
    }
    return;
  }
  uint64_t set = 0;
  size_t npos = std::min(nargs, sig.n_positional);
  for (size_t i = 0; i < npos; ++i) {
    values[i] = py::reinterpret_borrow<py::object>(args[i]);
    set |= uint64_t{1} << i;
  }
  if (sig.var_pos >= 0) {
    size_t extra = nargs > sig.n_positional ? nargs - sig.n_positional : 0;
    py::tuple t(extra);
    for (size_t i = 0; i < extra; ++i) t[i] = py::reinterpret_borrow<py::object>(args[sig.n_positional + i]);
    values[sig.var_pos] = std::move(t);
    set |= uint64_t{1} << sig.var_pos;
  }
  py::object kw;  // made only for a **kwargs parameter
  if (sig.var_kw >= 0) kw = py::reinterpret_steal<py::object>(PyDict_New());
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      ptrdiff_t idx = sig.keyword_index(key);
      PyObject* value = args[nargs + k];
      if (idx < 0) {
        if (sig.var_kw < 0) unexpected_keyword(sig, key, kwnames);
        if (PyDict_SetItem(kw.ptr(), key, value) < 0) throw py::error_already_set();
        continue;
      }
      if (set & (uint64_t{1} << idx)) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", py::str(sig.qualname).ptr(), key);
        throw py::error_already_set();
      }
      values[idx] = py::reinterpret_borrow<py::object>(value);
      set |= uint64_t{1} << idx;
    }
  }
  if (nargs > sig.n_positional && sig.var_pos < 0) too_many_positional(sig, nargs, set);
  if (sig.var_kw >= 0) {
    values[sig.var_kw] = std::move(kw);
    set |= uint64_t{1} << sig.var_kw;
  }
  bool complete = true;
  for (size_t i = 0; i < params.size(); ++i) {
    if (set & (uint64_t{1} << i)) continue;
    if (params[i].default_) {
      values[i] = params[i].default_;
    } else {
      complete = false;
    }
  }
  if (!complete) missing_arguments(sig, set);
}

constexpr size_t kInlineArgs = 8;

// The slots of one synchronous call: on the stack for up to kInlineArgs parameters, and only
// as many as the function has.
class CallSlots {
 public:
  // The slots of a call that passes exactly the positional parameters of a simple signature
  // are the arguments themselves (new references); any other call starts from empty slots.
  CallSlots(size_t n, PyObject* const* exact) : CallSlots(n, nullptr, exact, n) {}
  // The first `given` slots from the arguments, the rest from the parameters' defaults.
  CallSlots(size_t n, const Signature* sig, PyObject* const* args, size_t given) : n_(n) {
    values_ = n <= kInlineArgs ? reinterpret_cast<py::object*>(inline_)
                               : static_cast<py::object*>(::operator new(n * sizeof(py::object)));
    if (!args) {
      for (size_t i = 0; i < n; ++i) new (&values_[i]) py::object();
      return;
    }
    for (size_t i = 0; i < given; ++i) new (&values_[i]) py::object(py::reinterpret_borrow<py::object>(args[i]));
    for (size_t i = given; i < n; ++i) new (&values_[i]) py::object(sig->params[i].default_);
  }
  ~CallSlots() {
    for (size_t i = 0; i < n_; ++i) values_[i].~object();
    if (n_ > kInlineArgs) ::operator delete(values_);
  }
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;
  py::object* get() { return values_; }

 private:
  alignas(py::object) unsigned char inline_[kInlineArgs * sizeof(py::object)];
  py::object* values_;
  size_t n_;
};

// Three entry points, chosen once when the function is made: a coroutine function, a plain
// function, and a plain function whose target is a C++ function (called directly).
PyObject* coro_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  Impl* impl = self->impl;
  const Signature& sig = impl->sig;
  size_t n = sig.params.size();
  if (lost_closure(impl, self->captured)) return nullptr;
  try {
    // The coroutine object owns the arguments, where the garbage collector sees them, and
    // one more slot: the function itself, whose signature the arguments are read by (and
    // whose closure objects the body reads), so dropping the function cannot end them early.
    NewCoroutine made(n + 1, impl->frame_size);
    py::object* values = made.args();
    bind_args(sig, values, args, PyVectorcall_NARGS(nargsf), kwnames);
    values[n] = py::reinterpret_borrow<py::object>(o);
    made.frame_next();
    Coro c = impl->coro(ArgView(&sig, values, n, self->captured));
    if (!impl->frame_size) [[unlikely]]
      impl->frame_size = made.frame_made();
    return made.start(std::move(c), name_of(self), qualname_of(self), impl->code).release().ptr();
  } VT_CATCH_ALL {
    set_python_error_from_current();
    return nullptr;
  }
}

// Inlined into the call path (a call of its own would cost more than the body of a trivial function).
template <bool Direct>
[[gnu::always_inline]] inline PyObject* run_sync(PyObject* self, Impl* impl, py::object* slots, PyObject* captured) {
  ArgView a(&impl->sig, slots, impl->sig.n, captured);
  PyObject* r;
  try {
    if constexpr (Direct) {
      r = impl->direct(a).release().ptr();
    } else {
      r = impl->sync(a).release().ptr();
    }
  } VT_CATCH_ALL {
    // An error leaving the body (not a binding error: Python reports those at the call) gets
    // this function's traceback entry, as it would leaving a `def`.
    set_python_error_from_current();
    native::add_traceback(self);
    return nullptr;
  }
  return r ? r : Py_NewRef(Py_None);
}

// A call that returned handled inside it any error a module raised during it: the note of where
// that was raised goes (see native::RaiseNote). An error leaving the call took the note with it.
[[gnu::always_inline]] inline PyObject* returned(PyObject* r, unsigned long serial) {
  if (r) native::forget_raised_since(serial);
  return r;
}

template <bool Direct>
PyObject* sync_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* captured = reinterpret_cast<FuncObject*>(o)->captured;
  Impl* impl = reinterpret_cast<FuncObject*>(o)->impl;
  const Signature& sig = impl->sig;
  size_t n = sig.n;
  if (lost_closure(impl, captured)) return nullptr;
  if (!stack::enough()) return nullptr;
  unsigned long serial = native::raise_serial();
  try {
    size_t nargs = PyVectorcall_NARGS(nargsf);
    if (sig.simple && !kwnames && nargs <= n && nargs >= sig.n_required) {
      CallSlots slots(n, &sig, args, nargs);
      return returned(run_sync<Direct>(o, impl, slots.get(), captured), serial);
    }
    CallSlots slots(n, nullptr);
    bind_args(sig, slots.get(), args, nargs, kwnames);
    return returned(run_sync<Direct>(o, impl, slots.get(), captured), serial);
  } VT_CATCH_ALL {
    set_python_error_from_current();
    return nullptr;
  }
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* o) { return PyUnicode_FromFormat("<function %S at %p>", qualname_of(as_func(o)), o); }

int func_traverse(PyObject* o, visitproc visit, void* arg) {
  FuncObject* self = as_func(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->dict);
  Py_VISIT(self->captured);
  for (PyObject* v : self->own) Py_VISIT(v);
  return 0;
}

// A running coroutine of a closure holds its own reference to the closure's objects.
int func_clear(PyObject* o) {
  FuncObject* self = as_func(o);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->captured);
  for (PyObject*& v : self->own) Py_CLEAR(v);
  return 0;
}

void func_dealloc(PyObject* o) {
  FuncObject* self = as_func(o);
  PyObject_GC_UnTrack(o);
  if (self->weakreflist) PyObject_ClearWeakRefs(o);
  func_clear(o);
  if (!self->impl->shared) delete self->impl;
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

// ---- the attributes a `def` has, read from the definition until the function sets its own

py::object inspect_signature(const Signature& sig, const py::object& returns);

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(name_of(as_func(o))); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(qualname_of(as_func(o))); }

// __name__ and __qualname__ take text only, and stay, as a `def`'s do.
int set_text(PyObject* o, PyObject* value, void* which) {
  auto slot = static_cast<Own>(reinterpret_cast<intptr_t>(which));
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", slot == kName ? "__name__" : "__qualname__");
    return -1;
  }
  Py_XSETREF(as_func(o)->own[slot], Py_NewRef(value));
  return 0;
}

PyObject* get_module(PyObject* o, void*) {
  FuncObject* self = as_func(o);
  return Py_NewRef(self->own[kModule] ? self->own[kModule] : self->impl->module.ptr());
}
PyObject* get_doc(PyObject* o, void*) {
  FuncObject* self = as_func(o);
  return Py_NewRef(self->own[kDoc] ? self->own[kDoc] : self->impl->doc.ptr());
}

// __module__ and __doc__ take anything; deleted, they read as None.
int set_any(PyObject* o, PyObject* value, void* which) {
  auto slot = static_cast<Own>(reinterpret_cast<intptr_t>(which));
  Py_XSETREF(as_func(o)->own[slot], Py_NewRef(value ? value : Py_None));
  return 0;
}

// A dict of the function's own, made on the first read: changing it changes no other function.
PyObject* get_annotations(PyObject* o, void*) {
  FuncObject* self = as_func(o);
  if (!self->own[kAnnotations]) {
    const Impl* impl = self->impl;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (size_t i = 0; i < impl->sig.n; ++i) {
      const py::object& a = impl->sig.params[i].annotation;
      if (a && PyDict_SetItem(d, impl->sig.names[i], a.ptr()) < 0) {
        Py_DECREF(d);
        return nullptr;
      }
    }
    if (impl->returns && PyDict_SetItem(d, "return"_n.ptr(), impl->returns.ptr()) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
    self->own[kAnnotations] = d;
  }
  return Py_NewRef(self->own[kAnnotations]);
}

// As a `def`'s: a dict, or None (or deleted) for a new empty one.
int set_annotations(PyObject* o, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  PyObject* d = value ? Py_NewRef(value) : PyDict_New();
  if (!d) return -1;
  Py_XSETREF(as_func(o)->own[kAnnotations], d);
  return 0;
}

#if PY_VERSION_HEX >= 0x030E0000
// From 3.14 on, annotations are read through `__annotate__` (functools.wraps copies it, not
// `__annotations__`): as a `def`'s, a function of the format giving the annotations, or None
// when there are none.
PyObject* annotate_call(PyObject* self, PyObject* format) {
  long f = PyLong_AsLong(format);
  if (f == -1 && PyErr_Occurred()) return nullptr;
  // VALUE and VALUE_WITH_FAKE_GLOBALS; the other formats are made by annotationlib from VALUE.
  if (f != 1 && f != 2) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  PyObject* d = get_annotations(self, nullptr);
  if (!d) return nullptr;
  PyObject* copy = PyDict_Copy(d);
  Py_DECREF(d);
  return copy;
}

PyMethodDef annotate_def = {"__annotate__", annotate_call, METH_O, nullptr};

PyObject* get_annotate(PyObject* o, void*) {
  FuncObject* self = as_func(o);
  if (self->own[kAnnotate]) return Py_NewRef(self->own[kAnnotate]);
  PyObject* d = get_annotations(o, nullptr);
  if (!d) return nullptr;
  Py_ssize_t n = PyDict_GET_SIZE(d);
  Py_DECREF(d);
  if (n == 0) Py_RETURN_NONE;
  return PyCFunction_New(&annotate_def, o);
}

int set_annotate(PyObject* o, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  Py_XSETREF(as_func(o)->own[kAnnotate], Py_NewRef(value));
  return 0;
}
#endif

// The inspect.Signature is immutable: one per definition, made on the first read.
PyObject* get_signature(PyObject* o, void*) {
  FuncObject* self = as_func(o);
  if (self->own[kSignature]) return Py_NewRef(self->own[kSignature]);
  Impl* impl = self->impl;
  if (!impl->signature) {
    try {
      py::object made = inspect_signature(impl->sig, impl->returns);
      if (!impl->signature) impl->signature = std::move(made);
    } VT_CATCH_ALL {
      set_python_error_from_current();
      return nullptr;
    }
  }
  return Py_NewRef(impl->signature.ptr());
}

// Set, the function's own; deleted, the definition's again.
int set_signature(PyObject* o, PyObject* value, void*) {
  Py_XSETREF(as_func(o)->own[kSignature], Py_XNewRef(value));
  return 0;
}

void* slot_of(Own which) { return reinterpret_cast<void*>(static_cast<intptr_t>(which)); }

// __module__ is not a descriptor on the type, which has its own (the type's module, as
// `type(f).__module__` reads it): the function answers it itself.
bool is_name(PyObject* name, py::handle interned) {
  if (name == interned.ptr()) return true;
  // Two interned strings that are not the same object differ.
  if (!PyUnicode_Check(name) || PyUnicode_CHECK_INTERNED(name)) return false;
  return PyUnicode_Compare(name, interned.ptr()) == 0;
}

PyObject* func_getattro(PyObject* o, PyObject* name) {
  if (is_name(name, "__module__"_n)) return get_module(o, nullptr);
  return PyObject_GenericGetAttr(o, name);
}

int func_setattro(PyObject* o, PyObject* name, PyObject* value) {
  if (is_name(name, "__module__"_n)) return set_any(o, value, slot_of(kModule));
  return PyObject_GenericSetAttr(o, name, value);
}

// Pickled by reference (its module and qualified name), as a `def` is; copy and deepcopy then
// give the function itself.
PyObject* func_reduce(PyObject* o, PyObject*) { return PyObject_GetAttrString(o, "__qualname__"); }

PyMethodDef func_methods[] = {{"__reduce__", (PyCFunction)func_reduce, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

// inspect's coroutine-function marker, given by the type for a coroutine function rather than
// kept in its __dict__, which functools.wraps copies onto a (sync) wrapper. The value is inspect's
// own sentinel (its name there differs between releases): read off a probe at the first look, so
// importing a module does not import inspect.
constexpr const char* kMarker = "_is_coroutine_marker";
PyObject* marker_value = nullptr;

PyObject* coroutine_marker() {
  if (!marker_value) {
    py::object probe = call(attr(import("types"), "SimpleNamespace"_n));
    call_method(import("inspect"), "markcoroutinefunction"_n, probe);
    marker_value = attr(probe, "_is_coroutine_marker"_n).release().ptr();
  }
  return marker_value;
}

PyObject* get_marker(PyObject* o, void*) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  if (self->impl->coro) {
    try {
      return Py_NewRef(coroutine_marker());
    } VT_CATCH_ALL {
      set_python_error_from_current();
      return nullptr;
    }
  }
  // A sync function someone marked with inspect.markcoroutinefunction keeps it, as a `def` does.
  PyObject* v = self->dict ? PyDict_GetItemString(self->dict, kMarker) : nullptr;
  if (v) return Py_NewRef(v);
  PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%s'", kMarker);
  return nullptr;
}

int set_marker(PyObject* o, PyObject* v, void*) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  if (!self->dict && !(self->dict = PyDict_New())) return -1;
  if (v) return PyDict_SetItemString(self->dict, kMarker, v);
  if (PyDict_DelItemString(self->dict, kMarker) == 0) return 0;
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%s'", kMarker);
  }
  return -1;
}

PyGetSetDef func_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {"__name__", get_name, set_text, nullptr, slot_of(kName)},
                             {"__qualname__", get_qualname, set_text, nullptr, slot_of(kQualname)},
                             // A data descriptor on the type, as a `def`'s is: pydoc reads the doc with
                             // object.__getattribute__, which the type's own __doc__ would otherwise answer.
                             {"__doc__", get_doc, set_any, nullptr, slot_of(kDoc)},
                             {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
                             {"__signature__", get_signature, set_signature, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030E0000
                             {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
                             {kMarker, get_marker, set_marker, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef func_members[] = {{"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
                              {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
                              {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyType_Slot func_slots[] = {{Py_tp_dealloc, (void*)func_dealloc},
                            {Py_tp_traverse, (void*)func_traverse},
                            {Py_tp_clear, (void*)func_clear},
                            {Py_tp_call, (void*)PyVectorcall_Call},
                            {Py_tp_descr_get, (void*)func_descr_get},
                            {Py_tp_repr, (void*)func_repr},
                            {Py_tp_getattro, (void*)func_getattro},
                            {Py_tp_setattro, (void*)func_setattro},
                            {Py_tp_getset, func_getset},
                            {Py_tp_methods, func_methods},
                            {Py_tp_members, func_members},
                            {0, nullptr}};

PyType_Spec func_spec = {"vorn_tools.function", sizeof(FuncObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                         func_slots};

PyTypeObject* ensure_type() {
  if (!func_type) {
    func_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&func_spec));
    if (!func_type) throw py::error_already_set();
  }
  return func_type;
}

py::object inspect_signature(const Signature& sig, const py::object& returns) {
  py::object inspect = import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  py::list params;
  for (const ParamSpec& p : sig.params) {
    const char* kind = "POSITIONAL_OR_KEYWORD";
    switch (p.kind) {
      case Kind::PosOnly:
        kind = "POSITIONAL_ONLY";
        break;
      case Kind::PosOrKw:
        break;
      case Kind::VarPos:
        kind = "VAR_POSITIONAL";
        break;
      case Kind::KwOnly:
        kind = "KEYWORD_ONLY";
        break;
      case Kind::VarKw:
        kind = "VAR_KEYWORD";
        break;
    }
    params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_ ? p.default_ : empty,
                            py::arg("annotation") = p.annotation ? p.annotation : empty));
  }
  return inspect.attr("Signature")(params, py::arg("return_annotation") = returns ? returns : empty);
}

Impl* impl_of(PyObject* o) { return reinterpret_cast<FuncObject*>(o)->impl; }

// A definition from its spec: the binding plan, the names, and a coroutine's code object.
// What only introspection reads (annotations, the inspect.Signature) is made when read.
std::unique_ptr<Impl> define(FnSpec spec, SyncFn sync, CoroFn coro, bool closure) {
  auto impl = std::make_unique<Impl>();
  Signature* sig = &impl->sig;
  sig->params = std::move(spec.params);
  if (sig->params.size() > 64) raise(PyExc_SystemError, "a native function takes at most 64 parameters");
  std::string qualname = spec.qualname.empty() ? spec.name : spec.qualname;
  std::string module = spec.module.empty() ? current_module() : spec.module;
  sig->qualname = qualname;
  sig->simple = true;
  sig->n = sig->params.size();
  while (sig->n_required < sig->n && !sig->params[sig->n_required].default_) ++sig->n_required;
  for (size_t i = 0; i < sig->params.size(); ++i) {
    const ParamSpec& p = sig->params[i];
    Kind k = p.kind;
    if ((k == Kind::PosOnly || k == Kind::PosOrKw) && sig->var_pos < 0 && i == sig->n_positional) ++sig->n_positional;
    if (k == Kind::VarPos) sig->var_pos = static_cast<ptrdiff_t>(i);
    if (k == Kind::VarKw) sig->var_kw = static_cast<ptrdiff_t>(i);
    if (!(k == Kind::PosOnly || k == Kind::PosOrKw)) sig->simple = false;
    PyObject* name = PyUnicode_InternFromString(p.name.c_str());
    if (!name) throw py::error_already_set();
    sig->names.push_back(name);
  }
  impl->sync = std::move(sync);
  if (auto* target = impl->sync.target<py::object (*)(ArgView&)>()) impl->direct = *target;
  impl->coro = std::move(coro);
  impl->name = py::str(spec.name);
  impl->qualname = py::str(qualname);
  impl->module = py::str(module);
  impl->doc = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
  impl->returns = std::move(spec.returns);
  impl->closure = closure;
  if (impl->coro) impl->code = py::reinterpret_steal<py::object>(code_object(qualname, module));
  return impl;
}

// A function of the definition, keeping `captured` (a tuple, or null; the reference is taken
// over either way). Only allocates: null, with the error set, when that fails.
PyObject* new_function(Impl* impl, PyObject* captured) {
  auto* self = PyObject_GC_New(FuncObject, ensure_type());
  if (!self) {
    Py_XDECREF(captured);
    return nullptr;
  }
  if (impl->coro) {
    self->vectorcall = coro_vectorcall;
  } else if (impl->direct) {
    self->vectorcall = sync_vectorcall<true>;
  } else {
    self->vectorcall = sync_vectorcall<false>;
  }
  self->dict = nullptr;
  self->weakreflist = nullptr;
  self->captured = captured;
  self->impl = impl;
  for (PyObject*& v : self->own) v = nullptr;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

py::object finish_function(Impl* impl, PyObject* made) {
  if (!made) throw py::error_already_set();
  py::object f = py::reinterpret_steal<py::object>(made);
  return f;
}

// A function that owns its definition: the definition goes with it.
py::object make_function(FnSpec spec, SyncFn sync, CoroFn coro) {
  std::unique_ptr<Impl> impl = define(std::move(spec), std::move(sync), std::move(coro), false);
  PyObject* made = new_function(impl.get(), nullptr);
  Impl* raw = made ? impl.release() : impl.get();
  return finish_function(raw, made);
}

}  // namespace

py::object detail::function(FnSpec spec, SyncFn fn) { return make_function(std::move(spec), std::move(fn), {}); }

py::object detail::coroutine_function(FnSpec spec, CoroFn fn) {
  return make_function(std::move(spec), {}, std::move(fn));
}

py::object ClosureBase::make(std::initializer_list<py::handle> captured) const {
  auto* impl = static_cast<Impl*>(definition_);
  if (!impl) {
    // Made with the GIL held, which the spec's own calls may let go: another thread may have
    // made it meanwhile, and the first one kept is the one every function shares.
    std::unique_ptr<Impl> made = sync_ ? define(spec_(name_), sync_, {}, true) : define(spec_(name_), {}, coro_, true);
    made->shared = true;
    if (!definition_) definition_ = made.release();
    impl = static_cast<Impl*>(definition_);
  }
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(captured.size()));
  if (!t) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (py::handle h : captured) PyTuple_SET_ITEM(t, i++, Py_NewRef(h.ptr()));
  return finish_function(impl, new_function(impl, t));
}

py::object detail::abstract_coroutine_function(FnSpec spec) {
  return coroutine_function(std::move(spec), [](ArgView) -> Coro {
    raise(PyExc_NotImplementedError);
    co_return py::none();
  });
}

py::handle function_type() { return reinterpret_cast<PyObject*>(ensure_type()); }

void resolve_returns(py::handle member, py::handle from, py::handle to) {
  py::object f = py::reinterpret_borrow<py::object>(member);
  if (PyObject_TypeCheck(f.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(f.ptr(), &PyStaticMethod_Type)) {
    f = attr(f, "__func__"_n);
  } else if (PyObject_TypeCheck(f.ptr(), &PyProperty_Type)) {
    f = attr(f, "fget"_n);
  }
  if (!func_type || Py_TYPE(f.ptr()) != func_type) return;
  FuncObject* self = as_func(f.ptr());
  Impl* impl = self->impl;
  if (impl->returns.ptr() != from.ptr()) return;
  impl->returns = py::reinterpret_borrow<py::object>(to);
  // What a read made from the definition before now (a metaclass may look) is made again.
  impl->signature = py::object();
  if (PyObject* own = self->own[kAnnotations]) {
    if (PyDict_GetItemWithError(own, "return"_n.ptr()) == from.ptr() &&
        PyDict_SetItem(own, "return"_n.ptr(), to.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

namespace native {
PyObject* code_of(PyObject* o) {
  if (!o) return nullptr;
  if (!func_type || Py_TYPE(o) != func_type) return coroutine_code_of(o);
  // A coroutine function's code is made with it; a plain one's on its first error or log line,
  // for the module it says it belongs to.
  Impl* impl = impl_of(o);
  if (!impl->code) {
    try {
      std::string module = str(attr(o, "__module__"_n));
      impl->code = py::reinterpret_steal<py::object>(code_object(str(impl->qualname), module, false));
    } VT_CATCH_ALL {
      PyErr_Clear();
      return nullptr;
    }
  }
  return impl->code.ptr();
}
}  // namespace native

}  // namespace vt
