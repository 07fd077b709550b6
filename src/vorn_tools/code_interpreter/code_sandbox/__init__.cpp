// Package root of the sandboxes: re-exports the contract, and no backend.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("VORN Tools Code Interpreter Sandbox module.") {
  py::object sandbox = import("vorn_tools.code_interpreter.code_sandbox.sandbox");
  m.add("BaseSandbox", attr(sandbox, "BaseSandbox"_n));
  m.add("CodeInterpreterSandbox", attr(sandbox, "CodeInterpreterSandbox"_n));
  m.set_all({"BaseSandbox", "CodeInterpreterSandbox"});
}
