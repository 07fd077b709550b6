// What every sandbox backend takes from its siblings: the result model with its three statuses
// and the three utilities. Header-only: each backend is its own extension module, with its own
// copy of these names, bound once at import by `bind_shared`.
#pragma once

#include "sandbox.hpp"
#include "vorn/runtime.hpp"

namespace vt::code_sandbox {

namespace {

Bound ExecutionResult, SUCCESS, ERROR, TIMEOUT;
Bound build_upload_path, calculate_duration_ms, resolve_timeout;
// Language.PYTHON, the language a sandbox runs unless told otherwise (made when a signature names it).
Bound python_language{
    [] { return attr(import_from("vorn_tools.code_interpreter.code_sandbox.constants", "Language"), "PYTHON"_n); }};

}  // namespace

// Whether the backend's module shows these names as its own attributes (its stub says so).
enum class Reexport { no, yes };

// Binds the shared names, and adds them (with ExecutionStatus) to `m` when asked.
inline void bind_shared(Module& m, Reexport reexport) {
  const char* models = "vorn_tools.code_interpreter.code_sandbox.models";
  const char* utils = "vorn_tools.code_interpreter.code_sandbox.utils";
  ExecutionResult = import_from(models, "ExecutionResult");
  py::object status_t = import_from(models, "ExecutionStatus");
  SUCCESS = attr(status_t, "SUCCESS"_n);
  ERROR = attr(status_t, "ERROR"_n);
  TIMEOUT = attr(status_t, "TIMEOUT"_n);
  build_upload_path = import_from(utils, "build_upload_path");
  calculate_duration_ms = import_from(utils, "calculate_duration_ms");
  resolve_timeout = import_from(utils, "resolve_timeout");
  if (reexport == Reexport::no) return;
  m.add("ExecutionResult", ExecutionResult.object());
  m.add("ExecutionStatus", status_t);
  m.add("build_upload_path", build_upload_path.object());
  m.add("calculate_duration_ms", calculate_duration_ms.object());
  m.add("resolve_timeout", resolve_timeout.object());
}

}  // namespace vt::code_sandbox
