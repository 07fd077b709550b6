// The execute-code tool: the one tool the sandbox code interpreter offers the model. Each
// run executes the model's code in the sandbox with the request's attachments, records the
// run's text in the request's output list, and answers the model with a short text.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

constexpr const char* kModule = "vorn_tools.code_interpreter.code_interpreter.tools.tools";

// The coroutine's documentation travels with it into LangChain (the argument schema's
// description), so it is part of what the model may see.
constexpr const char* kToolDoc =
    "Execute code in a secure sandbox environment.\n"
    "\n"
    "Each code execution starts completely fresh with no memory of previous executions.\n"
    "Only printed output is visible in the returned results.\n"
    "\n"
    "Args:\n"
    "    code (str): The code to execute in the sandbox.\n"
    "    timeout (int): Maximum execution time in seconds. Defaults to 30.\n"
    "\n"
    "Returns:\n"
    "    str: The execution output or error message.\n";

Bound tool_decorator;  // langchain_core.tools.tool
Bound str_type, int_type, cell_type;
Bound description_template;

// One run of the tool. The bound context is held by the frame (the tool may be dropped while
// a run is under way); the call's own arguments belong to the coroutine object.
Coro run_code(py::object sandbox, py::object execution_outputs, py::object files, py::handle code, py::handle timeout) {
  py::object result =
      co_await sandbox.attr("execute_code")(code, py::arg("files") = files, py::arg("timeout") = timeout);
  py::object text = result.attr("text");
  // Recorded before the status is looked at: failed runs keep their text too.
  execution_outputs.attr("append")(text);
  py::object status_value = result.attr("status").attr("value");
  if (status_value.equal(py::str("success"))) {
    if (truthy(text)) co_return text.attr("strip")();
    co_return py::str("Code executed successfully (no output)");
  }
  py::object error = result.attr("error");
  if (!truthy(error)) error = result.attr("stderr");
  co_return py::str("Error: {}").format(error);
}

// The tool's coroutine. The bound context lives in cells under __closure__, as a Python
// closure's would: the function's __dict__ is seen by the garbage collector, C++ captures are
// not, and a sandbox that ends up referring back to its tool (say through a kept traceback)
// must not be kept alive for ever. The coroutine finds the context through its own function
// object, which is alive whenever it runs.
py::object execute_code_tool(py::handle sandbox, py::handle execution_outputs, py::handle files) {
  auto self_slot = std::make_shared<PyObject*>(nullptr);
  py::object fn =
      coroutine_function(FnSpec{"execute_code_tool",
                                {arg("code", str_type.object()), arg("timeout", int_type.object(), py::int_(30))},
                                str_type.object(),
                                kToolDoc,
                                "create_execute_code_tool.<locals>.execute_code_tool",
                                kModule},
                         [self_slot](Args call) -> Coro {
                           py::tuple cells = py::handle(*self_slot).attr("__dict__")["__closure__"];
                           return run_code(cells[2].attr("cell_contents"), cells[0].attr("cell_contents"),
                                           cells[1].attr("cell_contents"), call["code"], call["timeout"]);
                         });
  *self_slot = fn.ptr();
  // Free variables in name order, as CPython lays them out.
  fn.attr("__dict__")["__closure__"] =
      py::make_tuple(cell_type(execution_outputs), cell_type(files), cell_type(sandbox));
  return fn;
}

// def create_execute_code_tool(sandbox, execution_outputs, files=None) -> StructuredTool
py::object create_execute_code_tool(Args& a) {
  py::handle sandbox = a["sandbox"];
  py::object description = description_template.attr("format")(sandbox.attr("language"));
  py::object decorate = tool_decorator(py::arg("description") = description);
  return decorate(execute_code_tool(sandbox, a["execution_outputs"], a["files"]));
}

}  // namespace

VT_MODULE("Tools for code interpreter functionality.") {
  tool_decorator = import_from("langchain_core.tools", "tool");
  str_type = builtin("str");
  int_type = builtin("int");
  cell_type = import_from("types", "CellType");
  description_template = py::str(
      "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no memory "
      "of previous executions. Use print() statements to display results, as only printed output is visible.");
  py::object sandbox_type = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  py::object attachment = import_from("vorn_inference.schema", "Attachment");

  m.def({"create_execute_code_tool",
         {arg("sandbox", sandbox_type), arg("execution_outputs", generic(builtin("list"), {str_type})),
          arg("files", optional(generic(builtin("list"), {attachment})), py::none())},
         import_from("langchain_core.tools", "StructuredTool"),
         "Create the execute code tool with bound context."},
        create_execute_code_tool);
}
