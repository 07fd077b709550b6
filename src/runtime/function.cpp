// Native functions that pass for `def` and `async def`.
//
// inspect, typing, pydantic and LangChain read a function's __signature__, __annotations__,
// __name__/__qualname__/__module__/__doc__ and (for coroutines) the coroutine marker from its
// __dict__, and bind it as a method through __get__ returning types.MethodType.
#include "internal.hpp"

namespace vt {

struct Signature {
  std::vector<Param> params;
  std::string qualname;
  size_t n_positional = 0;  // leading PosOnly / PosOrKw parameters
  ptrdiff_t var_pos = -1;
  ptrdiff_t var_kw = -1;

  ptrdiff_t index(std::string_view name, bool keyword) const {
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (p.name != name) continue;
      if (p.kind == Kind::VarPos || p.kind == Kind::VarKw) return -1;
      if (keyword && p.kind == Kind::PosOnly) return -1;
      return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
};

py::object& Args::operator[](std::string_view name) {
  for (size_t i = 0; i < sig_->params.size(); ++i) {
    if (sig_->params[i].name == name) return values_[i];
  }
  throw std::logic_error("no parameter named " + std::string(name));
}

Param arg(std::string name, py::object annotation) { return {std::move(name), Kind::PosOrKw, std::move(annotation), {}}; }
Param arg(std::string name, py::object annotation, py::object default_) {
  return {std::move(name), Kind::PosOrKw, std::move(annotation), std::move(default_)};
}
Param kwonly(std::string name, py::object annotation) { return {std::move(name), Kind::KwOnly, std::move(annotation), {}}; }
Param kwonly(std::string name, py::object annotation, py::object default_) {
  return {std::move(name), Kind::KwOnly, std::move(annotation), std::move(default_)};
}
Param varargs(std::string name, py::object annotation) { return {std::move(name), Kind::VarPos, std::move(annotation), {}}; }
Param varkw(std::string name, py::object annotation) { return {std::move(name), Kind::VarKw, std::move(annotation), {}}; }
Param posonly(std::string name, py::object annotation) { return {std::move(name), Kind::PosOnly, std::move(annotation), {}}; }

namespace {

struct Impl {
  std::shared_ptr<Signature> sig;
  SyncFn sync;
  CoroFn coro;
  py::object name, qualname, code;
};

struct FuncObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  Impl* impl;
};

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

Args bind_args(const std::shared_ptr<Signature>& sig, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const auto& params = sig->params;
  std::vector<py::object> values(params.size());
  std::vector<bool> set(params.size(), false);
  const std::string& q = sig->qualname;

  size_t npos = std::min(nargs, sig->n_positional);
  for (size_t i = 0; i < npos; ++i) {
    values[i] = py::reinterpret_borrow<py::object>(args[i]);
    set[i] = true;
  }
  if (nargs > sig->n_positional) {
    if (sig->var_pos < 0) {
      size_t required = 0;
      for (size_t i = 0; i < sig->n_positional; ++i) required += !params[i].default_;
      std::string takes = required == sig->n_positional
                              ? std::to_string(sig->n_positional)
                              : "from " + std::to_string(required) + " to " + std::to_string(sig->n_positional);
      type_error(q + "() takes " + takes + " positional argument" + (sig->n_positional == 1 ? "" : "s") + " but " +
                 std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
  }
  if (sig->var_pos >= 0) {
    size_t extra = nargs > sig->n_positional ? nargs - sig->n_positional : 0;
    py::tuple t(extra);
    for (size_t i = 0; i < extra; ++i) t[i] = py::reinterpret_borrow<py::object>(args[sig->n_positional + i]);
    values[sig->var_pos] = std::move(t);
    set[sig->var_pos] = true;
  }
  py::dict kw;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t len;
      const char* s = PyUnicode_AsUTF8AndSize(key, &len);
      if (!s) throw py::error_already_set();
      std::string_view name(s, static_cast<size_t>(len));
      ptrdiff_t idx = sig->index(name, true);
      PyObject* value = args[nargs + k];
      if (idx < 0) {
        if (sig->var_kw < 0) type_error(q + "() got an unexpected keyword argument '" + std::string(name) + "'");
        kw[key] = py::reinterpret_borrow<py::object>(value);
        continue;
      }
      if (set[idx]) type_error(q + "() got multiple values for argument '" + std::string(name) + "'");
      values[idx] = py::reinterpret_borrow<py::object>(value);
      set[idx] = true;
    }
  }
  if (sig->var_kw >= 0) {
    values[sig->var_kw] = std::move(kw);
    set[sig->var_kw] = true;
  }
  std::vector<std::string> missing_pos, missing_kw;
  for (size_t i = 0; i < params.size(); ++i) {
    if (set[i]) continue;
    if (params[i].default_) {
      values[i] = params[i].default_;
    } else if (params[i].kind == Kind::KwOnly) {
      missing_kw.push_back(params[i].name);
    } else {
      missing_pos.push_back(params[i].name);
    }
  }
  auto missing = [&](const std::vector<std::string>& names, const char* what) {
    type_error(q + "() missing " + std::to_string(names.size()) + " required " + what + " argument" +
               (names.size() == 1 ? "" : "s") + ": " + join_names(names));
  };
  if (!missing_pos.empty()) missing(missing_pos, "positional");
  if (!missing_kw.empty()) missing(missing_kw, "keyword-only");
  return Args(sig, std::move(values));
}

PyObject* func_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  Impl* impl = self->impl;
  try {
    Args a = bind_args(impl->sig, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (impl->coro) {
      return make_coroutine_with_code(impl->coro(std::move(a)), impl->name, impl->qualname, impl->code)
          .release()
          .ptr();
    }
    py::object r = impl->sync(a);
    return (r ? r : py::none()).release().ptr();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* o) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  return PyUnicode_FromFormat("<function %S at %p>", self->impl->qualname.ptr(), o);
}

int func_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(reinterpret_cast<FuncObject*>(o)->dict);
  return 0;
}

int func_clear(PyObject* o) {
  Py_CLEAR(reinterpret_cast<FuncObject*>(o)->dict);
  return 0;
}

void func_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<FuncObject*>(o);
  PyObject_GC_UnTrack(o);
  if (self->weakreflist) PyObject_ClearWeakRefs(o);
  Py_CLEAR(self->dict);
  delete self->impl;
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyGetSetDef func_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef func_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot func_slots[] = {{Py_tp_dealloc, (void*)func_dealloc},
                            {Py_tp_traverse, (void*)func_traverse},
                            {Py_tp_clear, (void*)func_clear},
                            {Py_tp_call, (void*)PyVectorcall_Call},
                            {Py_tp_descr_get, (void*)func_descr_get},
                            {Py_tp_repr, (void*)func_repr},
                            {Py_tp_getset, func_getset},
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
  for (const Param& p : sig.params) {
    const char* kind = "POSITIONAL_OR_KEYWORD";
    switch (p.kind) {
      case Kind::PosOnly: kind = "POSITIONAL_ONLY"; break;
      case Kind::PosOrKw: break;
      case Kind::VarPos: kind = "VAR_POSITIONAL"; break;
      case Kind::KwOnly: kind = "KEYWORD_ONLY"; break;
      case Kind::VarKw: kind = "VAR_KEYWORD"; break;
    }
    params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_ ? p.default_ : empty,
                            py::arg("annotation") = p.annotation ? p.annotation : empty));
  }
  return inspect.attr("Signature")(params, py::arg("return_annotation") = returns ? returns : empty);
}

