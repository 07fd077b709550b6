// The record every sandbox backend returns from a run of code or of a shell command.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Bound SUCCESS, ZERO, ONE;
Bound status_type;  // ExecutionStatus, built before the class that names it

// ExecutionResult.create: the factory alone derives `text` and `exit_code`, so every backend
// reports alike.
// On every run's path: each argument is read once.
constexpr Def create_def{
    "create",
    {arg("cls"), arg("status", status_type), arg("code", str_type), arg("stdout", str_type, ""),
     arg("stderr", str_type, ""), arg("error", str_type, ""), arg("duration_ms", or_none(int_type), None)},
    self_type,
    "Create ExecutionResult with common parameters."};
py::object create(Binds<create_def>, py::handle cls, py::handle status, py::handle code, py::handle stdout,
                  py::handle stderr, py::handle error, py::handle duration_ms) {
  py::handle text = truthy(error) ? error : stdout;
  // Compared as passed, before validation: only the member itself counts as success.
  py::handle exit_code = status.equal(SUCCESS) ? ZERO : ONE;
  return call(cls, "status"_kw = status, "code"_kw = code, "stdout"_kw = stdout, "stderr"_kw = stderr, "text"_kw = text,
              "error"_kw = error, "exit_code"_kw = exit_code, "duration_ms"_kw = duration_ms);
}

}  // namespace

VT_MODULE("Data models for code execution results.") {
  ZERO = py::int_(0);
  ONE = py::int_(1);

  ClassBuilder status_builder("ExecutionStatus", {import_from("enum", "Enum")});
  status_builder.doc("Status of code execution.");
  // Interned, as the constants of a class body written in Python are.
  status_builder.class_attr("SUCCESS", owned("success"_n))
      .class_attr("ERROR", owned("error"_n))
      .class_attr("TIMEOUT", owned("timeout"_n));
  status_type = status_builder.build();
  m.add("ExecutionStatus", status_type.object());
  SUCCESS = attr(status_type, "SUCCESS"_n);

  py::object empty = py::str("");
  ClassBuilder result("ExecutionResult", {import_from("pydantic", "BaseModel")});
  result.doc("Structured result of code execution.")
      .field("status", status_type.object())
      .field("code", str_type.object(), empty)
      .field("stdout", str_type.object(), empty)
      .field("stderr", str_type.object(), empty)
      .field("text", str_type.object(), empty)
      .field("error", str_type.object(), empty)
      .field("exit_code", int_type.object(), py::int_(0))
      .field("duration_ms", or_none(int_type), py::none());
  result.classmethod<create>();
  m.add("ExecutionResult", result.build());
}
