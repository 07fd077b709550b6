// Errors, classes, logging, modules and the async-with / async-for helpers.
#include "internal.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace vt {

// ---------------------------------------------------------------- basics

py::handle keep_forever(py::object o) { return o.release(); }

py::object import(const char* name) { return py::module_::import(name); }

py::object import_from(const char* module, const char* attr) { return import(module).attr(attr); }

py::object builtin(const char* name) { return import("builtins").attr(name); }

py::object none_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(Py_None))); }

py::object or_none(py::handle t) {
  PyObject* r = PyNumber_Or(t.ptr(), Py_None);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Written as a `def` writes it, `a | b`: typing.Union would show as Union[...] up to 3.13.
py::object union_of(std::initializer_list<py::handle> ts) {
  py::object u;
  for (py::handle t : ts) {
    if (!u) {
      u = py::reinterpret_borrow<py::object>(t);
      continue;
    }
    PyObject* r = PyNumber_Or(u.ptr(), t.ptr());
    if (!r) throw py::error_already_set();
    u = py::reinterpret_steal<py::object>(r);
  }
  return u;
}

py::object generic(py::handle origin, std::initializer_list<py::handle> args) {
  if (args.size() == 1) return origin[*args.begin()];
  py::tuple t(args.size());
  size_t i = 0;
  for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
  return origin[t];
}

py::object typing_any() { return import("typing").attr("Any"); }

Bound str_type, int_type, float_type, bool_type, bytes_type, dict_type, list_type, tuple_type, object_type, any_type;
Bound str_list_type{[] { return generic(list_type, {str_type}); }};
Bound str_any_dict_type{[] { return generic(dict_type, {str_type, any_type}); }};
Bound str_dict_type{[] { return generic(dict_type, {str_type, str_type}); }};
Bound any_list_type{[] { return generic(list_type, {any_type}); }};
Bound mapping_type{[] { return import_from("collections.abc", "Mapping"); }};
Bound typing_self_type{[] { return import_from("typing", "Self"); }};

namespace {
void make_types() {
  std::pair<Bound*, const char*> builtins[] = {{&str_type, "str"},   {&int_type, "int"},     {&float_type, "float"},
                                               {&bool_type, "bool"}, {&bytes_type, "bytes"}, {&dict_type, "dict"},
                                               {&list_type, "list"}, {&tuple_type, "tuple"}, {&object_type, "object"}};
  for (auto [bound, name] : builtins) *bound = builtin(name);
}
}  // namespace

void Bound::make_now() const {
  if (!any_type.ptr()) any_type = typing_any();
  if (!m_ptr && make_) const_cast<Bound*>(this)->m_ptr = make_().release().ptr();
}

namespace {
std::string utf8_of(const py::object& text) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (s) return std::string(s, static_cast<size_t>(n));
  PyErr_Clear();  // a lone surrogate: shown escaped
  py::bytes b = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (!b) throw py::error_already_set();
  return std::string(b);
}
}  // namespace

std::string str(py::handle o) { return utf8_of(py::str(o)); }

std::string repr(py::handle o) { return utf8_of(py::repr(o)); }

py::str text_literal(py::handle o) {
  py::object text =
      py::reinterpret_steal<py::object>(PyUnicode_Check(o.ptr()) ? Py_NewRef(o.ptr()) : PyObject_Str(o.ptr()));
  if (!text) throw py::error_already_set();
  PyObject* literal = PyUnicode_Type.tp_repr(text.ptr());  // str's own, whatever the class says
  if (!literal) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(literal);
}

py::object Late::object() const {
  if (!interned_) interned_ = PyUnicode_InternFromString(name_);
  if (!module_) raise(PyExc_SystemError, std::string("no module for late name ") + name_);
  // sys.modules at each use: a module imported again is a new object, and the one a test
  // patches is the one sys.modules holds.
  if (!mod_) mod_ = PyUnicode_InternFromString(module_);
  // (Read from sys.modules as a module's own code reads its globals: without PyImport_GetModule's
  // wait for a module still being imported, which asks the module's spec twice on every read.)
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* mod;
  if (PyDict_CheckExact(modules)) [[likely]] {
    mod = Py_XNewRef(PyDict_GetItemWithError(modules, mod_));
  } else {
    mod = PyObject_GetItem(modules, mod_);
    if (!mod && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  }
  if (!mod) {
    if (!PyErr_Occurred()) raise(PyExc_SystemError, std::string("module not imported: ") + module_);
    throw py::error_already_set();
  }
  // A plain module's attribute is its dictionary's entry when the module type has nothing of
  // that name (a type that cannot change); else, or when the entry is missing, the full lookup.
  if (in_dict_ < 0) in_dict_ = _PyType_Lookup(&PyModule_Type, interned_) == nullptr;
  PyObject* v = nullptr;
  if (in_dict_ && Py_IS_TYPE(mod, &PyModule_Type)) [[likely]] {
    v = Py_XNewRef(PyDict_GetItemWithError(PyModule_GetDict(mod), interned_));
    if (!v && PyErr_Occurred()) {
      Py_DECREF(mod);
      throw py::error_already_set();
    }
  }
  if (!v) v = PyObject_GetAttr(mod, interned_);
  Py_DECREF(mod);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::handle asyncio() {
  static PyObject* mod = nullptr;
  if (!mod) mod = import("asyncio").release().ptr();
  return mod;
}

// ---------------------------------------------------------------- errors

namespace {
// Chains `ctx` as the context of `exc` unless `exc` is already in ctx's chain (CPython cuts
// such loops the same way).
void set_context(PyObject* exc, PyObject* ctx) {
  if (!ctx || ctx == exc) return;
  for (PyObject* c = ctx; c;) {
    PyObject* next = PyException_GetContext(c);
    Py_XDECREF(next);  // borrowed view is enough: the chain holds it
    if (next == exc) return;
    c = next;
  }
  PyObject* old = PyException_GetContext(exc);
  Py_XDECREF(old);
  if (!old) PyException_SetContext(exc, Py_NewRef(ctx));
}

// The Python error of the C++ exception a catch block is handling (borrowed), or null: the context
// of an error raised in a block that declared no Handled.
PyObject* caught_python_error() {
  std::exception_ptr current = std::current_exception();
  if (!current) return nullptr;
  try {
    std::rethrow_exception(current);
  } catch (py::error_already_set& e) {
    return e.value().ptr();
  } VT_CATCH_ALL {
  }
  return nullptr;
}

bool in_runtime(const char* file) {
  static const std::string_view dir = [] {
    std::string_view self = __FILE__;
    return self.substr(0, self.rfind('/') + 1);
  }();
  return std::string_view(file).starts_with(dir);
}

void note_raise(PyObject* exc, const char* file, unsigned line) {
  native::forget_raise_note();
  native::raise_note = {Py_NewRef(exc), file, line, native::raise_note.serial + 1};
}

// The runtime's own raises (re-raising a body's error after its clean-up, say) note nothing: the
// module's line stays the one shown. Raised while an error is handled (in a `catch` block, an
// `async with`'s exit), the error gets it as its __context__, as in Python.
[[noreturn]] void throw_raised(PyObject* exc, const Where& where) {
  if (PyObject* handling = PyErr_GetHandledException()) {
    set_context(exc, handling);
    Py_DECREF(handling);
  } else {
    set_context(exc, caught_python_error());
  }
  if (!in_runtime(where.file_name())) note_raise(exc, where.file_name(), where.line());
  PyErr_SetRaisedException(exc);
  throw py::error_already_set();
}
}  // namespace

constinit thread_local native::RaiseNote native::raise_note __attribute__((tls_model("initial-exec"))){};

void native::forget_raise_note() {
  if (PyObject* exc = std::exchange(raise_note.exc, nullptr)) Py_DECREF(exc);
}

native::RaisePlace native::take_raise_note(PyObject* exc) {
  if (!exc || raise_note.exc != exc) return {};
  RaisePlace place{raise_note.file, raise_note.line};
  forget_raise_note();
  return place;
}

void native::put_raise_note(PyObject* exc, RaisePlace place) {
  if (place.file) note_raise(exc, place.file, place.line);
}

int native::line_in(PyObject* code, const char* file, unsigned line) {
  auto* c = reinterpret_cast<PyCodeObject*>(code);
  Py_ssize_t n = 0;
  const char* own = PyUnicode_AsUTF8AndSize(c->co_filename, &n);
  if (!own) {
    PyErr_Clear();
    return c->co_firstlineno;
  }
  std::string_view path(file), tail(own, static_cast<size_t>(n));
  bool same = path == tail || (path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/');
  return same ? static_cast<int>(line) : c->co_firstlineno;
}

int native::raise_line(PyObject* exc, PyObject* code) {
  int line = raise_note.exc == exc ? line_in(code, raise_note.file, raise_note.line)
                                   : reinterpret_cast<PyCodeObject*>(code)->co_firstlineno;
  forget_raise_note();
  return line;
}

void raise(py::handle type, const std::string& msg, Where where) {
  PyErr_SetString(type.ptr(), msg.c_str());
  throw_raised(PyErr_GetRaisedException(), where);
}

void raise(py::handle type, py::handle msg, Where where) { raise_instance(call(type, msg), where); }

void raise(py::handle type, Where where) {
  PyErr_SetNone(type.ptr());
  throw_raised(PyErr_GetRaisedException(), where);
}

void raise_instance(py::handle exc, Where where) {
  if (!PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  throw_raised(Py_NewRef(exc.ptr()), where);
}

void raise_instance_from(py::handle exc, const Caught& cause, Where where) {
  py::object c = cause.value();
  PyException_SetCause(exc.ptr(), c.inc_ref().ptr());
  PyException_SetContext(exc.ptr(), c.inc_ref().ptr());
  raise_instance(exc, where);
}

void raise_from(py::handle type, const std::string& msg, const Caught& cause, Where where) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  raise_instance_from(exc, cause, where);
}

bool is_exception(const py::error_already_set& e) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception);
}

py::str text_of(const py::error_already_set& e) { return py::str(e.value()); }

py::str text_of(py::handle exc) { return py::str(exc); }

// ---------------------------------------------------------------- caught errors

Handled::Handled(const py::error_already_set& e) : Caught(e) {
  if (!has_thread_state()) return;
  entry_.exc_value = Py_NewRef(value().ptr());
  handled::push(entry_);
}

Handled::~Handled() noexcept(false) {
  if (!entry_.previous_item || !has_thread_state()) return;
  handled::pop(entry_);
  Py_CLEAR(entry_.exc_value);
}

py::object Caught::type() const {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc_.ptr())));
}

