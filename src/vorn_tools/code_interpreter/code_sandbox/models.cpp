// The record every sandbox backend returns from a run of code or of a shell command.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("Data models for code execution results.") {
  py::object str_t = builtin("str"), int_t = builtin("int");

  py::object status = ClassBuilder("ExecutionStatus", {import_from("enum", "Enum")})
                          .doc("Status of code execution.")
                          .attr("SUCCESS", py::str("success"))
                          .attr("ERROR", py::str("error"))
                          .attr("TIMEOUT", py::str("timeout"))
                          .build();
  m.add("ExecutionStatus", status);
  static py::handle SUCCESS = keep(status.attr("SUCCESS"));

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
  // The factory alone derives `text` and `exit_code`, so every backend reports alike.
  result.classmethod(
      "create",
      {arg("cls"), arg("status", status), arg("code", str_t), arg("stdout", str_t, empty), arg("stderr", str_t, empty),
       arg("error", str_t, empty), arg("duration_ms", optional(int_t), py::none())},
      {}, "Create ExecutionResult with common parameters.", [](Args& a) -> py::object {
        py::object text = truthy(a["error"]) ? a["error"] : a["stdout"];
        // Compared as passed, before validation: only the member itself counts as success.
        int exit_code = a["status"].equal(SUCCESS) ? 0 : 1;
        return a["cls"](py::arg("status") = a["status"], py::arg("code") = a["code"], py::arg("stdout") = a["stdout"],
                        py::arg("stderr") = a["stderr"], py::arg("text") = text, py::arg("error") = a["error"],
                        py::arg("exit_code") = exit_code, py::arg("duration_ms") = a["duration_ms"]);
      });
  py::object cls = result.build();
  // The factory's result annotation names the class itself, known only now.
  py::object create = cls.attr("__dict__")["create"].attr("__func__");
  create.attr("__annotations__")["return"] = cls;
  create.attr("__signature__") = create.attr("__signature__").attr("replace")(py::arg("return_annotation") = cls);
  m.add("ExecutionResult", cls);
}
