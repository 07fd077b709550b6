"""The source check of scripts/dev lint catches each rule it exists for, at the right line, and
passes the code the runtime README shows."""

from __future__ import annotations

import importlib.util
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("check_sources", ROOT / "scripts" / "check_sources.py")
check_sources = importlib.util.module_from_spec(_spec)
sys.modules["check_sources"] = check_sources
_spec.loader.exec_module(check_sources)


def problems(tmp_path: Path, code: str) -> list[tuple[int, str]]:
    path = tmp_path / "probe.cpp"
    path.write_text(textwrap.dedent(code), encoding="utf-8")
    return [(int(p.split(":")[1]), p.split(": ")[1]) for p in check_sources.check(path)]


GOOD = """
    // What a run does.
    constexpr Def run_def{"run", {arg("self"), arg("code", str_type)}, None, "Doc."};
    Coro run(Binds<run_def>, py::handle self, py::handle code) {
      Local client = attr(self, "client"_n);
      Outcome r = co_await attempt(call_method(client, "run"_n, code, "timeout"_kw = 5));
      Local<py::list> seen;
      auto [x, y] = unpack<2>(r.value);
      co_return call(ExecutionResult, "status"_kw = x);
    }
    constexpr Def init_def{"__init__", {arg("self"), arg("default", or_none(str_type), None)}, None, "Doc."};
    py::object init(Binds<init_def>, py::handle self, py::handle default_) {
      set_attr(self, "client"_n, ThingClient(default_));
      try {
        Releasing hold(self);
      } VT_CATCH_ALL {
        Caught err = caught_error();
      }
      try {
        call_method(self, "open"_n);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        Handled error(e);
        logger.warning("Failed: {}", error.text());
        raise_from(PyExc_RuntimeError, "no", e);
      }
      return py::none();
    }
    constexpr Def ping_def{"ping", {arg("text")}};
    py::object ping(Binds<ping_def> fn, py::handle text) { return call(fn.captured(0), text); }
    Closure<ping> ping_fn;
    constexpr Def language_def{"language", {arg("self")}, str_type, "Doc."};
    struct Releasing {
      py::handle lock;
      ~Releasing() noexcept(false) { call_method(lock, "release"_n); }
    };
    VT_MODULE("Doc.") {
      requiring(kMissingThing, [&] { m.add("ThingClient", import_from("thing", "ThingClient")); });
      ClassBuilder c("Thing", {});
      c.method<init>().method<run>().abstract_property<language_def>();
    }
"""


def test_the_readme_shape_passes(tmp_path):
    assert problems(tmp_path, GOOD) == []


