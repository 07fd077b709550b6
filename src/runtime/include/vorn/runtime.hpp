// The vorn_tools runtime: what every extension module of the package is written with.
//
//  * errors     - raise Python exceptions with exact texts, chain them, classify caught ones
//  * functions  - native functions that look like `def` / `async def` to inspect, typing,
//                 pydantic and LangChain (signature, annotations, method binding, __dict__)
//  * coroutines - C++20 coroutines (`vt::Coro`) that Python awaits natively; `co_await`
//                 any Python awaitable from C++
//  * classes    - genuine Python classes (ABC, Enum, pydantic models, plain classes) built
//                 the way a `class` statement builds them
//  * modules    - multi-phase init with one macro, loggers named after the module
//
// The runtime is one shared library loaded by every module; see CMakeLists.txt.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <coroutine>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#define VT_API __attribute__((visibility("default")))

// A handler for whatever was thrown: `try { ... } VT_CATCH_ALL { err = caught_error(); }`. A thread
// that the exiting interpreter ends never reaches one: the runtime's personality routine stops it
// before any native clean-up or handler runs (thread_exit.cpp).
#define VT_CATCH_ALL catch (...)

namespace vt {

namespace py = pybind11;
using py::handle;
using py::object;

// ---------------------------------------------------------------- basics

// Holds `o` for the life of the process and hands it back (module-level state). Never released:
// module statics must not be decref'd after the interpreter is gone.
VT_API py::handle keep_forever(py::object o);

// ---------------------------------------------------------------- threads

// Whether this thread has a Python thread state (it may call into Python, once it holds the GIL).
// The public call from 3.13; 3.15 deprecates the older private name.
inline bool has_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Lets other threads run Python while a native step blocks (a wait on a pipe). Taking the GIL back
// is where CPython 3.12 and 3.13 end a daemon thread at exit: the runtime stops the thread there
// (thread_exit.cpp).
class WithoutGil {
 public:
  WithoutGil() : ts_(PyEval_SaveThread()) {}
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;
  ~WithoutGil() noexcept(false) { PyEval_RestoreThread(ts_); }

 private:
  PyThreadState* ts_;
};

// ---------------------------------------------------------------- names
//
// Attribute and keyword names are interned strings made once per literal: `attr(obj, "create"_n)`,
// `call_method(obj, "create"_n, ...)`, `call(f, "timeout"_kw = t)`. A plain `.attr("create")`
// would build and hash a new string at every use (scripts/dev lint refuses it in modules).
template <size_t N>
struct NameLiteral {
  char text[N];
  constexpr NameLiteral(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <NameLiteral L>
py::handle interned_name() {
  static PyObject* name = PyUnicode_InternFromString(L.text);  // kept for the process
  return name;
}

// One keyword argument of `call` / `call_method`: `"timeout"_kw = value`.
template <NameLiteral L>
struct Kw {
  py::handle value;  // borrowed from the caller's expression, which outlives the call
  py::object owned;  // or made here, from a C++ value or an accessor
  static py::handle name() { return interned_name<L>(); }
};

template <NameLiteral L>
struct KwName {
  template <class V>
  Kw<L> operator=(V&& v) const {
    Kw<L> kw;
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<V>>) {
      kw.value = v;
    } else if constexpr (std::is_convertible_v<V&&, py::object>) {
      kw.owned = py::object(std::forward<V>(v));
      kw.value = kw.owned;
    } else {
      kw.owned = py::cast(std::forward<V>(v));
      kw.value = kw.owned;
    }
    return kw;
  }
};

}  // namespace vt

// `"name"_kw = v` handed to pybind11's own call operator would compile and fail at run time with
// C++ type names: refused here, at compile time.
namespace pybind11::detail {
template <vt::NameLiteral L>
struct type_caster<vt::Kw<L>> {
  static_assert(L.text[0] != L.text[0], "\"name\"_kw keywords go through vt::call / vt::call_method");
};
}  // namespace pybind11::detail

namespace vt {

// What reads of one attribute name learned about the classes they read it on (attr): for a class
// that has nothing of that name and keeps its instances' attributes in a dictionary, where in
// that dictionary the name was last found. Each entry holds while the class's version tag is the
// one it learned with: any change to the class or its bases gives the class another.
namespace detail {
struct AttrSite {
  struct Entry {
    PyTypeObject* type;
    unsigned version;       // 0: empty
    bool in_dict;           // the class has nothing of the name: the instance's dictionary answers
    getattrofunc getattro;  // the class's attribute slot when it learned
    Py_ssize_t hint;        // the name's place in the instance dictionary last time
    const void* keys;       // the instances' shared keys (those that keep attributes in place)
    Py_ssize_t index;       // the name's place among them, or -1
    Py_ssize_t nkeys;       // how many they were when the name was not among them
  };
  Entry entries[2];
  // What calls of a method of that name learned (call_method): what the class lookup found, and
  // whether that is what `obj.name` gives, short of the instance holding the name itself.
  struct Method {
    PyTypeObject* type;
    unsigned version;       // 0: empty
    unsigned char holds;    // where an instance may hold attributes of its own (runtime.cpp)
    PyObject* in_class;     // what the class lookup found (borrowed from the class), or null
    PyObject* method;       // in_class when it is a method called with the instance first, else null
    getattrofunc getattro;  // the class's attribute slot when it learned
    const void* keys;       // the instances' shared keys, without the name, when they had
    Py_ssize_t nkeys;       // this many
  };
  Method methods[2];
};
template <NameLiteral L>
inline constinit AttrSite attr_site{};
}  // namespace detail

// An interned attribute name with what reads of it learned (one per literal and module):
// `"name"_n` reads as a handle of the name everywhere, and `attr(obj, "name"_n)` uses the rest.
struct Name : py::handle {
  detail::AttrSite* site;
  Name(py::handle name, detail::AttrSite* s) : py::handle(name), site(s) {}
};

inline namespace literals {
template <NameLiteral L>
Name operator""_n() {
  return Name(interned_name<L>(), &detail::attr_site<L>);
}
template <NameLiteral L>
constexpr KwName<L> operator""_kw() {
  return {};
}
}  // namespace literals

// The same as `_n` for a name in a macro or a non-literal context.
#define VT_NAME(text)                                             \
  ([]() -> ::pybind11::handle {                                   \
    static PyObject* vt_name_ = PyUnicode_InternFromString(text); \
    return vt_name_;                                              \
  }())

// ---------------------------------------------------------------- frame-local references
//
// A native coroutine's C++ frame is invisible to Python's garbage collector. Every Python
// reference a coroutine keeps across a suspension is therefore a `Local`: it links itself into
// the running coroutine's list, which the coroutine object traverses (and releases when the
// coroutine is cleared), so a cycle through a suspended native coroutine is collected as one
// through `async def` is. Outside a coroutine a Local is an ordinary owned reference.
//
//   Local session = co_await open_session(config);     // py::object
//   Local<py::list> results;                            // a new empty list
//
// In a coroutine, Python objects are held only as Locals (or as handles borrowed from one);
// scripts/dev lint checks it. A Local lives in one frame: never store it beyond the frame.
namespace detail {
struct RefNode {
  RefNode* prev = nullptr;
  RefNode* next = nullptr;
  PyObject* const* slot = nullptr;
};
// The list head of the coroutine whose frame is running on this thread, or null.
VT_API RefNode*& current_frame_refs() noexcept;
VT_API void link_ref(RefNode* node) noexcept;
inline void unlink_ref(RefNode* node) noexcept {
  if (node->prev) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = nullptr;
  }
}
}  // namespace detail

template <class T = py::object>
class Local : public T, private detail::RefNode {
  static_assert(std::is_base_of_v<py::handle, T> && sizeof(T) == sizeof(py::handle),
                "Local holds a pybind11 object type");

 public:
  Local() : T() { attach(); }
  template <class U>
    requires std::is_constructible_v<T, U&&>
  Local(U&& v) : T(std::forward<U>(v)) {
    attach();
  }
  // A handle is borrowed into a new reference, as `py::reinterpret_borrow` does.
  Local(py::handle h) : T(py::reinterpret_borrow<T>(h)) { attach(); }
  Local(const Local& o) : T(static_cast<const T&>(o)) { attach(); }
  Local(Local&& o) noexcept : T(std::move(static_cast<T&>(o))) { attach(); }
  Local& operator=(const Local& o) {
    T::operator=(static_cast<const T&>(o));
    return *this;
  }
  Local& operator=(Local&& o) noexcept {
    T::operator=(std::move(static_cast<T&>(o)));
    return *this;
  }
  template <class U>
    requires std::is_constructible_v<T, U&&>
  Local& operator=(U&& v) {
    T::operator=(T(std::forward<U>(v)));
    return *this;
  }
  Local& operator=(py::handle h) {
    T::operator=(py::reinterpret_borrow<T>(h));
    return *this;
  }
  ~Local() { detail::unlink_ref(this); }

