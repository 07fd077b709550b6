// The LangChain flavour of the MCP client: listed tools become LangChain structured tools
// that call their server, and resources become LangChain blobs.
//
// Every tool run and every resource read opens its own session and closes it before the
// result is converted; nothing is cached and nothing is logged here.
#include "vorn/runtime.hpp"

#include "../paging.hpp"

using namespace vt;
using vt::mcp::field_names;
using vt::mcp::noted;

namespace {

constexpr const char* kModule = "vorn_tools.mcp.client.langchain.client";
constexpr const char* kUnsupportedContent = "Unsupported content type for URI ";

Bound StructuredTool, ToolException, Blob;
Bound TextContent, ResourceContents, TextResourceContents, BlobResourceContents;
Bound b64decode;
Bound tool_result_t;
Late create_session{"create_session"};

// The name under which the client holds this very configuration (None when it holds it
// no longer), for the note on a failed run.
py::object server_name(py::handle client, py::handle config) {
  py::object servers = py::getattr(client, "servers", py::none());
  if (servers.is_none()) return py::none();
  for (py::handle item : py::object(servers.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (py::object(pair[1]).is(config)) return pair[0];
  }
  return py::none();
}

// (tool content, tool artifact) of one tool result; a result flagged as an error raises
// ToolException carrying what the content would have been.
py::object convert_call_tool_result(py::handle result) {
  py::list texts, others;
  for (py::handle item : py::object(result.attr("content"))) {
    if (py::isinstance(item, TextContent)) {
      texts.append(item.attr("text"));
    } else {
      others.append(item);
    }
  }
  py::object content;
  if (texts.empty()) {
    content = py::str("");
  } else if (texts.size() == 1) {
    content = texts[0];
  } else {
    content = texts;
  }
  if (truthy(result.attr(field_names().is_error))) raise_instance(ToolException(content));
  return py::make_tuple(content, others.empty() ? py::object(py::none()) : py::object(others));
}

// The data of one resource content item: text as text, a blob as its decoded bytes.
// `uri` names the resource in the error for any other kind of item.
py::object content_data(py::handle item, py::handle uri) {
  if (py::isinstance(item, TextResourceContents)) return item.attr("text");
  if (py::isinstance(item, BlobResourceContents)) {
    // Strict: a blob with characters outside the Base64 alphabet is an error, not data
    // with those characters silently dropped.
    return b64decode(item.attr("blob"), py::arg("validate") = true);
  }
  raise_instance(py::handle(PyExc_ValueError)(py::str(kUnsupportedContent) + py::str(uri)));
}

py::object make_blob(py::handle data, py::handle mime_type, py::handle uri) {
  py::dict metadata;
  metadata["uri"] = uri;
  return Blob.attr("from_data")(data, py::arg("mime_type") = mime_type, py::arg("path") = py::str(uri),
                                py::arg("metadata") = metadata);
}

// One request in a session of its own: initialize, the request, close; its result. The
// session gives back the body's own error (a server's McpError stays an McpError).
// Owns `args`: callers make them in the call.
Coro request_in_session(py::handle config, const char* method, py::tuple args) {
  AsyncWith session_cm(create_session(config));
  py::object session = co_await session_cm.enter();
  py::object result;
  std::optional<py::error_already_set> err;
  try {
    co_await session.attr("initialize")();
    result = co_await session.attr(method)(*args);
  } catch (...) {
    err = caught_error();
  }
  co_await session_cm.exit(std::move(err));
  // A session context that swallowed the body's error leaves no result behind.
  if (!result) raise(PyExc_RuntimeError, std::string("the session ended ") + method + " without a result");
  co_return result;
}

// One tool run, closed before the result is converted. A failure of the session or the
// request carries a note naming the tool and its server. Owns the tool's context: the
// function holding it may be dropped while the run goes on; `arguments` are the run's own.
Coro run_tool(py::object client, py::object tool, py::object config, py::handle arguments) {
  py::object name = tool.attr("name");
  py::str what = py::str("while calling the tool {!r} of MCP server {!r}").format(name, server_name(client, config));
  py::object request = make_coroutine(request_in_session(config, "call_tool", py::make_tuple(name, arguments)),
                                      "call_tool", "LangchainMCPClient.call_tool");
  py::object result = co_await noted(request, what);
  co_return client.attr("_convert_call_tool_result")(result);
}

// One resource read; only the first content item counts. Owns `uri`: the caller reads it
// from the resource in the call.
Coro read_resource(py::handle config, py::handle resource, py::object uri) {
  // The 2.x library takes the URI as text only; 1.x takes the URL value as it is.
  py::object sent = uri;
  if (field_names().snake && !py::isinstance<py::str>(uri)) sent = py::str(uri);
  py::object result = co_await request_in_session(config, "read_resource", py::make_tuple(sent));
  py::object first = py::object(result.attr("contents"))[py::int_(0)];
  co_return content_data(first, resource.attr("uri"));
}

Coro process_resource(py::handle self, py::handle resource, py::handle config) {
  // What the inherited `get_resource` hands over: a content item it has just read in its
  // own session. It is the resource's content already, so it becomes the blob directly.
  if (py::isinstance(resource, ResourceContents)) {
    py::object uri = resource.attr("uri");
    co_return make_blob(content_data(resource, uri), resource.attr(field_names().mime_type), uri);
  }
  // A resource description: read it, within the instance's time bound (read per call, so an
  // instance or subclass attribute takes the class value's place).
  py::object deadline = asyncio().attr("timeout")(self.attr("RESOURCE_FETCH_TIMEOUT"));
  AsyncWith bounded(deadline);
  co_await bounded.enter();
  py::object reading = make_coroutine(read_resource(config, resource, resource.attr("uri")), "read_resource",
                                      "LangchainMCPClient._process_resource.<locals>.read_resource");
  py::object data;
  std::optional<py::error_already_set> err, failure;
  try {
    data = co_await reading;
  } catch (...) {
    err = caught_error();
  }
  try {
    co_await bounded.exit(std::move(err));
  } catch (...) {
    failure = caught_error();
  }
  if (failure) {
    // A transport torn down by the cancellation may fail on its way out (the stdio client's
    // reader meeting a closed stream, raised as an exception group) instead of letting the
    // cancellation through; the read still ran out of time, and that is what the caller hears.
    if (is_exception(*failure) && !failure->matches(PyExc_TimeoutError) && truthy(deadline.attr("expired")())) {
      raise_instance_from(py::handle(PyExc_TimeoutError)(), *failure);
    }
    throw *failure;
  }
  co_return make_blob(data, resource.attr("mime_type"), resource.attr("uri"));
}

// def _process_tool(self, tool, config) -> StructuredTool
py::object process_tool(Args& a) {
  py::handle self = a["self"], tool = a["tool"], config = a["config"];
  py::object description = tool.attr("description");
  if (!truthy(description)) description = py::str("");
  py::object annotations = tool.attr("annotations");
  py::object metadata = py::none();
  if (!annotations.is_none()) {
    // The protocol's own key names on both library lines (2.x models are snake_case).
    metadata = field_names().snake ? annotations.attr("model_dump")(py::arg("by_alias") = true)
                                   : annotations.attr("model_dump")();
  }
  // A plain lambda, so it may hold the tool's context; every run hands copies of it to a
  // new coroutine frame.
  py::object client = py::reinterpret_borrow<py::object>(self), record = py::reinterpret_borrow<py::object>(tool),
             held = py::reinterpret_borrow<py::object>(config);
  py::object call_tool =
      coroutine_function(FnSpec{"call_tool",
                                {varkw("arguments")},
                                tool_result_t.object(),
                                "Call the MCP tool on its server with the given arguments.",
                                "LangchainMCPClient._process_tool.<locals>.call_tool",
                                kModule},
                         [client, record, held](Args call) -> Coro { return run_tool(client, record, held, call[0]); });
  return StructuredTool(py::arg("name") = tool.attr("name"), py::arg("description") = description,
                        py::arg("args_schema") = tool.attr("parameters"), py::arg("coroutine") = call_tool,
                        py::arg("response_format") = "content_and_artifact", py::arg("metadata") = metadata);
}

// async def _process_resource(self, resource, config) -> Blob
Coro process_resource_method(Args a) { return process_resource(a["self"], a["resource"], a["config"]); }

// def _convert_call_tool_result(self, call_tool_result)
py::object convert_method(Args& a) { return convert_call_tool_result(a["call_tool_result"]); }

}  // namespace

VT_MODULE("LangChain MCP client: MCP tools as LangChain structured tools, MCP resources as blobs.") {
  // The names this module works with, bound in its namespace as a `.py` module binds its imports.
  py::object structured_tool = import_from("langchain_core.tools", "StructuredTool");
  py::object tool_exception = import_from("langchain_core.tools", "ToolException");
  py::object blob = import_from("langchain_core.documents.base", "Blob");
  py::object mcp_types = import("mcp.types");
  py::object any_url = import_from("pydantic", "AnyUrl");
  py::object mcp_client = import_from("vorn_tools.mcp.client.client", "MCPClient");
  py::object mcp_configuration = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  py::object mcp_tool = import_from("vorn_tools.mcp.client.tool", "MCPTool");
  py::object mcp_resource = import_from("vorn_tools.mcp.client.resource", "MCPResource");
  py::object create_session = import_from("vorn_tools.mcp.client.session", "create_session");

  StructuredTool = structured_tool;
  ToolException = tool_exception;
  Blob = blob;
  TextContent = mcp_types.attr("TextContent");
  ResourceContents = mcp_types.attr("ResourceContents");
  TextResourceContents = mcp_types.attr("TextResourceContents");
  BlobResourceContents = mcp_types.attr("BlobResourceContents");
  b64decode = import_from("base64", "b64decode");

  m.add("StructuredTool", structured_tool);
  m.add("ToolException", tool_exception);
  m.add("Blob", blob);
  m.add("AnyUrl", any_url);
  m.add("MCPClient", mcp_client);
  m.add("MCPConfiguration", mcp_configuration);
  m.add("MCPTool", mcp_tool);
  m.add("MCPResource", mcp_resource);
  m.add("create_session", create_session);
  for (const char* name : {"CallToolResult", "EmbeddedResource", "ImageContent", "TextContent", "ResourceContents",
                           "TextResourceContents", "BlobResourceContents"}) {
    m.add(name, mcp_types.attr(name));
  }

  py::object str_t = builtin("str"), list_t = builtin("list");
  py::object non_text_content = union_of({mcp_types.attr("ImageContent"), mcp_types.attr("EmbeddedResource")});
  m.add("NonTextContent", non_text_content);
  tool_result_t = generic(builtin("tuple"),
                          {union_of({str_t, generic(list_t, {str_t})}), optional(generic(list_t, {non_text_content}))});
  py::object tool_result = tool_result_t.object();

  ClassBuilder c("LangchainMCPClient", {mcp_client});
  c.doc(
       "MCP client whose tools are LangChain structured tools and whose resources are LangChain blobs.\n"
       "\n"
       "`get_tools` returns one `StructuredTool` per listed tool; each run opens its own session to\n"
       "the tool's server and answers with a (content, artifact) pair. `get_resource` returns the\n"
       "resource's first content item as a `Blob`.")
      .attr("RESOURCE_FETCH_TIMEOUT", py::int_(10))
      .method("_process_tool", {arg("self"), arg("tool", mcp_tool), arg("config", mcp_configuration)}, structured_tool,
              "Turn an MCP tool into a LangChain structured tool that calls it on its server.", process_tool)
      .coroutine("_process_resource",
                 {arg("self"), arg("resource", union_of({mcp_resource, mcp_types.attr("ResourceContents")})),
                  arg("config", mcp_configuration)},
                 blob,
                 "Turn an MCP resource into a LangChain blob.\n"
                 "\n"
                 "A resource description (`MCPResource`) is read in a session of its own within\n"
                 "`RESOURCE_FETCH_TIMEOUT` seconds; the blob carries the description's MIME type. A\n"
                 "content item already read (what `get_resource` hands over) becomes the blob as it\n"
                 "is, with the item's own MIME type.",
                 process_resource_method)
      .method("_convert_call_tool_result", {arg("self"), arg("call_tool_result", mcp_types.attr("CallToolResult"))},
              tool_result, "Split an MCP tool result into the tool's content and artifact.", convert_method);
  m.add("LangchainMCPClient", c.build());
}