@pytest.mark.parametrize(
    "code, line, rule",
    [
        ("Coro f(Binds<f_def>& fn) {\n  co_return py::none();\n}\n", 1, "coroutine-param"),
        ("Coro f(py::object x) {\n  co_await x;\n  co_return py::none();\n}\n", 1, "coroutine-param"),
        ("Coro f(py::handle h) {\n  py::object x = h;\n  co_await x;\n  co_return x;\n}\n", 2, "coroutine-local"),
        ("Coro f(py::handle h) {\n  auto x = h;\n  co_await x;\n  co_return py::none();\n}\n", 2, "coroutine-local"),
        (
            'Coro f(py::handle h) {\n  Local r = co_await h.attr("go"_n)();\n  co_return r;\n}\n',
            2,
            "await-operand",
        ),
        ("Coro f(py::handle h, bool b) {\n  co_await (b ? h : h);\n  co_return py::none();\n}\n", 2, "await-operand"),
        ("Coro f(py::handle d, py::handle k) {\n  co_await d[k];\n  co_return py::none();\n}\n", 2, "await-operand"),
        (
            "Coro f(py::handle xs) {\n  for (py::handle x : xs) {\n    co_await call(x);\n  }\n  co_return py::none();\n}\n",
            2,
            "coroutine-local",
        ),
        (
            'Late Client{"Client"};\nCoro f(py::handle h) {\n  co_await call_method(Client, "go"_n, h);\n'
            "  co_return py::none();\n}\n",
            3,
            "await-operand",
        ),
        ('py::object f(py::handle h) {\n  return h.attr("x");\n}\n', 2, "interned-name"),
        ('py::object f(py::handle h) {\n  return h.attr("x"_n);\n}\n', 2, "attribute-call"),
        ('py::object f(py::handle h) {\n  return call(h, py::arg("x") = 1);\n}\n', 2, "keyword-call"),
        (
            'void f(py::handle h) {\n  raise_instance(\n      call(PyExc_ValueError, py::str("bad {}").format(h)));\n}\n',
            2,
            "raise-form",
        ),
        (
            'void f(Module& m) {\n  try {\n    m.add("S", import("sdk"));\n'
            "  } catch (py::error_already_set& e) {\n    if (!e.matches(PyExc_ImportError)) throw;\n  }\n}\n",
            5,
            "import-guard",
        ),
        (
            "py::object f(py::handle h) {\n  return function(spec, [h](ArgView& a) -> py::object { return h; });\n}\n",
            2,
            "closure-capture",
        ),
        (
            "Coro f(py::handle h) {\n  const py::object& x = call(h);\n  co_await h;\n  co_return x;\n}\n",
            2,
            "coroutine-local",
        ),
        (
            "using Obj = py::object;\nCoro f(py::handle h) {\n  Obj x = call(h);\n  co_await h;\n  co_return x;\n}\n",
            3,
            "coroutine-local",
        ),
        (
            "typedef py::object Obj;\nCoro f(Obj x) {\n  co_await x;\n  co_return py::none();\n}\n",
            2,
            "coroutine-param",
        ),
        (
            "struct Pair {\n  py::object first;\n  int n = 0;\n};\nstruct Outer {\n  Pair p;\n};\n"
            "Coro f(py::handle h) {\n  Outer o{};\n  co_await h;\n  co_return py::none();\n}\n",
            9,
            "coroutine-local",
        ),
        (
            'constexpr Def g_def{"g", {arg("x")}};\n\n// Reads x.\npy::object g(Binds<g_def>, py::handle x) {\n  return owned(x);\n}\n',
            1,
            "signature-beside",
        ),
        (
            'constexpr Def g_def{"g", {arg("x")}};\npy::object h(py::handle x) { return x; }\n'
            "py::object g(Binds<g_def>, py::handle x) {\n  return h(x);\n}\n",
            1,
            "signature-beside",
        ),
        ("py::object g(ArgView& a) {\n  return a[0];\n}\n", 1, "signature-beside"),
        (
            'py::object make(py::handle x) {\n  return detail::function({"g", {}}, [](ArgView& a) { return a[0]; });\n}\n',
            2,
            "signature-beside",
        ),
        (
            'constexpr Def g_def{"g", {arg("self"), kwonly("timeout")}};\n'
            "py::object g(Binds<g_def>, py::handle self, py::handle limit) {\n  return owned(limit);\n}\n",
            2,
            "signature-beside",
        ),
        ("bool ready(py::handle h) noexcept {\n  return truthy(call(h));\n}\n", 1, "noexcept-python"),
        ("Outcome take(AttemptAwaiter& w) noexcept {\n  return w.await_resume();\n}\n", 1, "noexcept-python"),
        ('struct Closer {\n  py::handle h;\n  ~Closer() { call_method(h, "close"_n); }\n};\n', 3, "noexcept-python"),
        (
            "void f(py::handle h) {\n  try {\n    call(h);\n  } VT_CATCH_ALL {\n    Caught error = caught_error();\n"
            '    call_method(h, "close"_n);\n  }\n}\n',
            6,
            "handled-error",
        ),
        (
            "void f(py::handle h) {\n  try {\n    call(h);\n  } catch (py::error_already_set& e) {\n"
            '    raise_from(PyExc_RuntimeError, "failed", e);\n  }\n}\n',
            5,
            "handled-error",
        ),
        (
            "void f(py::handle h) {\n  try {\n    call(h);\n  } catch (py::error_already_set& e) {\n"
            '    logger.warning("{}", text_of(e));\n    Handled error(e);\n  }\n}\n',
            5,
            "handled-error",
        ),
        (
            "Coro f(py::handle h, Caught err) {\n  Handled error(*err);\n  co_await h;\n  co_return py::none();\n}\n",
            2,
            "handled-error",
        ),
    ],
    ids=[
        "Args by reference",
        "owning parameter",
        "py::object local",
        "auto value",
        "accessor in an await",
        "conditional in an await",
        "item access in an await",
        "range-for around an await",
        "Late name in an await",
        "plain attribute name",
        "pybind11 attribute read",
        "py::arg keyword",
        "an exception made and raised by hand",
        "ImportError caught by hand",
        "lambda capture in a function body",
        "reference bound to a temporary",
        "alias of py::object",
        "typedef'd parameter",
        "record holding a py::object, nested",
        "signature apart from its body",
        "another function between",
        "untyped arguments",
        "the runtime's own binding",
        "a parameter named apart from its signature",
        "noexcept calling Python",
        "noexcept calling a runtime step that calls Python",
        "destructor calling Python",
        "Python called in a catch block before its Handled",
        "raise in a catch block with no Handled",
        "Handled declared after a Python call",
        "Handled outside a catch block",
    ],
)
def test_each_rule_catches_its_case(tmp_path, code, line, rule):
    assert (line, rule) in problems(tmp_path, code)