 private:
  void attach() noexcept {
    this->slot = &this->m_ptr;
    detail::link_ref(this);
  }
};

// `Local x = expr;` is a Local<py::object> (a Local of another kind keeps its kind).
template <class U>
Local(U&&) -> Local<py::object>;

// ---------------------------------------------------------------- calls
//
// `call(f, args...)` and `call_method(obj, "name"_n, args...)` call through vectorcall, with
// keyword arguments as `"name"_kw = value` (their names are one tuple per call site) and
// `*seq` / `**mapping` spread as in Python. `call_method` makes no bound method. A keyword
// given twice is refused with CPython's own text.
namespace detail {
template <class T>
struct is_kw : std::false_type {};
template <NameLiteral L>
struct is_kw<Kw<L>> : std::true_type {};
template <class T>
constexpr bool is_kw_v = is_kw<std::decay_t<T>>::value;
// Spreads, and pybind11's own `py::arg("name") = value`, take the slow path.
template <class T>
constexpr bool is_spread_v =
    std::is_same_v<std::decay_t<T>, py::detail::args_proxy> ||
    std::is_same_v<std::decay_t<T>, py::detail::kwargs_proxy> || std::is_same_v<std::decay_t<T>, py::arg_v>;

// The keyword names of one call site, in order, as the tuple vectorcall takes.
template <class... A>
PyObject* kwnames_of() {
  constexpr size_t n = (size_t{0} + ... + size_t{is_kw_v<A>});
  if constexpr (n == 0) {
    return nullptr;
  } else {
    static PyObject* names = [] {
      PyObject* t = PyTuple_New(n);
      Py_ssize_t i = 0;
      (
          [&] {
            if constexpr (is_kw_v<A>) PyTuple_SET_ITEM(t, i++, Py_NewRef(std::decay_t<A>::name().ptr()));
          }(),
          ...);
      return t;
    }();
    return names;
  }
}

template <class T>
PyObject* arg_ptr(T&& v, py::object& keep) {
  using D = std::decay_t<T>;
  if constexpr (is_kw_v<T>) {
    return v.value.ptr();
  } else if constexpr (std::is_base_of_v<py::handle, D>) {
    return v.ptr();
  } else if constexpr (std::is_convertible_v<T&&, py::object>) {
    keep = py::object(std::forward<T>(v));  // an accessor: read once
    return keep.ptr();
  } else {
    keep = py::cast(std::forward<T>(v));
    return keep.ptr();
  }
}

template <class... A>
constexpr bool positional_first() {
  [[maybe_unused]] bool seen_kw = false;
  bool ok = true;
  ((seen_kw = seen_kw || is_kw_v<A>, ok = ok && !(seen_kw && !is_kw_v<A>)), ...);
  return ok;
}

// The slow path, for calls that spread a sequence or a mapping: Python's own argument
// collection, with its error texts.
class VT_API SpreadCall {
 public:
  explicit SpreadCall(py::handle callable) : callable_(callable) {}
  template <class T>
  void add(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, py::detail::args_proxy>) {
      spread_sequence(v);
    } else if constexpr (std::is_same_v<D, py::detail::kwargs_proxy>) {
      spread_mapping(v);
    } else if constexpr (is_kw_v<T>) {
      keyword(D::name(), v.value);
    } else if constexpr (std::is_same_v<D, py::arg_v>) {
      keyword(py::str(v.name), v.value);
    } else {
      py::object keep;
      positional(arg_ptr(std::forward<T>(v), keep));
    }
  }
  py::object finish();

 private:
  void positional(PyObject* v);
  void keyword(py::handle name, py::handle value);
  void spread_sequence(py::handle seq);
  void spread_mapping(py::handle mapping);
  py::handle callable_;
  py::list positional_;
  py::dict keywords_;
};
}  // namespace detail

namespace detail {
// `f(*args)` through f's own vectorcall entry, as the interpreter's specialised calls make it
// (PyObject_Vectorcall fetches the thread state to check the result, which only a faulty callee
// gets wrong: one that fails without an error set is still reported as CPython reports it).
VT_API PyObject* failed_without_error(PyObject* f);
[[gnu::always_inline]] inline PyObject* vectorcall_of(PyObject* f, PyObject* const* args, size_t nargsf,
                                                      PyObject* kwnames) {
  PyTypeObject* tp = Py_TYPE(f);
  if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) [[likely]] {
    vectorcallfunc fn;
    std::memcpy(&fn, reinterpret_cast<char*>(f) + tp->tp_vectorcall_offset, sizeof fn);
    if (fn) [[likely]] {
      PyObject* r = fn(f, args, nargsf, kwnames);
      return r ? r : failed_without_error(f);
    }
  }
  return PyObject_Vectorcall(f, args, nargsf, kwnames);
}

// obj.name(*args) at a literal name: `stack[0]` is obj, the arguments follow, and `stack[-1]`
// is free for the callee. A method the class holds is called directly with obj first, as the
// interpreter's own method calls call it, unless obj itself holds the name.
VT_API PyObject* call_method_at(const Name& name, PyObject** stack, size_t nargs, PyObject* kwnames);

