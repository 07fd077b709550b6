// The execute-code tool: the one tool the sandbox code interpreter offers the model.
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

py::handle tool_decorator;  // langchain_core.tools.tool
py::handle str_t, int_t, cell_type;

// One run of the tool. Everything it needs comes by value: the frame outlives the call
// that started it.
Coro run_code(py::object sandbox, py::object execution_outputs, py::object files, py::object code, py::object timeout) {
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

}  // namespace

VT_MODULE("Tools for code interpreter functionality.") {
  tool_decorator = keep(import_from("langchain_core.tools", "tool"));
  str_t = keep(builtin("str"));
  int_t = keep(builtin("int"));
  cell_type = keep(import_from("types", "CellType"));
  py::object sandbox_t = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  py::object attachment = import_from("vorn_inference.schema", "Attachment");

  m.def({"create_execute_code_tool",
         {arg("sandbox", sandbox_t), arg("execution_outputs", generic(builtin("list"), {str_t})),
          arg("files", optional(generic(builtin("list"), {attachment})), py::none())},
         import_from("typing", "Callable"),
         "Create the execute code tool with bound context."},
        [](Args& a) -> py::object {
          py::object sandbox = a["sandbox"], outputs = a["execution_outputs"], files = a["files"];
          py::str description = py::str(
                                    "Execute {} code in a secure sandbox environment. Each code execution starts "
                                    "completely fresh with no memory of previous executions. Use print() statements "
                                    "to display results, as only printed output is visible.")
                                    .format(sandbox.attr("language"));
          py::object decorate = py::handle(tool_decorator)(py::arg("description") = description);
          // The bound context lives in cells under __closure__, as a Python closure's would: the
          // function's __dict__ is seen by the garbage collector, C++ captures are not, and a
          // sandbox that ends up referring back to its tool (say through a kept traceback) must
          // not be kept alive for ever. The wrapper finds the context through its own function
          // object, which is alive whenever the wrapper runs.
          auto self_slot = std::make_shared<PyObject*>(nullptr);
          py::object fn =
              coroutine_function(FnSpec{"execute_code_tool",
                                        {arg("code", py::reinterpret_borrow<py::object>(str_t)),
                                         arg("timeout", py::reinterpret_borrow<py::object>(int_t), py::int_(30))},
                                        py::reinterpret_borrow<py::object>(str_t),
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
          py::handle cell = cell_type;
          fn.attr("__dict__")["__closure__"] = py::make_tuple(cell(outputs), cell(files), cell(sandbox));
          return decorate(fn);
        });
}
