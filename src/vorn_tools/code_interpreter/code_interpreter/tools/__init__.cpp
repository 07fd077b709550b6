// Package root of the interpreter's tools: re-exports the execute-code tool factory.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("Tools for code interpretation.") {
  m.add("create_execute_code_tool",
        import_from("vorn_tools.code_interpreter.code_interpreter.tools.tools", "create_execute_code_tool"));
  m.set_all({"create_execute_code_tool"});
}