bool Caught::matches(py::handle type) const { return PyErr_GivenExceptionMatches(exc_.ptr(), type.ptr()) != 0; }

bool Caught::is_exception() const { return matches(PyExc_Exception); }

py::str Caught::text() const { return py::str(exc_); }

void Caught::rethrow() const {
  PyErr_SetRaisedException(Py_NewRef(exc_.ptr()));
  throw py::error_already_set();
}

// ---------------------------------------------------------------- unpacking and calls

namespace {
// CPython's attribute slot for classes that define __getattr__, read off a probe class at start.
getattrofunc fallback_getattro = nullptr;
PyObject* object_getattribute = nullptr;

// Whether a class's __getattribute__ is object's own (so __getattr__ is only a fallback), per
// class and version of it: a class changed since gets a new version tag.
struct ClassEntry {
  PyTypeObject* type = nullptr;
  unsigned version = 0;
  bool fallback_only = false;
};
ClassEntry class_entries[256];

bool getattr_only_falls_back(PyTypeObject* tp) {
  if (!tp->tp_version_tag && !PyUnstable_Type_AssignVersionTag(tp)) return false;
  ClassEntry& e = class_entries[(reinterpret_cast<uintptr_t>(tp) >> 5) & 255];
  if (e.type == tp && e.version == tp->tp_version_tag) return e.fallback_only;
  bool only = _PyType_Lookup(tp, "__getattribute__"_n.ptr()) == object_getattribute;
  e = ClassEntry{tp, tp->tp_version_tag, only};
  return only;
}

// What CPython's hook does when the attribute is missing: self.__getattr__(name).
PyObject* call_getattr(PyObject* o, PyTypeObject* tp, PyObject* name) {
  PyObject* getattr = _PyType_Lookup(tp, "__getattr__"_n.ptr());
  if (!getattr) return PyObject_GenericGetAttr(o, name);  // gone meanwhile: the plain error
  Py_INCREF(getattr);
  PyObject* r;
  if (PyType_HasFeature(Py_TYPE(getattr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    PyObject* args[] = {o, name};
    r = PyObject_Vectorcall(getattr, args, 2, nullptr);
  } else if (descrgetfunc get = Py_TYPE(getattr)->tp_descr_get) {
    PyObject* bound = get(getattr, o, reinterpret_cast<PyObject*>(tp));
    r = bound ? PyObject_CallOneArg(bound, name) : nullptr;
    Py_XDECREF(bound);
  } else {
    r = PyObject_CallOneArg(getattr, name);
  }
  Py_DECREF(getattr);
  return r;
}

// Whether the dictionary of an instance of a class that manages it (a class statement's, without
// __slots__) is read where the probe at start found it: the slot three words before the object.
bool managed_dict_known = false;

PyObject*& managed_dict_slot(PyObject* o) { return reinterpret_cast<PyObject**>(o)[-3]; }

// The instance dictionary of `o` (borrowed), or null when it has none to read here: none made yet,
// its attributes kept in the object itself (read through the full lookup), or no dictionary at all.
PyObject* instance_dict(PyObject* o, PyTypeObject* tp) {
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (!managed_dict_known) return nullptr;
    PyObject* d = managed_dict_slot(o);
#if PY_VERSION_HEX < 0x030D0000
    // Up to 3.12 the slot holds the object's own values instead, tagged in its lowest bit.
    if (reinterpret_cast<uintptr_t>(d) & 1) return nullptr;
#endif
    return d;
  }
  if (tp->tp_dictoffset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + tp->tp_dictoffset);
  return nullptr;
}

// The full lookup, as CPython's getattr does it.
PyObject* full_attr(PyObject* o, PyTypeObject* tp, PyObject* name) {
  if (tp->tp_getattro == fallback_getattro && getattr_only_falls_back(tp)) {
    PyObject* r = _PyObject_GenericGetAttrWithDict(o, name, nullptr, 1);
    if (!r && !PyErr_Occurred()) r = call_getattr(o, tp, name);
    return r;
  }
  return PyObject_GetAttr(o, name);
}

// The place of `name` in `dict` that PyDict_Next reaches it from, or -1 (only the first entries
// are looked at: a dictionary that large is read through the full lookup).
Py_ssize_t place_in(PyObject* dict, PyObject* name) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (int i = 0; i < 64 && PyDict_Next(dict, &pos, &key, &value); ++i) {
    if (key == name) return pos - 1;
  }
  return -1;
}

// The head of a dictionary's keys, as the interpreter lays it out (read only where the probe at
// start found it so): a class's instances keep their own attributes under the class's shared
// keys, which only ever grow, so a name that is not among them while they are as many as before
// is held by no instance that keeps its attributes in place.
struct KeysHead {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
bool shared_keys_known = false;

const KeysHead* shared_keys(PyTypeObject* tp) {
  return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
}

// The key of entry `i` of shared keys (their entries follow the index table, a key and a value each).
PyObject* const* entries_of(const KeysHead* k) {
  const char* entries = reinterpret_cast<const char*>(k + 1) + (size_t{1} << k->log2_index_bytes);
  return reinterpret_cast<PyObject* const*>(entries);
}
PyObject* shared_key(const KeysHead* k, Py_ssize_t i) { return entries_of(k)[2 * i]; }

// The place of `name` among shared keys, or -1.
Py_ssize_t place_among(const KeysHead* k, PyObject* name) {
  for (Py_ssize_t i = 0; i < k->nentries; ++i) {
    PyObject* key = shared_key(k, i);
    if (key == name || (key && PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0)) return i;
  }
  return -1;
}
bool among(const KeysHead* k, PyObject* name) { return place_among(k, name) >= 0; }

// Entry `i` of a dictionary that keeps its values with its str keys: its value when its key is
// `name` itself (borrowed), else null.
bool dict_entries_known = false;
PyObject* entry_named(PyObject* dict, Py_ssize_t i, PyObject* name) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  const auto* k = reinterpret_cast<const KeysHead*>(d->ma_keys);
  if (d->ma_values || k->kind != 1 || i >= k->nentries) return nullptr;
  PyObject* const* entry = entries_of(k) + 2 * i;  // (laid out as shared keys' entries)
  return entry[0] == name ? entry[1] : nullptr;
}

// The values an instance keeps in place under its class's shared keys (borrowed), or null when
// it keeps them in a dictionary or not at all. Read only where the probe at start found them.
bool inline_values_known = false;
PyObject* const* values_in_place(PyObject* o, PyTypeObject* tp) {
  void* d = reinterpret_cast<void**>(o)[-3];
#if PY_VERSION_HEX < 0x030D0000
  // Up to 3.12 the managed dictionary's slot holds them instead, one byte before them (so tagged
  // in its lowest bit).
  (void)tp;
  auto tagged = reinterpret_cast<uintptr_t>(d);
  return (tagged & 1) ? reinterpret_cast<PyObject* const*>(tagged + 1) : nullptr;
#else
  // From 3.13 they follow the object (a dictionary made of them takes them over: no longer valid).
  if (d || !(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
  const auto* head = reinterpret_cast<const uint8_t*>(o) + tp->tp_basicsize;
  if (!head[3]) return nullptr;
  return reinterpret_cast<PyObject* const*>(head + sizeof(PyObject*));
#endif
}

// Value `i` of them (borrowed), or null.
PyObject* value_at(PyObject* const* values, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
  // (From 3.13 they say how many they have room for, in the first byte before them.)
  if (i >= reinterpret_cast<const uint8_t*>(values)[-static_cast<Py_ssize_t>(sizeof(PyObject*))]) return nullptr;
#endif
  return values[i];
}

// What a read of `name` learns about `tp`: whether the class has nothing of that name, so that
// the instance's dictionary alone answers (while the class keeps its version tag).
void learn(detail::AttrSite& site, PyTypeObject* tp, PyObject* name) {
  getattrofunc getattro = tp->tp_getattro;
  bool generic = getattro == PyObject_GenericGetAttr || (getattro == fallback_getattro && getattr_only_falls_back(tp));
  bool has_dict = (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) ? managed_dict_known : tp->tp_dictoffset > 0;
  // (Looking the name up gives the class a version tag when it has none.)
  bool in_dict = generic && has_dict && !_PyType_Lookup(tp, name);
  if (!tp->tp_version_tag) return;
  const KeysHead* keys = nullptr;
  Py_ssize_t index = -1;
  if (in_dict && inline_values_known && (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && (keys = shared_keys(tp)))
    index = place_among(keys, name);
  site.entries[1] = site.entries[0];
  site.entries[0] = {tp, tp->tp_version_tag, in_dict, getattro, -1, keys, index, keys ? keys->nentries : 0};
}

// The value of `name` an instance keeps in place (borrowed), or null: not kept so, or not set.
PyObject* value_in_place(PyObject* o, PyTypeObject* tp, detail::AttrSite::Entry* e, PyObject* name) {
  const KeysHead* k = shared_keys(tp);
  if (!k || k != e->keys) return nullptr;
  if (e->index < 0) {
    // Among the keys since? (They only grow.)
    if (k->nentries == e->nkeys) return nullptr;
    e->nkeys = k->nentries;
    e->index = place_among(k, name);
    if (e->index < 0) return nullptr;
  }
  PyObject* const* values = values_in_place(o, tp);
  return values ? value_at(values, e->index) : nullptr;
}
// Where an instance of a class may hold attributes of its own, for a method call.
enum Holds : unsigned char {
  kFullLookup,   // anywhere, or the class does not read attributes generically: the full lookup
  kNowhere,      // no dictionary at all
  kManaged,      // a dictionary the interpreter manages, or in place under the shared keys
  kDictPointer,  // a dictionary at tp_dictoffset
};

// What a call of `name` on instances of `tp` learns: what the class lookup finds, and whether
// calling it with the instance first is what `getattr(obj, name)(...)` does.
detail::AttrSite::Method* learn_method(detail::AttrSite& site, PyTypeObject* tp, PyObject* name) {
  PyObject* found = _PyType_Lookup(tp, name);  // (gives the class a version tag when it has none)
  if (!tp->tp_version_tag) return nullptr;
  getattrofunc getattro = tp->tp_getattro;
  bool generic = getattro == PyObject_GenericGetAttr || (getattro == fallback_getattro && getattr_only_falls_back(tp));
  detail::AttrSite::Method m{tp, tp->tp_version_tag, kFullLookup, found, nullptr, getattro, nullptr, 0};
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (managed_dict_known && shared_keys_known && (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) m.holds = kManaged;
  } else if (tp->tp_dictoffset == 0) {
    m.holds = kNowhere;
  } else if (tp->tp_dictoffset > 0) {
    m.holds = kDictPointer;
  }
  if (m.holds == kManaged) {
    const KeysHead* k = shared_keys(tp);
    if (k && among(k, name)) {
      m.holds = kFullLookup;
    } else {
      m.keys = k;
      m.nkeys = k ? k->nentries : 0;
    }
  }
  // A class whose attribute reads go through its __getattr__ hook gives a bound method, which a
  // builtin method names in its errors: there only a function is called directly (the same call).
  bool callable_here = found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                       (getattro == PyObject_GenericGetAttr || PyFunction_Check(found) ||
                        Py_TYPE(found) == reinterpret_cast<PyTypeObject*>(function_type().ptr()));
  if (generic && m.holds != kFullLookup && callable_here) m.method = found;
  site.methods[1] = site.methods[0];
  site.methods[0] = m;
  return &site.methods[0];
}

// The entry of `site` for `tp` as it is now, learned if need be (null: the class has no version tag).
[[gnu::always_inline]] inline detail::AttrSite::Method* method_entry(detail::AttrSite& site, PyTypeObject* tp,
                                                                     PyObject* name) {
  detail::AttrSite::Method* e = &site.methods[0];
  if (e->type == tp && e->version == tp->tp_version_tag && e->version) [[likely]]
    return e;
  e = &site.methods[1];
  if (e->type == tp && e->version == tp->tp_version_tag && e->version) {
    std::swap(site.methods[0], site.methods[1]);
    return &site.methods[0];
  }
  return learn_method(site, tp, name);
}

// Whether the shared keys of `tp` are still without the name (grown since: looked at again).
bool keys_without(detail::AttrSite::Method* e, PyTypeObject* tp, PyObject* name) {
  const KeysHead* k = shared_keys(tp);
  if (k == e->keys && (!k || k->nentries == e->nkeys)) [[likely]]
    return true;
  if (k && among(k, name)) {
    e->holds = kFullLookup;  // for good: the keys never lose a name
    return false;
  }
  e->keys = k;
  e->nkeys = k ? k->nentries : 0;
  return true;
}

// The instance's dictionary when it may hold the name there (borrowed), null when it holds no
// attribute of that name in place; `full` when only the full lookup can tell.
PyObject* const kFull = reinterpret_cast<PyObject*>(1);
PyObject* dictionary_to_ask(PyObject* o, PyTypeObject* tp, detail::AttrSite::Method* e, PyObject* name) {
  switch (e->holds) {
    case kNowhere:
      return nullptr;
    case kDictPointer:
      return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + tp->tp_dictoffset);
    case kManaged: {
      PyObject* d = managed_dict_slot(o);
#if PY_VERSION_HEX < 0x030D0000
      // Up to 3.12 the slot holds the object's own values instead, tagged in its lowest bit.
      if (reinterpret_cast<uintptr_t>(d) & 1) d = nullptr;
#endif
      if (d) return d;
      return keys_without(e, tp, name) ? nullptr : kFull;
    }
    default:
      return kFull;
  }
}
}  // namespace

PyObject* detail::call_method_at(const Name& name, PyObject** stack, size_t nargs, PyObject* kwnames) {
  PyObject* o = stack[0];
  PyTypeObject* tp = Py_TYPE(o);
  detail::AttrSite::Method* e = method_entry(*name.site, tp, name.ptr());
  if (e && e->method && e->getattro == tp->tp_getattro) [[likely]] {
    PyObject* d = dictionary_to_ask(o, tp, e, name.ptr());
    if (d == kFull)
      return PyObject_VectorcallMethod(name.ptr(), stack, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    // Held from here, as getattr holds what the class lookup found: asking the instance's
    // dictionary may run a key's __eq__, and that, as the method itself, may change the class.
    PyObject* f = Py_NewRef(e->method);
    if (d) {
      // The instance's own attribute of that name is called as it is, as getattr gives it.
      Py_INCREF(d);
      PyObject* own = PyDict_GetItemWithError(d, name.ptr());
      Py_XINCREF(own);
      Py_DECREF(d);
      if (own || PyErr_Occurred()) {
        Py_DECREF(f);
        if (!own) return nullptr;
        PyObject* r = vectorcall_of(own, stack + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        Py_DECREF(own);
        return r;
      }
    }
    PyObject* r = vectorcall_of(f, stack, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_DECREF(f);
    return r;
  }
  return PyObject_VectorcallMethod(name.ptr(), stack, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

void init_attributes() {
  if (fallback_getattro) return;
  object_getattribute = _PyType_Lookup(&PyBaseObject_Type, "__getattribute__"_n.ptr());
  py::dict ns;
  ns["__getattr__"] = py::reinterpret_borrow<py::object>(object_getattribute);
  py::object probe = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "_vorn_probe", py::make_tuple(), ns);
  fallback_getattro = reinterpret_cast<PyTypeObject*>(probe.ptr())->tp_getattro;
  // Where an instance keeps its dictionary is the interpreter's own affair: read it there only if
  // an instance given a dictionary of its own shows it there.
  py::object instance = probe();
  py::dict own;
  if ((reinterpret_cast<PyTypeObject*>(probe.ptr())->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
      PyObject_GenericSetDict(instance.ptr(), own.ptr(), nullptr) == 0) {
    managed_dict_known = managed_dict_slot(instance.ptr()) == own.ptr();
  }
  PyErr_Clear();
  // Where a class keeps the names its instances hold in place, likewise: read there only if a
  // probe's instances given two names and then a third show them there.
  py::object keyed = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "_vorn_keys_probe", py::make_tuple(), py::dict());
  auto* keyed_type = reinterpret_cast<PyTypeObject*>(keyed.ptr());
  const KeysHead* k = (keyed_type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ? shared_keys(keyed_type) : nullptr;
  if (k && k->nentries == 0) {
    py::object a = keyed(), b = keyed();
    py::handle x = VT_NAME("x"), y = VT_NAME("y"), z = VT_NAME("z");
    PyObject_SetAttr(a.ptr(), x.ptr(), Py_None);
    PyObject_SetAttr(a.ptr(), y.ptr(), Py_None);
    bool two = shared_keys(keyed_type) == k && k->kind == 2 && k->nentries == 2 && shared_key(k, 0) == x.ptr() &&
               shared_key(k, 1) == y.ptr();
    PyObject_SetAttr(b.ptr(), z.ptr(), Py_None);
    shared_keys_known = two && shared_keys(keyed_type) == k && k->nentries == 3 && shared_key(k, 2) == z.ptr();
    // And the values kept in place under them: a's first two, then b's third.
    py::object one = py::int_(1 << 20), other = py::int_((1 << 20) + 1);
    PyObject_SetAttr(a.ptr(), x.ptr(), one.ptr());
    PyObject_SetAttr(a.ptr(), y.ptr(), other.ptr());
    PyObject_SetAttr(b.ptr(), z.ptr(), one.ptr());
    if (shared_keys_known) {
      PyObject* const* va = values_in_place(a.ptr(), keyed_type);
      PyObject* const* vb = values_in_place(b.ptr(), keyed_type);
      inline_values_known = va && vb && value_at(va, 0) == one.ptr() && value_at(va, 1) == other.ptr() &&
                            value_at(vb, 2) == one.ptr() && !value_at(vb, 0);
    }
    // And a dictionary of str keys keeps its entries as shared keys do, with their values.
    py::dict d;
    d[x] = one;
    d[y] = other;
    dict_entries_known = shared_keys_known && entry_named(d.ptr(), 0, x.ptr()) == one.ptr() &&
                         entry_named(d.ptr(), 1, y.ptr()) == other.ptr() && !entry_named(d.ptr(), 1, x.ptr());
  }
  PyErr_Clear();
}

py::object attr(py::handle obj, py::handle name) {
  PyObject* r = full_attr(obj.ptr(), Py_TYPE(obj.ptr()), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object attr(py::handle obj, const Name& name) {
  PyObject* o = obj.ptr();
  PyObject* n = name.ptr();
  PyTypeObject* tp = Py_TYPE(o);
  detail::AttrSite& site = *name.site;
  detail::AttrSite::Entry* e = &site.entries[0];
  if (e->type != tp || e->version != tp->tp_version_tag) [[unlikely]] {
    e = &site.entries[1];
    if (e->type != tp || e->version != tp->tp_version_tag || !e->version) {
      learn(site, tp, n);
      e = &site.entries[0];
      if (e->type != tp || !e->version) e = nullptr;
    } else {
      std::swap(site.entries[0], site.entries[1]);
      e = &site.entries[0];
    }
  }
  if (e && e->in_dict && e->getattro == tp->tp_getattro) [[likely]] {
    if (PyObject* dict = instance_dict(o, tp)) {
      // Where it was last time: an entry of the dictionary whose key is the name itself holds
      // the name's value (a dictionary has one entry per key).
      Py_ssize_t pos = e->hint;
      PyObject *key, *value;
      if (pos >= 0 && dict_entries_known) [[likely]] {
        if (PyObject* v = entry_named(dict, pos, n)) [[likely]]
          return py::reinterpret_borrow<py::object>(v);
      }
      if (pos >= 0 && PyDict_Next(dict, &pos, &key, &value) && key == n) [[likely]]
        return py::reinterpret_borrow<py::object>(value);
      Py_ssize_t place = place_in(dict, n);
      if (place >= 0) {
        e->hint = place;
        PyDict_Next(dict, &place, &key, &value);
        return py::reinterpret_borrow<py::object>(value);
      }
    } else if (e->keys) {
      if (PyObject* v = value_in_place(o, tp, e, n)) return py::reinterpret_borrow<py::object>(v);
    }
  }
  PyObject* r = full_attr(o, tp, n);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

PyObject* detail::failed_without_error(PyObject* f) {
  if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", f);
  return nullptr;
}

void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void unpack_into(py::handle value, size_t n, py::object* out) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(value.ptr())->tp_iter || PySequence_Check(value.ptr())) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
      throw py::error_already_set();
    }
    out[i] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 the interpreter also counts what an exact list, tuple or dict holds.
    PyObject* v = value.ptr();
    Py_ssize_t size = PyDict_CheckExact(v)                            ? PyDict_Size(v)
                      : PyList_CheckExact(v) || PyTuple_CheckExact(v) ? Py_SIZE(v)
                                                                      : -1;
    if (size > static_cast<Py_ssize_t>(n)) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n, size);
      throw py::error_already_set();
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

namespace detail {
namespace {
// How CPython names a callable in its call errors: "module.qualname()".
py::object function_text(py::handle f) {
  PyObject* text = nullptr;
  PyObject* qualname = PyObject_GetAttrString(f.ptr(), "__qualname__");
  if (!qualname) {
    PyErr_Clear();
    return py::str("{}()").format(
        py::str(reinterpret_cast<PyObject*>(Py_TYPE(f.ptr()))).attr("rsplit")(".", 1)[py::int_(-1)]);
  }
  PyObject* module = PyObject_GetAttrString(f.ptr(), "__module__");
  if (!module) PyErr_Clear();
  if (module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0) {
    text = PyUnicode_FromFormat("%U.%U()", module, qualname);
  } else {
    text = PyUnicode_FromFormat("%U()", qualname);
  }
  Py_XDECREF(module);
  Py_DECREF(qualname);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}
}  // namespace

void SpreadCall::positional(PyObject* v) {
  if (PyList_Append(positional_.ptr(), v) < 0) throw py::error_already_set();
}

void SpreadCall::keyword(py::handle name, py::handle value) {
  int has = PyDict_Contains(keywords_.ptr(), name.ptr());
  if (has < 0) throw py::error_already_set();
  if (has) {
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", function_text(callable_).ptr(),
                 name.ptr());
    throw py::error_already_set();
  }
  if (PyDict_SetItem(keywords_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void SpreadCall::spread_sequence(py::handle seq) {
  if (!PyObject_HasAttrString(seq.ptr(), "__iter__") && !PySequence_Check(seq.ptr())) {
    PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s", function_text(callable_).ptr(),
                 Py_TYPE(seq.ptr())->tp_name);
    throw py::error_already_set();
  }
  for (py::handle item : seq) positional(item.ptr());
}

void SpreadCall::spread_mapping(py::handle mapping) {
  if (!PyMapping_Check(mapping.ptr()) || !PyObject_HasAttrString(mapping.ptr(), "keys")) {
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function_text(callable_).ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object keys = mapping.attr("keys")();
  for (py::handle key : keys) {
    if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, "keywords must be strings");
    keyword(key, mapping[key]);
  }
}

py::object SpreadCall::finish() {
  py::tuple args = py::reinterpret_steal<py::tuple>(PyList_AsTuple(positional_.ptr()));
  if (!args) throw py::error_already_set();
  PyObject* r = PyObject_Call(callable_.ptr(), args.ptr(), keywords_.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
}  // namespace detail

void set_python_error_from_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    // Raise the exception object itself (its traceback travels with it): copies of one
    // caught error share state that pybind11's restore() allows to be used only once.
    PyErr_SetRaisedException(e.value().inc_ref().ptr());
  } catch (py::cast_error&) {
    // pybind11's text names C++ types; a caller is told what Python would say.
    PyErr_SetString(PyExc_TypeError, "an argument has a type or value this operation does not accept");
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } VT_CATCH_ALL {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

py::error_already_set caught_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e;
  } VT_CATCH_ALL {
    set_python_error_from_current();
    return py::error_already_set();
  }
}

py::error_already_set caught_exception_from_pending() {
  py::error_already_set e;  // takes the pending error
  if (!is_exception(e)) {
    PyErr_SetRaisedException(e.value().inc_ref().ptr());
    throw py::error_already_set();
  }
  return e;
}

py::error_already_set caught_exception() {
  py::error_already_set e = caught_error();
  if (!is_exception(e)) {
    PyErr_SetRaisedException(e.value().inc_ref().ptr());
    throw py::error_already_set();
  }
  return e;
}

// ---------------------------------------------------------------- async with / async for

namespace {
// `type(cm).__aenter__` / `__aexit__` as the class holds it (borrowed), looked up on the type as
// `async with` does, or the error it raises for a class without it.
PyObject* special(py::handle cm, const Name& name) {
  PyTypeObject* tp = Py_TYPE(cm.ptr());
  detail::AttrSite::Method* e = method_entry(*name.site, tp, name.ptr());
  PyObject* found = e ? e->in_class : _PyType_Lookup(tp, name.ptr());
  if (!found) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                 tp->tp_name);
    throw py::error_already_set();
  }
  return found;
}

bool called_with_self(PyObject* found) { return PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR); }

// `found` bound to cm, as `async with` binds it.
py::object bound(PyObject* found, py::handle cm) {
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  PyObject* b = get ? get(found, cm.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr()))) : Py_NewRef(found);
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(b);
}
}  // namespace

AsyncWith::AsyncWith(py::handle cm) : cm_(py::reinterpret_borrow<py::object>(cm)) {
  // Both are required before anything runs, as `async with` requires them.
  special(cm, "__aenter__"_n);
  PyObject* found = special(cm, "__aexit__"_n);
  aexit_unbound_ = called_with_self(found);
  aexit_ = aexit_unbound_ ? py::reinterpret_borrow<py::object>(found) : bound(found, cm);
}

py::object AsyncWith::enter() {
  PyObject* found = special(cm_, "__aenter__"_n);
  if (!called_with_self(found)) return call(bound(found, cm_));
  py::object held = py::reinterpret_borrow<py::object>(found);  // the call may change the class
  PyObject* self = cm_.ptr();
  PyObject* r = detail::vectorcall_of(found, &self, 1, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object AsyncWith::call_aexit(py::handle type, py::handle error, py::handle tb) {
  if (!aexit_unbound_) return call(aexit_, type, error, tb);
  PyObject* args[] = {nullptr, cm_.ptr(), type.ptr(), error.ptr(), tb.ptr()};
  PyObject* r = detail::vectorcall_of(aexit_.ptr(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

Coro AsyncWith::exit(py::handle error) {
  if (error.is_none()) {
    co_await exit_ok();
    co_return py::none();
  }
  // The error is raised again after the await: the line its module raised it at goes with it.
  native::RaisePlace place = native::take_raise_note(error.ptr());
  Local type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  // No conditional expression inside the co_await operand: GCC 12 destroys the temporaries
  // of both branches there.
  Local tb = error.attr("__traceback__");
  bool suppressed;
  {
    // __aexit__ runs as in `async with`: while the body's error is the one being handled.
    FrameHandling handling(error);
    Local suppress = co_await call_aexit(type, error, tb);
    suppressed = truthy(suppress);
  }
  if (!suppressed) {
    native::put_raise_note(error.ptr(), place);
    PyErr_SetRaisedException(Py_NewRef(error.ptr()));
    throw py::error_already_set();
  }
  co_return py::none();
}

Coro AsyncWith::run(Coro body) {
  Local result, error;
  try {
    result = co_await std::move(body);
  } VT_CATCH_ALL {
    error = caught_error().value();
  }
  if (!error) {
    co_await exit_ok();
    co_return result;
  }
  co_await exit(error);  // raises the error again unless __aexit__ suppressed it
  co_return py::none();
}

namespace {
PyObject* end_sentinel() {
  static PyObject* s = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return s;
}

// Any exception the body raised, as the object itself (kept in a Local by the caller).
py::object caught_any() {
  py::error_already_set e = caught_error();
  return e.value();
}
}  // namespace

Coro anext_or_end(py::handle it) {
  Local item;
  bool ended = false;
  try {
    item = co_await call_method(it, "__anext__"_n);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopAsyncIteration)) throw;
    ended = true;
  }
  if (ended) co_return py::reinterpret_borrow<py::object>(end_sentinel());
  co_return item;
}

bool is_end(py::handle item) { return item.ptr() == end_sentinel(); }

py::object iterate(py::handle iterable) {
  PyObject* it = PyObject_GetIter(iterable.ptr());
  if (!it) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(it);
}

py::object next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item) return py::reinterpret_steal<py::object>(item);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(end_sentinel());
}

namespace {
Coro await_handle(py::handle awaitable) {
  Local v = co_await awaitable;
  co_return v;
}
}  // namespace

Coro with_cleanup(py::handle awaitable, Cleanup cleanup) {
  return with_cleanup(await_handle(awaitable), std::move(cleanup));
}

Coro with_cleanup(Coro body, Cleanup cleanup) {
  Local result, error;
  try {
    result = co_await std::move(body);
  } VT_CATCH_ALL {
    error = caught_any();
  }
  if (!error) {
    co_await cleanup(py::handle(Py_None));
    co_return result;
  }
  // The body's error is raised again after the clean-up: the line its module raised it at goes
  // with it.
  native::RaisePlace place = native::take_raise_note(error.ptr());
  try {
    // As in a `finally` block: the clean-up runs while the body's error is the one being handled,
    // so an error of its own has the body's as its context, and wins.
    FrameHandling handling(error);
    co_await cleanup(error);
  } VT_CATCH_ALL {
    Local cleanup_error = caught_any();
    set_context(cleanup_error.ptr(), error.ptr());
    PyErr_SetRaisedException(cleanup_error.release().ptr());
    throw py::error_already_set();
  }
  native::put_raise_note(error.ptr(), place);
  PyErr_SetRaisedException(error.release().ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(std::string name, std::initializer_list<py::handle> bases) : name_(std::move(name)) {
  bases_ = py::tuple(bases.size());
  size_t i = 0;
  for (py::handle b : bases) bases_[i++] = py::reinterpret_borrow<py::object>(b);
}

ClassBuilder::ClassBuilder(std::string name, py::tuple bases) : name_(std::move(name)), bases_(std::move(bases)) {}

ClassBuilder& ClassBuilder::doc(const char* doc) {
  doc_ = doc;
  return *this;
}

ClassBuilder& ClassBuilder::kw(const char* key, py::object value) {
  kwds_[key] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::class_attr(std::string name, py::object value) {
  members_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ClassBuilder& ClassBuilder::field(std::string name, py::object annotation) {
  annotations_.emplace_back(std::move(name), std::move(annotation));
  return *this;
}

ClassBuilder& ClassBuilder::field(std::string name, py::object annotation, py::object default_) {
  annotations_.emplace_back(name, std::move(annotation));
  members_.emplace_back(std::move(name), std::move(default_));
  return *this;
}

FnSpec ClassBuilder::spec(FnSpec s) const {
  if (s.qualname.empty()) s.qualname = name_ + "." + s.name;
  return s;
}

ClassBuilder& ClassBuilder::member(const char* name, py::object f, const char* wrap) {
  if (wrap) f = builtin(wrap)(f);
  return class_attr(name, std::move(f));
}

ClassBuilder& ClassBuilder::property_(py::object getter, bool abstract_) {
  std::string name = vt::str(vt::attr(getter, "__name__"_n));
  if (abstract_) getter = import("abc").attr("abstractmethod")(getter);
  return class_attr(std::move(name), builtin("property")(getter));
}

py::object ClassBuilder::raise_not_implemented(ArgView&) { raise(PyExc_NotImplementedError); }

ClassBuilder& ClassBuilder::abstract() {
  auto& last = members_.back().second;
  last = import("abc").attr("abstractmethod")(last);
  return *this;
}

py::object ClassBuilder::returns_self() {
  static PyObject* marker = builtin("object")().release().ptr();  // kept for the process
  return py::reinterpret_borrow<py::object>(marker);
}

py::object ClassBuilder::build() {
  py::object types = import("types");
  py::tuple resolved = types.attr("resolve_bases")(bases_);
  py::tuple prepared = types.attr("prepare_class")(name_, resolved, kwds_);
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kwds = prepared[2];
  ns["__module__"] = current_module();
  ns["__qualname__"] = name_;
  if (doc_) ns["__doc__"] = doc_;
  // Names are interned, as a class statement's identifiers are: instance dicts whose keys come
  // from these names then match the interpreter's attribute look-ups by identity.
  auto name_of = [](const std::string& n) {
    PyObject* s = PyUnicode_InternFromString(n.c_str());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
  };
  if (!annotations_.empty()) {
    py::dict ann;
    for (auto& [n, a] : annotations_) ann[name_of(n)] = a;
    ns["__annotations__"] = ann;
  }
  // pydantic treats any attribute that is not a def/property/classmethod as a field;
  // native methods are declared as ignored types instead.
  bool has_native = false;
  for (auto& [n, v] : members_) has_native |= py::isinstance(v, function_type());
  if (has_native && str(meta.attr("__name__")) == "ModelMetaclass") {
    py::dict config;
    if (py::hasattr(ns, "get") && !ns.attr("get")("model_config").is_none()) config = ns["model_config"];
    config["ignored_types"] = py::make_tuple(function_type());
    ns["model_config"] = config;
  }
  for (auto& [n, v] : members_) ns[name_of(n)] = v;
  py::object cls = meta(name_, resolved, ns, **kwds);
  if (!resolved.equal(bases_)) cls.attr("__orig_bases__") = bases_;
  py::object self_marker = returns_self();
  for (auto& [n, v] : members_) resolve_returns(v, self_marker, cls);
  return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
  return builtin("super")(cls, self).attr(name);
}

// ---------------------------------------------------------------- logging

namespace {
// The loggers of modules not yet imported: each is made when its module's import runs.
std::vector<Logger*>& awaiting_import() {
  static auto* loggers = new std::vector<Logger*>;  // kept for the process: static loggers leave after it
  return *loggers;
}
}  // namespace

void Logger::until_import() noexcept {
  if (!module_ || logger_) return;
  try {
    awaiting_import().push_back(this);
  } catch (const std::exception&) {  // no room to note it: it is made on its first use instead
  }
}

void Logger::imported() noexcept {
  auto& loggers = awaiting_import();
  loggers.erase(std::remove(loggers.begin(), loggers.end(), this), loggers.end());
}

void Logger::make_at_import(const char* module) {
  auto& loggers = awaiting_import();
  for (;;) {
    // Making one may import another module, whose own import makes (and unlists) its loggers.
    auto it =
        std::find_if(loggers.begin(), loggers.end(), [&](Logger* l) { return std::strcmp(l->module_, module) == 0; });
    if (it == loggers.end()) return;
    Logger* l = *it;
    loggers.erase(it);
    l->object();
  }
}

py::object Logger::object() {
  if (!logger_) {
    py::object l = core_ ? import_from("vorn_core.utils", "LoggerManager")().attr("get_logger")(name_)
                         : import("logging").attr("getLogger")(name_);
    logger_ = l.release().ptr();
    if (module_) imported();  // made before its module's import came to it (or made at run time)
  }
  return py::reinterpret_borrow<py::object>(logger_);
}

// Asked on every logging call, enabled or not: the logger is read where it is held, no reference taken.
bool Logger::enabled(int level) {
  if (!logger_) object();
  return truthy(call_method(py::handle(logger_), "isEnabledFor"_n, level));
}

void Logger::log(int level, py::handle text, Where where, const char* module) {
  if (enabled(level)) record(level, text, {}, where, module);
}

namespace {
// The name of the C++ function `signature` (as std::source_location spells it) declares, as a
// `def`'s co_name: no namespaces, class, parameters or template arguments; a lambda's is "<lambda>".
std::string function_name(std::string_view signature) {
  if (signature.find("<lambda") != std::string_view::npos) return "<lambda>";
  std::string_view head = signature;
  if (!head.empty() && head.back() != ')') {  // " const", "&" and such after the parameters
    size_t close = head.rfind(')');
    if (close != std::string_view::npos) head = head.substr(0, close + 1);
  }
  if (!head.empty() && head.back() == ')') {
    int depth = 0;
    for (size_t i = head.size(); i-- > 0;) {
      if (head[i] == ')') ++depth;
      if (head[i] == '(' && --depth == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  if (!head.empty() && head.back() == '>') {  // template arguments
    int depth = 0;
    for (size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++depth;
      if (head[i] == '<' && --depth == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  size_t colon = head.rfind("::");
  if (colon != std::string_view::npos) head = head.substr(colon + 2);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}
}  // namespace

// ---- where a native record is made
//
// A `def` that logs is a frame on the stack, and logging's findCaller finds it by walking up from
// its own frame (logging.currentframe(), then f_back), past logging's own frames and as many
// others as `stacklevel` says. Native code has no frame there. While native code hands a record to
// its logger, a stand-in for logging.currentframe gives the same chain with a frame for the native
// logging call where a `def`'s would be: the logger's level method, `_log`, `findCaller`,
// `makeRecord` and `handle` (a host's subclass's included) run as they run for the `def`, and the
// record names the native call unless frames of the subclass come first, as they would for the
// `def`. The stand-in is in logging only while a native record is in flight, and on a thread with
// none in flight it answers as logging's own.

namespace {

struct InFlight {
  PyObject* below;  // the Python frame the native code runs under (it runs until the call returns), or null
  Where where;
  const char* module;
};
thread_local std::vector<InFlight> in_flight;  // this thread's, innermost last
size_t in_flight_anywhere = 0;                 // on every thread (counted under the GIL)
PyObject* logging_module = nullptr;
PyObject* logging_currentframe = nullptr;  // what logging had when the stand-in went in
PyObject* stand_in = nullptr;              // kept for the process
PyTypeObject* view_type = nullptr;

// A frame as the stand-in shows it: the frame's own attributes (its class too, for isinstance),
// with an f_back of its own.
struct FrameView {
  PyObject_HEAD PyObject* frame;
  PyObject* back;
};

FrameView* as_view(PyObject* o) { return reinterpret_cast<FrameView*>(o); }

PyObject* view_getattro(PyObject* o, PyObject* name) {
  if (name == "f_back"_n.ptr() || (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "f_back") == 0)) {
    return Py_NewRef(as_view(o)->back);
  }
  return PyObject_GetAttr(as_view(o)->frame, name);
}

int view_setattro(PyObject* o, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(as_view(o)->frame, name, value);
}

PyObject* view_repr(PyObject* o) { return PyObject_Repr(as_view(o)->frame); }

int view_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(as_view(o)->frame);
  Py_VISIT(as_view(o)->back);
  return 0;
}

int view_clear(PyObject* o) {
  Py_CLEAR(as_view(o)->frame);
  Py_CLEAR(as_view(o)->back);
  return 0;
}

void view_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  view_clear(o);
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyType_Slot view_slots[] = {{Py_tp_dealloc, (void*)view_dealloc},
                            {Py_tp_traverse, (void*)view_traverse},
                            {Py_tp_clear, (void*)view_clear},
                            {Py_tp_getattro, (void*)view_getattro},
                            {Py_tp_setattro, (void*)view_setattro},
                            {Py_tp_repr, (void*)view_repr},
                            {0, nullptr}};

PyType_Spec view_spec = {"vorn_tools.frame", sizeof(FrameView), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, view_slots};

// A view of `frame` whose f_back is None until set.
py::object view_of(py::handle frame) {
  if (!view_type) view_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&view_spec));
  if (!view_type) throw py::error_already_set();
  FrameView* v = PyObject_GC_New(FrameView, view_type);
  if (!v) throw py::error_already_set();
  v->frame = Py_NewRef(frame.ptr());
  v->back = Py_NewRef(Py_None);
  PyObject_GC_Track(v);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(v));
}

void set_back(py::handle view, py::handle back) {
  Py_SETREF(as_view(view.ptr())->back, Py_NewRef(back ? back.ptr() : Py_None));
}

// The frame a `def` written where the logging call is would have: its module's source, the C++
// function's name and the line of the call, over the module's globals. Made on the first record
// of the call that asks for it (the frame of a call that does not run, kept for its later records).
py::handle native_frame(const InFlight& call) {
  static std::map<std::tuple<const char*, unsigned, const char*>, PyObject*> frames;  // kept for the process
  auto key = std::make_tuple(call.where.function_name(), static_cast<unsigned>(call.where.line()), call.module);
  auto found = frames.find(key);
  if (found != frames.end()) return found->second;
  py::object code =
      py::reinterpret_steal<py::object>(code_object(function_name(call.where.function_name()), call.module, false));
  code = call_method(code, "replace"_n, "co_firstlineno"_kw = py::int_(call.where.line()));
  py::object globals;
  if (PyObject* m = PyImport_GetModule(py::str(call.module).ptr())) {
    globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m));
    Py_DECREF(m);
  }
  if (!globals) {
    PyErr_Clear();
    globals = py::reinterpret_steal<py::object>(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.ptr(), "__name__", py::str(call.module).ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  PyFrameObject* f =
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals.ptr(), nullptr);
  if (!f) throw py::error_already_set();
  auto [kept, made] = frames.emplace(key, reinterpret_cast<PyObject*>(f));
  if (!made) Py_DECREF(f);  // another thread made it meanwhile (a call into Python may let the GIL go)
  return kept->second;
}

// The chain of frames from `top`, with a frame for each native call in flight on this thread just
// above the frame it runs under. Frames below the outermost such call are logging's own.
py::object frames_with_native(py::handle top) {
  size_t k = in_flight.size();
  py::object head = view_of(top);
  py::object last = head, cur = py::reinterpret_borrow<py::object>(top);
  for (;;) {
    py::object back = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(cur.ptr()))));
    while (k > 0 && in_flight[k - 1].below == back.ptr()) {
      py::object native = view_of(native_frame(in_flight[--k]));
      set_back(last, native);
      last = native;
    }
    if (k == 0 || !back) {
      set_back(last, back);
      return head;
    }
    py::object shown = view_of(back);
    set_back(last, shown);
    last = shown;
    cur = back;
  }
}

// logging.currentframe() while a native record is in flight: the caller's frame (a builtin
// function has none of its own), in the chain above.
PyObject* current_frame(PyObject*, PyObject*) {
  PyObject* top = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (in_flight.empty() || !top) {
    if (logging_currentframe) return PyObject_CallNoArgs(logging_currentframe);
    return Py_NewRef(top ? top : Py_None);
  }
  try {
    return frames_with_native(top).release().ptr();
  } VT_CATCH_ALL {
    set_python_error_from_current();
    return nullptr;
  }
}

PyMethodDef current_frame_def = {"currentframe", current_frame, METH_NOARGS, nullptr};

void put_stand_in() {
  if (!logging_module) logging_module = import("logging").release().ptr();
  if (!stand_in && !(stand_in = PyCFunction_New(&current_frame_def, nullptr))) throw py::error_already_set();
  py::object now = attr(logging_module, "currentframe"_n);
  if (now.ptr() == stand_in) return;
  Py_XSETREF(logging_currentframe, now.release().ptr());
  set_attr(logging_module, "currentframe"_n, stand_in);
}

// Gives logging its own back, unless someone has put another there since; keeps any error in flight.
void take_stand_in_out() {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* now = PyObject_GetAttr(logging_module, "currentframe"_n.ptr());
  if (now == stand_in && PyObject_SetAttr(logging_module, "currentframe"_n.ptr(), logging_currentframe) < 0) {
    PyErr_WriteUnraisable(logging_module);
  }
  Py_XDECREF(now);
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// A native logging call in flight on this thread, while its logger takes the record.
class NativeRecord {
 public:
  NativeRecord(const Where& where, const char* module) {
    in_flight.push_back({reinterpret_cast<PyObject*>(PyEval_GetFrame()), where, module});
    if (in_flight_anywhere == 0) {
      try {
        put_stand_in();
      } VT_CATCH_ALL {
        in_flight.pop_back();
        throw;
      }
    }
    ++in_flight_anywhere;
  }
  NativeRecord(const NativeRecord&) = delete;
  NativeRecord& operator=(const NativeRecord&) = delete;
  ~NativeRecord() noexcept(false) {
    in_flight.pop_back();
    if (!has_thread_state()) return;  // a thread ended at exit: the ending process keeps the stand-in
    if (--in_flight_anywhere == 0) take_stand_in_out();
  }
};

py::handle level_method(int level) {
  switch (level) {
    case 10:
      return "debug"_n;
    case 20:
      return "info"_n;
    case 30:
      return "warning"_n;
    case 40:
      return "error"_n;
    case 50:
      return "critical"_n;
    default:
      return {};
  }
}

void hand_over(py::handle logger, int level, py::handle text, py::handle exc) {
  py::handle method = level_method(level);
  if (!method) {
    if (exc) {
      call_method(logger, "log"_n, level, text, "exc_info"_kw = exc);
    } else {
      call_method(logger, "log"_n, level, text);
    }
  } else if (exc) {
    call_method(logger, method, text, "exc_info"_kw = exc);
  } else {
    call_method(logger, method, text);
  }
}

}  // namespace

// The record goes through the logger's own level method, as a `def`'s `logger.warning(text)` does;
// a call written in a module is shown to logging as a frame of its own (above).
void Logger::record(int level, py::handle text, py::handle exc, const Where& where, const char* module) {
  py::object logger = object();
  if (!module || !*module) {  // written outside a module: logging finds the caller
    hand_over(logger, level, text, exc);
    return;
  }
  NativeRecord noted(where, module);
  hand_over(logger, level, text, exc);
}

// ---------------------------------------------------------------- modules

namespace {
std::string& module_name_slot() {
  thread_local std::string name;  // imports on two threads must not mix their names
  return name;
}
}  // namespace

const std::string& current_module() { return module_name_slot(); }

py::object Module::add_function(py::object f) {
  m_.attr(attr(f, "__name__"_n)) = f;
  return f;
}

void Module::set_all(std::initializer_list<const char*> names) {
  py::list all;
  for (const char* n : names) all.append(n);
  m_.attr("__all__") = all;
}

void warm_up() {
  static bool done = false;
  if (done) return;
  py::detail::get_internals();
  py::detail::get_local_internals();
  init_attributes();
  function_type();
  coroutine_type();
  end_sentinel();
  make_types();
  done = true;
}

int module_exec(PyObject* mod, const char* fullname, void (*body)(Module&)) {
  // Modules import one another while they initialise: restore the outer name after.
  std::string outer = module_name_slot();
  module_name_slot() = fullname;
  unsigned long serial = native::raise_serial();
  int rc = 0;
  try {
    warm_up();
    Module m(mod, fullname);
    body(m);
    Logger::make_at_import(fullname);
  } VT_CATCH_ALL {
    set_python_error_from_current();
    rc = -1;
  }
  // No native entry is added for a module's body: a note made while it ran is used by nothing.
  native::forget_raised_since(serial);
  module_name_slot() = outer;
  return rc;
}

}  // namespace vt