template <class... A>
py::object method_call(py::handle obj, const Name& name, A&&... args) {
  static_assert(positional_first<A...>(), "keyword arguments come after positional ones");
  constexpr size_t n = sizeof...(A);
  constexpr size_t nkw = (size_t{0} + ... + size_t{is_kw_v<A>});
  std::array<py::object, n + 2> keep;
  PyObject* stack[n + 2];
  stack[0] = nullptr;
  stack[1] = obj.ptr();
  size_t i = 2;
  ((stack[i] = arg_ptr(std::forward<A>(args), keep[i]), ++i), ...);
  PyObject* r = call_method_at(name, stack + 1, n + 1 - nkw, kwnames_of<A...>());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// One vectorcall: slot 0 of the stack is `self` (or free for the callee, as
// PY_VECTORCALL_ARGUMENTS_OFFSET allows), the arguments follow, keywords last.
template <bool Method, class... A>
py::object vectorcall(py::handle target, py::handle self, A&&... args) {
  static_assert(positional_first<A...>(), "keyword arguments come after positional ones");
  constexpr size_t n = sizeof...(A);
  constexpr size_t nkw = (size_t{0} + ... + size_t{is_kw_v<A>});
  std::array<py::object, n + 1> keep;
  PyObject* stack[n + 1];
  stack[0] = self.ptr();
  size_t i = 1;
  ((stack[i] = arg_ptr(std::forward<A>(args), keep[i]), ++i), ...);
  PyObject* r;
  if constexpr (Method) {
    r = PyObject_VectorcallMethod(target.ptr(), stack, (n + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  kwnames_of<A...>());
  } else {
    r = vectorcall_of(target.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames_of<A...>());
  }
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
}  // namespace detail

// f(args..., name=value..., *seq, **mapping)
template <class... A>
py::object call(py::handle f, A&&... args) {
  if constexpr ((detail::is_spread_v<A> || ...)) {
    detail::SpreadCall c(f);
    (c.add(std::forward<A>(args)), ...);
    return c.finish();
  } else {
    return detail::vectorcall<false>(f, py::handle(), std::forward<A>(args)...);
  }
}

// obj.name(args..., name=value..., *seq, **mapping), with no bound method made.
template <class... A>
py::object call_method(py::handle obj, py::handle name, A&&... args) {
  if constexpr ((detail::is_spread_v<A> || ...)) {
    return call(obj.attr(name), std::forward<A>(args)...);
  } else {
    return detail::vectorcall<true>(name, obj, std::forward<A>(args)...);
  }
}
template <class... A>
py::object call_method(py::handle obj, const Name& name, A&&... args) {
  if constexpr ((detail::is_spread_v<A> || ...)) {
    return call(obj.attr(name), std::forward<A>(args)...);
  } else {
    return detail::method_call(obj, name, std::forward<A>(args)...);
  }
}

// `obj.name` and `obj.name = value`, as Python does them. Reading an attribute of an object whose
// class only falls back to `__getattr__` (pydantic models) skips the fallback hook when the
// attribute is there, as CPython's own attribute loads do.
VT_API py::object attr(py::handle obj, py::handle name);
// The same at a literal name (`attr(result, "text"_n)`): an instance attribute whose class has
// nothing of that name is read where the last read found it in the instance's dictionary, as
// CPython's own attribute loads read it once specialised.
VT_API py::object attr(py::handle obj, const Name& name);
VT_API void set_attr(py::handle obj, py::handle name, py::handle value);

// `a, b = value` (N names), with CPython's errors for a value that is not N items.
template <size_t N>
std::array<Local<>, N> unpack(py::handle value);
VT_API void unpack_into(py::handle value, size_t n, py::object* out);
template <size_t N>
std::array<Local<>, N> unpack(py::handle value) {
  std::array<py::object, N> items;
  unpack_into(value, N, items.data());
  std::array<Local<>, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
  return out;
}

// ---------------------------------------------------------------- module state
//
// A module holds the Python objects it uses in one of two ways, said where they are declared:
//
//   Bound ExecutionResult;          // bound once, at import: ExecutionResult = import_from(...)
//   Late AsyncSandbox{"AsyncSandbox"};  // looked up on this module at each use, so a test can
//                                       // patch the module attribute
//
// Both read like the object itself: `attr(ExecutionResult, "TIMEOUT"_n)`, `AsyncSandbox(...)`;
// calling one goes through `call` (vectorcall, `"name"_kw = value` keywords).

// A Python object bound at import and kept for the life of the process.
class Bound : public py::handle {
 public:
  Bound() = default;
  // Made by `make` the first time a signature names it (an annotation or a default), or on
  // `object()`: `Bound env_type{[] { return or_none(generic(dict_type, {str_type, str_type})); }};`
  constexpr explicit Bound(py::object (*make)()) : make_(make) {}
  Bound& operator=(py::object o) {
    m_ptr = o.release().ptr();
    return *this;
  }
  // The object (a new reference), made now if it has a maker and is not made yet.
  py::object object() const {
    if (!m_ptr) make_now();
    return py::reinterpret_borrow<py::object>(*this);
  }
  template <class... A>
  py::object operator()(A&&... args) const {
    if (!m_ptr) make_now();
    return vt::call(*this, std::forward<A>(args)...);
  }

 private:
  VT_API void make_now() const;
  py::object (*make_)() = nullptr;
};

#ifdef VT_MODULE_FULLNAME
#define VT_THIS_MODULE VT_MODULE_FULLNAME
#else
#define VT_THIS_MODULE nullptr
#endif

// A new reference to what a handle names: `return owned(timeout);` in a body that hands an
// argument back.
inline py::object owned(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A module attribute looked up at each use (`getattr(module, name)`), for the names tests
// replace. The module is the one being compiled unless another dotted name is given.
class VT_API Late {
 public:
  explicit Late(const char* name, const char* module = VT_THIS_MODULE) : name_(name), module_(module) {}
  // The module attribute as it is now (a new reference).
  py::object object() const;
  template <class... A>
  py::object operator()(A&&... args) const {
    return vt::call(object(), std::forward<A>(args)...);
  }
  operator py::object() const { return object(); }

 private:
  const char* name_;
  const char* module_;
  mutable PyObject* interned_ = nullptr;
  mutable PyObject* mod_ = nullptr;   // the module's name, interned
  mutable signed char in_dict_ = -1;  // whether a module's attribute of the name is its dict's entry (-1: unknown)
};

// A C++ object that a Python value owns, for native state a module keeps on an instance (as the
// value of one of its attributes): a capsule of the holder's name, so the object goes when the
// value does (the attribute replaced, the instance collected). `in` finds it again, and finds
// nothing in a value of any other kind (None, another holder's capsule):
//   constexpr Held<State> state_slot{"vorn_tools.x.State"};
//   set_attr(self, "_state"_n, state_slot.wrap(std::make_unique<State>()));
//   State* st = state_slot.in(py::getattr(self, "_state"_n, py::none()));
template <class T>
class Held {
 public:
  explicit constexpr Held(const char* name) : name_(name) {}
  py::object wrap(std::unique_ptr<T> native) const {
    PyObject* c = PyCapsule_New(native.get(), name_, [](PyObject* capsule) {
      delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    });
    if (!c) throw py::error_already_set();
    native.release();
    return py::reinterpret_steal<py::object>(c);
  }
  T* in(py::handle value) const {
    if (!PyCapsule_IsValid(value.ptr(), name_)) return nullptr;
    return static_cast<T*>(PyCapsule_GetPointer(value.ptr(), name_));
  }

 private:
  const char* name_;
};

// `import name` (cached by sys.modules as usual).
VT_API py::object import(const char* name);
// `from module import attr`.
VT_API py::object import_from(const char* module, const char* attr);
// The imports of a library the user installs separately (a provider's SDK that an extra brings, the
// maker's own libraries): an ImportError while `imports` runs becomes ImportError(text), raised from
// it. `text` names what is missing and the pip command, so every module reports a missing library
// in this one form: `requiring(texts::kMissingSdk, [&] { m.add("Sdk", import_from("sdk", "Sdk")); });`
template <class F>
decltype(auto) requiring(const char* text, F&& imports);

// The builtin types and typing.Any as annotations: `arg("code", str_type)`, `or_none(int_type)`.
// The builtins are made before any module's body runs; `any_type` when a signature, a maker or
// `.object()` first needs one (a package root that declares no signature imports no typing).
extern VT_API Bound str_type, int_type, float_type, bool_type, bytes_type, dict_type, list_type, tuple_type,
    object_type, any_type;
// The annotations several modules name: list[str], dict[str, Any], dict[str, str], list[Any],
// collections.abc.Mapping, typing.Self (made when first named; in a maker, read with `.object()`).
extern VT_API Bound str_list_type, str_any_dict_type, str_dict_type, any_list_type, mapping_type, typing_self_type;

// Common type objects and helpers for annotations.
VT_API py::object none_type();
VT_API py::object or_none(py::handle t);  // t | None
VT_API py::object union_of(std::initializer_list<py::handle> ts);
VT_API py::object generic(py::handle origin, std::initializer_list<py::handle> args);  // list[t], dict[k, v]
VT_API py::object builtin(const char* name);                                           // builtins.<name>
VT_API py::object typing_any();

// str(o) / repr(o) as C++ text, for C++-side use (comparisons, error texts built in C++).
// Text that goes back to Python stays a py::str: a lone surrogate cannot be UTF-8, and is
// shown here as a backslash escape.
VT_API std::string str(py::handle o);
VT_API std::string repr(py::handle o);
// pattern.format(*args) with Python's own formatting.
template <class... A>
std::string format(const char* pattern, A&&... args) {
  return py::str(pattern).format(std::forward<A>(args)...).template cast<std::string>();
}
VT_API bool truthy(py::handle o);
// A Python string literal of `o`'s plain text, for code a module generates: `str.__repr__` of a
// str's own characters (of str(o) for any other object), so that no subclass's __str__ or
// __repr__ (an enum member's, a hostile one) decides what the generated code says.
VT_API py::str text_literal(py::handle o);

// ---------------------------------------------------------------- errors

// A caught error, held as its exception object in a Local (so a coroutine that keeps one
// across a suspension stays collectable): `if (err)`, `err.matches(T)`, `err.value()`,
// `err.rethrow()`.
class VT_API Caught {
 public:
  Caught() = default;
  Caught(const py::error_already_set& e) : exc_(e.value()) {}
  Caught& operator=(const py::error_already_set& e) {
    exc_ = e.value();
    return *this;
  }
  explicit operator bool() const { return bool(exc_); }
  py::object value() const { return exc_; }
  py::object type() const;
  bool matches(py::handle type) const;
  bool is_exception() const;  // of the `Exception` family
  py::str text() const;       // str() of the exception
  [[noreturn]] void rethrow() const;
  void reset() { exc_ = py::object(); }

 private:
  Local<> exc_;
};

// Each notes where it is written (`where`): the traceback entry of the native function the error
// leaves shows that line of the module's source.
using Where = std::source_location;
// Throws (as py::error_already_set) a new exception of `type` with message `msg`: C++ text, or a
// Python str kept as it is (text made with Python's own formatting, `py::str(texts::kX).format(...)`).
[[noreturn]] VT_API void raise(py::handle type, const std::string& msg, Where where = Where::current());
[[noreturn]] VT_API void raise(py::handle type, py::handle msg, Where where = Where::current());
// Throws `type()` with no arguments (a bare NotImplementedError and such).
[[noreturn]] VT_API void raise(py::handle type, Where where = Where::current());
// Throws an exception instance as it is.
[[noreturn]] VT_API void raise_instance(py::handle exc, Where where = Where::current());
// `raise type(msg) from cause`.
[[noreturn]] VT_API void raise_from(py::handle type, const std::string& msg, const Caught& cause,
                                    Where where = Where::current());
// `raise exc from cause` for a ready-made instance.
[[noreturn]] VT_API void raise_instance_from(py::handle exc, const Caught& cause, Where where = Where::current());

template <class F>
decltype(auto) requiring(const char* text, F&& imports) {
  try {
    return imports();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(PyExc_ImportError, text, e);
  }
}
// True when the caught error belongs to the `Exception` family (so cancellation,
// KeyboardInterrupt and GeneratorExit are left to pass through).
VT_API bool is_exception(const py::error_already_set& e);
// str() of the caught exception, the text that results and log lines carry (a Python str,
// so whatever the exception says reaches the caller unchanged).
VT_API py::str text_of(const py::error_already_set& e);
VT_API py::str text_of(py::handle exc);
// Converts the C++ exception being handled into a pending Python error. Call only inside a
// catch block.
VT_API void set_python_error_from_current();
// Inside a catch block: the exception being handled as a Python error, C++ exceptions
// converted; for saving it, leaving the handler, and awaiting clean-up before rethrowing.
VT_API py::error_already_set caught_error();

// The error a native `catch` block handles, as an `except` block handles it: from its declaration to
// the end of the block it is the one Python code run there sees as handled (`sys.exception()`, and
// the `__context__` of an error raised there), kept as the block's own entry of the thread's stack
// of handled errors. Read as a Caught. scripts/dev lint asks a module's catch block that calls into
// Python or raises to declare one first, and refuses one outside a catch block (where the frame
// could suspend with it).
//
//   } VT_CATCH_ALL {
//     Handled error = caught_exception();
//     logger.warning(texts::kFailed, error.text());
//   }
//   } catch (py::error_already_set& e) {
//     Handled error(e);
class VT_API Handled : public Caught {
 public:
  Handled(const py::error_already_set& e);
  Handled(const Handled&) = delete;
  Handled& operator=(const Handled&) = delete;
  Handled& operator=(const py::error_already_set&) = delete;
  void reset() = delete;
  // Not noexcept: letting go of the error may run Python. A thread ended while the interpreter
  // exits unwinds through here with no Python state: nothing is touched then.
  ~Handled() noexcept(false);

 private:
  _PyErr_StackItem entry_{nullptr, nullptr};
};

// What a guarded step gave: its value, or the error of the `Exception` family it raised.
// Cancellation, KeyboardInterrupt and GeneratorExit are never kept: they propagate.
struct VT_API Outcome {
  Local<> value;  // None when the step failed
  Caught error;   // set when it failed
  explicit operator bool() const { return !error; }
  py::str text() const { return error.text(); }  // str() of the error
  [[noreturn]] void rethrow() const { error.rethrow(); }
};

// The caught error when it belongs to the `Exception` family; rethrows anything else.
// Call only inside a catch block.
VT_API py::error_already_set caught_exception();

// `try: value = f() except Exception as e: ...` for a synchronous step.
template <class F>
Outcome attempt_call(F&& f) {
  Outcome out;
  try {
    out.value = f();
    if (!out.value) out.value = py::none();
  } VT_CATCH_ALL {
    out.error = caught_exception();
    out.value = py::none();
  }
  return out;
}

// Runs `fn` when the scope is left, however it is left: a Python error already pending, or a
// C++ exception on its way out, is kept as it is, and an error that `fn` itself raises is
// dropped (the step's own outcome is what the caller hears).
//
//   Defer release([&] { call_method(manager, "close"_n); });
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() noexcept(false) {
    PyObject* pending = PyErr_GetRaisedException();
    try {
      fn_();
    } VT_CATCH_ALL {
      PyErr_Clear();
    }
    PyErr_Clear();
    if (pending) PyErr_SetRaisedException(pending);
  }

 private:
  F fn_;
};

// ---------------------------------------------------------------- functions

enum class Kind { PosOnly, PosOrKw, VarPos, KwOnly, VarKw };

// ---- signatures, declared beside their bodies
//
// A function's signature is a `constexpr Def` written directly above its body. The body's first
// parameter, `Binds<def>`, ties it to that Def; then come the arguments, one `py::handle` per
// parameter, named as in Python (the compiler checks their count, the lint their names):
//
//   constexpr Def resolve_timeout_def{"resolve_timeout",
//                                     {arg("timeout", or_none(seconds_type)), arg("default", seconds_type,
//                                     default_timeout)}, or_none(seconds_type), "Resolve the timeout of a run."};
//   py::object resolve_timeout(Binds<resolve_timeout_def>, py::handle timeout, py::handle default_) {
//
// and the binding table names the body: `m.def<resolve_timeout>()`, `c.method<init>()`.
// Annotations and defaults are Python objects, made at import: an annotation is a `Bound`
// (the runtime's `str_type`, `int_type`, ... or the module's own, made by its maker when first named),
// `or_none(t)` is `t | None`; a default is `None`, a number, a bool, a text or a `Bound`.
// A signature Python would refuse as a `def` does not compile.

// Python's None, as an annotation (`-> None`) or a default.
struct NoneValue {};
inline constexpr NoneValue None{};

// The annotation of a parameter or a return: empty (none), a Bound, None, `t | None`, or the
// class being built (a factory's return: `self_type`).
struct Annotation {
  const Bound* type = nullptr;
  bool or_none = false;
  bool self = false;
  bool none = false;
  constexpr Annotation() = default;
  constexpr Annotation(const Bound& t) : type(&t) {}
  constexpr Annotation(NoneValue) : none(true) {}
};
constexpr Annotation or_none(const Bound& t) {
  Annotation a(t);
  a.or_none = true;
  return a;
}
inline constexpr Annotation self_type = [] {
  Annotation a;
  a.self = true;
  return a;
}();

// A parameter's default, as it is written in the signature.
struct Default {
  enum class Is { required, none, integer, real, boolean, text, object };
  Is is = Is::required;
  long long integer = 0;
  double real = 0;
  const char* text = nullptr;
  const Bound* object = nullptr;
  constexpr Default() = default;
  constexpr Default(NoneValue) : is(Is::none) {}
  constexpr Default(int v) : is(Is::integer), integer(v) {}
  constexpr Default(long long v) : is(Is::integer), integer(v) {}
  constexpr Default(double v) : is(Is::real), real(v) {}
  constexpr Default(bool v) : is(Is::boolean), integer(v) {}
  constexpr Default(const char* v) : is(Is::text), text(v) {}
  constexpr Default(const Bound& v) : is(Is::object), object(&v) {}
};

struct Param {
  const char* name = nullptr;
  Kind kind = Kind::PosOrKw;
  Annotation annotation;
  Default default_;
};

// Parameter constructors, in the order Python writes them.
constexpr Param arg(const char* name, Annotation a = {}, Default d = {}) { return {name, Kind::PosOrKw, a, d}; }
constexpr Param kwonly(const char* name, Annotation a = {}, Default d = {}) { return {name, Kind::KwOnly, a, d}; }
constexpr Param varargs(const char* name = "args", Annotation a = {}) { return {name, Kind::VarPos, a, {}}; }
constexpr Param varkw(const char* name = "kwargs", Annotation a = {}) { return {name, Kind::VarKw, a, {}}; }
constexpr Param posonly(const char* name, Annotation a = {}, Default d = {}) { return {name, Kind::PosOnly, a, d}; }

struct NoParams {};

namespace detail {
// Not constexpr: a signature Python would refuse as a `def` stops the build where it is
// written (a name given twice, a parameter out of Python's order of kinds, a required
// positional parameter after one with a default).
void not_a_python_signature(const char* why);

constexpr int kind_rank(Kind k) {
  switch (k) {
    case Kind::PosOnly:
      return 0;
    case Kind::PosOrKw:
      return 1;
    case Kind::VarPos:
      return 2;
    case Kind::KwOnly:
      return 3;
    case Kind::VarKw:
      return 4;
  }
  return 0;
}

constexpr bool same_text(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

template <size_t N>
constexpr void check_signature(const std::array<Param, N>& ps) {
  bool defaulted = false;
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (same_text(ps[i].name, ps[j].name)) not_a_python_signature("duplicate parameter name");
    }
    if (i > 0 && (kind_rank(ps[i].kind) < kind_rank(ps[i - 1].kind) ||
                  (kind_rank(ps[i].kind) == kind_rank(ps[i - 1].kind) &&
                   (ps[i].kind == Kind::VarPos || ps[i].kind == Kind::VarKw)))) {
      not_a_python_signature("parameters out of Python's order of kinds");
    }
    bool positional = ps[i].kind == Kind::PosOnly || ps[i].kind == Kind::PosOrKw;
    bool has_default = ps[i].default_.is != Default::Is::required;
    if (positional && defaulted && !has_default) not_a_python_signature("non-default parameter follows a default one");
    if (positional && has_default) defaulted = true;
  }
}
}  // namespace detail

// `def name(params) -> returns`, with its docstring. `qualname` defaults to the name (a class
// member's to `Class.name`); `module` to the module it is compiled in.
template <size_t N>
struct Def {
  const char* name;
  std::array<Param, N> params{};
  Annotation returns;
  const char* doc = nullptr;
  const char* qualname = nullptr;
  const char* module = VT_THIS_MODULE;

  constexpr Def(const char* name_, const Param (&ps)[N], Annotation returns_ = {}, const char* doc_ = nullptr,
                const char* qualname_ = nullptr, const char* module_ = VT_THIS_MODULE)
      : name(name_), returns(returns_), doc(doc_), qualname(qualname_), module(module_) {
    for (size_t i = 0; i < N; ++i) params[i] = ps[i];
    detail::check_signature(params);
  }
  constexpr Def(const char* name_, NoParams, Annotation returns_ = {}, const char* doc_ = nullptr,
                const char* qualname_ = nullptr, const char* module_ = VT_THIS_MODULE)
    requires(N == 0)
      : name(name_), returns(returns_), doc(doc_), qualname(qualname_), module(module_) {}
};
template <size_t N>
Def(const char*, const Param (&)[N], Annotation = {}, const char* = nullptr, const char* = nullptr,
    const char* = nullptr) -> Def<N>;
Def(const char*, NoParams, Annotation = {}, const char* = nullptr, const char* = nullptr, const char* = nullptr)
    -> Def<0>;

struct Signature;

// The bound arguments of one call, one slot per parameter in declaration order (a tuple for
// *args, a dict for **kwargs), which the runtime hands a body as handles.
//
// The slots belong to the call (a synchronous function) or to the Python coroutine object (a
// coroutine), where the garbage collector sees them: a body keeps its arguments as the handles
// it is given, not as py::object copies (in a coroutine frame such a copy is a reference the
// collector cannot see, and a cycle through it is never freed).
class VT_API ArgView {
 public:
  ArgView() = default;
  ArgView(const Signature* sig, py::object* values, size_t n, PyObject* captured = nullptr)
      : sig_(sig), values_(values), n_(n), captured_(captured) {}
  py::object& operator[](size_t i) const { return values_[i]; }
  size_t size() const { return n_; }
  // The objects a closure keeps (see `Closure`).
  PyObject* captured_tuple() const { return captured_; }

 private:
  const Signature* sig_ = nullptr;
  py::object* values_ = nullptr;
  size_t n_ = 0;
  PyObject* captured_ = nullptr;  // the closure's tuple, owned by the function or the coroutine
};

// A runtime signature: what a `Def` becomes at import.
struct ParamSpec {
  std::string name;
  Kind kind = Kind::PosOrKw;
  py::object annotation;  // empty: no annotation
  py::object default_;    // empty: required
};

class Coro;
struct Attempt;
struct AttemptAwaiter;
using SyncFn = std::function<py::object(ArgView&)>;
using CoroFn = std::function<Coro(ArgView)>;

namespace detail {
constexpr const char* or_empty(const char* text) { return text ? text : ""; }
}  // namespace detail

struct FnSpec {
  std::string name;
  std::vector<ParamSpec> params;
  py::object returns;  // empty: no return annotation
  const char* doc = nullptr;
  std::string qualname;  // default: name
  // default: the module this is compiled in (a function made at run time belongs to it too)
  std::string module = detail::or_empty(VT_THIS_MODULE);
};

namespace detail {
// The Python objects of a declared signature (annotations made, defaults converted).
VT_API FnSpec spec_of(const char* name, const Param* params, size_t n, Annotation returns, const char* doc,
                      const char* qualname, const char* module);
template <size_t N>
FnSpec spec_of(const Def<N>& d, const char* name = nullptr) {
  return spec_of(name ? name : d.name, d.params.data(), N, d.returns, d.doc, d.qualname, d.module);
}
VT_API py::object annotation_object(Annotation a);

}  // namespace detail

// A body's first parameter: it names the signature the body binds, declared directly above it,
// and the parameters after it are the signature's, in its order, as `py::handle`s named as in
// Python (a C++ keyword gets a trailing `_`):
//
//   py::object resolve_timeout(Binds<resolve_timeout_def>, py::handle timeout, py::handle default_) {
//
// A closure's body reads the objects its function keeps from it: `Binds<call_tool_def> fn` then
// `fn.captured(0)`.
template <const auto& D>
class Binds {
 public:
  explicit Binds(PyObject* captured) : captured_(captured) {}
  py::handle captured(size_t i) const { return PyTuple_GET_ITEM(captured_, static_cast<Py_ssize_t>(i)); }

 private:
  PyObject* captured_;  // the closure's tuple, owned by the function or the coroutine
};

namespace detail {
// What a body is: its signature, whether it is a coroutine, and how it takes its arguments.
template <class F>
struct Body;
template <class R, const auto& D, class... P>
  requires(std::is_same_v<R, py::object> || std::is_same_v<R, Coro>)
struct Body<R (*)(Binds<D>, P...)> {
  static_assert(sizeof...(P) == D.params.size(), "a body takes one py::handle for each parameter of its signature");
  static_assert((std::is_same_v<P, py::handle> && ...), "a body takes its arguments as py::handles");
  static constexpr const auto& def = D;
  static constexpr bool coroutine = std::is_same_v<R, Coro>;
};
template <auto Fn>
using BodyOf = Body<decltype(Fn)>;

template <auto Fn, size_t... I>
auto call_named(ArgView& a, std::index_sequence<I...>) {
  return Fn(Binds<BodyOf<Fn>::def>(a.captured_tuple()), py::handle(a[I])...);
}

// The runtime calls a body through these: a plain C++ function the call path calls directly.
template <auto Fn>
py::object sync_entry(ArgView& a) {
  return call_named<Fn>(a, std::make_index_sequence<BodyOf<Fn>::def.params.size()>());
}
template <auto Fn>
Coro coro_entry(ArgView a);  // defined after Coro
}  // namespace detail

// A native function object that behaves as `def name(params) -> returns`.
namespace detail {
VT_API py::object function(FnSpec spec, SyncFn fn);
// ... and as `async def`: calling it returns a coroutine, nothing runs until awaited.
VT_API py::object coroutine_function(FnSpec spec, CoroFn fn);
}  // namespace detail
namespace detail {
// The function of a body, plain or coroutine as the body is, from its spec.
template <auto Fn>
py::object function_of(FnSpec spec) {
  if constexpr (BodyOf<Fn>::coroutine) {
    return coroutine_function(std::move(spec), &coro_entry<Fn>);
  } else {
    return function(std::move(spec), &sync_entry<Fn>);
  }
}
}  // namespace detail
// The same from a body and the signature declared above it: `function<reap_child>()`.
template <auto Fn>
py::object function() {
  return detail::function_of<Fn>(detail::spec_of(detail::BodyOf<Fn>::def));
}

// A function made at run time, as a nested `def` makes one each time it runs. What every such
// function shares (signature, names, code object) is built once, from the body's signature, the
// first time one is made; each function then keeps only its own Python objects, as a Python
// closure keeps its cells: on the function object, where the garbage collector sees them, read by
// the body from its first parameter, `fn.captured(i)` (a coroutine holds them while it runs). Making one costs what a
// Python closure costs. The body captures nothing in C++ (a capture would hide its objects from
// the collector).
//
//   constexpr Def call_tool_def{"call_tool", {varkw("arguments")}, result_type, "Doc.", "Client.<locals>.call_tool"};
//   Coro call_tool(Binds<call_tool_def> fn, py::handle arguments) { ... fn.captured(0) ... }
//   Closure<call_tool> call_tool_fn;           // Closure<pass_text> on_stdout{"on_stdout"}: named apart
//   ...
//   py::object tool = call_tool_fn.make({client, record});
class VT_API ClosureBase {
 public:
  using Spec = FnSpec (*)(const char* name);
  constexpr ClosureBase(Spec spec, const char* name, py::object (*body)(ArgView&))
      : spec_(spec), name_(name), sync_(body) {}
  constexpr ClosureBase(Spec spec, const char* name, Coro (*body)(ArgView)) : spec_(spec), name_(name), coro_(body) {}
  ClosureBase(const ClosureBase&) = delete;
  ClosureBase& operator=(const ClosureBase&) = delete;
  // A new function keeping these objects.
  py::object make(std::initializer_list<py::handle> captured) const;

 private:
  Spec spec_;
  const char* name_;
  py::object (*sync_)(ArgView&) = nullptr;
  Coro (*coro_)(ArgView) = nullptr;
  mutable void* definition_ = nullptr;  // built on first use, kept for the process
};

template <auto Fn>
class Closure : public ClosureBase {
  static FnSpec spec(const char* name) { return detail::spec_of(detail::BodyOf<Fn>::def, name); }
  static constexpr auto entry() {
    if constexpr (detail::BodyOf<Fn>::coroutine) {
      return &detail::coro_entry<Fn>;
    } else {
      return &detail::sync_entry<Fn>;
    }
  }

 public:
  // `name`: this closure's own, where two closures share one body.
  constexpr explicit Closure(const char* name = nullptr) : ClosureBase(&spec, name, entry()) {}
};

// An `async def` whose body raises a bare NotImplementedError when awaited.
namespace detail {
VT_API py::object abstract_coroutine_function(FnSpec spec);
}  // namespace detail
template <const auto& D>
py::object abstract_coroutine_function() {
  return detail::abstract_coroutine_function(detail::spec_of(D));
}
// The native function type (for isinstance checks and pydantic's ignored_types).
VT_API py::handle function_type();

// ---------------------------------------------------------------- coroutines
//
// Rules for a `Coro` function (scripts/dev lint checks them):
//  * parameters are `Binds<def>`, `py::handle`s borrowed from the caller, or C++ values;
//  * Python objects in the frame are `Local`s (or handles borrowed from one, or the arguments);
//  * a `co_await` operand leaves nothing behind: an awaitable made by a call is taken over by the
//    await, so write `co_await call_method(obj, "name"_n, x)`, not `obj.attr("name")(x)` (the
//    accessor would keep the bound method in the frame, out of the collector's sight);
//  * no conditional expression in a `co_await` operand, no `co_await` in one (GCC 12 miscompiles
//    both).

struct PyAwaiter;
struct CoroAwaiter;
struct FinalAwaiter;

class AsyncWith;

namespace detail {
// What a coroutine may take: values the frame may keep out of the collector's sight. A type
// that owns a reference (py::object, a Local, a struct holding one) has a non-trivial copy; a
// clean-up step of `with_cleanup`, a nested Coro and the `async with` block whose methods are
// coroutines (its objects are Locals of the caller's frame) are the runtime's own.
template <class T>
constexpr bool frame_safe_type = std::is_trivially_copyable_v<T> || std::is_same_v<T, Coro> ||
                                 std::is_same_v<T, std::function<Coro(py::handle)>> || std::is_same_v<T, AsyncWith>;
// (Stripped twice: GCC 12 hands a lambda's object parameter over as `const L& &&`.)
template <class P>
constexpr bool frame_safe_parameter = frame_safe_type<std::remove_cvref_t<std::remove_cvref_t<P>>>;
// A lambda's own object, which GCC hands over as an rvalue where the parameters come as lvalues:
// called through a function pointer, a captureless lambda has no object, so nothing may bind to it
// (the parameters of coroutine lambdas are left to the lint).
template <class P>
constexpr bool lambda_object = std::is_rvalue_reference_v<P&&>;
}  // namespace detail

// Return type of C++ coroutines. Lazily started (like `async def`); the Python
// coroutine object made from it owns the frame. A Coro awaited by another runs in the same
// object: the object drives a chain of frames, the outermost its own, each awaiting the next
// (`parent` / `child`), and steps the innermost.
class VT_API Coro {
 public:
  struct promise_type {
    PyObject* owner = nullptr;  // the Python coroutine object (borrowed)
    // What crosses the frame's edge, owned: the value of a finished await (in), the first value
    // a new awaitable yielded (out), and once the frame has ended, its result. (One slot: the
    // frame may keep its coroutine object's room only while it stays small.)
    PyObject* value = nullptr;
    // The exception to raise at the await, and once the frame has ended, the one that left it; owned.
    PyObject* pending = nullptr;
    PyObject* awaiting = nullptr;    // the iterator the suspended frame delegates to, owned
    promise_type* parent = nullptr;  // the frame awaiting this one in the object (null while run alone)
    promise_type* child = nullptr;   // the frame this one awaits
    detail::RefNode refs;            // the frame's Locals (a ring with this as its head)
    // The error the frame handles while it awaits (an `__aexit__`, a clean-up), as a Python
    // coroutine's own exception state: on the thread's stack of handled errors only while the
    // frame runs, so a suspended frame shows it to nothing else.
    _PyErr_StackItem exc_state{nullptr, nullptr};

    promise_type() noexcept { refs.prev = refs.next = &refs; }
    // A frame goes into the room its coroutine object keeps for it when there is one (the
    // runtime's affair), else it is allocated on its own.
    static void* operator new(size_t size);
    static void operator delete(void* frame, size_t size) noexcept;
    // The compiler hands the promise the coroutine's parameters: one that owns a Python
    // reference would sit in the frame where the collector cannot see it, so it does not compile.
    template <class First, class... P>
      requires(!detail::lambda_object<First>)
    explicit promise_type(First&&, P&&...) noexcept : promise_type() {
      static_assert(detail::frame_safe_parameter<First> && (detail::frame_safe_parameter<P> && ...),
                    "a coroutine parameter owns a Python reference: take a py::handle or a C++ value");
    }
    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept;
    // Copied, never moved: `co_return local;` would otherwise empty a Local that a clean-up
    // (a Defer) of the same frame still reads as the frame ends.
    void return_value(const py::object& v) noexcept { value = Py_XNewRef(v.ptr()); }
    void unhandled_exception();  // kept as the Python error it is

    PyAwaiter await_transform(py::handle awaitable);
    PyAwaiter await_transform(py::object&& awaitable);       // takes the reference over
    PyAwaiter await_other(PyObject* awaitable, bool owned);  // other than a Python coroutine
    CoroAwaiter await_transform(Coro&& other);
    AttemptAwaiter await_transform(Attempt&& a);
    template <class A>
      requires requires(A a) { a.await_ready(); }
    A&& await_transform(A&& a) noexcept {
      return std::forward<A>(a);
    }
    ~promise_type();
  };
  using Handle = std::coroutine_handle<promise_type>;

  Coro() noexcept = default;
  explicit Coro(Handle h) noexcept : h_(h) {}
  Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coro& operator=(Coro&&) = delete;
  ~Coro() {
    if (h_) h_.destroy();
  }
  Handle release() noexcept { return std::exchange(h_, {}); }
  void* frame() const noexcept { return h_ ? h_.address() : nullptr; }
  explicit operator bool() const noexcept { return bool(h_); }

 private:
  Handle h_;
};

// A finished frame hands control back to the frame awaiting it in the same object, else to the
// object's step.
struct VT_API FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(Coro::Handle h) noexcept;
  void await_resume() const noexcept {}
};
inline FinalAwaiter Coro::promise_type::final_suspend() noexcept { return {}; }