py::object make_function(FnSpec spec, SyncFn sync, CoroFn coro) {
  PyTypeObject* tp = ensure_type();
  auto sig = std::make_shared<Signature>();
  sig->params = std::move(spec.params);
  std::string qualname = spec.qualname.empty() ? spec.name : spec.qualname;
  std::string module = spec.module.empty() ? current_module() : spec.module;
  sig->qualname = qualname;
  for (size_t i = 0; i < sig->params.size(); ++i) {
    Kind k = sig->params[i].kind;
    if ((k == Kind::PosOnly || k == Kind::PosOrKw) && sig->var_pos < 0 && i == sig->n_positional) ++sig->n_positional;
    if (k == Kind::VarPos) sig->var_pos = static_cast<ptrdiff_t>(i);
    if (k == Kind::VarKw) sig->var_kw = static_cast<ptrdiff_t>(i);
  }
  py::dict d;
  d["__name__"] = spec.name;
  d["__qualname__"] = qualname;
  d["__module__"] = module;
  d["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
  py::dict annotations;
  for (const Param& p : sig->params)
    if (p.annotation) annotations[py::str(p.name)] = p.annotation;
  if (spec.returns) annotations["return"] = spec.returns;
  d["__annotations__"] = annotations;
  d["__signature__"] = inspect_signature(*sig, spec.returns);

  auto* impl = new Impl{sig, std::move(sync), std::move(coro), py::str(spec.name), py::str(qualname), {}};
  if (impl->coro) {
    impl->code = py::reinterpret_steal<py::object>(code_object(qualname, module));
  }
  auto* self = PyObject_GC_New(FuncObject, tp);
  if (!self) {
    delete impl;
    throw py::error_already_set();
  }
  self->vectorcall = func_vectorcall;
  self->dict = d.release().ptr();
  self->weakreflist = nullptr;
  self->impl = impl;
  PyObject_GC_Track(self);
  py::object f = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
  // inspect's own marker (its name differs between 3.12 releases): iscoroutinefunction()
  // and LangChain's tool decorator then see `async def`.
  if (impl->coro) import("inspect").attr("markcoroutinefunction")(f);
  return f;
}

}  // namespace

py::object function(FnSpec spec, SyncFn fn) { return make_function(std::move(spec), std::move(fn), {}); }

py::object coroutine_function(FnSpec spec, CoroFn fn) { return make_function(std::move(spec), {}, std::move(fn)); }

py::object abstract_coroutine_function(FnSpec spec) {
  return coroutine_function(std::move(spec), [](Args) -> Coro {
    raise(PyExc_NotImplementedError);
    co_return py::none();
  });
}

py::handle function_type() { return reinterpret_cast<PyObject*>(ensure_type()); }

}  // namespace vt
