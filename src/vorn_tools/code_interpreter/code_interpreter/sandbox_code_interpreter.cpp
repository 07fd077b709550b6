// The sandbox code interpreter: answers one user message by driving the language model's
// tool-calling loop against a sandbox. The model is offered one tool, the execute-code tool;
// its calls run one after another until the model answers without tool calls. The answer
// carries the final text, one code-execution result per run, and the files the final text
// links to as "sandbox:" paths, downloaded and attached to the result of the last tool call.
//
// Ordinary errors never leave `execute`: a failed tool run goes back to the model as a tool
// result, a failed link search or download is logged and skipped, and anything else becomes
// the answer "LM invocation failed: " and the error's text.
#include "../attachments.hpp"
#include "../code_sandbox/constants.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using vt::code_interpreter::from_inference;

namespace {

Logger logger("vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kLmInvokerMustBe = "lm_invoker must be a BaseLMInvoker instance";
constexpr const char* kFailedToParseOutput = "Failed to parse output files from response: {}";
constexpr const char* kResponseText = "Response text: {}";
constexpr const char* kErrorDownloadingFile = "Error downloading file {}: {}";
constexpr const char* kMalformedCallShownAsText =
    "Tool call {!r} is malformed; its result shows the text form of its arguments: {}";
constexpr const char* kMalformedCallLeftOut = "Tool call {!r} is malformed; its result is left out: {}";
constexpr const char* kFullErrorDetails = "Full error details: {}";
constexpr const char* kErrorExecutingTool = "Error executing tool: {}";
constexpr const char* kLmInvocationFailed = "LM invocation failed: {}";
}  // namespace texts

constexpr const char* kToolName = "execute_code_tool";

// Module globals read at each call, as Python reads them: the texts the model sees and the
// tool factory stay replaceable on the module.
Late create_execute_code_tool{"create_execute_code_tool"};
Late link_pattern{"_MARKDOWN_LINK_PATTERN"};
Late format_instructions{"_FORMAT_INSTRUCTIONS"};

Bound BaseCodeInterpreter, BaseLMInvoker, PromptBuilder, Attachment, CodeExecResult, LMOutput, Message, ToolResult;
Bound re_findall;
// The `execution_outputs` of the exchange in progress, for `_invoke_tools`, which keeps its
// documented signature (an override written with it is called with it). A context variable,
// not an attribute: overlapping calls of one interpreter run in tasks of their own, and each
// sees its own list.
Bound current_outputs;

Bound sandbox_type{[] { return import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox"); }};
// list[ToolCall]
Bound tool_calls_type{[] { return generic(list_type, {from_inference("vorn_inference.schema", "ToolCall")}); }};
Bound entries_type{[] { return generic(list_type, {str_any_dict_type.made()}); }};  // list[dict[str, Any]]
// list[tuple[str, str]]
Bound pairs_type{[] { return generic(list_type, {generic(tuple_type, {str_type, str_type})}); }};
Bound messages_type{[] { return generic(list_type, {Message}); }};  // list[Message]
// tuple[LMOutput, list[str]]
Bound exchange_type{[] { return generic(tuple_type, {LMOutput, str_list_type.made()}); }};
Bound code_exec_results_type{[] { return generic(list_type, {CodeExecResult}); }};  // list[CodeExecResult]

py::object lm_output_with_text(py::handle text) {
  py::object out = LMOutput();
  call_method(out, "add_text"_n, text);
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

constexpr Def init_def{"__init__",
                       {arg("self"), arg("sandbox", sandbox_type), arg("lm_invoker", BaseLMInvoker)},
                       None,
                       "Initialize the interpreter with a sandbox and a language-model invoker.\n\n"
                       "Args:\n"
                       "    sandbox (BaseSandbox): The sandbox in which the model's code runs.\n"
                       "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n\n"
                       "Raises:\n"
                       "    TypeError: If lm_invoker is not a BaseLMInvoker instance.\n"};
py::object init(Binds<init_def>, py::handle self, py::handle sandbox, py::handle lm_invoker) {
  if (!py::isinstance(lm_invoker, BaseLMInvoker)) raise(PyExc_TypeError, texts::kLmInvokerMustBe);
  set_attr(self, "sandbox"_n, sandbox);
  set_attr(self, "lm_invoker"_n, lm_invoker);
  return py::none();
}

constexpr Def build_system_message_def{
    "_build_system_message",
    {arg("self"), arg("uploaded_files", or_none(entries_type), None)},
    str_type,
    "Build the system message: the base message, then the download-link instructions.\n\n"
    "Args:\n"
    "    uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries.\n\n"
    "Returns:\n"
    "    str: The complete system message.\n"};
py::object build_system_message(Binds<build_system_message_def>, py::handle self, py::handle uploaded_files) {
  py::object base = call_method(BaseCodeInterpreter, "_build_system_message"_n, self, uploaded_files);
  return base + format_instructions.get();
}

constexpr Def prepare_uploaded_files_def{
    "_prepare_uploaded_files",
    {arg("self"), arg("files", or_none(attachments_type))},
    entries_type,
    "Describe where each attachment lies in the sandbox.\n\n"
    "Args:\n"
    "    files (list[Attachment] | None): The attachments of the user's message.\n\n"
    "Returns:\n"
    "    list[dict[str, Any]]: One entry per attachment with \"filename\" and \"file_path\".\n"};
py::object prepare_uploaded_files(Binds<prepare_uploaded_files_def>, py::handle self, py::handle files) {
  py::list entries;
  if (files.is_none() || !truthy(files)) return entries;
  for (py::handle f : files) {
    py::object name = attr(f, "filename"_n);
    py::dict entry;
    entry["filename"] = name;
    entry["file_path"] = py::str("/files/{}").format(name);
    entries.append(entry);
  }
  return entries;
}

// ------------------------------------------------------------------ the exchange

constexpr Def build_tool_call_message_def{
    "_build_tool_call_message",
    {arg("self"), arg("lm_output", LMOutput)},
    Message,
    "Build the assistant message of a turn: its text, when any, then its tool calls.\n\n"
    "Args:\n"
    "    lm_output (LMOutput): The model's answer.\n\n"
    "Returns:\n"
    "    Message: The assistant message.\n"};
py::object build_tool_call_message(Binds<build_tool_call_message_def>, py::handle self, py::handle lm_output) {
  py::list contents;
  py::object text = attr(lm_output, "text"_n);
  if (truthy(text)) contents.append(text);
  call_method(contents, "extend"_n, attr(lm_output, "tool_calls"_n));
  return call_method(Message, "assistant"_n, contents);
}

// The result of one tool call for the model. A call the model gave no usable id (None, a
// number) still gets its result, under the id's text form, so the exchange goes on.
py::object tool_result(py::handle tool_id, py::handle tool_output) {
  Outcome made = attempt_call([&] { return ToolResult("id"_kw = tool_id, "output"_kw = tool_output); });
  if (made) return made.value;
  Outcome shown = attempt_call([&] { return ToolResult("id"_kw = text_form(tool_id), "output"_kw = tool_output); });
  if (!shown) made.rethrow();
  return shown.value;
}

constexpr Def build_tool_result_messages_def{
    "_build_tool_result_messages",
    {arg("self"), arg("tool_results", pairs_type)},
    messages_type,
    "Build one user message per tool result.\n\n"
    "A result whose id is not text (the model gave None or a number) carries the id's text\n"
    "form (None as \"\").\n\n"
    "Args:\n"
    "    tool_results (list[tuple[str, str]]): (tool call id, result text) pairs.\n\n"
    "Returns:\n"
    "    list[Message]: The messages, in order.\n"};
py::object build_tool_result_messages(Binds<build_tool_result_messages_def>, py::handle self, py::handle tool_results) {
  py::list messages;
  for (py::handle pair : tool_results) {
    auto [tool_id, tool_output] = unpack<2>(pair);
    messages.append(call_method(Message, "user"_n, tool_result(tool_id, tool_output)));
  }
  return messages;
}

// One run of the tool through LangChain's interface; its answer as text.
Coro run_tool(py::handle tool_dict, py::handle name, py::handle code, py::handle timeout) {
  Local<py::dict> input;
  input["code"] = code;
  input["timeout"] = timeout;
  Local tool = tool_dict[name];
  Local output = co_await call_method(tool, "ainvoke"_n, input);
  co_return py::str(output);
}

constexpr Def invoke_tools_def{
    "_invoke_tools",
    {arg("self"), arg("tool_calls", tool_calls_type), arg("tool_dict", str_any_dict_type)},
    pairs_type,
    "Run the execute-code calls of a turn, one after another.\n\n"
    "Calls of any other tool are skipped and get no result. Within an exchange, a run that\n"
    "raised puts its error text among the request's run texts, so every execute-code call\n"
    "keeps its own output.\n\n"
    "Args:\n"
    "    tool_calls (list[ToolCall]): The tool calls of the turn.\n"
    "    tool_dict (dict[str, Any]): The tools by name.\n\n"
    "Returns:\n"
    "    list[tuple[str, str]]: (tool call id, result text) per executed call, in call order.\n"};
Coro invoke_tools(Binds<invoke_tools_def>, py::handle self, py::handle tool_calls, py::handle tool_dict) {
  Local execution_outputs = call_method(current_outputs, "get"_n);
  Local<py::list> tool_results;
  Local<py::str> tool_name(kToolName);
  Local calls = iterate(tool_calls);
  for (Local tool_call = next_item(calls); !is_end(tool_call); tool_call = next_item(calls)) {
    Local name = attr(tool_call, "name"_n);
    if (name.not_equal(tool_name)) continue;
    Local args = attr(tool_call, "args"_n);
    Local code = call_method(args, "get"_n, "code");
    Local timeout = call_method(args, "get"_n, "timeout", code_sandbox::kDefaultExecutionTimeout);
    Local id = attr(tool_call, "id"_n);
    Outcome ran = co_await attempt(run_tool(tool_dict, name, code, timeout));
    if (ran) {
      tool_results.append(py::make_tuple(id, ran.value));
      continue;
    }
    // The model hears about a failed run and may try again.
    Local<py::str> text = py::str(texts::kErrorExecutingTool).format(ran.text());
    tool_results.append(py::make_tuple(id, text));
    // A raised run leaves no text of its own; without this entry every later call would be
    // paired with the output of the run after it.
    if (!execution_outputs.is_none()) call_method(execution_outputs, "append"_n, text);
  }
  co_return tool_results;
}

// The turn's tool runs, with this exchange's outputs within their reach for as long as they
// run (the previous value comes back on every way out, in the task's own context).
Coro invoke_tools_of_exchange(py::handle self, py::handle tool_calls, py::handle tool_dict,
                              py::handle execution_outputs) {
  Local token = call_method(current_outputs, "set"_n, execution_outputs);
  Defer restore([&] { call_method(current_outputs, "reset"_n, token); });
  Local tool_results = co_await call_method(self, "_invoke_tools"_n, tool_calls, tool_dict);
  co_return tool_results;
}

constexpr Def parse_output_files_from_response_def{
    "_parse_output_files_from_response",
    {arg("self"), arg("response_text", str_type)},
    str_list_type,
    "Collect the sandbox paths that the response links to.\n\n"
    "Args:\n"
    "    response_text (str): The text of the model's final answer.\n\n"
    "Returns:\n"
    "    list[str]: The linked paths in order of appearance; empty when the text cannot be searched.\n"};
py::object parse_output_files_from_response(Binds<parse_output_files_from_response_def>, py::handle self,
                                            py::handle response_text) {
  Outcome found = attempt_call([&] { return re_findall(link_pattern.get(), response_text); });
  if (found) return found.value;
  logger.warning(texts::kFailedToParseOutput, found.text());
  logger.debug(texts::kResponseText, response_text);
  return py::list();
}

constexpr Def invoke_lm_and_parse_response_def{
    "_invoke_lm_and_parse_response",
    {arg("self"), arg("message", str_type), arg("files", or_none(attachments_type)),
     arg("execution_outputs", str_list_type), varkw("kwargs", any_type)},
    exchange_type,
    "Run the whole exchange with the model.\n\n"
    "Args:\n"
    "    message (str): The user's message.\n"
    "    files (list[Attachment] | None): The attachments, handed to every run.\n"
    "    execution_outputs (list[str]): Receives the result text of every run.\n"
    "    **kwargs (Any): Passed unchanged to every invoke.\n\n"
    "Returns:\n"
    "    tuple[LMOutput, list[str]]: The final text with every tool call of the exchange, and the\n"
    "        sandbox paths that the final answer links to.\n"};
Coro invoke_lm_and_parse_response(Binds<invoke_lm_and_parse_response_def>, py::handle self, py::handle message,
                                  py::handle files, py::handle execution_outputs, py::handle kwargs) {
  Local uploaded_files = call_method(self, "_prepare_uploaded_files"_n, files);
  Local system_message = call_method(self, "_build_system_message"_n, uploaded_files);
  Local prompt_builder = PromptBuilder("system_template"_kw = system_message, "user_template"_kw = message);
  // A new tool per call, bound to this call's outputs and attachments.
  Local tool = create_execute_code_tool(attr(self, "sandbox"_n), execution_outputs, files);
  Local lm_invoker = attr(self, "lm_invoker"_n);
  Local<py::list> tools;
  tools.append(tool);
  call_method(lm_invoker, "set_tools"_n, tools);
  Local<py::dict> tool_dict;
  tool_dict[attr(tool, "name"_n)] = tool;

  Local prompt = call_method(prompt_builder, "format"_n, py::dict());
  Local result = normalise(co_await call_method(lm_invoker, "invoke"_n, prompt, **kwargs));
  Local<py::list> all_tool_calls;
  Local tool_calls = attr(result, "tool_calls"_n);
  Local messages = call_method(prompt, "copy"_n);
  while (truthy(tool_calls)) {
    call_method(all_tool_calls, "extend"_n, tool_calls);
    call_method(messages, "append"_n, call_method(self, "_build_tool_call_message"_n, result));
    Local tool_results = co_await invoke_tools_of_exchange(self, tool_calls, tool_dict, execution_outputs);
    call_method(messages, "extend"_n, call_method(self, "_build_tool_result_messages"_n, tool_results));
    result = normalise(co_await call_method(lm_invoker, "invoke"_n, messages, **kwargs));
    tool_calls = attr(result, "tool_calls"_n);
  }
  Local text = attr(result, "text"_n);
  Local final_lm_output = lm_output_with_text(text);
  call_method(final_lm_output, "add_tool_call"_n, all_tool_calls);
  Local output_files_data = call_method(self, "_parse_output_files_from_response"_n, text);
  co_return py::make_tuple(final_lm_output, output_files_data);
}

// ------------------------------------------------------------------ output files and results

// One linked file as an attachment named by the path's base name; none when there is
// nothing to fetch or the sandbox has nothing.
Coro download_one(py::handle sandbox, py::handle file_path) {
  Local filename = call_method(file_path, "rsplit"_n, "/", 1)[py::int_(-1)];
  if (!truthy(filename) || !truthy(file_path)) co_return py::none();
  Local content = co_await call_method(sandbox, "download_file"_n, file_path);
  if (content.is_none() || !truthy(content)) co_return py::none();
  co_return call_method(Attachment, "from_bytes"_n, "bytes"_kw = content, "filename"_kw = filename);
}

constexpr Def download_output_files_def{
    "_download_output_files",
    {arg("self"), arg("output_files_data", str_list_type)},
    attachments_type,
    "Download the linked files from the sandbox, one after another.\n\n"
    "A file that cannot be fetched is logged and left out.\n\n"
    "Args:\n"
    "    output_files_data (list[str]): Paths in the sandbox.\n\n"
    "Returns:\n"
    "    list[Attachment]: One attachment per file fetched, named by the path's base name.\n"};
Coro download_output_files(Binds<download_output_files_def>, py::handle self, py::handle output_files_data) {
  Local sandbox = attr(self, "sandbox"_n);
  Local<py::list> files;
  Local paths = iterate(output_files_data);
  for (Local file_path = next_item(paths); !is_end(file_path); file_path = next_item(paths)) {
    Outcome fetched = co_await attempt(download_one(sandbox, file_path));
    if (!fetched) {
      logger.warning(texts::kErrorDownloadingFile, file_path, fetched.text());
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
  Outcome made = attempt_call([&] { return CodeExecResult("id"_kw = id, "code"_kw = code, "output"_kw = output); });
  if (made) return made.value;
  Outcome shown = attempt_call([&] {
    py::object shown_code = py::reinterpret_borrow<py::object>(code);
    if (!code.is_none()) shown_code = text_form(code);
    return CodeExecResult("id"_kw = text_form(id), "code"_kw = shown_code, "output"_kw = output);
  });
  if (shown) {
    logger.warning(texts::kMalformedCallShownAsText, id, made.text());
    return shown.value;
  }
  logger.warning(texts::kMalformedCallLeftOut, id, shown.text());
  return py::none();
}

constexpr Def convert_tool_calls_to_code_exec_results_def{
    "_convert_tool_calls_to_code_exec_results",
    {arg("self"), arg("tool_calls", tool_calls_type), arg("execution_outputs", str_list_type),
     arg("downloaded_files", attachments_type)},
    code_exec_results_type,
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
    "    list[CodeExecResult]: The results, in call order.\n"};
py::object convert_tool_calls_to_code_exec_results(Binds<convert_tool_calls_to_code_exec_results_def>, py::handle self,
                                                   py::handle tool_calls, py::handle execution_outputs,
                                                   py::handle downloaded_files) {
  py::list results;
  py::str tool_name(kToolName);
  size_t last = py::len(tool_calls) - 1;
  size_t count = 0, position = 0;
  for (py::handle tool_call : tool_calls) {
    bool is_last = position++ == last;
    py::object name = attr(tool_call, "name"_n);
    if (name.not_equal(tool_name)) continue;
    py::object code = call_method(attr(tool_call, "args"_n), "get"_n, "code");
    py::list output;
    if (count < py::len(execution_outputs)) {
      py::object text = execution_outputs[py::int_(count)];
      if (truthy(text)) output.append(text);
    }
    if (is_last) call_method(output, "extend"_n, downloaded_files);
    py::object record = code_exec_result(attr(tool_call, "id"_n), code, output);
    if (!record.is_none()) results.append(record);
    ++count;
  }
  return results;
}

// ------------------------------------------------------------------ the request

// Steps 2 to 5 of a request: the exchange, the downloads, the conversion, the answer.
Coro answer(py::handle self, py::handle message, py::handle files, py::handle kwargs, py::handle execution_outputs) {
  Local exchange =
      co_await call_method(self, "_invoke_lm_and_parse_response"_n, message, files, execution_outputs, **kwargs);
  auto [lm_output, output_files_data] = unpack<2>(exchange);
  Local downloaded_files = co_await call_method(self, "_download_output_files"_n, output_files_data);
  Local code_exec_results = call_method(self, "_convert_tool_calls_to_code_exec_results"_n,
                                        attr(lm_output, "tool_calls"_n), execution_outputs, downloaded_files);
  Local out = lm_output_with_text(attr(lm_output, "text"_n));
  call_method(out, "add_code_exec_result"_n, code_exec_results);
  co_return out;
}

constexpr Def execute_def{
    "execute",
    {arg("self"), arg("message", str_type), arg("files", or_none(attachments_type), None), varkw("kwargs", any_type)},
    LMOutput,
    "Answer a user message, letting the model run code in the sandbox.\n\n"
    "Args:\n"
    "    message (str): The user's message.\n"
    "    files (list[Attachment] | None): Attachments uploaded to the sandbox on every run.\n"
    "    **kwargs (Any): Passed unchanged to every invoke of the language model.\n\n"
    "Returns:\n"
    "    LMOutput: The final text and one code-execution result per execute-code call; the\n"
    "        linked files are attached to the result of the last tool call. On failure, the\n"
    "        text \"LM invocation failed: \" followed by the error.\n"};
Coro execute(Binds<execute_def>, py::handle self, py::handle message, py::handle files, py::handle kwargs) {
  Local<py::list> execution_outputs;
  Outcome answered = co_await attempt(answer(self, message, files, kwargs, execution_outputs));
  if (answered) co_return answered.value;
  Local<py::str> text = answered.text();
  logger.error_with(answered.error->value(), texts::kFullErrorDetails, text);
  co_return lm_output_with_text(py::str(texts::kLmInvocationFailed).format(text));
}

}  // namespace

VT_MODULE("Sandbox code interpreter: a language model writes code, a sandbox runs it, files come back.") {
  const char* schema = "vorn_inference.schema";
  BaseLMInvoker = from_inference("vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker");
  PromptBuilder = from_inference("vorn_inference.prompt_builder.prompt_builder", "PromptBuilder");
  Attachment = from_inference(schema, "Attachment");
  CodeExecResult = from_inference(schema, "CodeExecResult");
  LMOutput = from_inference(schema, "LMOutput");
  Message = from_inference(schema, "Message");
  ToolResult = from_inference(schema, "ToolResult");
  BaseCodeInterpreter =
      import_from("vorn_tools.code_interpreter.code_interpreter.code_interpreter", "BaseCodeInterpreter");
  re_findall = import_from("re", "findall");
  current_outputs = call(import_from("contextvars", "ContextVar"),
                         "vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter.execution_outputs",
                         "default"_kw = py::none());

  m.add("create_execute_code_tool",
        import_from("vorn_tools.code_interpreter.code_interpreter.tools", "create_execute_code_tool"));
  m.add("logger", logger.get().cast<py::object>());
  m.add("_MARKDOWN_LINK_PATTERN", py::str(R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))"));
  m.add("_FORMAT_INSTRUCTIONS",
        py::str("\n\nIf you create any files during code execution, provide download links in this format:\n"
                "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
                "Only include files you actually created or modified."));

  ClassBuilder c("SandboxCodeInterpreter", {BaseCodeInterpreter});
  c.doc(
      "Code interpreter that lets a language model run code in a sandbox.\n\n"
      "The model is offered one tool, the execute-code tool; its calls run one after another in the\n"
      "sandbox until the model answers without tool calls. Files that the final answer links to\n"
      "with \"sandbox:\" paths are downloaded and returned as attachments.\n\n"
      "Attributes:\n"
      "    sandbox (BaseSandbox): The sandbox in which all code runs. Held, never terminated.\n"
      "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n");
  c.method<init>()
      .method<execute>()
      .method<build_system_message>()
      .method<parse_output_files_from_response>()
      .method<prepare_uploaded_files>()
      .method<invoke_lm_and_parse_response>()
      .method<build_tool_call_message>()
      .method<invoke_tools>()
      .method<build_tool_result_messages>()
      .method<download_output_files>()
      .method<convert_tool_calls_to_code_exec_results>();

  m.add("SandboxCodeInterpreter", c.build());
}