// `co_await other_coro(...)`: the awaited frame runs in the awaiting frame's object, started by
// a direct transfer, and its end resumes the awaiting frame; an error leaving it is raised at the
// await as it would leave a coroutine of its own. The awaiter owns the frame.
struct VT_API CoroAwaiter {
  Coro::promise_type* parent;
  Coro::Handle h;
  CoroAwaiter(Coro::promise_type* p, Coro::Handle c) noexcept : parent(p), h(c) {}
  CoroAwaiter(CoroAwaiter&& o) noexcept : parent(o.parent), h(std::exchange(o.h, {})) {}
  ~CoroAwaiter() noexcept(false) {
    if (h) release();
  }
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept;
  py::object await_resume();

 private:
  void release();
};

struct VT_API PyAwaiter {
  Coro::promise_type* promise;
  PyObject* iter;  // owned until handed to the coroutine object; null once the first send ended the await
  // Sends the first None right away (await_transform makes the awaiter): an awaitable that
  // finishes without suspending never suspends the C++ frame either, and awaiting a Python
  // coroutine costs no more calls than CPython's own C code makes.
  [[gnu::always_inline]] PyAwaiter(Coro::promise_type* p, PyObject* it) : promise(p), iter(it) {
    PyObject* r = nullptr;
    PySendResult s = send(it, Py_None, &r);
    if (s == PYGEN_RETURN) [[likely]] {
      iter = nullptr;
      Py_DECREF(it);
      promise->value = r;
    } else {
      started(s, r);
    }
  }
  PyAwaiter(PyAwaiter&& o) noexcept : promise(o.promise), iter(std::exchange(o.iter, nullptr)) {}
  // (Tested here: a finished await, the common case, makes no call.)
  [[gnu::always_inline]] ~PyAwaiter() {
    if (iter) [[unlikely]]
      Py_DECREF(iter);
  }
  // PyIter_Send, with a Python coroutine's own send slot called straight (the one PyIter_Send
  // would find): no dispatch on the type, no call through the loader's table.
  [[gnu::always_inline]] static PySendResult send(PyObject* it, PyObject* value, PyObject** out) {
    if (Py_IS_TYPE(it, &PyCoro_Type)) [[likely]]
      return PyCoro_Type.tp_as_async->am_send(it, value, out);
    return PyIter_Send(it, value, out);
  }
  [[gnu::always_inline]] bool await_ready() const noexcept { return !iter; }
  void await_suspend(std::coroutine_handle<>) noexcept;
  [[gnu::always_inline]] py::object await_resume() {
    if (promise->pending) [[unlikely]]
      raise_pending();
    PyObject* v = std::exchange(promise->value, nullptr);
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
  }