# A Bound several modules name is declared once. Each case: the sources (the runtime's header
# first, as the lint reads it), and where the check reports, as (source, line).
MODELS_HEADER = 'namespace {\nBound spec_type{[] { return import_from("pkg.models", "Spec"); }};\n}  // namespace\n'
BOUND_CASES = {
    "a maker in two modules": (
        {
            "a.cpp": 'Bound spec_type{[] { return import_from("pkg.models", "Spec"); }};\n',
            "b.cpp": 'Bound x;\nBound spec_type{[] { return import_from("pkg.models", "Spec"); }};\n',
        },
        {("b.cpp", 2)},
    ),
    "a header's annotation bound again at import": (
        {"models.hpp": MODELS_HEADER, "a.cpp": "Bound Result, spec_type;\n"},
        {("a.cpp", 1)},
    ),
    "the runtime's own annotation": (
        {"a.cpp": "Bound str_list_type{[] { return generic(list_type, {str_type}); }};\n"},
        {("a.cpp", 1)},
    ),
    "a lookup that is no annotation, after others in one declaration": (
        {
            "a.cpp": 'Bound a, default_domain{[] { return attr(Config, "DEFAULT_DOMAIN"_n); }};\n',
            "b.cpp": 'Bound b;\n// a note\nBound default_domain{[] { return attr(Config, "DEFAULT_DOMAIN"_n); }};\n',
        },
        {("b.cpp", 3)},
    ),
    "one header that two modules include": (
        {"models.hpp": MODELS_HEADER, "a.cpp": '#include "models.hpp"\n', "b.cpp": '#include "models.hpp"\n'},
        set(),
    ),
    "each module's own import-time state": (
        {"a.cpp": "Bound ExecutionResult, SUCCESS;\n", "b.cpp": "Bound SUCCESS, TemplateBuildResult;\n"},
        set(),
    ),
    "a name in a comment or a text": (
        {"models.hpp": MODELS_HEADER, "a.cpp": '// Bound spec_type{...};\nconst char* k = "Bound spec_type;";\n'},
        set(),
    ),
}


@pytest.mark.parametrize("sources, reported", list(BOUND_CASES.values()), ids=list(BOUND_CASES))
def test_a_bound_several_modules_name_is_declared_once(tmp_path, sources, reported):
    paths = []
    for name, code in sources.items():
        (tmp_path / name).write_text(code, encoding="utf-8")
        paths.append(tmp_path / name)
    found = check_sources.check_bounds_once([check_sources.RUNTIME_HEADER, *paths])
    assert all(": bound-once: " in p for p in found)
    assert {(Path(p.split(":")[0]).name, int(p.split(":")[1])) for p in found} == reported


# What the compiler refuses: a coroutine parameter that owns a Python reference. One compile
# for all the cases (each reports at its coroutine: g++ 12 at the closing brace, g++ 16 at the name).
PROBE = {
    "handles and values": ("Binds<f_def> fn, py::handle h, bool b", True),
    "py::object": ("py::object x", False),
    "Local": ("Local<> x", False),
    "record holding a py::object": ("Holder h", False),
}


def test_the_compiler_refuses_an_owning_coroutine_parameter(tmp_path):
    import sysconfig

    import pybind11

    lines = ['#include "vorn/runtime.hpp"', "using namespace vt;", "struct Holder {", "  py::object kept;", "};"]
    lines += ['constexpr Def f_def{"f", {arg("h"), arg("b")}};']
    closing = {}
    for i, (params, _) in enumerate(PROBE.values()):
        lines += [f"Coro f{i}({params}) {{", "  co_return py::none();", "}"]
        closing[len(lines)] = closing[len(lines) - 2] = i
    probe = tmp_path / "probe.cpp"
    probe.write_text("\n".join(lines) + "\n", encoding="utf-8")
    includes = [sysconfig.get_paths()["include"], pybind11.get_include(), str(ROOT / "src" / "runtime" / "include")]
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", *(f"-I{i}" for i in includes), str(probe)],
        capture_output=True,
        text=True,
    )
    refused = {
        name
        for line, i in closing.items()
        for name in [list(PROBE)[i]]
        if re.search(rf"probe\.cpp:{line}:\d+:\s+required from here", done.stderr)
    }
    assert refused == {name for name, (_, compiles) in PROBE.items() if not compiles}, done.stderr[-3000:]
    assert done.stderr.count("a coroutine parameter owns a Python reference") == len(refused)


