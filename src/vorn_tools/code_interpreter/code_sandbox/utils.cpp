// Rules every sandbox backend shares: upload paths, timeouts, durations; and the inline
// execution command for a piece of code.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

VT_MODULE("Utility functions for sandbox operations.") {
  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float");
  py::object timeout_t = optional(union_of({int_t, float_t}));
  py::object default_timeout =
      import_from("vorn_tools.code_interpreter.code_sandbox.constants", "DEFAULT_EXECUTION_TIMEOUT");
  static py::handle time_fn = keep(import_from("time", "time"));

  m.def({"get_execution_command",
         {arg("language", str_t), arg("code", str_t)},
         str_t,
         "Get the shell command that runs code inline for a language."},
        [](Args& a) -> py::object {
          std::string code = a["code"].cast<std::string>();
          code = replace_all(code, "\\", "\\\\");
          code = replace_all(code, "\"", "\\\"");
          code = replace_all(code, "\n", "\\n");
          static const std::pair<const char*, const char*> runners[] = {
              {"python", "python3 -c"}, {"python3", "python3 -c"}, {"py", "python3 -c"}, {"javascript", "node -e"},
              {"js", "node -e"},        {"ruby", "ruby -e"},       {"rb", "ruby -e"},    {"shell", "bash -c"},
              {"bash", "bash -c"},      {"sh", "bash -c"}};
          std::string key = a["language"].attr("lower")().cast<std::string>();
          for (auto& [k, runner] : runners) {
            if (key == k) return py::str(std::string(runner) + " \"" + code + "\"");
          }
          raise(PyExc_ValueError, "Language '" + str(a["language"]) + "' is not supported for direct execution");
        });

  m.def({"build_upload_path",
         {arg("filename", str_t), arg("upload_dir", optional(str_t)), arg("default_dir", optional(str_t))},
         str_t,
         "Build the sandbox path of an uploaded file."},
        [](Args& a) -> py::object {
          py::object base = a["upload_dir"].is_none() ? a["default_dir"] : a["upload_dir"];
          if (base.is_none() || !truthy(base)) return a["filename"];
          std::string dir = base.cast<std::string>();
          dir.erase(dir.find_last_not_of('/') + 1);
          return py::str(dir + "/" + str(a["filename"]));
        });

  m.def({"resolve_timeout",
         {arg("timeout", timeout_t), arg("default", union_of({int_t, float_t}), default_timeout)},
         timeout_t,
         "Resolve the timeout of a run: none gives the default, zero or less gives no limit."},
        [](Args& a) -> py::object {
          if (a["timeout"].is_none()) return a["default"];
          if (a["timeout"] <= py::int_(0)) return py::none();
          return a["timeout"];
        });

  m.def({"calculate_duration_ms",
         {arg("start_time", float_t)},
         int_t,
         "Whole milliseconds elapsed since a wall-clock start time in seconds."},
        [](Args& a) -> py::object {
          py::object elapsed = (time_fn() - a["start_time"]) * py::int_(1000);
          return builtin("int")(elapsed);
        });
}