 private:
  void started(PySendResult s, PyObject* r);  // the first send yielded or failed
  [[noreturn]] void raise_pending();
};

// A Python coroutine is awaited as it is (the commonest await, inline); anything else is asked
// for what awaiting it delegates to.
[[gnu::always_inline]] inline PyAwaiter Coro::promise_type::await_transform(py::handle awaitable) {
  if (PyCoro_CheckExact(awaitable.ptr())) [[likely]]
    return PyAwaiter(this, Py_NewRef(awaitable.ptr()));
  return await_other(awaitable.ptr(), false);
}
[[gnu::always_inline]] inline PyAwaiter Coro::promise_type::await_transform(py::object&& awaitable) {
  if (PyCoro_CheckExact(awaitable.ptr())) [[likely]]
    return PyAwaiter(this, awaitable.release().ptr());
  return await_other(awaitable.release().ptr(), true);
}

// Wraps a C++ coroutine into a Python coroutine object named as an `async def` of that name
// would be (its code object is made once per name, as a `def`'s is), in the module whose source
// makes it (its traceback entry names that source).
VT_API py::object make_coroutine(Coro c, std::string_view name, std::string_view qualname,
                                 const char* module = VT_THIS_MODULE);

// `try: value = await aw  except Exception as e: ...` in one step:
//
//   Outcome r = co_await attempt(call_method(sandbox, "kill"_n));
//   if (!r) logger.warning("Failed to kill sandbox: {}", r.text());
//
// The awaitable may also be made inside the guard, so that an error raised by the call that
// makes it is kept the same way (and the temporaries of making it end there):
// `co_await attempt([&] { return obj.attr("client"_n).attr("run"_n)(code); })`.
// A C++ coroutine can be attempted too: `co_await attempt(helper(x))`.
struct Attempt {
  py::object awaitable;  // empty when making it failed, or when a Coro is attempted
  Caught early;          // the error making it raised
  Coro coro;             // an attempted Coro, run in the awaiting frame's object
};
VT_API Attempt attempt(py::object awaitable);
VT_API Attempt attempt(Coro&& c);
template <class F>
  requires(std::is_invocable_v<F&> && !std::is_base_of_v<py::handle, std::decay_t<F>>)
