// The sandbox code interpreter: answers one user message by driving the language model's
// tool-calling loop against a sandbox. The model is offered one tool, the execute-code tool;
// its calls run one after another until the model answers without tool calls. The answer
// carries the final text, one code-execution result per run, and the files the final text
// links to as "sandbox:" paths, downloaded and attached to the result of the last tool call.
//
// Ordinary errors never leave `execute`: a failed tool run goes back to the model as a tool
// result, a failed link search or download is logged and skipped, and anything else becomes
// the answer "LM invocation failed: " and the error's text.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter");

constexpr const char* kToolName = "execute_code_tool";

// Module globals read at each call, as Python reads them: the texts the model sees and the
// tool factory stay replaceable on the module.
Late create_execute_code_tool{"create_execute_code_tool"};
Late link_pattern{"_MARKDOWN_LINK_PATTERN"};
Late format_instructions{"_FORMAT_INSTRUCTIONS"};

Bound BaseCodeInterpreter, BaseLMInvoker, PromptBuilder, Attachment, CodeExecResult, LMOutput, Message, ToolResult;
Bound re_findall;

// `a, b = value`, with the errors Python gives for a value that is not a pair.
std::pair<py::object, py::object> unpack2(py::handle value) {
  bool iterable = Py_TYPE(value.ptr())->tp_iter || PySequence_Check(value.ptr());
  if (!iterable) {
    raise_instance(py::handle(PyExc_TypeError)(
        py::str("cannot unpack non-iterable {} object").format(py::type::of(value).attr("__name__"))));
  }
  PyObject* items = PySequence_Tuple(value.ptr());
  if (!items) throw py::error_already_set();
  py::tuple t = py::reinterpret_steal<py::tuple>(items);
  if (t.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (t.size() < 2) raise(PyExc_ValueError, format("not enough values to unpack (expected 2, got {})", t.size()));
  return {t[0], t[1]};
}

py::object lm_output_with_text(py::handle text) {
  py::object out = LMOutput();
  out.attr("add_text")(text);
  return out;
}

// A model that answers with something else than an LMOutput answered with its text form.
py::object normalise(py::object result) {
  if (py::isinstance(result, LMOutput)) return result;
  return lm_output_with_text(py::str(result));
}

// What can be shown of a value the model got wrong (an id of None, code that is a number):
// its text form; None shows as nothing.
py::object text_form(py::handle value) {
  if (value.is_none()) return py::str("");
  return py::str(value);
}

// ------------------------------------------------------------------ construction and prompt

// def __init__(self, sandbox, lm_invoker) -> None
py::object init(Args& a) {
  if (!py::isinstance(a["lm_invoker"], BaseLMInvoker)) {
    raise(PyExc_TypeError, "lm_invoker must be a BaseLMInvoker instance");
  }
  a["self"].attr("sandbox") = a["sandbox"];
  a["self"].attr("lm_invoker") = a["lm_invoker"];
  return py::none();
}

// The base system message, then the download-link instructions.
py::object build_system_message(Args& a) {
  py::object base = BaseCodeInterpreter.attr("_build_system_message")(a["self"], a["uploaded_files"]);
  return base + format_instructions.get();
}

// Where each attachment lies in the sandbox.
py::object prepare_uploaded_files(Args& a) {
  py::list entries;
  py::handle files = a["files"];
  if (files.is_none() || !truthy(files)) return entries;
  for (py::handle f : files) {
    py::object name = f.attr("filename");
    py::dict entry;
    entry["filename"] = name;
    entry["file_path"] = py::str("/files/{}").format(name);
    entries.append(entry);
  }
  return entries;
}

// ------------------------------------------------------------------ the exchange

// The assistant message of a turn: its text, when any, then its tool calls.
py::object build_tool_call_message(Args& a) {
  py::handle lm_output = a["lm_output"];
  py::list contents;
  py::object text = lm_output.attr("text");
  if (truthy(text)) contents.append(text);
  contents.attr("extend")(lm_output.attr("tool_calls"));
  return Message.attr("assistant")(contents);
}

// The result of one tool call for the model. A call the model gave no usable id (None, a
// number) still gets its result, under the id's text form, so the exchange goes on.
py::object tool_result(py::handle tool_id, py::handle tool_output) {
  Outcome made = attempt_call([&] { return ToolResult(py::arg("id") = tool_id, py::arg("output") = tool_output); });
  if (made) return made.value;
  Outcome shown =
      attempt_call([&] { return ToolResult(py::arg("id") = text_form(tool_id), py::arg("output") = tool_output); });
  if (!shown) made.rethrow();
  return shown.value;
}

// One user message per tool result.
py::object build_tool_result_messages(Args& a) {
  py::list messages;
  for (py::handle pair : a["tool_results"]) {
    auto [tool_id, tool_output] = unpack2(pair);
    messages.append(Message.attr("user")(tool_result(tool_id, tool_output)));
  }
  return messages;
}

// One run of the tool through LangChain's interface; its answer as text.
Coro run_tool(py::handle tool_dict, py::handle name, py::handle code, py::handle timeout) {
  py::dict input;
  input["code"] = code;
  input["timeout"] = timeout;
  py::object output = co_await tool_dict[name].attr("ainvoke")(input);
  co_return py::str(output);
}

// async def _invoke_tools(self, tool_calls, tool_dict, execution_outputs=None)
Coro invoke_tools(Args a) {
  py::handle tool_dict = a["tool_dict"], execution_outputs = a["execution_outputs"];
  py::list tool_results;
  py::str tool_name(kToolName);
  for (py::handle tool_call : a["tool_calls"]) {
    py::object name = tool_call.attr("name");
    if (name.not_equal(tool_name)) continue;
    py::object args = tool_call.attr("args");
    py::object code = args.attr("get")("code");
    py::object timeout = args.attr("get")("timeout", py::int_(30));
    py::object id = tool_call.attr("id");
    Outcome ran = co_await attempt(run_tool(tool_dict, name, code, timeout));
    if (ran) {
      tool_results.append(py::make_tuple(id, ran.value));
      continue;
    }
    // The model hears about a failed run and may try again.
    py::str text = py::str("Error executing tool: {}").format(ran.text());
    tool_results.append(py::make_tuple(id, text));
    // A raised run leaves no text of its own; without this entry every later call would be
    // paired with the output of the run after it.
    if (!execution_outputs.is_none()) execution_outputs.attr("append")(text);
  }
  co_return tool_results;
}

// The sandbox paths the final answer links to; none when the text cannot be searched.
py::object parse_output_files_from_response(Args& a) {
  py::handle response_text = a["response_text"];
  Outcome found = attempt_call([&] { return re_findall(link_pattern.get(), response_text); });
  if (found) return found.value;
  logger.warning("Failed to parse output files from response: {}", found.text());
  logger.debug("Response text: {}", response_text);
  return py::list();
}

// async def _invoke_lm_and_parse_response(self, message, files, execution_outputs, **kwargs)
Coro invoke_lm_and_parse_response(Args a) {
  py::handle self = a["self"], files = a["files"], execution_outputs = a["execution_outputs"];
  py::object kwargs = a["kwargs"];
  py::object uploaded_files = self.attr("_prepare_uploaded_files")(files);
  py::object system_message = self.attr("_build_system_message")(uploaded_files);
  py::object prompt_builder =
      PromptBuilder(py::arg("system_template") = system_message, py::arg("user_template") = a["message"]);
  // A new tool per call, bound to this call's outputs and attachments.
  py::object tool = create_execute_code_tool(self.attr("sandbox"), execution_outputs, files);
  py::object lm_invoker = self.attr("lm_invoker");
  py::list tools;
  tools.append(tool);
  lm_invoker.attr("set_tools")(tools);
  py::dict tool_dict;
  tool_dict[tool.attr("name")] = tool;

  py::object prompt = prompt_builder.attr("format")(py::dict());
  py::object result = normalise(co_await lm_invoker.attr("invoke")(prompt, **kwargs));
  py::list all_tool_calls;
  py::object tool_calls = result.attr("tool_calls");
  py::object messages = prompt.attr("copy")();
  while (truthy(tool_calls)) {
    all_tool_calls.attr("extend")(tool_calls);
    messages.attr("append")(self.attr("_build_tool_call_message")(result));
    py::object tool_results = co_await self.attr("_invoke_tools")(tool_calls, tool_dict, execution_outputs);
    messages.attr("extend")(self.attr("_build_tool_result_messages")(tool_results));
    result = normalise(co_await lm_invoker.attr("invoke")(messages, **kwargs));
    tool_calls = result.attr("tool_calls");
  }
  py::object final_lm_output = lm_output_with_text(result.attr("text"));
  final_lm_output.attr("add_tool_call")(all_tool_calls);
  py::object output_files_data = self.attr("_parse_output_files_from_response")(result.attr("text"));
  co_return py::make_tuple(final_lm_output, output_files_data);
}

// ------------------------------------------------------------------ output files and results

// One linked file as an attachment named by the path's base name; none when there is
// nothing to fetch or the sandbox has nothing.
Coro download_one(py::handle sandbox, py::handle file_path) {
  py::object filename = file_path.attr("rsplit")("/", 1)[py::int_(-1)];
  if (!truthy(filename) || !truthy(file_path)) co_return py::none();
  py::object content = co_await sandbox.attr("download_file")(file_path);
  if (content.is_none() || !truthy(content)) co_return py::none();
  co_return Attachment.attr("from_bytes")(py::arg("bytes") = content, py::arg("filename") = filename);
}

// async def _download_output_files(self, output_files_data) -> list[Attachment]
Coro download_output_files(Args a) {
  py::object sandbox = a["self"].attr("sandbox");
  py::list files;
  for (py::handle file_path : a["output_files_data"]) {
    Outcome fetched = co_await attempt(download_one(sandbox, file_path));
    if (!fetched) {
      logger.warning("Error downloading file {}: {}", file_path, fetched.text());
    } else if (!fetched.value.is_none()) {
      files.append(fetched.value);
    }
  }
  co_return files;
}

// The record of one execute-code call. One malformed call (code that is no text, an id of
// None) must not cost the answer and every other record: its record carries the text form of
// what the model gave, or, when even that is refused, is left out with a warning.
py::object code_exec_result(py::handle id, py::handle code, py::handle output) {
  Outcome made = attempt_call(
      [&] { return CodeExecResult(py::arg("id") = id, py::arg("code") = code, py::arg("output") = output); });
  if (made) return made.value;
  Outcome shown = attempt_call([&] {
    py::object shown_code = py::reinterpret_borrow<py::object>(code);
    if (!code.is_none()) shown_code = text_form(code);
    return CodeExecResult(py::arg("id") = text_form(id), py::arg("code") = shown_code, py::arg("output") = output);
  });
  if (shown) {
    logger.warning("Tool call {!r} is malformed; its result shows the text form of its arguments: {}", id, made.text());
    return shown.value;
  }
  logger.warning("Tool call {!r} is malformed; its result is left out: {}", id, shown.text());
  return py::none();
}

// One code-execution result per execute-code call: the k-th call takes the k-th output text;
// the downloaded files go to the result of the last tool call when it is an execute-code call.
py::object convert_tool_calls_to_code_exec_results(Args& a) {
  py::handle tool_calls = a["tool_calls"], outputs = a["execution_outputs"];
  py::list results;
  py::str tool_name(kToolName);
  size_t last = py::len(tool_calls) - 1;
  size_t count = 0, position = 0;
  for (py::handle tool_call : tool_calls) {
    bool is_last = position++ == last;
    py::object name = tool_call.attr("name");
    if (name.not_equal(tool_name)) continue;
    py::object code = tool_call.attr("args").attr("get")("code");
    py::list output;
    if (count < py::len(outputs)) {
      py::object text = outputs[py::int_(count)];
      if (truthy(text)) output.append(text);
    }
    if (is_last) output.attr("extend")(a["downloaded_files"]);
    py::object record = code_exec_result(tool_call.attr("id"), code, output);
    if (!record.is_none()) results.append(record);
    ++count;
  }
  return results;
}

// ------------------------------------------------------------------ the request

// Steps 2 to 5 of a request: the exchange, the downloads, the conversion, the answer.
Coro answer(Args a, py::handle execution_outputs) {
  py::handle self = a["self"];
  py::object kwargs = a["kwargs"];
  py::object exchange =
      co_await self.attr("_invoke_lm_and_parse_response")(a["message"], a["files"], execution_outputs, **kwargs);
  auto [lm_output, output_files_data] = unpack2(exchange);
  py::object downloaded_files = co_await self.attr("_download_output_files")(output_files_data);
  py::object code_exec_results = self.attr("_convert_tool_calls_to_code_exec_results")(
      lm_output.attr("tool_calls"), execution_outputs, downloaded_files);
  py::object out = lm_output_with_text(lm_output.attr("text"));
  out.attr("add_code_exec_result")(code_exec_results);
  co_return out;
}

// async def execute(self, message, files=None, **kwargs) -> LMOutput
Coro execute(Args a) {
  py::list execution_outputs;
  Outcome answered = co_await attempt(answer(a, execution_outputs));
  if (answered) co_return answered.value;
  py::str text = answered.text();
  logger.get().attr("error")(py::str("Full error details: {}").format(text),
                             py::arg("exc_info") = answered.error->value());
  co_return lm_output_with_text(py::str("LM invocation failed: {}").format(text));
}

}  // namespace

