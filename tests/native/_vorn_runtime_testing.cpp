// Test-only module: small C++ coroutines and functions that show the runtime's promises
// against real asyncio, inspect, pydantic and LangChain. Not shipped.
#include "vorn/runtime.hpp"

// The run-python sandbox's pipe layer and the line channel on it, tested on their own.
#include "../../src/vorn_tools/code_interpreter/code_sandbox/child_process.hpp"
#include "../../src/vorn_tools/code_interpreter/code_sandbox/line_channel.hpp"

using namespace vt;

namespace {
// Counts frames destroyed, to show destructors run on cancellation and close().
int g_destroyed = 0;
struct Tracker {
  ~Tracker() { ++g_destroyed; }
};

// return (await aw) + x + y
constexpr Def add_after_def{"add_after", {arg("aw"), arg("x", int_type), arg("y", int_type, 1)}, int_type, "Adds."};
Coro add_after(Binds<add_after_def>, py::handle aw, py::handle x, py::handle y) {
  Local v = co_await aw;
  co_return v + x + y;
}

// for _ in range(n): await factory()
constexpr Def await_n_def{"await_n", {arg("factory"), arg("n", int_type)}};
Coro await_n(Binds<await_n_def>, py::handle factory, py::handle n) {
  long times = n.cast<long>();
  for (long i = 0; i < times; ++i) co_await call(factory);
  co_return py::none();
}

// Awaits forever-ish, recording what happened: cancellation reaches this frame.
constexpr Def guarded_wait_def{"guarded_wait", {arg("aw"), arg("log")}};
Coro guarded_wait(Binds<guarded_wait_def>, py::handle aw, py::handle log) {
  Tracker t;
  try {
    co_await aw;
    call_method(log, "append"_n, "done");
  } catch (py::error_already_set& e) {
    call_method(log, "append"_n, attr(e.type(), "__name__"_n));
    throw;
  }
  co_return py::none();
}

constexpr Def destroyed_count_def{"destroyed_count", NoParams{}, int_type};
py::object destroyed_count(Binds<destroyed_count_def>) { return py::int_(g_destroyed); }

// Raises ValueError(msg) from whatever awaiting `aw` raised.
constexpr Def reraise_from_def{"reraise_from", {arg("aw"), arg("msg", str_type)}};
Coro reraise_from(Binds<reraise_from_def>, py::handle aw, py::handle msg) {
  Caught err;
  try {
    co_await aw;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    err = e;
  }
  if (err) raise_from(PyExc_ValueError, msg.cast<std::string>(), err);
  co_return py::str("no error");
}

// async with cm as v: record v; maybe raise
constexpr Def use_cm_def{"use_cm", {arg("cm"), arg("fail", bool_type, false)}};
Coro use_cm(Binds<use_cm_def>, py::handle cm, py::handle fail) {
  AsyncWith block(cm);
  Local v = co_await block.enter();
  Caught err;
  try {
    if (fail.cast<bool>()) raise(PyExc_RuntimeError, "body failed");
  } catch (py::error_already_set& e) {
    err = e;
  }
  Local error = err ? err.value() : py::none();
  co_await block.exit(error);
  co_return v;
}

// async with cm: await aw  (aw raises: its traceback travels to __aexit__)
constexpr Def await_in_cm_def{"await_in_cm", {arg("cm"), arg("aw")}};
Coro await_in_cm(Binds<await_in_cm_def>, py::handle cm, py::handle aw) {
  AsyncWith block(cm);
  co_await block.enter();
  co_await block.run([](py::handle inner) -> Coro {
    co_await inner;
    co_return py::none();
  }(aw));
  co_return py::none();
}

// Raises the same caught error twice, from two copies: each must reach Python intact.
constexpr Def raise_caught_twice_def{"raise_caught_twice", {arg("fn")}};
py::object raise_caught_twice(Binds<raise_caught_twice_def>, py::handle fn) {
  std::optional<py::error_already_set> saved;
  try {
    fn();
  } catch (py::error_already_set& e) {
    saved = e;
  }
  py::list seen;
  for (int i = 0; i < 2; ++i) {
    try {
      throw *saved;
    } VT_CATCH_ALL {
      set_python_error_from_current();
      seen.append(py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
    }
  }
  return seen;
}

// [x async for x in it]
constexpr Def collect_def{"collect", {arg("it")}};
Coro collect(Binds<collect_def>, py::handle it) {
  py::list out;
  py::object iterator = it.attr("__aiter__")();
  for (;;) {
    py::object item = co_await anext_or_end(iterator);
    if (is_end(item)) break;
    out.append(item);
  }
  co_return out;
}

// Every kind of parameter, handed back as they were bound.
constexpr Def signature_probe_def{"signature_probe",
                                  {arg("a", str_type), arg("b", or_none(int_type), None), varargs("rest"),
                                   kwonly("flag", bool_type, true), varkw("extra")},
                                  str_type,
                                  "Probe."};
py::object signature_probe(Binds<signature_probe_def>, py::handle a, py::handle b, py::handle rest, py::handle flag,
                           py::handle extra) {
  return py::make_tuple(a, b, rest, flag, extra);
}

// `obj.x` at a literal name: the site learns the classes it meets.
constexpr Def read_x_def{"read_x", {arg("obj")}};
py::object read_x(Binds<read_x_def>, py::handle obj) { return attr(obj, "x"_n); }

// `obj.m(a)` and `obj.m(a, k=k)` at a literal name: the site learns the classes it meets.
constexpr Def call_m_def{"call_m", {arg("obj"), arg("a")}};
py::object call_m(Binds<call_m_def>, py::handle obj, py::handle a) { return call_method(obj, "m"_n, a); }
constexpr Def call_m_keyword_def{"call_m_keyword", {arg("obj"), arg("a"), arg("k")}};
py::object call_m_keyword(Binds<call_m_keyword_def>, py::handle obj, py::handle a, py::handle k) {
  return call_method(obj, "m"_n, a, "k"_kw = k);
}

// A method for a class body: (the instance's class name, a).
constexpr Def native_m_def{"native_m", {arg("self"), arg("a"), kwonly("k", {}, None)}};
py::object native_m(Binds<native_m_def>, py::handle self, py::handle a, py::handle k) {
  return py::make_tuple("native", attr(py::type::handle_of(self), "__name__"_n), a, k);
}

// A class whose method `m` fails without saying why (a faulty extension's): NULL and no error.
PyObject* null_m(PyObject*, PyObject*) { return nullptr; }
PyMethodDef null_methods[] = {{"m", null_m, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyType_Slot null_slots[] = {{Py_tp_methods, null_methods}, {0, nullptr}};
PyType_Spec null_spec = {"_vorn_runtime_testing.NullMethod", sizeof(PyObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, null_slots};

// ---- Point: a pydantic model with a native method, a native classmethod and a native validator

constexpr Def norm1_def{"norm1", {arg("self")}, int_type, "Manhattan norm."};
py::object norm1(Binds<norm1_def>, py::handle self) { return attr(self, "x"_n) + attr(self, "y"_n); }

constexpr Def ident_def{"ident", {arg("self")}, self_type, "The model itself."};
py::object ident(Binds<ident_def>, py::handle self) { return owned(self); }

constexpr Def origin_def{"origin", {arg("cls")}, self_type};
py::object origin(Binds<origin_def>, py::handle cls) { return call(cls, "x"_kw = 0); }

// Made outside the class builder (pydantic's decorators wrap it), so its qualname is given.
constexpr Def x_not_negative_def{
    "_x_not_negative", {arg("cls"), arg("v", int_type)}, int_type, nullptr, "Point._x_not_negative"};
py::object x_not_negative(Binds<x_not_negative_def>, py::handle cls, py::handle v) {
  if (v < py::int_(0)) raise(PyExc_ValueError, "x must not be negative");
  return owned(v);
}

constexpr Def cpp_throw_def{"cpp_throw", {arg("what", str_type)}};
py::object cpp_throw(Binds<cpp_throw_def>, py::handle what) {
  std::string w = what.cast<std::string>();
  if (w == "runtime") throw std::runtime_error("boom");
  if (w == "cast") return py::int_(py::cast<int>(py::str("x")));
  throw 42;
}

// await aw; return owner  (a frame that holds its owner)
constexpr Def hold_and_wait_def{"hold_and_wait", {arg("aw"), arg("owner")}};
Coro hold_and_wait(Binds<hold_and_wait_def>, py::handle aw, py::handle owner) {
  Tracker t;
  co_await aw;
  co_return owned(owner);
}

// Outcome of `attempt`: ("ok", value) or ("error", exception, str(exception)).
constexpr Def attempt_await_def{"attempt_await", {arg("aw")}};
Coro attempt_await(Binds<attempt_await_def>, py::handle aw) {
  Outcome r = co_await attempt(owned(aw));
  if (r) co_return py::make_tuple("ok", r.value);
  co_return py::make_tuple("error", r.error.value(), r.text());
}
// The same with the awaitable made inside the guard: `fn()` may raise before awaiting.
constexpr Def attempt_made_def{"attempt_made", {arg("fn")}};
Coro attempt_made(Binds<attempt_made_def>, py::handle fn) {
  Outcome r = co_await attempt([&] { return fn(); });
  if (r) co_return py::make_tuple("ok", r.value);
  co_return py::make_tuple("error", r.error.value(), r.text());
}
constexpr Def attempt_sync_def{"attempt_sync", {arg("fn")}};
py::object attempt_sync(Binds<attempt_sync_def>, py::handle fn) {
  Outcome r = attempt_call([&] { return fn(); });
  if (r) return py::make_tuple("ok", r.value);
  return py::make_tuple("error", r.error.value(), r.text());
}
// Formats "{} / {!r}" with two Python objects on the named logger, at WARNING.
constexpr Def log_formatted_def{"log_formatted", {arg("name", str_type), arg("a"), arg("b")}};
py::object log_formatted(Binds<log_formatted_def>, py::handle name, py::handle a, py::handle b) {
  Logger l{py::str(name).cast<std::string>()};
  l.warning("{} / {!r}", a, b);
  return py::none();
}
// Logs "failed: {}" with `exc` attached on the named logger, at ERROR.
constexpr Def log_error_with_def{"log_error_with", {arg("name", str_type), arg("exc")}};
py::object log_error_with(Binds<log_error_with_def>, py::handle name, py::handle exc) {
  Logger l{str(name)};
  l.error_with(exc, "failed: {}", exc);
  return py::none();
}
// Late: looked up on this module at each call.
constexpr Def read_late_def{"read_late", NoParams{}};
py::object read_late(Binds<read_late_def>) {
  static Late target{"patched_target"};
  return target.object();
}

// ---- benchmark subjects: the cheapest calls a module makes (plain C++ functions, called directly)

constexpr Def noop_def{"noop", NoParams{}};
py::object noop(Binds<noop_def>) { return py::none(); }
constexpr Def kw_call_def{"kw_call", {arg("a"), kwonly("b", {}, 1), kwonly("c", {}, 2)}};
py::object kw_call(Binds<kw_call_def>, py::handle a, py::handle b, py::handle c) { return owned(b); }
// A module's logger (made at import) and a line on it: logger.warning("value {}".format(x)).
Logger bench_logger("vorn.bench.log");
constexpr Def log_warning_def{"log_warning", {arg("x")}};
py::object log_warning(Binds<log_warning_def>, py::handle x) {
  bench_logger.warning("value {}", x);
  return py::none();
}

constexpr Def log_levels_def{"log_levels", {arg("name", str_type)}};
Coro log_levels(Binds<log_levels_def>, py::handle name) {
  Logger log(name.cast<std::string>());
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  co_return py::none();
}

// ---- frame-local references, calls, clean-up and recursion

// x = owner; y = [x]; await x.wait(); return y
// Its frame holds `owner` in locals of its own across the suspension.
constexpr Def keep_locals_def{"keep_locals", {arg("owner")}};
Coro keep_locals(Binds<keep_locals_def>, py::handle owner) {
  Tracker t;
  Local x = owner;
  Local<py::list> y;
  y.append(x);
  co_await call_method(x, "wait"_n);
  co_return y;
}

// await owner.wait(kept=owner)   (a keyword value in the await)
constexpr Def keep_keyword_def{"keep_keyword", {arg("owner")}};
Coro keep_keyword(Binds<keep_keyword_def>, py::handle owner) {
  Tracker t;
  Local x = owner;
  co_await call_method(x, "wait"_n, "kept"_kw = x);
  co_return py::none();
}

// try: owner.fail() except Exception as e: err = e; await owner.wait(); return err
// The caught error (whose traceback reaches the frame that raised it) is kept across a suspension.
constexpr Def keep_error_def{"keep_error", {arg("owner")}};
Coro keep_error(Binds<keep_error_def>, py::handle owner) {
  Tracker t;
  Outcome failed = co_await attempt([&] { return call_method(owner, "fail"_n); });
  co_await call_method(owner, "wait"_n);
  co_return failed.error.value();
}

// return await aw
Coro awaited(py::handle aw) {
  Local v = co_await aw;
  co_return v;
}

// await cleanup(error), as a with_cleanup clean-up
Cleanup calling(py::handle cleanup) {
  return [cleanup](py::handle error) -> Coro {
    return [](py::handle f, py::handle e) -> Coro {
      co_await call(f, e);
      co_return py::none();
    }(cleanup, error);
  };
}

// try: return await body finally: await cleanup(error or None)
constexpr Def run_with_cleanup_def{"run_with_cleanup", {arg("body"), arg("cleanup")}};
Coro run_with_cleanup(Binds<run_with_cleanup_def>, py::handle body, py::handle cleanup) {
  Tracker t;
  Local r = co_await with_cleanup(awaited(body), calling(cleanup));
  co_return r;
}

// async with cm: return await aw   (None when cm suppresses)
constexpr Def run_in_def{"run_in", {arg("cm"), arg("aw")}};
Coro run_in(Binds<run_in_def>, py::handle cm, py::handle aw) {
  AsyncWith block(cm);
  co_await block.enter();
  Local r = co_await block.run(awaited(aw));
  co_return r;
}

// ---- Coros awaited by Coros: frames that run in the object of the frame awaiting them

// return (await aw) + 1, through `levels` more such frames; a KeyError met in one is raised
// again there as LookupError (while the KeyError is the one handled)
Coro nested_level(py::handle aw, long levels) {
  Local v;
  try {
    if (levels == 0) {
      v = co_await aw;
    } else {
      v = co_await nested_level(aw, levels - 1);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    Handled error(e);
    raise(PyExc_LookupError, "missing in a nested frame");
  }
  co_return v + py::int_(1);
}
constexpr Def add_nested_def{"add_nested", {arg("aw"), arg("levels", int_type)}};
Coro add_nested(Binds<add_nested_def>, py::handle aw, py::handle levels) {
  Local v = co_await nested_level(aw, levels.cast<long>());
  co_return v;
}

// return await body, with `try: ... finally: await cleanup(error)` in a nested frame
Coro cleanup_level(py::handle body, py::handle cleanup) {
  Local r = co_await with_cleanup(awaited(body), calling(cleanup));
  co_return r;
}
constexpr Def cleanup_nested_def{"cleanup_nested", {arg("body"), arg("cleanup")}};
Coro cleanup_nested(Binds<cleanup_nested_def>, py::handle body, py::handle cleanup) {
  Local r = co_await cleanup_level(body, cleanup);
  co_return r;
}

// x = owner; y = [x]; await x.wait(); return y   (in a nested frame)
Coro keep_level(py::handle owner) {
  Tracker t;
  Local x = owner;
  Local<py::list> y;
  y.append(x);
  co_await call_method(x, "wait"_n);
  co_return y;
}
constexpr Def keep_nested_def{"keep_nested", {arg("owner")}};
Coro keep_nested(Binds<keep_nested_def>, py::handle owner) {
  Local y = co_await keep_level(owner);
  co_return y;
}

// return 0 if n == 0 else await count_level(n - 1) + 1, each level a nested frame
Coro count_level(long n) {
  if (n == 0) co_return py::int_(0);
  Local below = co_await count_level(n - 1);
  co_return below + py::int_(1);
}
constexpr Def nest_nested_def{"nest_nested", {arg("n", int_type)}, int_type};
Coro nest_nested(Binds<nest_nested_def>, py::handle n) {
  Local r = co_await count_level(n.cast<long>());
  co_return r;
}

// return 0 if n == 0 else await nest(n - 1) + 1   (native all the way down)
constexpr Def nest_def{"nest", {arg("n", int_type)}, int_type};
Coro nest(Binds<nest_def>, py::handle n) {
  long depth = n.cast<long>();
  if (depth == 0) co_return py::int_(0);
  Local f = n;  // unused; a Local in every level's frame
  Local below = co_await call(Late{"nest", "_vorn_runtime_testing"}.object(), depth - 1);
  co_return below + py::int_(1);
}

// return fn(x)   (a native level in a recursion)
constexpr Def call_back_def{"call_back", {arg("fn"), arg("x")}};
py::object call_back(Binds<call_back_def>, py::handle fn, py::handle x) { return call(fn, x); }

// for _ in range(n): fn()   (each result dropped here: a free from native code when it is new)
constexpr Def drop_results_def{"drop_results", {arg("fn"), arg("n", int_type)}};
py::object drop_results(Binds<drop_results_def>, py::handle fn, py::handle n) {
  for (long i = 0, times = n.cast<long>(); i < times; ++i) call(fn);
  return py::none();
}

// `a, b, c = value` through the runtime's unpacking.
constexpr Def unpack3_def{"unpack3", {arg("value")}};
py::object unpack3(Binds<unpack3_def>, py::handle value) {
  auto [x, y, z] = unpack<3>(value);
  return py::make_tuple(x, y, z);
}

// f(1, x=2), f(*args, x=3, **kwargs): the runtime's calls.
constexpr Def call_keywords_def{"call_keywords", {arg("f")}};
py::object call_keywords(Binds<call_keywords_def>, py::handle f) { return call(f, 1, "x"_kw = 2); }
constexpr Def call_spread_def{"call_spread", {arg("f"), arg("args"), arg("kwargs")}};
py::object call_spread(Binds<call_spread_def>, py::handle f, py::handle args, py::handle kwargs) {
  return call(f, *args, "x"_kw = 3, **kwargs);
}
constexpr Def call_method_keywords_def{"call_method_keywords", {arg("obj"), arg("name", str_type)}};
py::object call_method_keywords(Binds<call_method_keywords_def>, py::handle obj, py::handle name) {
  return call_method(obj, name, "x"_kw = 2);
}

// Raises ValueError("step") while a guard runs `fn` on the way out: the step's error wins.
constexpr Def guarded_step_def{"guarded_step", {arg("fn")}};
py::object guarded_step(Binds<guarded_step_def>, py::handle fn) {
  Defer after([fn] { call(fn); });
  raise(PyExc_ValueError, "step");
}

// try: fn() except: raise RuntimeError("while handling")   (in a C++ catch block)
constexpr Def raise_while_handling_def{"raise_while_handling", {arg("fn")}};
py::object raise_while_handling(Binds<raise_while_handling_def>, py::handle fn) {
  try {
    call(fn);
  } catch (py::error_already_set& e) {
    Handled error(e);
    raise(PyExc_RuntimeError, "while handling");
  }
  return py::none();
}

// try: try: fn() except: raise RuntimeError("while handling")  except: pass
// Both errors, and what they hold, are freed in native code, at the end of the outer handler.
constexpr Def drop_raised_while_handling_def{"drop_raised_while_handling", {arg("fn")}};
py::object drop_raised_while_handling(Binds<drop_raised_while_handling_def>, py::handle fn) {
  try {
    try {
      call(fn);
    } catch (py::error_already_set& e) {
      Handled error(e);
      raise(PyExc_RuntimeError, "while handling");
    }
  } catch (py::error_already_set&) {
  }
  return py::none();
}

// try: fail() except Exception as error: return then(error)   (Python called in a C++ catch block)
constexpr Def call_in_catch_def{"call_in_catch", {arg("fail"), arg("then")}};
py::object call_in_catch(Binds<call_in_catch_def>, py::handle fail, py::handle then) {
  try {
    call(fail);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    Handled error(e);
    return call(then, error.value());
  }
  return py::none();
}

// try: await aw except Exception as error: return then(error)
constexpr Def call_in_catch_async_def{"call_in_catch_async", {arg("aw"), arg("then")}};
Coro call_in_catch_async(Binds<call_in_catch_async_def>, py::handle aw, py::handle then) {
  Local r;
  try {
    co_await aw;
  } VT_CATCH_ALL {
    Handled error = caught_exception();
    r = call(then, error.value());
  }
  co_return r;
}

// try: fn() except Exception: try: raise RuntimeError("while handling") except RuntimeError: pass
// An error a module raises and handles inside one call; its context holds fn's frames.
void raise_and_handle(py::handle fn) {
  try {
    try {
      call(fn);
    } catch (py::error_already_set& e) {
      Handled error(e);
      raise(PyExc_RuntimeError, "while handling");
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
}
constexpr Def handle_inside_def{"handle_inside", {arg("fn")}};
py::object handle_inside(Binds<handle_inside_def>, py::handle fn) {
  raise_and_handle(fn);
  return py::none();
}
// The same in a coroutine, which then awaits aw.
constexpr Def handle_inside_then_def{"handle_inside_then", {arg("fn"), arg("aw")}};
Coro handle_inside_then(Binds<handle_inside_then_def>, py::handle fn, py::handle aw) {
  raise_and_handle(fn);
  Local v = co_await aw;
  co_return v;
}

// try: raise ValueError("in body") finally: await cleanup()
constexpr Def raise_before_cleanup_def{"raise_before_cleanup", {arg("cleanup")}};
Coro raise_before_cleanup(Binds<raise_before_cleanup_def>, py::handle cleanup) {
  co_await with_cleanup(
      []() -> Coro {
        raise(PyExc_ValueError, "in body");
        co_return py::none();
      }(),
      [cleanup](py::handle) -> Coro {
        return [](py::handle f) -> Coro {
          co_await call(f);
          co_return py::none();
        }(cleanup);
      });
  co_return py::none();
}

// Makes a Logger for `name`, logs nothing and drops it.
constexpr Def drop_logger_def{"drop_logger", {arg("name", str_type)}};
py::object drop_logger(Binds<drop_logger_def>, py::handle name) {
  Logger l{str(name)};
  l.object();
  return py::none();
}

// make_closure(x) returns a nested `get` that returns x.
constexpr Def closure_get_def{"get", NoParams{}, {}, nullptr, "make_closure.<locals>.get"};
py::object closure_get(Binds<closure_get_def> fn) { return owned(fn.captured(0)); }
Closure<closure_get> closure_get_fn;
constexpr Def make_closure_def{"make_closure", {arg("x")}};
py::object make_closure(Binds<make_closure_def>, py::handle x) { return closure_get_fn.make({x}); }

// make_coroutine_closure(x) returns a nested coroutine function `get` that awaits aw, then returns x.
constexpr Def coroutine_closure_get_def{"get", {arg("aw")}, {}, nullptr, "make_coroutine_closure.<locals>.get"};
Coro coroutine_closure_get(Binds<coroutine_closure_get_def> fn, py::handle aw) {
  co_await aw;
  co_return owned(fn.captured(0));
}
Closure<coroutine_closure_get> coroutine_closure_get_fn;
constexpr Def make_coroutine_closure_def{"make_coroutine_closure", {arg("x")}};
py::object make_coroutine_closure(Binds<make_coroutine_closure_def>, py::handle x) {
  return coroutine_closure_get_fn.make({x});
}

// ---- child_process.hpp: the pipe layer of the run-python sandbox

// Up to n lines of a pipe through one LineReader, each within `timeout` seconds (None for a
// wait that passed its deadline).
constexpr Def child_read_lines_def{"child_read_lines",
                                   {arg("fd", int_type), arg("n", int_type), arg("timeout", float_type)}};
py::object child_read_lines(Binds<child_read_lines_def>, py::handle fd, py::handle n, py::handle timeout) {
  int pipe_fd = fd.cast<int>();
  child::set_nonblocking(pipe_fd);
  child::LineReader reader;
  py::list out;
  for (long i = 0, count = n.cast<long>(); i < count; ++i) {
    std::optional<std::string> line = reader.read_line(pipe_fd, child::deadline_after(timeout.cast<double>()));
    if (line) {
      out.append(py::bytes(*line));
    } else {
      out.append(py::none());
    }
  }
  return out;
}
// Whether all of `data` went into the pipe within `timeout` seconds.
constexpr Def child_write_all_def{"child_write_all",
                                  {arg("fd", int_type), arg("data", bytes_type), arg("timeout", float_type)}};
py::object child_write_all(Binds<child_write_all_def>, py::handle fd, py::handle data, py::handle timeout) {
  int pipe_fd = fd.cast<int>();
  child::set_nonblocking(pipe_fd);
  std::string bytes = data.cast<std::string>();
  return py::bool_(child::write_all(pipe_fd, bytes, child::deadline_after(timeout.cast<double>())));
}
// Starts a drain on `fd`, calls feed() (which writes to the other end), stops the drain and
// returns the tail it kept.
constexpr Def child_drain_tail_def{"child_drain_tail", {arg("fd", int_type), arg("feed")}};
py::object child_drain_tail(Binds<child_drain_tail_def>, py::handle fd, py::handle feed) {
  child::StderrDrain drain(fd.cast<int>());
  feed();
  drain.stop();
  return py::bytes(drain.tail());
}

// ---- line_channel.hpp: the line channel of a child, on the pipe layer

constexpr Held<child::Channel> channel_slot{"_vorn_runtime_testing.Channel"};

child::Channel& channel_in(py::handle channel) {
  child::Channel* ch = channel_slot.in(channel);
  if (!ch) raise(PyExc_TypeError, "not a channel");
  return *ch;
}

// The channel of `proc` (anything with the pipes of a subprocess.Popen), owned by the value returned.
constexpr Def channel_open_def{"channel_open", {arg("proc")}};
py::object channel_open(Binds<channel_open_def>, py::handle proc) {
  return channel_slot.wrap(std::make_unique<child::Channel>(proc));
}
// Whether `text` and "\n" went to the child, in its input's codec, within `timeout` seconds.
constexpr Def channel_write_line_def{"channel_write_line",
                                     {arg("channel"), arg("text", str_type), arg("timeout", float_type)}};
py::object channel_write_line(Binds<channel_write_line_def>, py::handle channel, py::handle text, py::handle timeout) {
  child::Channel& ch = channel_in(channel);
  return py::bool_(ch.write(ch.encode_line(text), child::deadline_after(timeout.cast<double>())));
}
// The next line, decoded, or None when `timeout` seconds passed first.
constexpr Def channel_read_line_def{"channel_read_line", {arg("channel"), arg("timeout", float_type)}};
py::object channel_read_line(Binds<channel_read_line_def>, py::handle channel, py::handle timeout) {
  std::optional<py::object> line = channel_in(channel).read_line(child::deadline_after(timeout.cast<double>()));
  return line ? *line : py::none();
}
// The end of the child's standard error, its drain stopped.
constexpr Def channel_stop_drain_def{"channel_stop_drain", {arg("channel")}};
py::object channel_stop_drain(Binds<channel_stop_drain_def>, py::handle channel) {
  return py::bytes(channel_in(channel).stop_drain());
}
// The reply to request `id` (validated by `reply_model`) after writing `request` as a line, or None
// when `timeout` seconds passed first; a blank line raises RuntimeError("blank reply").
constexpr Def channel_exchange_def{
    "channel_exchange",
    {arg("channel"), arg("request", str_type), arg("id"), arg("timeout", float_type), arg("reply_model")}};
py::object channel_exchange(Binds<channel_exchange_def>, py::handle channel, py::handle request, py::handle id,
                            py::handle timeout, py::handle reply_model) {
  child::Channel& ch = channel_in(channel);
  std::optional<py::object> reply = child::exchange(
      ch, ch.encode_line(request), id, child::deadline_after(timeout.cast<double>()), reply_model, "blank reply");
  return reply ? *reply : py::none();
}
// The notification line of `method`.
constexpr Def child_notification_line_def{"child_notification_line", {arg("method", str_type)}};
py::object child_notification_line(Binds<child_notification_line_def>, py::handle method) {
  return py::bytes(child::notification_line(method.cast<std::string>().c_str()));
}
constexpr Def child_stop_def{"child_stop", {arg("proc"), arg("grace", float_type)}};
py::object child_stop(Binds<child_stop_def>, py::handle proc, py::handle grace) {
  child::stop_child(proc, grace.cast<double>());
  return py::none();
}
constexpr Def child_close_pipes_def{"child_close_pipes", {arg("proc")}};
py::object child_close_pipes(Binds<child_close_pipes_def>, py::handle proc) {
  child::close_pipes(proc);
  return py::none();
}
constexpr Def child_without_terminal_codes_def{"child_without_terminal_codes", {arg("text", bytes_type)}};
py::object child_without_terminal_codes(Binds<child_without_terminal_codes_def>, py::handle text) {
  return py::bytes(child::without_terminal_codes(text.cast<std::string>()));
}
constexpr Def child_add_tail_note_def{"child_add_tail_note",
                                      {arg("exc"), arg("tail", bytes_type), arg("heading", str_type)}};
py::object child_add_tail_note(Binds<child_add_tail_note_def>, py::handle exc, py::handle tail, py::handle heading) {
  std::string text = heading.cast<std::string>();
  child::add_tail_note(exc, tail.cast<std::string>(), text.c_str());
  return py::none();
}

// ---- vt::Held: a C++ object a Python value owns

int g_held_freed = 0;
struct HeldProbe {
  long value;
  ~HeldProbe() { ++g_held_freed; }
};
constexpr Held<HeldProbe> probe_slot{"_vorn_runtime_testing.HeldProbe"};
constexpr Held<HeldProbe> other_slot{"_vorn_runtime_testing.OtherProbe"};

// A value that owns a probe holding `value` (of the other holder when `other`).
constexpr Def held_wrap_def{"held_wrap", {arg("value", int_type), kwonly("other", bool_type, false)}};
py::object held_wrap(Binds<held_wrap_def>, py::handle value, py::handle other) {
  auto probe = std::make_unique<HeldProbe>(HeldProbe{value.cast<long>()});
  return (truthy(other) ? other_slot : probe_slot).wrap(std::move(probe));
}
// The value of the probe `holder` owns, or None when it owns none of this holder's.
constexpr Def held_value_def{"held_value", {arg("holder")}};
py::object held_value(Binds<held_value_def>, py::handle holder) {
  HeldProbe* probe = probe_slot.in(holder);
  return probe ? py::object(py::int_(probe->value)) : py::object(py::none());
}
constexpr Def held_freed_def{"held_freed", NoParams{}, int_type};
py::object held_freed(Binds<held_freed_def>) { return py::int_(g_held_freed); }

}  // namespace

VT_MODULE("Runtime test helpers.") {
  m.def<add_after>();
  m.def<await_n>();
  m.def<guarded_wait>();
  m.def<destroyed_count>();
  m.def<reraise_from>();
  m.def<use_cm>();
  m.def<await_in_cm>();
  m.def<raise_caught_twice>();
  m.def<collect>();
  m.def<signature_probe>();
  m.def<read_x>();

  {
    ClassBuilder model("Point", {import_from("pydantic", "BaseModel")});
    py::object validator = import_from("pydantic", "field_validator")("x");
    model.doc("A point.")
        .field("x", int_type.object())
        .field("y", int_type.object(), py::int_(0))
        .method<norm1>()
        .method<ident>()
        .classmethod<origin>()
        .class_attr("_x_not_negative", validator(builtin("classmethod")(function<x_not_negative>())));
    m.add("Point", model.build());
  }
  m.add("Color", ClassBuilder("Color", {import_from("enum", "Enum")})
                     .class_attr("RED", py::str("red"))
                     .class_attr("BLUE", py::str("blue"))
                     .build());
  m.add("Movie", ClassBuilder("Movie", {import_from("typing", "TypedDict")})
                     .kw("total", py::bool_(false))
                     .doc("A movie.")
                     .field("title", str_type.object())
                     .field("year", int_type.object())
                     .build());
  m.def<cpp_throw>();
  m.def<hold_and_wait>();
  m.def<attempt_await>();
  m.def<attempt_made>();
  m.def<attempt_sync>();
  m.def<log_formatted>();
  m.def<log_error_with>();
  m.add("patched_target", py::str("original"));
  m.def<read_late>();
  m.def<noop>();
  m.def<kw_call>();
  m.def<log_warning>();
  m.def<log_levels>();
  m.def<keep_locals>();
  m.def<keep_keyword>();
  m.def<keep_error>();
  m.def<run_with_cleanup>();
  m.def<run_in>();
  m.def<nest>();
  m.def<add_nested>();
  m.def<cleanup_nested>();
  m.def<keep_nested>();
  m.def<nest_nested>();
  m.def<call_back>();
  m.def<drop_results>();
  m.def<unpack3>();
  m.def<call_keywords>();
  m.def<call_spread>();
  m.def<call_method_keywords>();
  m.def<call_m>();
  m.def<call_m_keyword>();
  m.def<native_m>();
  m.add("NullMethod", py::reinterpret_steal<py::object>(PyType_FromSpec(&null_spec)));
  m.def<guarded_step>();
  m.def<raise_while_handling>();
  m.def<drop_raised_while_handling>();
  m.def<call_in_catch>();
  m.def<call_in_catch_async>();
  m.def<handle_inside>();
  m.def<handle_inside_then>();
  m.def<raise_before_cleanup>();
  m.def<drop_logger>();
  m.def<make_closure>();
  m.def<make_coroutine_closure>();
  m.def<child_read_lines>();
  m.def<child_write_all>();
  m.def<child_drain_tail>();
  m.def<channel_open>();
  m.def<channel_write_line>();
  m.def<channel_read_line>();
  m.def<channel_stop_drain>();
  m.def<channel_exchange>();
  m.def<child_notification_line>();
  m.def<child_stop>();
  m.def<child_close_pipes>();
  m.def<child_without_terminal_codes>();
  m.def<child_add_tail_note>();
  m.def<held_wrap>();
  m.def<held_value>();
  m.def<held_freed>();
}