Attempt attempt(F&& make) {
  Attempt a;
  try {
    a.awaitable = make();
  } VT_CATCH_ALL {
    a.early = caught_exception();
  }
  return a;
}

struct VT_API AttemptAwaiter {
  std::optional<PyAwaiter> inner;
  std::optional<CoroAwaiter> nested;
  Caught early;
  bool await_ready() { return !nested && (!inner || inner->await_ready()); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept {
    if (nested) return nested->await_suspend(h);
    inner->await_suspend(h);
    return std::noop_coroutine();
  }
  Outcome await_resume();
};

// `try: return await body  finally: await cleanup(error)`: the clean-up runs on every way out
// (a result, an error, cancellation, GeneratorExit from close()), given the exception the body
// raised or None, and while the body's error is the one being handled (as in a `finally` block);
// the body's error is then raised again. An error of the clean-up itself replaces it, chained to
// it as Python chains an error raised in a `finally` block.
//
//   Local session = co_await with_cleanup(open_session(config, stack),
//                                         [stack](py::handle error) { return leave(stack, error); });
//
// The clean-up is a plain function returning a Coro (not a coroutine lambda): it may capture
// handles by value, which the awaiting frame keeps alive.
using Cleanup = std::function<Coro(py::handle error)>;
VT_API Coro with_cleanup(Coro body, Cleanup cleanup);
// The same with a Python awaitable as the body (the caller keeps it alive, in a Local).
VT_API Coro with_cleanup(py::handle awaitable, Cleanup cleanup);

// `async with`: enter, run the body, then always exit with the body's error (if any).
//   AsyncWith cm(obj); Local v = co_await cm.enter();
//   Local r = co_await cm.run(body(v));   // the body's value, or None when __aexit__ suppressed its error
// `exit(error)` awaits __aexit__ with the error (None: a normal exit), the error being the one
// handled meanwhile as in `async with`, and raises it again unless __aexit__ suppressed it;
// `exit_ok()` is the awaitable of a normal exit.
class VT_API AsyncWith {
 public:
  explicit AsyncWith(py::handle cm);
  py::object enter();           // an awaitable
  Coro exit(py::handle error);  // awaitable; raises `error` again unless suppressed
  // A normal exit: `__aexit__(None, None, None)`, the awaitable itself (what it returns is of no
  // account), as `async with` awaits it.
  py::object exit_ok() { return call_aexit(py::none(), py::none(), py::none()); }
  // The body of the block, exited on every way out as `async with` exits it.
  Coro run(Coro body);

