// The sandbox code interpreter: drives the model's tool-calling loop against a sandbox and
// returns the final text with one code-execution result per run and the linked files.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

constexpr const char* kToolName = "execute_code_tool";

py::handle self_module;  // texts, the logger and the tool factory are read from it per call
py::handle BaseCodeInterpreter, BaseLMInvoker, PromptBuilder, Attachment, CodeExecResult, LMOutput, Message, ToolResult,
    re_findall;

py::object global(const char* name) { return self_module.attr(name); }

// The text form of a caught exception, as f"{e}" gives it.
py::str text_of_error(const py::error_already_set& e) { return py::str(e.value()); }

py::str prefixed(const char* prefix, py::handle text) { return py::str(prefix).attr("__add__")(py::str(text)); }

// `a, b = value`, with the errors Python gives for a value of the wrong length.
std::pair<py::object, py::object> unpack2(py::handle value) {
  py::tuple t(py::reinterpret_borrow<py::object>(value));
  if (t.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (t.size() < 2) raise(PyExc_ValueError, format("not enough values to unpack (expected 2, got {})", t.size()));
  return {t[0], t[1]};
}

// A model that answers with something else than an LMOutput answered with its text form.
py::object normalise(py::object result) {
  if (py::isinstance(result, LMOutput)) return result;
  py::object out = py::handle(LMOutput)();
  out.attr("add_text")(py::str(result));
  return out;
}

py::object lm_output_with_text(py::handle text) {
  py::object out = py::handle(LMOutput)();
  out.attr("add_text")(text);
  return out;
}

}  // namespace