VT_MODULE("Sandbox code interpreter: a language model writes code, a sandbox runs it, files come back.") {
  const char* schema = "vorn_inference.schema";
  BaseLMInvoker = import_from("vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker");
  PromptBuilder = import_from("vorn_inference.prompt_builder.prompt_builder", "PromptBuilder");
  Attachment = import_from(schema, "Attachment");
  CodeExecResult = import_from(schema, "CodeExecResult");
  LMOutput = import_from(schema, "LMOutput");
  Message = import_from(schema, "Message");
  ToolResult = import_from(schema, "ToolResult");
  py::object tool_call_type = import_from(schema, "ToolCall");
  BaseCodeInterpreter =
      import_from("vorn_tools.code_interpreter.code_interpreter.code_interpreter", "BaseCodeInterpreter");
  py::object base_sandbox = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  re_findall = import_from("re", "findall");

  m.add("create_execute_code_tool",
        import_from("vorn_tools.code_interpreter.code_interpreter.tools", "create_execute_code_tool"));
  m.add("logger", logger.get().cast<py::object>());
  m.add("_MARKDOWN_LINK_PATTERN", py::str(R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))"));
  m.add("_FORMAT_INSTRUCTIONS",
        py::str("\n\nIf you create any files during code execution, provide download links in this format:\n"
                "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
                "Only include files you actually created or modified."));

  py::object any_type = typing_any(), str_type = builtin("str"), list_type = builtin("list"), none = py::none();
  py::object attachments_type = generic(list_type, {Attachment});
  py::object texts_type = generic(list_type, {str_type});
  py::object tool_calls_type = generic(list_type, {tool_call_type});
  py::object pairs_type = generic(list_type, {generic(builtin("tuple"), {str_type, str_type})});
  py::object entries_type = generic(list_type, {generic(builtin("dict"), {str_type, any_type})});
  py::object lm_output_type = LMOutput.object();

  ClassBuilder c("SandboxCodeInterpreter", {BaseCodeInterpreter});
  c.doc(
      "Code interpreter that lets a language model run code in a sandbox.\n\n"
      "The model is offered one tool, the execute-code tool; its calls run one after another in the\n"
      "sandbox until the model answers without tool calls. Files that the final answer links to\n"
      "with \"sandbox:\" paths are downloaded and returned as attachments.\n\n"
      "Attributes:\n"
      "    sandbox (BaseSandbox): The sandbox in which all code runs. Held, never terminated.\n"
      "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n");
  c.method("__init__", {arg("self"), arg("sandbox", base_sandbox), arg("lm_invoker", BaseLMInvoker.object())}, none,
           "Initialize the interpreter with a sandbox and a language-model invoker.\n\n"
           "Args:\n"
           "    sandbox (BaseSandbox): The sandbox in which the model's code runs.\n"
           "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n\n"
           "Raises:\n"
           "    TypeError: If lm_invoker is not a BaseLMInvoker instance.\n",
           init);
  c.coroutine("execute",
              {arg("self"), arg("message", str_type), arg("files", optional(attachments_type), none),
               varkw("kwargs", any_type)},
              lm_output_type,
              "Answer a user message, letting the model run code in the sandbox.\n\n"
              "Args:\n"
              "    message (str): The user's message.\n"
              "    files (list[Attachment] | None): Attachments uploaded to the sandbox on every run.\n"
              "    **kwargs (Any): Passed unchanged to every invoke of the language model.\n\n"
              "Returns:\n"
              "    LMOutput: The final text and one code-execution result per execute-code call; the\n"
              "        linked files are attached to the result of the last tool call. On failure, the\n"
              "        text \"LM invocation failed: \" followed by the error.\n",
              execute);
  c.method("_build_system_message", {arg("self"), arg("uploaded_files", optional(entries_type), none)}, str_type,
           "Build the system message: the base message, then the download-link instructions.\n\n"
           "Args:\n"
           "    uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries.\n\n"
           "Returns:\n"
           "    str: The complete system message.\n",
           build_system_message);
  c.method("_parse_output_files_from_response", {arg("self"), arg("response_text", str_type)}, texts_type,
           "Collect the sandbox paths that the response links to.\n\n"
           "Args:\n"
           "    response_text (str): The text of the model's final answer.\n\n"
           "Returns:\n"
           "    list[str]: The linked paths in order of appearance; empty when the text cannot be searched.\n",
           parse_output_files_from_response);
  c.method("_prepare_uploaded_files", {arg("self"), arg("files", optional(attachments_type))}, entries_type,
           "Describe where each attachment lies in the sandbox.\n\n"
           "Args:\n"
           "    files (list[Attachment] | None): The attachments of the user's message.\n\n"
           "Returns:\n"
           "    list[dict[str, Any]]: One entry per attachment with \"filename\" and \"file_path\".\n",
           prepare_uploaded_files);
  c.coroutine("_invoke_lm_and_parse_response",
              {arg("self"), arg("message", str_type), arg("files", optional(attachments_type)),
               arg("execution_outputs", texts_type), varkw("kwargs", any_type)},
              generic(builtin("tuple"), {LMOutput, texts_type}),
              "Run the whole exchange with the model.\n\n"
              "Args:\n"
              "    message (str): The user's message.\n"
              "    files (list[Attachment] | None): The attachments, handed to every run.\n"
              "    execution_outputs (list[str]): Receives the result text of every run.\n"
              "    **kwargs (Any): Passed unchanged to every invoke.\n\n"
              "Returns:\n"
              "    tuple[LMOutput, list[str]]: The final text with every tool call of the exchange, and the\n"
              "        sandbox paths that the final answer links to.\n",
              invoke_lm_and_parse_response);
  c.method("_build_tool_call_message", {arg("self"), arg("lm_output", lm_output_type)}, Message.object(),
           "Build the assistant message of a turn: its text, when any, then its tool calls.\n\n"
           "Args:\n"
           "    lm_output (LMOutput): The model's answer.\n\n"
           "Returns:\n"
           "    Message: The assistant message.\n",
           build_tool_call_message);
  c.coroutine("_invoke_tools",
              {arg("self"), arg("tool_calls", tool_calls_type),
               arg("tool_dict", generic(builtin("dict"), {str_type, any_type})),
               arg("execution_outputs", optional(texts_type), py::none())},
              pairs_type,
              "Run the execute-code calls of a turn, one after another.\n\n"
              "Calls of any other tool are skipped and get no result.\n\n"
              "Args:\n"
              "    tool_calls (list[ToolCall]): The tool calls of the turn.\n"
              "    tool_dict (dict[str, Any]): The tools by name.\n"
              "    execution_outputs (list[str] | None): The request's run texts; a run that raised gets\n"
              "        its error text here, so every execute-code call keeps its own output.\n\n"
              "Returns:\n"
              "    list[tuple[str, str]]: (tool call id, result text) per executed call, in call order.\n",
              invoke_tools);
  c.method("_build_tool_result_messages", {arg("self"), arg("tool_results", pairs_type)}, generic(list_type, {Message}),
           "Build one user message per tool result.\n\n"
           "A result whose id is not text (the model gave None or a number) carries the id's text\n"
           "form (None as \"\").\n\n"
           "Args:\n"
           "    tool_results (list[tuple[str, str]]): (tool call id, result text) pairs.\n\n"
           "Returns:\n"
           "    list[Message]: The messages, in order.\n",
           build_tool_result_messages);
  c.coroutine("_download_output_files", {arg("self"), arg("output_files_data", texts_type)}, attachments_type,
              "Download the linked files from the sandbox, one after another.\n\n"
              "A file that cannot be fetched is logged and left out.\n\n"
              "Args:\n"
              "    output_files_data (list[str]): Paths in the sandbox.\n\n"
              "Returns:\n"
              "    list[Attachment]: One attachment per file fetched, named by the path's base name.\n",
              download_output_files);
  c.method("_convert_tool_calls_to_code_exec_results",
           {arg("self"), arg("tool_calls", tool_calls_type), arg("execution_outputs", texts_type),
            arg("downloaded_files", attachments_type)},
           generic(list_type, {CodeExecResult}),
           "Make one code-execution result per execute-code call.\n\n"
           "The k-th execute-code call takes the k-th output text; the downloaded files go to the\n"
           "result of the last tool call when that call is an execute-code call. A malformed call\n"
           "(code that is not text, an id of None) gets a result holding the text form of what the\n"
           "model gave (None as \"\"), or none when even that is refused.\n\n"
           "Args:\n"
           "    tool_calls (list[ToolCall]): Every tool call of the exchange, in order.\n"
           "    execution_outputs (list[str]): The result texts of the runs, in order.\n"
           "    downloaded_files (list[Attachment]): The downloaded attachments.\n\n"
           "Returns:\n"
           "    list[CodeExecResult]: The results, in call order.\n",
           convert_tool_calls_to_code_exec_results);

  m.add("SandboxCodeInterpreter", c.build());
}
