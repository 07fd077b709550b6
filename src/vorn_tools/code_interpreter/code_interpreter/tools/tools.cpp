// The execute-code tool: the one tool the sandbox code interpreter offers the model. Each
// run executes the model's code in the sandbox with the request's attachments, records the
// run's text in the request's output list, and answers the model with a short text.
#include "../../attachments.hpp"
#include "../../code_sandbox/constants.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;

namespace {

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

constexpr const char* kMissingLangchain =
    "langchain-core is required for the code interpreter's tools. Install it with: pip install "
    "'vorn-tools[code-interpreter]'";

Bound tool_decorator;  // langchain_core.tools.tool
Bound description_template;
Bound no_output;

Bound sandbox_type{[] { return import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox"); }};
Bound structured_tool_type{[] { return import_from("langchain_core.tools", "StructuredTool"); }};

// One run of the tool. Its context (sandbox, output list, attachments) is kept on the tool's
// function, as a Python closure keeps its cells, so a sandbox that comes to refer back to its
// tool is still collected; a run holds the function while it is under way.
constexpr Def run_code_def{"execute_code_tool",
                           {arg("code", str_type), arg("timeout", int_type, code_sandbox::kDefaultExecutionTimeout)},
                           str_type,
                           kToolDoc,
                           "create_execute_code_tool.<locals>.execute_code_tool"};
Coro run_code(Binds<run_code_def> fn, py::handle code, py::handle timeout) {
  py::handle sandbox = fn.captured(0), execution_outputs = fn.captured(1), files = fn.captured(2);
  // Made before it is awaited: the keyword arguments of the call would otherwise be held, out
  // of the collector's sight, until the run ends.
  Local run = call_method(sandbox, "execute_code"_n, code, "files"_kw = files, "timeout"_kw = timeout);
  Local result = co_await run;
  Local text = attr(result, "text"_n);
  // Recorded before the status is looked at: failed runs keep their text too. A plain list is
  // appended to directly, as the interpreter's own list.append call does.
  if (PyList_CheckExact(execution_outputs.ptr())) {
    if (PyList_Append(execution_outputs.ptr(), text.ptr()) < 0) throw py::error_already_set();
  } else {
    call_method(execution_outputs, "append"_n, text);
  }
  Local status_value = attr(attr(result, "status"_n), "value"_n);
  if (status_value.equal("success"_n)) {
    if (truthy(text)) co_return call_method(text, "strip"_n);
    co_return no_output.object();
  }
  Local error = attr(result, "error"_n);
  if (!truthy(error)) error = attr(result, "stderr"_n);
  co_return py::str("Error: {}").format(error);
}

Closure<run_code> execute_code_tool;

constexpr Def create_execute_code_tool_def{
    "create_execute_code_tool",
    {arg("sandbox", sandbox_type), arg("execution_outputs", str_list_type),
     arg("files", or_none(attachments_type), None)},
    structured_tool_type,
    "Create the execute code tool with bound context.\n\n"
    "The result is a LangChain structured tool named \"execute_code_tool\" whose coroutine\n"
    "takes `code: str` and `timeout: int = DEFAULT_EXECUTION_TIMEOUT` and answers with\n"
    "text. Each run awaits `sandbox.execute_code(code, files=files, timeout=timeout)`\n"
    "and appends the result's `text` to `execution_outputs`.\n"};
py::object create_execute_code_tool(Binds<create_execute_code_tool_def>, py::handle sandbox,
                                    py::handle execution_outputs, py::handle files) {
  py::object description = call_method(description_template, "format"_n, attr(sandbox, "language"_n));
  py::object decorate = tool_decorator("description"_kw = description);
  return call(decorate, execute_code_tool.make({sandbox, execution_outputs, files}));
}

}  // namespace

VT_MODULE("Tools for code interpreter functionality.") {
  vt::code_interpreter::require_pydantic();  // what langchain-core builds on, reported as itself
  tool_decorator = requiring(kMissingLangchain, [] { return import_from("langchain_core.tools", "tool"); });
  no_output = py::str("Code executed successfully (no output)");
  description_template = py::str(
      "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no memory "
      "of previous executions. Use print() statements to display results, as only printed output is visible.");

  m.def<create_execute_code_tool>();
}
