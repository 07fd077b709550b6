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
}  // namespace

VT_MODULE("Runtime test helpers.") {
  py::object str_t = builtin("str"), int_t = builtin("int");

  // async def add_after(aw, x: int, y: int = 1) -> int: return (await aw) + x + y
  m.def_coroutine({"add_after", {legacy_arg("aw"), legacy_arg("x", int_t), legacy_arg("y", int_t, py::int_(1))}, int_t, "Adds."},
                  [](ArgView a) -> Coro {
                    Local v = co_await a[0];
                    co_return v + a[1] + a[2];
                  });

  // async def await_n(factory, n): for _ in range(n): await factory()
  m.def_coroutine({"await_n", {legacy_arg("factory"), legacy_arg("n", int_t)}, {}, nullptr}, [](ArgView a) -> Coro {
    long n = a[1].cast<long>();
    py::handle f = a[0];
    for (long i = 0; i < n; ++i) co_await call(f);
    co_return py::none();
  });

  // Awaits forever-ish, recording what happened: cancellation reaches this frame.
  m.def_coroutine({"guarded_wait", {legacy_arg("aw"), legacy_arg("log")}, {}, nullptr}, [](ArgView a) -> Coro {
    Tracker t;
    py::handle log = a[1];
    try {
      co_await a[0];
      call_method(log, "append"_n, "done");
    } catch (py::error_already_set& e) {
      call_method(log, "append"_n, attr(e.type(), "__name__"_n));
      throw;
    }
    co_return py::none();
  });

  m.def({"destroyed_count", {}, int_t, nullptr}, [](ArgView&) -> py::object { return py::int_(g_destroyed); });

  // Raises ValueError(msg) from whatever awaiting `aw` raised.
  m.def_coroutine({"reraise_from", {legacy_arg("aw"), legacy_arg("msg", str_t)}, {}, nullptr}, [](ArgView a) -> Coro {
    Caught err;
    try {
      co_await a[0];
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      err = e;
    }
    if (err) raise_from(PyExc_ValueError, a[1].cast<std::string>(), *err);
    co_return py::str("no error");
  });

  // async with cm as v: record v; maybe raise
  m.def_coroutine({"use_cm", {legacy_arg("cm"), legacy_arg("fail", builtin("bool"), py::bool_(false))}, {}, nullptr},
                  [](ArgView a) -> Coro {
                    AsyncWith cm(a[0]);
                    Local v = co_await cm.enter();
                    Caught err;
                    try {
                      if (a[1].cast<bool>()) raise(PyExc_RuntimeError, "body failed");
                    } catch (py::error_already_set& e) {
                      err = e;
                    }
                    Local error = err ? err.value() : py::none();
                    co_await cm.exit(error);
                    co_return v;
                  });

  // async with cm: await aw  (aw raises: its traceback travels to __aexit__)
  m.def_coroutine({"await_in_cm", {legacy_arg("cm"), legacy_arg("aw")}, {}, nullptr}, [](ArgView a) -> Coro {
    AsyncWith cm(a[0]);
    co_await cm.enter();
    co_await cm.run([](py::handle aw) -> Coro {
      co_await aw;
      co_return py::none();
    }(a[1]));
    co_return py::none();
  });

  // Raises the same caught error twice, from two copies: each must reach Python intact.
  m.def({"raise_caught_twice", {legacy_arg("fn")}, {}, nullptr}, [](ArgView& a) -> py::object {
    std::optional<py::error_already_set> saved;
    try {
      a[0]();
    } catch (py::error_already_set& e) {
      saved = e;
    }
    py::list seen;
    for (int i = 0; i < 2; ++i) {
      try {
        throw *saved;
      }
      VT_CATCH_ALL {
        set_python_error_from_current();
        seen.append(py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
      }
    }
    return seen;
  });

  // [x async for x in it]
  m.def_coroutine({"collect", {legacy_arg("it")}, {}, nullptr}, [](ArgView a) -> Coro {
    py::list out;
    py::object it = a[0].attr("__aiter__")();
    for (;;) {
      py::object item = co_await anext_or_end(it);
      if (is_end(item)) break;
      out.append(item);
    }
    co_return out;
  });

  m.def({"signature_probe",
         {legacy_arg("a", str_t), legacy_arg("b", optional(int_t), py::none()), legacy_varargs("rest"),
          legacy_kwonly("flag", builtin("bool"), py::bool_(true)), legacy_varkw("extra")},
         str_t,
         "Probe."},
        [](ArgView& a) -> py::object { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); });

  // A pydantic model with a native method, a native classmethod and a native validator.
  {
    ClassBuilder model("Point", {import_from("pydantic", "BaseModel")});
    py::object validator = import_from("pydantic", "field_validator")("x");
    model.doc("A point.")
        .field("x", int_t)
        .field("y", int_t, py::int_(0))
        .method(
            "norm1", {legacy_arg("self")}, int_t, "Manhattan norm.",
            +[](ArgView& a) -> py::object { return attr(a[0], "x"_n) + attr(a[0], "y"_n); })
        .method(
            "ident", {legacy_arg("self")}, ClassBuilder::returns_self(), "The model itself.",
            +[](ArgView& a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); })
        .classmethod("origin", {legacy_arg("cls")}, ClassBuilder::returns_self(), nullptr,
                     [](ArgView& a) -> py::object { return a[0](py::arg("x") = 0); })
        .attr("_x_not_negative",
              validator(builtin("classmethod")(
                  function({"_x_not_negative", {legacy_arg("cls"), legacy_arg("v", int_t)}, int_t, nullptr, "Point._x_not_negative"},
                           [](ArgView& a) -> py::object {
                             if (a[1] < py::int_(0)) raise(PyExc_ValueError, "x must not be negative");
                             return a[1];
                           }))));
    m.add("Point", model.build());
  }
  m.add("Color", ClassBuilder("Color", {import_from("enum", "Enum")})
                     .attr("RED", py::str("red"))
                     .attr("BLUE", py::str("blue"))
                     .build());
  m.add("Movie", ClassBuilder("Movie", {import_from("typing", "TypedDict")})
                     .kw("total", py::bool_(false))
                     .doc("A movie.")
                     .field("title", str_t)
                     .field("year", int_t)
                     .build());
  m.def({"cpp_throw", {legacy_arg("what", str_t)}, {}, nullptr}, [](ArgView& a) -> py::object {
    std::string w = a[0].cast<std::string>();
    if (w == "runtime") throw std::runtime_error("boom");
    if (w == "cast") return py::int_(py::cast<int>(py::str("x")));
    throw 42;
  });
  // async def hold_and_wait(aw, owner): await aw; return owner  (a frame that holds its owner)
  m.def_coroutine({"hold_and_wait", {legacy_arg("aw"), legacy_arg("owner")}, {}, nullptr}, [](ArgView a) -> Coro {
    Tracker t;
    py::handle owner = a["owner"];
    co_await a["aw"];
    co_return py::reinterpret_borrow<py::object>(owner);
  });

  // Outcome of `attempt`: ("ok", value) or ("error", exception, str(exception)).
  m.def_coroutine({"attempt_await", {legacy_arg("aw")}, {}, nullptr}, [](ArgView a) -> Coro {
    Outcome r = co_await attempt(py::reinterpret_borrow<py::object>(a[0]));
    if (r) co_return py::make_tuple("ok", r.value);
    co_return py::make_tuple("error", r.error->value(), r.text());
  });
  // The same with the awaitable made inside the guard: `fn()` may raise before awaiting.
  m.def_coroutine({"attempt_made", {legacy_arg("fn")}, {}, nullptr}, [](ArgView a) -> Coro {
    py::handle fn = a[0];
    Outcome r = co_await attempt([&] { return fn(); });
    if (r) co_return py::make_tuple("ok", r.value);
    co_return py::make_tuple("error", r.error->value(), r.text());
  });
  m.def({"attempt_sync", {legacy_arg("fn")}, {}, nullptr}, [](ArgView& a) -> py::object {
    Outcome r = attempt_call([&] { return a[0](); });
    if (r) return py::make_tuple("ok", r.value);
    return py::make_tuple("error", r.error->value(), r.text());
  });
  // Formats "{} / {!r}" with two Python objects on the named logger, at WARNING.
  m.def({"log_formatted", {legacy_arg("name", str_t), legacy_arg("a"), legacy_arg("b")}, {}, nullptr}, [](ArgView& a) -> py::object {
    Logger l(py::str(a[0]).cast<std::string>());
    l.warning("{} / {!r}", a[1], a[2]);
    return py::none();
  });
  // Late: looked up on this module at each call.
  m.add("patched_target", py::str("original"));
  m.def({"read_late", {}, {}, nullptr}, [](ArgView&) -> py::object {
    static Late target{"patched_target"};
    return target.get();
  });

  // Benchmark subjects: the cheapest calls a module makes.
  // Plain C++ functions (as a module's named functions are): called directly.
  m.def({"noop", {}, {}, nullptr}, +[](ArgView&) -> py::object { return py::none(); });
  m.def(
      {"kw_call", {legacy_arg("a"), legacy_kwonly("b", {}, py::int_(1)), legacy_kwonly("c", {}, py::int_(2))}, {}, nullptr},
      +[](ArgView& a) -> py::object { return py::reinterpret_borrow<py::object>(a[1]); });

  m.def_coroutine({"log_levels", {legacy_arg("name", str_t)}, {}, nullptr}, [](ArgView a) -> Coro {
    Logger log(a[0].cast<std::string>());
    log.debug("d");
    log.info("i");
    log.warning("w");
    log.error("e");
    co_return py::none();
  });

  // ---- frame-local references, calls, clean-up and recursion

  // async def keep_locals(owner): x = owner; y = [x]; await x.wait(); return y
  // Its frame holds `owner` in locals of its own across the suspension.
  m.def_coroutine({"keep_locals", {legacy_arg("owner")}, {}, nullptr}, [](ArgView a) -> Coro {
    Tracker t;
    Local x = a["owner"];
    Local<py::list> y;
    y.append(x);
    co_await call_method(x, "wait"_n);
    co_return y;
  });

  // async def keep_keyword(owner): await owner.wait(kept=owner)   (a keyword value in the await)
  m.def_coroutine({"keep_keyword", {legacy_arg("owner")}, {}, nullptr}, [](ArgView a) -> Coro {
    Tracker t;
    Local x = a["owner"];
    co_await call_method(x, "wait"_n, "kept"_kw = x);
    co_return py::none();
  });

  // async def keep_error(owner): try: owner.fail() except Exception as e: err = e; await owner.wait(); return err
  // The caught error (whose traceback reaches the frame that raised it) is kept across a suspension.
  m.def_coroutine({"keep_error", {legacy_arg("owner")}, {}, nullptr}, [](ArgView a) -> Coro {
    Tracker t;
    py::handle owner = a["owner"];
    Outcome failed = co_await attempt([&] { return call_method(owner, "fail"_n); });
    co_await call_method(owner, "wait"_n);
    co_return failed.error.value();
  });

  // async def finally_(body, cleanup): try: return await body finally: await cleanup(error or None)
  m.def_coroutine({"run_with_cleanup", {legacy_arg("body"), legacy_arg("cleanup")}, {}, nullptr}, [](ArgView a) -> Coro {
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
  });

  // async def run_in(cm, aw): async with cm: return await aw   (None when cm suppresses)
  m.def_coroutine({"run_in", {legacy_arg("cm"), legacy_arg("aw")}, {}, nullptr}, [](ArgView a) -> Coro {
    AsyncWith cm(a["cm"]);
    co_await cm.enter();
    Local r = co_await cm.run([](py::handle aw) -> Coro {
      Local v = co_await aw;
      co_return v;
    }(a["aw"]));
    co_return r;
  });

  // async def nest(n): return 0 if n == 0 else await nest(n - 1) + 1   (native all the way down)
  m.def_coroutine({"nest", {legacy_arg("n", int_t)}, int_t, nullptr}, [](ArgView a) -> Coro {
    long n = a["n"].cast<long>();
    if (n == 0) co_return py::int_(0);
    Local f = a["n"];  // unused; a Local in every level's frame
    Local below = co_await call(Late{"nest", "_vorn_runtime_testing"}.get(), n - 1);
    co_return below + py::int_(1);
  });

  // def call_back(fn, x): return fn(x)   (a native level in a recursion)
  m.def(
      {"call_back", {legacy_arg("fn"), legacy_arg("x")}, {}, nullptr}, +[](ArgView& a) -> py::object { return call(a["fn"], a["x"]); });

  // `a, b, c = value` through the runtime's unpacking.
  m.def(
      {"unpack3", {legacy_arg("value")}, {}, nullptr}, +[](ArgView& a) -> py::object {
        auto [x, y, z] = unpack<3>(a["value"]);
        return py::make_tuple(x, y, z);
      });

  // f(1, x=2), f(*args, x=3, **kwargs): the runtime's calls.
  m.def({"call_keywords", {legacy_arg("f")}, {}, nullptr}, +[](ArgView& a) -> py::object { return call(a["f"], 1, "x"_kw = 2); });
  m.def(
      {"call_spread", {legacy_arg("f"), legacy_arg("args"), legacy_arg("kwargs")}, {}, nullptr},
      +[](ArgView& a) -> py::object { return call(a["f"], *a["args"], "x"_kw = 3, **a["kwargs"]); });
  m.def(
      {"call_method_keywords", {legacy_arg("obj"), legacy_arg("name", str_t)}, {}, nullptr},
      +[](ArgView& a) -> py::object { return call_method(a["obj"], a["name"], "x"_kw = 2); });

  // Raises ValueError("step") while a guard runs `fn` on the way out: the step's error wins.
  m.def(
      {"guarded_step", {legacy_arg("fn")}, {}, nullptr}, +[](ArgView& a) -> py::object {
        py::handle fn = a["fn"];
        Defer after([fn] { call(fn); });
        raise(PyExc_ValueError, "step");
      });

  // try: fn() except: raise RuntimeError("while handling")   (in a C++ catch block)
  m.def(
      {"raise_while_handling", {legacy_arg("fn")}, {}, nullptr}, +[](ArgView& a) -> py::object {
        try {
          call(a["fn"]);
        } catch (py::error_already_set&) {
          raise(PyExc_RuntimeError, "while handling");
        }
        return py::none();
      });

  // Makes a Logger for `name`, logs nothing and drops it.
  m.def(
      {"drop_logger", {legacy_arg("name", str_t)}, {}, nullptr}, +[](ArgView& a) -> py::object {
        Logger l{str(a["name"])};
        l.get();
        return py::none();
      });

  // def make_closure(x): def get(): return x; return get
  m.def(
      {"make_closure", {legacy_arg("x")}, {}, nullptr}, +[](ArgView& a) -> py::object {
        static const LegacyClosure get(
            [] { return FnSpec{"get", {}, {}, nullptr, "make_closure.<locals>.get"}; },
            +[](ArgView& c) -> py::object { return py::reinterpret_borrow<py::object>(c.captured(0)); });
        return get.make({a["x"]});
      });
  // def make_coroutine_closure(x): async def get(aw): await aw; return x; return get
  m.def(
      {"make_coroutine_closure", {legacy_arg("x")}, {}, nullptr}, +[](ArgView& a) -> py::object {
        static const LegacyClosure get(
            [] { return FnSpec{"get", {legacy_arg("aw")}, {}, nullptr, "make_coroutine_closure.<locals>.get"}; },
            +[](ArgView c) -> Coro {
              co_await c["aw"];
              co_return py::reinterpret_borrow<py::object>(c.captured(0));
            });
        return get.make({a["x"]});
      });

  // ---- child_process.hpp: the pipe layer of the run-python sandbox

  // Up to n lines of a pipe through one LineReader, each within `timeout` seconds (None for a
  // wait that passed its deadline).
  m.def({"child_read_lines", {legacy_arg("fd", int_t), legacy_arg("n", int_t), legacy_arg("timeout", builtin("float"))}, {}, nullptr},
        [](ArgView& a) -> py::object {
          int fd = a[0].cast<int>();
          child::set_nonblocking(fd);
          child::LineReader reader;
          py::list out;
          for (long i = 0, n = a[1].cast<long>(); i < n; ++i) {
            std::optional<std::string> line = reader.read_line(fd, child::deadline_after(a[2].cast<double>()));
            if (line) {
              out.append(py::bytes(*line));
            } else {
              out.append(py::none());
            }
          }
          return out;
        });
  // Whether all of `data` went into the pipe within `timeout` seconds.
  m.def({"child_write_all",
         {legacy_arg("fd", int_t), legacy_arg("data", builtin("bytes")), legacy_arg("timeout", builtin("float"))},
         {},
         nullptr},
        [](ArgView& a) -> py::object {
          int fd = a[0].cast<int>();
          child::set_nonblocking(fd);
          std::string data = a[1].cast<std::string>();
          return py::bool_(child::write_all(fd, data, child::deadline_after(a[2].cast<double>())));
        });
  // Starts a drain on `fd`, calls feed() (which writes to the other end), stops the drain and
  // returns the tail it kept.
  m.def({"child_drain_tail", {legacy_arg("fd", int_t), legacy_arg("feed")}, {}, nullptr}, [](ArgView& a) -> py::object {
    child::StderrDrain drain(a[0].cast<int>());
    a[1]();
    drain.stop();
    return py::bytes(drain.tail());
  });
}