 private:
  py::object call_aexit(py::handle type, py::handle error, py::handle tb);
  // __aexit__ as the class holds it, called with cm first when it is a method (no bound method
  // made), else bound to cm as `async with` binds it.
  Local<> cm_, aexit_;
  bool aexit_unbound_ = false;
};

// `async for`: each item, or the end sentinel (`is_end`).
VT_API Coro anext_or_end(py::handle async_iterator);
VT_API bool is_end(py::handle item);
// `for item in iterable` in a coroutine whose loop awaits: a C++ range-for would keep the
// iterator and the item in the frame out of the collector's sight, so the iterator is a Local:
//   Local it = iterate(files);
//   for (Local item = next_item(it); !is_end(item); item = next_item(it)) { co_await ...; }
VT_API py::object iterate(py::handle iterable);
VT_API py::object next_item(py::handle iterator);  // the next item, or the end sentinel

// asyncio, cached.
VT_API py::handle asyncio();

namespace detail {
template <auto Fn>
Coro coro_entry(ArgView a) {
  return call_named<Fn>(a, std::make_index_sequence<BodyOf<Fn>::def.params.size()>());
}
}  // namespace detail

// ---------------------------------------------------------------- classes

class VT_API ClassBuilder {
 public:
  ClassBuilder(std::string name, std::initializer_list<py::handle> bases = {});
  ClassBuilder(std::string name, py::tuple bases);
  ClassBuilder& doc(const char* doc);
  ClassBuilder& kw(const char* key, py::object value);           // class keywords (metaclass=..., total=...)
  ClassBuilder& class_attr(std::string name, py::object value);  // `name = value` in the class body
  // An annotated field (pydantic model, TypedDict, dataclass-like bases).
  // The annotation is a Python object, or written as a signature's is (`or_none(str_type)`).
  ClassBuilder& field(std::string name, py::object annotation);
  ClassBuilder& field(std::string name, py::object annotation, py::object default_);
  ClassBuilder& field(std::string name, Annotation annotation) {
    return field(std::move(name), detail::annotation_object(annotation));
  }
  ClassBuilder& field(std::string name, Annotation annotation, py::object default_) {
    return field(std::move(name), detail::annotation_object(annotation), std::move(default_));
  }
  // Members from bodies and the signatures declared above them: `.method<init>()` (a plain
  // function or a coroutine, as the body is), `.classmethod<create>()`, `.staticmethod<f>()`,
  // `.property<sandbox_id>()` (a getter of `self`), `.abstract_coroutine<run_def>()`,
  // `.abstract_property<language_def>()`.
  template <auto Fn>
  ClassBuilder& method() {
    return member(detail::BodyOf<Fn>::def.name, function_of<Fn>(), nullptr);
  }
  template <auto Fn>
  ClassBuilder& classmethod() {
    return member(detail::BodyOf<Fn>::def.name, function_of<Fn>(), "classmethod");
  }
  template <auto Fn>
  ClassBuilder& staticmethod() {
    return member(detail::BodyOf<Fn>::def.name, function_of<Fn>(), "staticmethod");
  }
  template <auto Fn>
  ClassBuilder& property() {
    static_assert(!detail::BodyOf<Fn>::coroutine, "a property's getter is a plain function");
    return property_(function_of<Fn>(), false);
  }
  template <const auto& D>
  ClassBuilder& abstract_coroutine() {
    member(D.name, detail::abstract_coroutine_function(spec(detail::spec_of(D))), nullptr);
    return abstract();
  }
  template <const auto& D>
  ClassBuilder& abstract_property() {
    return property_(detail::function(spec(detail::spec_of(D)), &raise_not_implemented), true);
  }
  // Marks the last added member abstract (abc.abstractmethod).
  ClassBuilder& abstract();
  // The return annotation of a member that returns an instance of the class being built (a
  // factory classmethod, `self_type` in its signature): build() puts the class there, which does
  // not exist before it.
  static py::object returns_self();
  const std::string& name() const { return name_; }
  // Creates the class: metaclass resolution and __prepare__ as a class statement does.
  py::object build();

