// The record every sandbox backend returns from a run of code or of a shell command.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Bound SUCCESS, ZERO, ONE;

// ExecutionResult.create: the factory alone derives `text` and `exit_code`, so every backend
// reports alike.
py::object create_result(Args& a) {
  py::handle text = truthy(a["error"]) ? a["error"] : a["stdout"];
  // Compared as passed, before validation: only the member itself counts as success.
  py::handle exit_code = a["status"].equal(SUCCESS) ? ZERO : ONE;
  return call(a["cls"], "status"_kw = a["status"], "code"_kw = a["code"], "stdout"_kw = a["stdout"],
              "stderr"_kw = a["stderr"], "text"_kw = text, "error"_kw = a["error"], "exit_code"_kw = exit_code,
              "duration_ms"_kw = a["duration_ms"]);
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
  SUCCESS = status.attr("SUCCESS"_n);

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
      {arg("cls"), arg("status", status), arg("code", str_t), arg("stdout", str_t, empty), arg("stderr", str_t, empty),
       arg("error", str_t, empty), arg("duration_ms", optional(int_t), py::none())},
      {}, "Create ExecutionResult with common parameters.", create_result);
  py::object cls = result.build();
  // The factory's result annotation names the class itself, known only now.
  py::object factory = cls.attr("__dict__"_n)["create"].attr("__func__"_n);
  factory.attr("__annotations__"_n)["return"] = cls;
  py::object signature = factory.attr("__signature__"_n);
  factory.attr("__signature__"_n) = call_method(signature, "replace"_n, "return_annotation"_kw = cls);
  m.add("ExecutionResult", cls);
}
