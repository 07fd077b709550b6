// The record every sandbox backend returns from a run of code or of a shell command.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Bound SUCCESS, ZERO, ONE;

// ExecutionResult.create: the factory alone derives `text` and `exit_code`, so every backend
// reports alike.
// On every run's path: each argument is read once.
py::object create_result(ArgView& a) {
  py::handle cls = a["cls"], status = a["status"], code = a["code"], stdout_text = a["stdout"],
             stderr_text = a["stderr"], error = a["error"], duration_ms = a["duration_ms"];
  py::handle text = truthy(error) ? error : stdout_text;
  // Compared as passed, before validation: only the member itself counts as success.
  py::handle exit_code = status.equal(SUCCESS) ? ZERO : ONE;
  return call(cls, "status"_kw = status, "code"_kw = code, "stdout"_kw = stdout_text, "stderr"_kw = stderr_text,
              "text"_kw = text, "error"_kw = error, "exit_code"_kw = exit_code, "duration_ms"_kw = duration_ms);
}

}  // namespace

VT_MODULE("Data models for code execution results.") {
  ZERO = py::int_(0);
  ONE = py::int_(1);
  py::object str_t = builtin("str"), int_t = builtin("int");

  ClassBuilder status_builder("ExecutionStatus", {import_from("enum", "Enum")});
  status_builder.doc("Status of code execution.");
  for (auto [name, value] : {std::pair{"SUCCESS", "success"}, {"ERROR", "error"}, {"TIMEOUT", "timeout"}}) {
    status_builder.attr(name, py::str(value));
  }
  py::object status = status_builder.build();
  m.add("ExecutionStatus", status);
  SUCCESS = attr(status, "SUCCESS"_n);

  py::object empty = py::str("");
  ClassBuilder result("ExecutionResult", {import_from("pydantic", "BaseModel")});
  result.doc("Structured result of code execution.")
      .field("status", status)
      .field("code", str_t, empty)
      .field("stdout", str_t, empty)
      .field("stderr", str_t, empty)
      .field("text", str_t, empty)
      .field("error", str_t, empty)
      .field("exit_code", int_t, py::int_(0))
      .field("duration_ms", optional(int_t), py::none());
  result.classmethod(
      "create",
      {legacy_arg("cls"), legacy_arg("status", status), legacy_arg("code", str_t), legacy_arg("stdout", str_t, empty), legacy_arg("stderr", str_t, empty),
       legacy_arg("error", str_t, empty), legacy_arg("duration_ms", optional(int_t), py::none())},
      ClassBuilder::returns_self(), "Create ExecutionResult with common parameters.", create_result);
  m.add("ExecutionResult", result.build());
}
