// Test-only module: small C++ coroutines and functions that show the runtime's promises
// against real asyncio, inspect, pydantic and LangChain. Not shipped.
#include "vorn/runtime.hpp"

// The run-python sandbox's pipe layer, tested on its own.
#include "../../src/vorn_tools/code_interpreter/code_sandbox/child_process.hpp"

using namespace vt;

namespace {
// Counts frames destroyed, to show destructors run on cancellation and close().
int g_destroyed = 0;
struct Tracker {
  ~Tracker() { ++g_destroyed; }
};

// return (await aw) + x + y
constexpr Def add_after_def{"add_after", {arg("aw"), arg("x", int_type), arg("y", int_type, 1)}, int_type, "Adds."};
Coro add_after(Args<add_after_def> a) {
  Local v = co_await a["aw"];
  co_return v + a["x"] + a["y"];
}

// for _ in range(n): await factory()
constexpr Def await_n_def{"await_n", {arg("factory"), arg("n", int_type)}};
Coro await_n(Args<await_n_def> a) {
  long n = a["n"].cast<long>();
  py::handle f = a["factory"];
  for (long i = 0; i < n; ++i) co_await call(f);
  co_return py::none();
}

// Awaits forever-ish, recording what happened: cancellation reaches this frame.
constexpr Def guarded_wait_def{"guarded_wait", {arg("aw"), arg("log")}};
Coro guarded_wait(Args<guarded_wait_def> a) {
  Tracker t;
  py::handle log = a["log"];
  try {
    co_await a["aw"];
    call_method(log, "append"_n, "done");
  } catch (py::error_already_set& e) {
    call_method(log, "append"_n, attr(e.type(), "__name__"_n));
    throw;
  }
  co_return py::none();
}

constexpr Def destroyed_count_def{"destroyed_count", NoParams{}, int_type};
py::object destroyed_count(Args<destroyed_count_def>) { return py::int_(g_destroyed); }

// Raises ValueError(msg) from whatever awaiting `aw` raised.
constexpr Def reraise_from_def{"reraise_from", {arg("aw"), arg("msg", str_type)}};
Coro reraise_from(Args<reraise_from_def> a) {
  Caught err;
  try {
    co_await a["aw"];
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    err = e;
  }
  if (err) raise_from(PyExc_ValueError, a["msg"].cast<std::string>(), *err);
  co_return py::str("no error");
}

// async with cm as v: record v; maybe raise
constexpr Def use_cm_def{"use_cm", {arg("cm"), arg("fail", bool_type, false)}};
Coro use_cm(Args<use_cm_def> a) {
  AsyncWith cm(a["cm"]);
  Local v = co_await cm.enter();
  Caught err;
  try {
    if (a["fail"].cast<bool>()) raise(PyExc_RuntimeError, "body failed");
  } catch (py::error_already_set& e) {
    err = e;
  }
  Local error = err ? err.value() : py::none();
  co_await cm.exit(error);
  co_return v;
}

// async with cm: await aw  (aw raises: its traceback travels to __aexit__)
constexpr Def await_in_cm_def{"await_in_cm", {arg("cm"), arg("aw")}};
Coro await_in_cm(Args<await_in_cm_def> a) {
  AsyncWith cm(a["cm"]);
  co_await cm.enter();
  co_await cm.run([](py::handle aw) -> Coro {
    co_await aw;
    co_return py::none();
  }(a["aw"]));
  co_return py::none();
}

// Raises the same caught error twice, from two copies: each must reach Python intact.
constexpr Def raise_caught_twice_def{"raise_caught_twice", {arg("fn")}};
py::object raise_caught_twice(Args<raise_caught_twice_def> a) {
  std::optional<py::error_already_set> saved;
  try {
    a["fn"]();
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
Coro collect(Args<collect_def> a) {
  py::list out;
  py::object it = a["it"].attr("__aiter__")();
  for (;;) {
    py::object item = co_await anext_or_end(it);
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
py::object signature_probe(Args<signature_probe_def> a) {
  return py::make_tuple(a["a"], a["b"], a["rest"], a["flag"], a["extra"]);
}

// ---- Point: a pydantic model with a native method, a native classmethod and a native validator

constexpr Def norm1_def{"norm1", {arg("self")}, int_type, "Manhattan norm."};
py::object norm1(Args<norm1_def> a) { return attr(a["self"], "x"_n) + attr(a["self"], "y"_n); }

constexpr Def ident_def{"ident", {arg("self")}, self_type, "The model itself."};
py::object ident(Args<ident_def> a) { return py::reinterpret_borrow<py::object>(a["self"]); }

constexpr Def origin_def{"origin", {arg("cls")}, self_type};
py::object origin(Args<origin_def> a) { return call(a["cls"], "x"_kw = 0); }

// Made outside the class builder (pydantic's decorators wrap it), so its qualname is given.
constexpr Def x_not_negative_def{
    "_x_not_negative", {arg("cls"), arg("v", int_type)}, int_type, nullptr, "Point._x_not_negative"};
py::object x_not_negative(Args<x_not_negative_def> a) {
  if (a["v"] < py::int_(0)) raise(PyExc_ValueError, "x must not be negative");
  return a["v"];
}

constexpr Def cpp_throw_def{"cpp_throw", {arg("what", str_type)}};
py::object cpp_throw(Args<cpp_throw_def> a) {
  std::string w = a["what"].cast<std::string>();
  if (w == "runtime") throw std::runtime_error("boom");
  if (w == "cast") return py::int_(py::cast<int>(py::str("x")));
  throw 42;
}

// await aw; return owner  (a frame that holds its owner)
constexpr Def hold_and_wait_def{"hold_and_wait", {arg("aw"), arg("owner")}};
Coro hold_and_wait(Args<hold_and_wait_def> a) {
  Tracker t;
  py::handle owner = a["owner"];
  co_await a["aw"];
  co_return py::reinterpret_borrow<py::object>(owner);
}

// Outcome of `attempt`: ("ok", value) or ("error", exception, str(exception)).
constexpr Def attempt_await_def{"attempt_await", {arg("aw")}};
Coro attempt_await(Args<attempt_await_def> a) {
  Outcome r = co_await attempt(py::reinterpret_borrow<py::object>(a["aw"]));
  if (r) co_return py::make_tuple("ok", r.value);
  co_return py::make_tuple("error", r.error->value(), r.text());
}
// The same with the awaitable made inside the guard: `fn()` may raise before awaiting.
constexpr Def attempt_made_def{"attempt_made", {arg("fn")}};
Coro attempt_made(Args<attempt_made_def> a) {
  py::handle fn = a["fn"];
  Outcome r = co_await attempt([&] { return fn(); });
  if (r) co_return py::make_tuple("ok", r.value);
  co_return py::make_tuple("error", r.error->value(), r.text());
}
constexpr Def attempt_sync_def{"attempt_sync", {arg("fn")}};
py::object attempt_sync(Args<attempt_sync_def> a) {
  Outcome r = attempt_call([&] { return a["fn"](); });
  if (r) return py::make_tuple("ok", r.value);
  return py::make_tuple("error", r.error->value(), r.text());
}
// Formats "{} / {!r}" with two Python objects on the named logger, at WARNING.
constexpr Def log_formatted_def{"log_formatted", {arg("name", str_type), arg("a"), arg("b")}};
py::object log_formatted(Args<log_formatted_def> a) {
  Logger l{py::str(a["name"]).cast<std::string>()};
  l.warning("{} / {!r}", a["a"], a["b"]);
  return py::none();
}
// Late: looked up on this module at each call.
constexpr Def read_late_def{"read_late", NoParams{}};
py::object read_late(Args<read_late_def>) {
  static Late target{"patched_target"};
  return target.get();
}

// ---- benchmark subjects: the cheapest calls a module makes (plain C++ functions, called directly)

constexpr Def noop_def{"noop", NoParams{}};
py::object noop(Args<noop_def>) { return py::none(); }
constexpr Def kw_call_def{"kw_call", {arg("a"), kwonly("b", {}, 1), kwonly("c", {}, 2)}};
py::object kw_call(Args<kw_call_def> a) { return py::reinterpret_borrow<py::object>(a["b"]); }

constexpr Def log_levels_def{"log_levels", {arg("name", str_type)}};
Coro log_levels(Args<log_levels_def> a) {
  Logger log(a["name"].cast<std::string>());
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
Coro keep_locals(Args<keep_locals_def> a) {
  Tracker t;
  Local x = a["owner"];
  Local<py::list> y;
  y.append(x);
  co_await call_method(x, "wait"_n);
  co_return y;
}

// await owner.wait(kept=owner)   (a keyword value in the await)
constexpr Def keep_keyword_def{"keep_keyword", {arg("owner")}};
Coro keep_keyword(Args<keep_keyword_def> a) {
  Tracker t;
  Local x = a["owner"];
  co_await call_method(x, "wait"_n, "kept"_kw = x);
  co_return py::none();
}

// try: owner.fail() except Exception as e: err = e; await owner.wait(); return err
// The caught error (whose traceback reaches the frame that raised it) is kept across a suspension.
constexpr Def keep_error_def{"keep_error", {arg("owner")}};
Coro keep_error(Args<keep_error_def> a) {
  Tracker t;
  py::handle owner = a["owner"];
  Outcome failed = co_await attempt([&] { return call_method(owner, "fail"_n); });
  co_await call_method(owner, "wait"_n);
  co_return failed.error.value();
}

// try: return await body finally: await cleanup(error or None)
constexpr Def run_with_cleanup_def{"run_with_cleanup", {arg("body"), arg("cleanup")}};
Coro run_with_cleanup(Args<run_with_cleanup_def> a) {
  Tracker t;
  py::handle body = a["body"], cleanup = a["cleanup"];
  Local r = co_await with_cleanup(
      [](py::handle aw) -> Coro {
        Local v = co_await aw;
        co_return v;
      }(body),
      [cleanup](py::handle error) -> Coro {
        return [](py::handle f, py::handle e) -> Coro {
          co_await call(f, e);
          co_return py::none();
        }(cleanup, error);
      });
  co_return r;
}

// async with cm: return await aw   (None when cm suppresses)
constexpr Def run_in_def{"run_in", {arg("cm"), arg("aw")}};
Coro run_in(Args<run_in_def> a) {
  AsyncWith cm(a["cm"]);
  co_await cm.enter();
  Local r = co_await cm.run([](py::handle aw) -> Coro {
    Local v = co_await aw;
    co_return v;
  }(a["aw"]));
  co_return r;
}

// return 0 if n == 0 else await nest(n - 1) + 1   (native all the way down)
constexpr Def nest_def{"nest", {arg("n", int_type)}, int_type};
Coro nest(Args<nest_def> a) {
  long n = a["n"].cast<long>();
  if (n == 0) co_return py::int_(0);
  Local f = a["n"];  // unused; a Local in every level's frame
  Local below = co_await call(Late{"nest", "_vorn_runtime_testing"}.get(), n - 1);
  co_return below + py::int_(1);
}

// return fn(x)   (a native level in a recursion)
constexpr Def call_back_def{"call_back", {arg("fn"), arg("x")}};
py::object call_back(Args<call_back_def> a) { return call(a["fn"], a["x"]); }

// `a, b, c = value` through the runtime's unpacking.
constexpr Def unpack3_def{"unpack3", {arg("value")}};
py::object unpack3(Args<unpack3_def> a) {
  auto [x, y, z] = unpack<3>(a["value"]);
  return py::make_tuple(x, y, z);
}

// f(1, x=2), f(*args, x=3, **kwargs): the runtime's calls.
constexpr Def call_keywords_def{"call_keywords", {arg("f")}};
py::object call_keywords(Args<call_keywords_def> a) { return call(a["f"], 1, "x"_kw = 2); }
constexpr Def call_spread_def{"call_spread", {arg("f"), arg("args"), arg("kwargs")}};
py::object call_spread(Args<call_spread_def> a) { return call(a["f"], *a["args"], "x"_kw = 3, **a["kwargs"]); }
constexpr Def call_method_keywords_def{"call_method_keywords", {arg("obj"), arg("name", str_type)}};
py::object call_method_keywords(Args<call_method_keywords_def> a) {
  return call_method(a["obj"], a["name"], "x"_kw = 2);
}

// Raises ValueError("step") while a guard runs `fn` on the way out: the step's error wins.
constexpr Def guarded_step_def{"guarded_step", {arg("fn")}};
py::object guarded_step(Args<guarded_step_def> a) {
  py::handle fn = a["fn"];
  Defer after([fn] { call(fn); });
  raise(PyExc_ValueError, "step");
}

// try: fn() except: raise RuntimeError("while handling")   (in a C++ catch block)
constexpr Def raise_while_handling_def{"raise_while_handling", {arg("fn")}};
py::object raise_while_handling(Args<raise_while_handling_def> a) {
  try {
    call(a["fn"]);
  } catch (py::error_already_set&) {
    raise(PyExc_RuntimeError, "while handling");
  }
  return py::none();
}

// Makes a Logger for `name`, logs nothing and drops it.
constexpr Def drop_logger_def{"drop_logger", {arg("name", str_type)}};
py::object drop_logger(Args<drop_logger_def> a) {
  Logger l{str(a["name"])};
  l.get();
  return py::none();
}

// make_closure(x) returns a nested `get` that returns x.
constexpr Def closure_get_def{"get", NoParams{}, {}, nullptr, "make_closure.<locals>.get"};
py::object closure_get(Args<closure_get_def> c) { return py::reinterpret_borrow<py::object>(c.captured(0)); }
Closure<closure_get> closure_get_fn;
constexpr Def make_closure_def{"make_closure", {arg("x")}};
py::object make_closure(Args<make_closure_def> a) { return closure_get_fn.make({a["x"]}); }

// make_coroutine_closure(x) returns a nested coroutine function `get` that awaits aw, then returns x.
constexpr Def coroutine_closure_get_def{"get", {arg("aw")}, {}, nullptr, "make_coroutine_closure.<locals>.get"};
Coro coroutine_closure_get(Args<coroutine_closure_get_def> c) {
  co_await c["aw"];
  co_return py::reinterpret_borrow<py::object>(c.captured(0));
}
Closure<coroutine_closure_get> coroutine_closure_get_fn;
constexpr Def make_coroutine_closure_def{"make_coroutine_closure", {arg("x")}};
py::object make_coroutine_closure(Args<make_coroutine_closure_def> a) {
  return coroutine_closure_get_fn.make({a["x"]});
}

// ---- child_process.hpp: the pipe layer of the run-python sandbox

// Up to n lines of a pipe through one LineReader, each within `timeout` seconds (None for a
// wait that passed its deadline).
constexpr Def child_read_lines_def{"child_read_lines",
                                   {arg("fd", int_type), arg("n", int_type), arg("timeout", float_type)}};
py::object child_read_lines(Args<child_read_lines_def> a) {
  int fd = a["fd"].cast<int>();
  child::set_nonblocking(fd);
  child::LineReader reader;
  py::list out;
  for (long i = 0, n = a["n"].cast<long>(); i < n; ++i) {
    std::optional<std::string> line = reader.read_line(fd, child::deadline_after(a["timeout"].cast<double>()));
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
py::object child_write_all(Args<child_write_all_def> a) {
  int fd = a["fd"].cast<int>();
  child::set_nonblocking(fd);
  std::string data = a["data"].cast<std::string>();
  return py::bool_(child::write_all(fd, data, child::deadline_after(a["timeout"].cast<double>())));
}
// Starts a drain on `fd`, calls feed() (which writes to the other end), stops the drain and
// returns the tail it kept.
constexpr Def child_drain_tail_def{"child_drain_tail", {arg("fd", int_type), arg("feed")}};
py::object child_drain_tail(Args<child_drain_tail_def> a) {
  child::StderrDrain drain(a["fd"].cast<int>());
  a["feed"]();
  drain.stop();
  return py::bytes(drain.tail());
}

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

  {
    ClassBuilder model("Point", {import_from("pydantic", "BaseModel")});
    py::object validator = import_from("pydantic", "field_validator")("x");
    model.doc("A point.")
        .field("x", int_type.object())
        .field("y", int_type.object(), py::int_(0))
        .method<norm1>()
        .method<ident>()
        .classmethod<origin>()
        .attr("_x_not_negative", validator(builtin("classmethod")(function<x_not_negative>())));
    m.add("Point", model.build());
  }
  m.add("Color", ClassBuilder("Color", {import_from("enum", "Enum")})
                     .attr("RED", py::str("red"))
                     .attr("BLUE", py::str("blue"))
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
  m.add("patched_target", py::str("original"));
  m.def<read_late>();
  m.def<noop>();
  m.def<kw_call>();
  m.def<log_levels>();
  m.def<keep_locals>();
  m.def<keep_keyword>();
  m.def<keep_error>();
  m.def<run_with_cleanup>();
  m.def<run_in>();
  m.def<nest>();
  m.def<call_back>();
  m.def<unpack3>();
  m.def<call_keywords>();
  m.def<call_spread>();
  m.def<call_method_keywords>();
  m.def<guarded_step>();
  m.def<raise_while_handling>();
  m.def<drop_logger>();
  m.def<make_closure>();
  m.def<make_coroutine_closure>();
  m.def<child_read_lines>();
  m.def<child_write_all>();
  m.def<child_drain_tail>();
}
