// Rules every sandbox backend shares: where an upload lands, how a timeout resolves, how a
// duration is measured; and the inline shell command that runs a piece of code.
//
// Text stays Python text throughout (a lone surrogate in a file name is just text), and a
// wrong type gets the error Python's own str operations give. The three shared rules are
// on every run's path, so their bodies do only the work the rule needs.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Bound time_fn;      // time.time
Bound str_rstrip;   // str.rstrip, unbound: a non-str directory gets Python's TypeError
Bound runners;      // language key -> runner text
Bound unsupported;  // the message of an unknown language
Bound zero, thousand, slash;
Bound seconds_type{[] { return union_of({int_type, float_type}); }};  // int | float
Bound default_timeout{
    [] { return import_from("vorn_tools.code_interpreter.code_sandbox.constants", "DEFAULT_EXECUTION_TIMEOUT"); }};

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kUnsupportedLanguage = "Language '{}' is not supported for direct execution";
}  // namespace texts

// The directory without its trailing "/" characters, then one "/". A str is cut in place
// (its own last "/" kept as the separator); anything else goes through `str.rstrip(base, "/")`,
// so a directory that is not text gets the TypeError of any str operation given the wrong type.
py::object directory_prefix(py::handle base) {
  PyObject* prefix;
  if (PyUnicode_CheckExact(base.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(base.ptr()), end = n;
    while (end > 0 && PyUnicode_READ_CHAR(base.ptr(), end - 1) == '/') --end;
    prefix = end < n ? PyUnicode_Substring(base.ptr(), 0, end + 1) : PyUnicode_Concat(base.ptr(), slash.ptr());
  } else {
    PyObject* args[] = {base.ptr(), slash.ptr()};
    py::object dir = py::reinterpret_steal<py::object>(PyObject_Vectorcall(str_rstrip.ptr(), args, 2, nullptr));
    if (!dir) throw py::error_already_set();
    prefix = PyUnicode_Concat(dir.ptr(), slash.ptr());
  }
  if (!prefix) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(prefix);
}

constexpr Def build_upload_path_def{
    "build_upload_path",
    {arg("filename", str_type), arg("upload_dir", or_none(str_type)), arg("default_dir", or_none(str_type))},
    str_type,
    "Build the sandbox path of an uploaded file."};
py::object build_upload_path(Binds<build_upload_path_def>, py::handle filename, py::handle upload_dir,
                             py::handle default_dir) {
  py::handle base = upload_dir.is_none() ? default_dir : upload_dir;
  if (base.is_none() || !truthy(base)) return owned(filename);
  py::object prefix = directory_prefix(base);
  py::str name(filename);  // its text form, as an f-string gives it
  PyObject* path = PyUnicode_Concat(prefix.ptr(), name.ptr());
  if (!path) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(path);
}

constexpr Def resolve_timeout_def{
    "resolve_timeout",
    {arg("timeout", or_none(seconds_type)), arg("default", seconds_type, default_timeout)},
    or_none(seconds_type),
    "Resolve the timeout of a run: none gives the default, zero or less gives no limit."};
py::object resolve_timeout(Binds<resolve_timeout_def>, py::handle timeout, py::handle default_) {
  if (timeout.is_none()) return owned(default_);
  int no_limit;
  if (PyLong_CheckExact(timeout.ptr())) {
    // The common case without a rich comparison (CPython's public sign test comes with 3.14):
    // an int too large for a long still tells its sign through the overflow flag.
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(timeout.ptr(), &overflow);
    no_limit = overflow ? overflow < 0 : value <= 0;
  } else {
    no_limit = PyObject_RichCompareBool(timeout.ptr(), zero.ptr(), Py_LE);
  }
  if (no_limit < 0) throw py::error_already_set();
  if (no_limit) return py::none();
  return owned(timeout);
}

// Truncated, not rounded.
constexpr Def calculate_duration_ms_def{"calculate_duration_ms",
                                        {arg("start_time", float_type)},
                                        int_type,
                                        "Whole milliseconds elapsed since a wall-clock start time in seconds."};
py::object calculate_duration_ms(Binds<calculate_duration_ms_def>, py::handle start_time) {
  py::object now = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(time_fn.ptr()));
  if (!now) throw py::error_already_set();
  py::object elapsed = py::reinterpret_steal<py::object>(PyNumber_Subtract(now.ptr(), start_time.ptr()));
  if (!elapsed) throw py::error_already_set();
  py::object ms = py::reinterpret_steal<py::object>(PyNumber_Multiply(elapsed.ptr(), thousand.ptr()));
  if (!ms) throw py::error_already_set();
  PyObject* whole = PyNumber_Long(ms.ptr());
  if (!whole) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(whole);
}

// The runner, then the code escaped between quotes.
constexpr Def get_execution_command_def{"get_execution_command",
                                        {arg("language", str_type), arg("code", str_type)},
                                        str_type,
                                        "Get the shell command that runs code inline for a language."};
py::object get_execution_command(Binds<get_execution_command_def>, py::handle language, py::handle code) {
  py::object escaped = call_method(code, "replace"_n, "\\", "\\\\");
  escaped = call_method(escaped, "replace"_n, "\"", "\\\"");
  escaped = call_method(escaped, "replace"_n, "\n", "\\n");
  py::object runner = call_method(runners, "get"_n, call_method(language, "lower"_n));
  if (runner.is_none()) raise_instance(call(PyExc_ValueError, call_method(unsupported, "format"_n, language)));
  return py::str("{} \"{}\"").format(runner, escaped);
}

}  // namespace

VT_MODULE("Utility functions for sandbox operations.") {
  time_fn = import_from("time", "time");
  str_rstrip = attr(builtin("str"), "rstrip"_n);
  zero = py::int_(0);
  thousand = py::int_(1000);
  slash = py::str("/");
  unsupported = py::str(texts::kUnsupportedLanguage);
  py::dict table;
  for (auto [key, runner] : {std::pair{"python", "python3 -c"},
                             {"python3", "python3 -c"},
                             {"py", "python3 -c"},
                             {"javascript", "node -e"},
                             {"js", "node -e"},
                             {"ruby", "ruby -e"},
                             {"rb", "ruby -e"},
                             {"shell", "bash -c"},
                             {"bash", "bash -c"},
                             {"sh", "bash -c"}}) {
    table[py::str(key)] = py::str(runner);
  }
  runners = table;

  m.def<get_execution_command>();
  m.def<build_upload_path>();
  m.def<resolve_timeout>();
  m.def<calculate_duration_ms>();
}