# What the compiler refuses: a body taking more or fewer arguments than its signature declares, and a
# signature Python would refuse as a `def`. One compile: the body that matches and the sound
# signature pass, and each fault is refused at its line.
NAMES_PROBE = """#include "vorn/runtime.hpp"
using namespace vt;
constexpr Def run_def{"run", {arg("self"), kwonly("timeout", or_none(int_type), None), varkw("options")}, None};
Coro run(Binds<run_def>, py::handle self, py::handle timeout, py::handle options) {
  co_return py::none();
}
constexpr Def get_def{"get", {arg("self")}, str_type};
py::object get(Binds<get_def>, py::handle self, py::handle extra) { return owned(self); }
constexpr Def twice_def{"twice", {arg("x"), arg("x")}};
constexpr Def required_after_default_def{"late", {arg("x", {}, 1), arg("y")}};
constexpr Def keyword_before_positional_def{"order", {kwonly("x"), arg("y")}};
constexpr Def sound_def{"sound", {posonly("p"), arg("x", {}, 1), varargs(), kwonly("y"), kwonly("z", {}, 2), varkw()}};
void bind(Module& m) {
  m.def<run>();
  m.def<get>();
}
"""


def test_the_compiler_refuses_a_body_apart_from_its_signature_and_a_signature_python_refuses(tmp_path):
    import sysconfig

    import pybind11

    probe = tmp_path / "names.cpp"
    probe.write_text(NAMES_PROBE, encoding="utf-8")
    includes = [sysconfig.get_paths()["include"], pybind11.get_include(), str(ROOT / "src" / "runtime" / "include")]
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", *(f"-I{i}" for i in includes), str(probe)],
        capture_output=True,
        text=True,
    )
    at = r"names\.cpp:(\d+):\d+:\s+(?:error|in .constexpr. expansion|required from here)"
    refused = {int(n) for n in re.findall(at, done.stderr)}
    assert done.returncode != 0
    assert refused == {9, 10, 11, 15}, done.stderr[-3000:]
    assert "a body takes one py::handle for each parameter of its signature" in done.stderr


# The package map names only what exists: its paths, and each C++ function in a source its step
# (or the step before) names. Two small sources, and a map of a few steps per case.
MAP_SOURCES = {
    "reader.hpp": """
        // ghost() is named in a comment only.
        struct Reader {
          std::string read_line(int fd) { return {}; }
        };
        template <class Op>
        Coro in_session(py::handle open) {
          co_return call(open);
        }
    """,
    "run.cpp": """
        py::object run(py::handle self) { return helper(self); }
    """,
}


def map_problems(tmp_path: Path, text: str) -> list[int]:
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    for name, code in MAP_SOURCES.items():
        (tmp_path / "src" / "pkg" / name).write_text(textwrap.dedent(code), encoding="utf-8")
    path = tmp_path / "src" / "README.md"
    path.write_text(text + "\n", encoding="utf-8")
    found = check_sources.check_map(path, root=tmp_path)
    assert all(": map-names: " in p for p in found)
    return [int(p.split(":")[1]) for p in found]


@pytest.mark.parametrize(
    "text, lines",
    [
        ("1. `run()` in `pkg/run.cpp`", []),
        ("1. `run()` in `src/pkg/run.cpp`, from the root", []),
        ("1. `run()` and `Reader::read_line()` in `pkg/run.cpp` and `pkg/reader.hpp`", []),
        ("1. `in_session<Op>()` in `pkg/reader.hpp`", []),
        ("1. `run()` (`vorn_tools.pkg.run`, `str | None`, `/files`) in `pkg/run.cpp`", []),
        ("1. `pkg/run.cpp` first,\n   `run()` on the step's next line", []),
        ("1. `run()` in `pkg/run.cpp`\n2. `run()` again, in the step after", []),
        ("1. `run()` in `pkg/gone.cpp`", [1, 1]),
        ("1. `read_line()` in `pkg/run.cpp`, defined elsewhere", [1]),
        ("1. `helper()` in `pkg/run.cpp`, called there only", [1]),
        ("1. `pkg/reader.hpp`,\n   `ghost()` in a comment only", [2]),
        ("1. `Writer::read_line()` in `pkg/reader.hpp`", [1]),
        ("1. `run()` with no source named", [1]),
        (
            "1. `run()` in `pkg/run.cpp`\n2. `in_session()` in `pkg/reader.hpp`\n3. `Reader::read_line()`\n4. `run()`",
            [4],
        ),
        ("1. `run()` in `pkg/run.cpp`\n\n## A flow anew\n\n1. `run()` again", [5]),
    ],
    ids=[
        "beside the map",
        "from the root",
        "two sources",
        "template arguments",
        "other code spans",
        "a step over two lines",
        "the step before",
        "a missing source",
        "defined in another source",
        "called, not defined",
        "named in a comment",
        "in another class",
        "no source",
        "only the step before",
        "a heading",
    ],
)
def test_the_map_names_only_what_exists(tmp_path, text, lines):
    assert map_problems(tmp_path, text) == lines


def test_the_package_map_names_what_exists():
    assert check_sources.check_map() == []
