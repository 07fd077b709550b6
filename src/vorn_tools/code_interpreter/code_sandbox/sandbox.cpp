// The sandbox contract: every provider stands behind these two abstract classes.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

// Extra keyword arguments are accepted and dropped.
py::object init(ArgView& a) {
  set_attr(a["self"], "language"_n, a["language"]);
  return py::none();
}

// No provider-global transport by default.
py::object reset_transport_singleton(ArgView&) { return py::none(); }

// Looked up through the instance so a backend's override is the one that runs.
py::object reset_transport(ArgView& a) {
  call_method(a["self"], "reset_transport_singleton"_n);
  return py::none();
}

}  // namespace

VT_MODULE("Base class defining the Sandbox interface for code execution environments.") {
  py::object ABC = import_from("abc", "ABC");
  py::object any_t = typing_any();
  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  py::object language = import_from("vorn_tools.code_interpreter.code_sandbox.constants", "Language");
  py::object result = import_from("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionResult");
  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float");
  py::object none = py::none();

  ClassBuilder base("BaseSandbox", {ABC});
  base.doc(
          "Base class for sandbox environments.\n\n"
          "Attributes:\n"
          "    language (str): Programming language of the sandbox.\n")
      .method("__init__", {legacy_arg("self"), legacy_arg("language", str_t, attr(language, "PYTHON"_n)), legacy_varkw("kwargs", any_t)},
              none, "Initialize the sandbox with language and additional parameters.", init)
      .abstract_coroutine("execute_code",
                          {legacy_arg("self"), legacy_arg("code", str_t), legacy_arg("timeout", optional(int_t), none),
                           legacy_arg("files", optional(generic(builtin("list"), {attachment})), none),
                           legacy_arg("upload_dir", optional(str_t), none), legacy_varkw("kwargs", any_t)},
                          result, "Execute code in the sandbox environment.")
      .abstract_coroutine("terminate", {legacy_arg("self")}, none, "Terminate the sandbox environment and clean up resources.")
      .abstract_coroutine("download_file", {legacy_arg("self"), legacy_arg("file_path", str_t)}, optional(builtin("bytes")),
                          "Download file content from the sandbox.");
  py::object base_cls = base.build();
  m.add("BaseSandbox", base_cls);

  ClassBuilder ext("CodeInterpreterSandbox", {base_cls});
  ext.doc(
         "Extended sandbox interface for backends that support shell commands and lifecycle control.\n\n"
         "Adds shell command execution, session lease renewal, instance identification, transport\n"
         "clean-up without an instance (no-op by default) and instance-level transport clean-up\n"
         "(delegating to the former).\n")
      .abstract_coroutine(
          "execute_command",
          {legacy_arg("self"), legacy_arg("cmd", str_t), legacy_kwonly("env", optional(generic(builtin("dict"), {str_t, str_t})), none),
           legacy_kwonly("timeout", optional(union_of({int_t, float_t})), none)},
          result, "Execute a shell command in the sandbox.")
      .abstract_coroutine("set_timeout", {legacy_arg("self"), legacy_arg("seconds", int_t)}, none,
                          "Renew or adjust the sandbox session timeout.")
      .abstract_property("sandbox_id", optional(str_t), "Return the unique sandbox session/instance identifier.")
      .staticmethod("reset_transport_singleton", {}, none,
                    "Reset provider-global SDK transport state without a sandbox instance.", reset_transport_singleton)
      .method("reset_transport", {legacy_arg("self")}, none, "Reset internal SDK transport state.", reset_transport);
  m.add("CodeInterpreterSandbox", ext.build());
}
