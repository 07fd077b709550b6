// The sandbox contract: every provider stands behind these two abstract classes.
#include "../attachments.hpp"
#include "backend_shared.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using vt::code_sandbox::python_language;
using vt::code_sandbox::seconds_type;

namespace {

// ExecutionResult
Bound result_type{[] { return import_from("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionResult"); }};

// ---------------------------------------------------------------- BaseSandbox

// Extra keyword arguments are accepted and dropped.
constexpr Def init_def{"__init__",
                       {arg("self"), arg("language", str_type, python_language), varkw("kwargs", any_type)},
                       None,
                       "Initialize the sandbox with language and additional parameters."};
// Stores the language argument as the instance's language attribute, falling back to the
// python_language default when it is omitted; extra keywords never reach an attribute.
py::object init(Binds<init_def>, py::handle self, py::handle language, py::handle kwargs) {
  set_attr(self, "language"_n, language);
  return py::none();
}

// Signature every backend's execute_code shares: timeout, files and upload_dir all default to
// None, and the declared result is the ExecutionResult class that result_type imports on first
// use.
constexpr Def execute_code_def{"execute_code",
                               {arg("self"), arg("code", str_type), arg("timeout", or_none(int_type), None),
                                arg("files", or_none(attachments_type), None),
                                arg("upload_dir", or_none(str_type), None), varkw("kwargs", any_type)},
                               result_type,
                               "Execute code in the sandbox environment."};

// Takes nothing beyond self and declares no result.
constexpr Def terminate_def{
    "terminate", {arg("self")}, None, "Terminate the sandbox environment and clean up resources."};

// Declared to give the file's content as bytes, or None.
constexpr Def download_file_def{"download_file",
                                {arg("self"), arg("file_path", str_type)},
                                or_none(bytes_type),
                                "Download file content from the sandbox."};

// ---------------------------------------------------------------- CodeInterpreterSandbox

constexpr Def execute_command_def{"execute_command",
                                  {arg("self"), arg("cmd", str_type), kwonly("env", or_none(str_dict_type), None),
                                   kwonly("timeout", or_none(seconds_type), None)},
                                  result_type,
                                  "Execute a shell command in the sandbox."};

// Takes an int count of seconds, while execute_command's keyword-only timeout also accepts a
// float.
constexpr Def set_timeout_def{
    "set_timeout", {arg("self"), arg("seconds", int_type)}, None, "Renew or adjust the sandbox session timeout."};

// Registered below as an abstract property, so callers read sandbox_id as an attribute rather than
// calling it.
constexpr Def sandbox_id_def{
    "sandbox_id", {arg("self")}, or_none(str_type), "Return the unique sandbox session/instance identifier."};

// No provider-global transport by default.
constexpr Def reset_transport_singleton_def{"reset_transport_singleton", NoParams{}, None,
                                            "Reset provider-global SDK transport state without a sandbox instance."};
// A static method with no state to touch: the base class has nothing to reset, so it just returns
// None.
py::object reset_transport_singleton(Binds<reset_transport_singleton_def>) { return py::none(); }

// Looked up through the instance so a backend's override is the one that runs.
constexpr Def reset_transport_def{"reset_transport", {arg("self")}, None, "Reset internal SDK transport state."};
// The delegate's return value is discarded, so this method returns None whatever the override
// gives back.
py::object reset_transport(Binds<reset_transport_def>, py::handle self) {
  call_method(self, "reset_transport_singleton"_n);
  return py::none();
}

}  // namespace

// The two classes are built in this order because CodeInterpreterSandbox takes the built
// BaseSandbox object as its base.
VT_MODULE("Base class defining the Sandbox interface for code execution environments.") {
  // The base list holds abc.ABC, so BaseSandbox is an abstract base class rather than a plain
  // object subclass.
  ClassBuilder base("BaseSandbox", {import_from("abc", "ABC")});
  base.doc(
          "Base class for sandbox environments.\n\n"
          "Attributes:\n"
          "    language (str): Programming language of the sandbox.\n")
      .method<init>()
      .abstract_coroutine<execute_code_def>()
      .abstract_coroutine<terminate_def>()
      .abstract_coroutine<download_file_def>();
  // The same built class object is both exported and reused as the base of CodeInterpreterSandbox.
  py::object base_cls = base.build();
  m.add("BaseSandbox", base_cls);

  // Inherits __init__, execute_code, terminate and download_file from BaseSandbox, and adds the
  // shell and lifecycle members registered below.
  ClassBuilder ext("CodeInterpreterSandbox", {base_cls});
  ext.doc(
         "Extended sandbox interface for backends that support shell commands and lifecycle control.\n\n"
         "Adds shell command execution, session lease renewal, instance identification, transport\n"
         "clean-up without an instance (no-op by default) and instance-level transport clean-up\n"
         "(delegating to the former).\n")
      .abstract_coroutine<execute_command_def>()
      .abstract_coroutine<set_timeout_def>()
      .abstract_property<sandbox_id_def>()
      .staticmethod<reset_transport_singleton>()
      .method<reset_transport>();
  m.add("CodeInterpreterSandbox", ext.build());
}
