// The record every sandbox backend returns from a run of code or of a shell command.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Bound SUCCESS;

// ExecutionResult.create: the factory alone derives `text` and `exit_code`, so every backend
// reports alike.
py::object create_result(Args& a) {
  py::object text = truthy(a["error"]) ? a["error"] : a["stdout"];
  // Compared as passed, before validation: only the member itself counts as success.
  int exit_code = a["status"].equal(SUCCESS) ? 0 : 1;
  return a["cls"](py::arg("status") = a["status"], py::arg("code") = a["code"], py::arg("stdout") = a["stdout"],
                  py::arg("stderr") = a["stderr"], py::arg("text") = text, py::arg("error") = a["error"],
                  py::arg("exit_code") = exit_code, py::arg("duration_ms") = a["duration_ms"]);
}

}  // namespace

VT_MODULE("Data models for code execution results.") {
  py::object str_type = builtin("str"), int_type = builtin("int");

  py::object status = ClassBuilder("ExecutionStatus", {import_from("enum", "Enum")})
                          .doc("Status of code execution.")
                          .attr("SUCCESS", py::str("success"))
                          .attr("ERROR", py::str("error"))
                          .attr("TIMEOUT", py::str("timeout"))
                          .build();
  m.add("ExecutionStatus", status);
  SUCCESS = status.attr("SUCCESS");

  py::object empty = py::str("");
  ClassBuilder result("ExecutionResult", {import_from("pydantic", "BaseModel")});
  result.doc("Structured result of code execution.")
      .field("status", status)
      .field("code", str_type, empty)
      .field("stdout", str_type, empty)
      .field("stderr", str_type, empty)
      .field("text", str_type, empty)
      .field("error", str_type, empty)
      .field("exit_code", int_type, py::int_(0))
      .field("duration_ms", optional(int_type), py::none());
  result.classmethod("create",
                     {arg("cls"), arg("status", status), arg("code", str_type), arg("stdout", str_type, empty),
                      arg("stderr", str_type, empty), arg("error", str_type, empty),
                      arg("duration_ms", optional(int_type), py::none())},
                     {}, "Create ExecutionResult with common parameters.", create_result);
  py::object cls = result.build();
  // The factory's result annotation names the class itself, known only now.
  py::object factory = cls.attr("__dict__")["create"].attr("__func__");
  factory.attr("__annotations__")["return"] = cls;
  factory.attr("__signature__") = factory.attr("__signature__").attr("replace")(py::arg("return_annotation") = cls);
  m.add("ExecutionResult", cls);
}