 private:
  // A member's spec: its qualified name is the class's.
  FnSpec spec(FnSpec s) const;
  template <auto Fn>
  py::object function_of() const {
    return detail::function_of<Fn>(spec(detail::spec_of(detail::BodyOf<Fn>::def)));
  }
  // `wrap`: "classmethod" or "staticmethod" around the function, or null.
  ClassBuilder& member(const char* name, py::object f, const char* wrap);
  ClassBuilder& property_(py::object getter, bool abstract);
  static py::object raise_not_implemented(ArgView&);
  std::string name_;
  py::tuple bases_;
  py::dict kwds_;
  std::vector<std::pair<std::string, py::object>> members_;
  std::vector<std::pair<std::string, py::object>> annotations_;
  const char* doc_ = nullptr;
};

// `super(cls, self).name`.
VT_API py::object super_attr(py::handle cls, py::handle self, const char* name);

// ---------------------------------------------------------------- logging

// A module's logger; one per module, named `logger`:
//
//   Logger logger("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox");       // logging.getLogger
//   Logger logger = Logger::core("vorn_tools....bedrock_agentcore_sandbox");     // vorn_core's manager
//   logger.warning("Failed to upload file {}: {}", filename, r.text());
//
// The pattern is Python's str.format over Python objects, applied only when the level is
// enabled; the logger gets one Python str through its own level method (`warning(text)`, with
// `exc_info=exc` for error_with), as a `def`'s call reaches it, so a host's Logger subclass sees
// every record. The record names where the logging call is written, as a `def`'s record names the
// `def`: the C++ function it is in (funcName), its module's source (pathname) and its line.
// A module's logger is made when the module is imported, as a `def`'s module makes its own
// (`logging.setLoggerClass` afterwards does not change it).
class VT_API Logger {
 public:
  // A pattern and the place of the logging call it is written in (function, line, module).
  struct Text {
    const char* pattern;
    Where where;
    const char* module;
    Text(const char* p, Where w = Where::current(), const char* m = VT_THIS_MODULE) : pattern(p), where(w), module(m) {}
  };

  explicit Logger(std::string name, const char* module = VT_THIS_MODULE) : name_(std::move(name)), module_(module) {
    until_import();
  }
  Logger(const Logger& o) : name_(o.name_), logger_(o.logger_), module_(o.module_), core_(o.core_) {
    Py_XINCREF(logger_);
    until_import();
  }
  Logger(Logger&& o) noexcept
      : name_(std::move(o.name_)), logger_(std::exchange(o.logger_, nullptr)), module_(o.module_), core_(o.core_) {
    until_import();
  }
  Logger& operator=(const Logger&) = delete;
  // A module's static logger outlives the interpreter: it lets go only while Python runs.
  ~Logger() {
    if (!logger_) imported();
    if (logger_ && Py_IsInitialized()) Py_DECREF(logger_);
  }
  // The logger `LoggerManager().get_logger(name)` of the sibling core library gives.
  static Logger core(std::string name, const char* module = VT_THIS_MODULE) {
    Logger l(std::move(name), module);
    l.core_ = true;
    return l;
  }
  // Makes the loggers of `module` that are still to be made (its import calls this).
  static void make_at_import(const char* module);
  bool enabled(int level);
  template <class... A>
  void debug(Text text, A&&... args) {
    emit(10, text, {}, std::forward<A>(args)...);
  }
  template <class... A>
  void info(Text text, A&&... args) {
    emit(20, text, {}, std::forward<A>(args)...);
  }
  template <class... A>
  void warning(Text text, A&&... args) {
    emit(30, text, {}, std::forward<A>(args)...);
  }
  template <class... A>
  void error(Text text, A&&... args) {
    emit(40, text, {}, std::forward<A>(args)...);
  }
  // At ERROR with the exception `exc` attached (exc_info), as `logger.error(..., exc_info=exc)`.
  template <class... A>
  void error_with(py::handle exc, Text text, A&&... args) {
    emit(40, text, exc, std::forward<A>(args)...);
  }
  // Text already made (no formatting applied).
  void log(int level, py::handle text, Where where = Where::current(), const char* module = VT_THIS_MODULE);
  void log(int level, const std::string& text, Where where = Where::current(), const char* module = VT_THIS_MODULE) {
    log(level, py::str(text), where, module);
  }
  // The logging.Logger (a new reference), made now if it is not made yet.
  py::object object();
  const std::string& name() const { return name_; }

 private:
  template <class... A>
  void emit(int level, const Text& text, py::handle exc, A&&... args) {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      record(level, py::str(text.pattern), exc, text.where, text.module);
    } else {
      record(level, py::str(text.pattern).format(std::forward<A>(args)...), exc, text.where, text.module);
    }
  }
  // Hands an enabled level's record to the logger.
  void record(int level, py::handle text, py::handle exc, const Where& where, const char* module);
  // Notes the logger of a module (one not yet made) to be made when the module is imported;
  // imported() takes the note back.
  void until_import() noexcept;
  void imported() noexcept;
  std::string name_;
  PyObject* logger_ = nullptr;
  const char* module_ = nullptr;
  bool core_ = false;
};

// ---------------------------------------------------------------- modules

class VT_API Module {
 public:
  Module(PyObject* m, const char* fullname) : m_(py::reinterpret_borrow<py::module_>(m)), name_(fullname) {}
  const std::string& name() const { return name_; }
  py::module_& obj() { return m_; }
  void add(const char* name, py::object value) { m_.attr(name) = std::move(value); }
  py::object get(const char* name) { return m_.attr(name); }
  // A module function from its body and the signature declared above it: `m.def<resolve_timeout>()`.
  template <auto Fn>
  py::object def() {
    FnSpec s = detail::spec_of(detail::BodyOf<Fn>::def);
    s.module = name_;
    return add_function(detail::function_of<Fn>(std::move(s)));
  }

  void set_all(std::initializer_list<const char*> names);

 private:
  // Adds a function under its own name.
  py::object add_function(py::object f);
  py::module_ m_;
  std::string name_;
};

// The dotted name of the module whose top-level code is running (for __module__).
VT_API const std::string& current_module();
VT_API int module_exec(PyObject* mod, const char* fullname, void (*body)(Module&));

}  // namespace vt

// One per module source. CMake defines VT_MODULE_NAME (last name component) and
// VT_MODULE_FULLNAME (dotted path) for each module target.
#define VT_CAT_(a, b) a##b
#define VT_CAT(a, b) VT_CAT_(a, b)

#define VT_MODULE(DOC)                                                                                             \
  static void vt_module_body(::vt::Module& m);                                                                     \
  static int vt_module_exec(PyObject* mod) { return ::vt::module_exec(mod, VT_MODULE_FULLNAME, &vt_module_body); } \
  static PyModuleDef_Slot vt_module_slots[] = {                                                                    \
      {Py_mod_exec, (void*)&vt_module_exec},                                                                       \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                                  \
      {0, nullptr}};                                                                                               \
  static PyModuleDef vt_module_def = {                                                                             \
      PyModuleDef_HEAD_INIT, VT_MODULE_FULLNAME, DOC, 0, nullptr, vt_module_slots, nullptr, nullptr, nullptr};     \
  extern "C" VT_API PyObject* VT_CAT(PyInit_, VT_MODULE_NAME)() { return PyModuleDef_Init(&vt_module_def); }       \
  static void vt_module_body([[maybe_unused]] ::vt::Module& m)