VT_MODULE("Sandbox code interpreter: a language model writes code, a sandbox runs it, files come back.") {
  self_module = keep(py::reinterpret_borrow<py::object>(m.obj()));
  BaseLMInvoker = keep(import_from("vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker"));
  PromptBuilder = keep(import_from("vorn_inference.prompt_builder.prompt_builder", "PromptBuilder"));
  Attachment = keep(import_from("vorn_inference.schema", "Attachment"));
  CodeExecResult = keep(import_from("vorn_inference.schema", "CodeExecResult"));
  LMOutput = keep(import_from("vorn_inference.schema", "LMOutput"));
  Message = keep(import_from("vorn_inference.schema", "Message"));
  py::object ToolCall = import_from("vorn_inference.schema", "ToolCall");
  ToolResult = keep(import_from("vorn_inference.schema", "ToolResult"));
  BaseCodeInterpreter =
      keep(import_from("vorn_tools.code_interpreter.code_interpreter.code_interpreter", "BaseCodeInterpreter"));
  m.add("create_execute_code_tool",
        import_from("vorn_tools.code_interpreter.code_interpreter.tools", "create_execute_code_tool"));
  py::object BaseSandbox = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  re_findall = keep(import_from("re", "findall"));

  m.add("logger", import("logging").attr("getLogger")(m.name()));
  m.add("_MARKDOWN_LINK_PATTERN", py::str(R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))"));
  m.add("_FORMAT_INSTRUCTIONS",
        py::str("\n\nIf you create any files during code execution, provide download links in this format:\n"
                "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
                "Only include files you actually created or modified."));

  py::object any_t = typing_any(), str_t = builtin("str"), list_t = builtin("list"), none = py::none();
  py::object attachments_t = generic(list_t, {Attachment});
  py::object texts_t = generic(list_t, {str_t});
  py::object tool_calls_t = generic(list_t, {ToolCall});
  py::object pairs_t = generic(list_t, {generic(builtin("tuple"), {str_t, str_t})});
  py::object entries_t = generic(list_t, {generic(builtin("dict"), {str_t, any_t})});

  ClassBuilder c("SandboxCodeInterpreter", {BaseCodeInterpreter});
  c.doc(
      "Code interpreter that lets a language model run code in a sandbox.\n\n"
      "The model is offered one tool, the execute-code tool; its calls run one after another in the\n"
      "sandbox until the model answers without tool calls. Files that the final answer links to\n"
      "with \"sandbox:\" paths are downloaded and returned as attachments.\n\n"
      "Attributes:\n"
      "    sandbox (BaseSandbox): The sandbox in which all code runs. Held, never terminated.\n"
      "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n");

  c.method(
      "__init__",
      {arg("self"), arg("sandbox", BaseSandbox), arg("lm_invoker", py::reinterpret_borrow<py::object>(BaseLMInvoker))},
      none,
      "Initialize the interpreter with a sandbox and a language-model invoker.\n\n"
      "Args:\n"
      "    sandbox (BaseSandbox): The sandbox in which the model's code runs.\n"
      "    lm_invoker (BaseLMInvoker): The invoker through which the model is called.\n\n"
      "Raises:\n"
      "    TypeError: If lm_invoker is not a BaseLMInvoker instance.\n",
      [](Args& a) -> py::object {
        if (!py::isinstance(a["lm_invoker"], BaseLMInvoker))
          raise(PyExc_TypeError, "lm_invoker must be a BaseLMInvoker instance");
        a["self"].attr("sandbox") = a["sandbox"];
        a["self"].attr("lm_invoker") = a["lm_invoker"];
        return py::none();
      });

  c.coroutine("execute",
              {arg("self"), arg("message", str_t), arg("files", optional(attachments_t), none), varkw("kwargs", any_t)},
              py::reinterpret_borrow<py::object>(LMOutput),
              "Answer a user message, letting the model run code in the sandbox.\n\n"
              "Args:\n"
              "    message (str): The user's message.\n"
              "    files (list[Attachment] | None): Attachments uploaded to the sandbox on every run.\n"
              "    **kwargs (Any): Passed unchanged to every invoke of the language model.\n\n"
              "Returns:\n"
              "    LMOutput: The final text and one code-execution result per execute-code call; the\n"
              "        linked files are attached to the result of the last tool call. On failure, the\n"
              "        text \"LM invocation failed: \" followed by the error.\n",
              [](Args a) -> Coro {
                py::object self = a["self"];
                py::list execution_outputs;
                py::object answer;
                std::optional<py::error_already_set> err;
                try {
                  py::object kwargs = a["kwargs"];
                  auto [lm_output, output_files_data] = unpack2(co_await self.attr("_invoke_lm_and_parse_response")(
                      a["message"], a["files"], execution_outputs, **kwargs));
                  py::object downloaded_files = co_await self.attr("_download_output_files")(output_files_data);
                  py::object code_exec_results = self.attr("_convert_tool_calls_to_code_exec_results")(
                      lm_output.attr("tool_calls"), execution_outputs, downloaded_files);
                  answer = lm_output_with_text(lm_output.attr("text"));
                  answer.attr("add_code_exec_result")(code_exec_results);
                } catch (py::error_already_set& e) {
                  // Cancellation and interpreter exits are the caller's business.
                  if (!is_exception(e)) throw;
                  err = e;
                }
                if (err) {
                  py::str text = text_of_error(*err);
                  global("logger").attr("error")(prefixed("Full error details: ", text),
                                                 py::arg("exc_info") = err->value());
                  answer = lm_output_with_text(prefixed("LM invocation failed: ", text));
                }
                co_return answer;
              });

  c.method("_build_system_message", {arg("self"), arg("uploaded_files", optional(entries_t), none)}, str_t,
           "Build the system message: the base message, then the download-link instructions.\n\n"
           "Args:\n"
           "    uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries.\n\n"
           "Returns:\n"
           "    str: The complete system message.\n",
           [](Args& a) -> py::object {
             py::object base = BaseCodeInterpreter.attr("_build_system_message")(a["self"], a["uploaded_files"]);
             return base + global("_FORMAT_INSTRUCTIONS");
           });

  c.method("_parse_output_files_from_response", {arg("self"), arg("response_text", str_t)}, texts_t,
           "Collect the sandbox paths that the response links to.\n\n"
           "Args:\n"
           "    response_text (str): The text of the model's final answer.\n\n"
           "Returns:\n"
           "    list[str]: The linked paths in order of appearance; empty when the text cannot be searched.\n",
           [](Args& a) -> py::object {
             try {
               return py::handle(re_findall)(global("_MARKDOWN_LINK_PATTERN"), a["response_text"]);
             } catch (py::error_already_set& e) {
               if (!is_exception(e)) throw;
               py::object logger = global("logger");
               logger.attr("warning")(prefixed("Failed to parse output files from response: ", text_of_error(e)));
               logger.attr("debug")(py::str("Response text: {}").format(a["response_text"]));
               return py::list();
             }
           });

  c.method("_prepare_uploaded_files", {arg("self"), arg("files", optional(attachments_t))}, entries_t,
           "Describe where each attachment lies in the sandbox.\n\n"
           "Args:\n"
           "    files (list[Attachment] | None): The attachments of the user's message.\n\n"
           "Returns:\n"
           "    list[dict[str, Any]]: One entry per attachment with \"filename\" and \"file_path\".\n",
           [](Args& a) -> py::object {
             py::list entries;
             py::object files = a["files"];
             if (files.is_none() || !truthy(files)) return entries;
             for (py::handle f : files) {
               py::object name = f.attr("filename");
               py::dict entry;
               entry["filename"] = name;
               entry["file_path"] = py::str("/files/{}").format(name);
               entries.append(entry);
             }
             return entries;
           });

  c.coroutine(
      "_invoke_lm_and_parse_response",
      {arg("self"), arg("message", str_t), arg("files", optional(attachments_t)), arg("execution_outputs", texts_t),
       varkw("kwargs", any_t)},
      generic(builtin("tuple"), {LMOutput, texts_t}),
      "Run the whole exchange with the model.\n\n"
      "Args:\n"
      "    message (str): The user's message.\n"
      "    files (list[Attachment] | None): The attachments, handed to every run.\n"
      "    execution_outputs (list[str]): Receives the result text of every run.\n"
      "    **kwargs (Any): Passed unchanged to every invoke.\n\n"
      "Returns:\n"
      "    tuple[LMOutput, list[str]]: The final text with every tool call of the exchange, and the\n"
      "        sandbox paths that the final answer links to.\n",
      [](Args a) -> Coro {
        py::object self = a["self"], files = a["files"], kwargs = a["kwargs"];
        py::object uploaded_files = self.attr("_prepare_uploaded_files")(files);
        py::object system_message = self.attr("_build_system_message")(uploaded_files);
        py::object prompt_builder = py::handle(PromptBuilder)(py::arg("system_template") = system_message,
                                                              py::arg("user_template") = a["message"]);
        // A new tool per call, bound to this call's outputs and attachments.
        py::object tool = global("create_execute_code_tool")(self.attr("sandbox"), a["execution_outputs"], files);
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
          py::object tool_results = co_await self.attr("_invoke_tools")(tool_calls, tool_dict, a["execution_outputs"]);
          messages.attr("extend")(self.attr("_build_tool_result_messages")(tool_results));
          result = normalise(co_await lm_invoker.attr("invoke")(messages, **kwargs));
          tool_calls = result.attr("tool_calls");
        }
        py::object final_lm_output = lm_output_with_text(result.attr("text"));
        final_lm_output.attr("add_tool_call")(all_tool_calls);
        py::object output_files_data = self.attr("_parse_output_files_from_response")(result.attr("text"));
        co_return py::make_tuple(final_lm_output, output_files_data);
      });

  c.method("_build_tool_call_message", {arg("self"), arg("lm_output", py::reinterpret_borrow<py::object>(LMOutput))},
           py::reinterpret_borrow<py::object>(Message),
           "Build the assistant message of a turn: its text, when any, then its tool calls.\n\n"
           "Args:\n"
           "    lm_output (LMOutput): The model's answer.\n\n"
           "Returns:\n"
           "    Message: The assistant message.\n",
           [](Args& a) -> py::object {
             py::list contents;
             py::object text = a["lm_output"].attr("text");
             if (truthy(text)) contents.append(text);
             contents.attr("extend")(a["lm_output"].attr("tool_calls"));
             return Message.attr("assistant")(contents);
           });

  c.coroutine("_invoke_tools",
              {arg("self"), arg("tool_calls", tool_calls_t), arg("tool_dict", generic(builtin("dict"), {str_t, any_t})),
               arg("execution_outputs", optional(texts_t), py::none())},
              pairs_t,
              "Run the execute-code calls of a turn, one after another.\n\n"
              "Calls of any other tool are skipped and get no result.\n\n"
              "Args:\n"
              "    tool_calls (list[ToolCall]): The tool calls of the turn.\n"
              "    tool_dict (dict[str, Any]): The tools by name.\n"
              "    execution_outputs (list[str] | None): The request's run texts; a run that raised gets\n"
              "        its error text here, so every execute-code call keeps its own output.\n\n"
              "Returns:\n"
              "    list[tuple[str, str]]: (tool call id, result text) per executed call, in call order.\n",
              [](Args a) -> Coro {
                py::object tool_dict = a["tool_dict"];
                py::list tool_results;
                py::str tool_name(kToolName);
                for (py::handle h : a["tool_calls"]) {
                  py::object tool_call = py::reinterpret_borrow<py::object>(h);
                  py::object name = tool_call.attr("name");
                  if (name.not_equal(tool_name)) continue;
                  py::object args = tool_call.attr("args");
                  py::object code = args.attr("get")("code");
                  py::object timeout = args.attr("get")("timeout", py::int_(30));
                  py::object id = tool_call.attr("id");
                  std::optional<py::error_already_set> err;
                  try {
                    py::dict input;
                    input["code"] = code;
                    input["timeout"] = timeout;
                    py::object output = co_await tool_dict[name].attr("ainvoke")(input);
                    tool_results.append(py::make_tuple(id, py::str(output)));
                  } catch (py::error_already_set& e) {
                    if (!is_exception(e)) throw;
                    err = e;
                  }
                  // The model hears about a failed run and may try again.
                  if (err) {
                    py::str text = prefixed("Error executing tool: ", text_of_error(*err));
                    tool_results.append(py::make_tuple(id, text));
                    // A raised run leaves no text of its own; without this entry every later call
                    // would be paired with the output of the run after it.
                    if (!a["execution_outputs"].is_none()) a["execution_outputs"].attr("append")(text);
                  }
                }
                co_return tool_results;
              });

  c.method("_build_tool_result_messages", {arg("self"), arg("tool_results", pairs_t)}, generic(list_t, {Message}),
           "Build one user message per tool result.\n\n"
           "Args:\n"
           "    tool_results (list[tuple[str, str]]): (tool call id, result text) pairs.\n\n"
           "Returns:\n"
           "    list[Message]: The messages, in order.\n",
           [](Args& a) -> py::object {
             py::list messages;
             for (py::handle pair : a["tool_results"]) {
               auto [tool_id, tool_output] = unpack2(pair);
               messages.append(Message.attr("user")(
                   py::handle(ToolResult)(py::arg("id") = tool_id, py::arg("output") = tool_output)));
             }
             return messages;
           });

  c.coroutine(
      "_download_output_files", {arg("self"), arg("output_files_data", texts_t)}, attachments_t,
      "Download the linked files from the sandbox, one after another.\n\n"
      "A file that cannot be fetched is logged and left out.\n\n"
      "Args:\n"
      "    output_files_data (list[str]): Paths in the sandbox.\n\n"
      "Returns:\n"
      "    list[Attachment]: One attachment per file fetched, named by the path's base name.\n",
      [](Args a) -> Coro {
        py::object sandbox = a["self"].attr("sandbox");
        py::list files;
        for (py::handle h : a["output_files_data"]) {
          py::object file_path = py::reinterpret_borrow<py::object>(h);
          std::optional<py::error_already_set> err;
          try {
            py::object filename = file_path.attr("rsplit")("/", 1)[py::int_(-1)];
            if (!truthy(filename) || !truthy(file_path)) continue;
            py::object content = co_await sandbox.attr("download_file")(file_path);
            if (content.is_none() || !truthy(content)) continue;
            files.append(Attachment.attr("from_bytes")(py::arg("bytes") = content, py::arg("filename") = filename));
          } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            err = e;
          }
          if (err) {
            global("logger").attr("warning")(
                py::str("Error downloading file {}: {}").format(file_path, text_of_error(*err)));
          }
        }
        co_return files;
      });

  c.method("_convert_tool_calls_to_code_exec_results",
           {arg("self"), arg("tool_calls", tool_calls_t), arg("execution_outputs", texts_t),
            arg("downloaded_files", attachments_t)},
           generic(list_t, {CodeExecResult}),
           "Make one code-execution result per execute-code call.\n\n"
           "The k-th execute-code call takes the k-th output text; the downloaded files go to the\n"
           "result of the last tool call when that call is an execute-code call.\n\n"
           "Args:\n"
           "    tool_calls (list[ToolCall]): Every tool call of the exchange, in order.\n"
           "    execution_outputs (list[str]): The result texts of the runs, in order.\n"
           "    downloaded_files (list[Attachment]): The downloaded attachments.\n\n"
           "Returns:\n"
           "    list[CodeExecResult]: The results, in call order.\n",
           [](Args& a) -> py::object {
             py::object tool_calls = a["tool_calls"], outputs = a["execution_outputs"];
             py::list results;
             py::str tool_name(kToolName);
             size_t last = py::len(tool_calls) - 1;
             size_t count = 0, i = 0;
             for (py::handle tool_call : tool_calls) {
               size_t position = i++;
               py::object name = tool_call.attr("name");
               if (name.not_equal(tool_name)) continue;
               py::object code = tool_call.attr("args").attr("get")("code");
               py::list output;
               if (count < py::len(outputs)) {
                 py::object text = outputs[py::int_(count)];
                 if (truthy(text)) output.append(text);
               }
               if (position == last) output.attr("extend")(a["downloaded_files"]);
               results.append(py::handle(CodeExecResult)(py::arg("id") = tool_call.attr("id"), py::arg("code") = code,
                                                         py::arg("output") = output));
               ++count;
             }
             return results;
           });

  m.add("SandboxCodeInterpreter", c.build());
}
