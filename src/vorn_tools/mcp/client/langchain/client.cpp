// The LangChain flavour of the MCP client: listed tools become LangChain structured tools
// that call their server, and resources become LangChain blobs.
//
// Every tool run and every resource read opens its own session and closes it before the
// result is converted; nothing is cached and nothing is logged here.
#include "vorn/runtime.hpp"

#include "../configuration.hpp"
#include "../one_session.hpp"
#include "../paging.hpp"
#include "../tool.hpp"

using namespace vt;
using vt::mcp::any_configuration_type;
using vt::mcp::configuration_type;
using vt::mcp::field_names;
using vt::mcp::in_session;
using vt::mcp::tool_type;

namespace {

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kUnsupportedContent = "Unsupported content type for URI ";
constexpr const char* kSessionEndedWithoutResult = "the session ended {} without a result";
constexpr const char* kMissingLangchain =
    "langchain-core is required for LangchainMCPClient. Install it with: pip install 'vorn-tools[mcp,langchain]'";
}  // namespace texts

Bound StructuredTool, ToolException, Blob;
Bound TextContent, ResourceContents, TextResourceContents, BlobResourceContents;
Bound b64decode;
Bound non_text_content_type;  // ImageContent | EmbeddedResource (re-exported as NonTextContent)
// tuple[str | list[str], list[NonTextContent] | None]
Bound tool_result_type{[] {
  return generic(tuple_type,
                 {union_of({str_type, str_list_type.object()}), or_none(generic(list_type, {non_text_content_type}))});
}};
// Named in signatures: vorn_tools.mcp.client's MCPConfiguration, MCPTool.
// MCPResource | ResourceContents
Bound resource_or_content_type{
    [] { return union_of({import_from("vorn_tools.mcp.client.resource", "MCPResource"), ResourceContents}); }};
Bound call_tool_result_type{[] { return import_from("mcp.types", "CallToolResult"); }};  // mcp.types.CallToolResult
Bound call_note_text;  // the note on a failed run: "while calling the tool {!r} of MCP server {!r}"
Late create_session{"create_session"};

// The name under which the client holds this very configuration (None when it holds it
// no longer), for the note on a failed run.
py::object server_name(py::handle client, py::handle config) {
  py::object servers = py::getattr(client, "servers"_n, py::none());
  if (servers.is_none()) return py::none();
  for (py::handle item : call_method(servers, "items"_n)) {
    auto [name, held] = unpack<2>(item);
    if (held.is(config)) return std::move(name);
  }
  return py::none();
}

// (tool content, tool artifact) of one tool result; a result flagged as an error raises
// ToolException carrying what the content would have been.
py::object convert_call_tool_result(py::handle result) {
  py::list texts, others;
  for (py::handle item : attr(result, "content"_n)) {
    if (py::isinstance(item, TextContent)) {
      texts.append(attr(item, "text"_n));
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
  if (truthy(attr(result, field_names().is_error))) raise_instance(ToolException(content));
  return py::make_tuple(content, others.empty() ? py::object(py::none()) : py::object(others));
}

// The data of one resource content item: text as text, a blob as its decoded bytes.
// `uri` names the resource in the error for any other kind of item.
py::object content_data(py::handle item, py::handle uri) {
  if (py::isinstance(item, TextResourceContents)) return attr(item, "text"_n);
  if (py::isinstance(item, BlobResourceContents)) {
    // Strict: a blob with characters outside the Base64 alphabet is an error, not data
    // with those characters silently dropped.
    return b64decode(attr(item, "blob"_n), "validate"_kw = true);
  }
  raise(PyExc_ValueError, py::str(texts::kUnsupportedContent) + py::str(uri));
}

py::object make_blob(py::handle data, py::handle mime_type, py::handle uri) {
  py::dict metadata;
  metadata["uri"_n] = uri;
  return call_method(Blob, "from_data"_n, data, "mime_type"_kw = mime_type, "path"_kw = py::str(uri),
                     "metadata"_kw = metadata);
}

// The session's own requests, each in a session of its own. A session context that swallowed
// the request's error leaves no result behind, and that is an error. The session gives back the
// request's own error (a server's McpError stays an McpError).
struct CallTool {
  static py::object step(py::handle session, py::handle, py::handle name, py::handle arguments) {
    return call_method(session, "call_tool"_n, name, arguments);
  }
  static void ended_without_result(py::handle, py::handle) {
    raise(PyExc_RuntimeError, format(texts::kSessionEndedWithoutResult, "call_tool"_n));
  }
};

struct ReadResource {
  static py::object step(py::handle session, py::handle, py::handle uri) {
    return call_method(session, "read_resource"_n, uri);
  }
  static void ended_without_result(py::handle) {
    raise(PyExc_RuntimeError, format(texts::kSessionEndedWithoutResult, "read_resource"_n));
  }
};

// The note on a failed run, made only when a run fails: the tool, and the server the client
// holds the tool's configuration under at that moment.
py::object call_note(py::handle client, py::handle config, py::handle name) {
  return call_method(call_note_text, "format"_n, name, server_name(client, config));
}

// One tool run, closed before the result is converted. A failure of the session or the
// request carries a note naming the tool and its server. The function keeps the tool's
// context (client, tool, configuration); `arguments` are the run's own.
constexpr Def call_tool_def{"call_tool",
                            {varkw("arguments")},
                            tool_result_type,
                            "Call the MCP tool on its server with the given arguments.",
                            "LangchainMCPClient._process_tool.<locals>.call_tool"};
Coro call_tool(Binds<call_tool_def> fn, py::handle arguments) {
  py::handle client = fn.captured(0), tool = fn.captured(1), config = fn.captured(2);
  Local name = attr(tool, "name"_n);
  Local open = create_session;
  Local result;
  try {
    result = co_await in_session<CallTool>(open, config, py::handle(name), arguments);
  } VT_CATCH_ALL {
    // As the `except Exception` block of a run: an error making the note replaces the run's,
    // with the run's as its context.
    Handled error = caught_exception();
    call_method(error.value(), "add_note"_n, call_note(client, config, name));
    error.rethrow();
  }
  co_return call_method(client, "_convert_call_tool_result"_n, result);
}

Closure<call_tool> call_tool_fn;

// One resource read; only the first content item counts.
Coro read_resource(py::handle config, py::handle resource, py::handle uri) {
  // The 2.x library takes the URI as text only; 1.x takes the URL value as it is.
  Local sent = uri;
  if (field_names().snake && !py::isinstance<py::str>(uri)) sent = py::str(uri);
  Local open = create_session;
  Local result = co_await in_session<ReadResource>(open, config, py::handle(sent));
  Local first = attr(result, "contents"_n)[py::int_(0)];
  co_return content_data(first, attr(resource, "uri"_n));
}

// The read of a resource description within the instance's time bound (read per call, so
// an instance or subclass attribute takes the class value's place).
Coro read_in_time(py::handle self, py::handle resource, py::handle config) {
  Local deadline = call_method(asyncio(), "timeout"_n, attr(self, "RESOURCE_FETCH_TIMEOUT"_n));
  AsyncWith bounded(deadline);
  co_await bounded.enter();
  Local uri = attr(resource, "uri"_n);
  Local reading = make_coroutine(read_resource(config, resource, uri), "read_resource",
                                 "LangchainMCPClient._process_resource.<locals>.read_resource");
  Outcome read = co_await attempt(with_cleanup(reading, [&bounded](py::handle error) { return bounded.exit(error); }));
  if (!read) {
    // A transport torn down by the cancellation may fail on its way out (the stdio client's
    // reader meeting a closed stream, raised as an exception group) instead of letting the
    // cancellation through; the read still ran out of time, and that is what the caller hears.
    if (!read.error.matches(PyExc_TimeoutError) && truthy(call_method(deadline, "expired"_n))) {
      raise_instance_from(call(PyExc_TimeoutError), read.error);
    }
    read.rethrow();
  }
  co_return read.value;
}

constexpr Def process_resource_def{
    "_process_resource",
    {arg("self"), arg("resource", resource_or_content_type), arg("config", any_configuration_type)},
    Blob,
    "Turn an MCP resource into a LangChain blob.\n"
    "\n"
    "A resource description (`MCPResource`) is read in a session of its own within\n"
    "`RESOURCE_FETCH_TIMEOUT` seconds (`TimeoutError` otherwise); the blob carries the\n"
    "description's MIME type. A content item already read (what `get_resource` hands over)\n"
    "becomes the blob as it is, with the item's own MIME type. Text items give text data,\n"
    "blob items their Base64-decoded bytes; any other item raises `ValueError`.\n"};
Coro process_resource(Binds<process_resource_def>, py::handle self, py::handle resource, py::handle config) {
  // What the inherited `get_resource` hands over: a content item it has just read in its
  // own session. It is the resource's content already, so it becomes the blob directly.
  if (py::isinstance(resource, ResourceContents)) {
    Local uri = attr(resource, "uri"_n);
    co_return make_blob(content_data(resource, uri), attr(resource, field_names().mime_type), uri);
  }
  Local data = co_await read_in_time(self, resource, config);
  co_return make_blob(data, attr(resource, "mime_type"_n), attr(resource, "uri"_n));
}

constexpr Def process_tool_def{"_process_tool",
                               {arg("self"), arg("tool", tool_type), arg("config", any_configuration_type)},
                               StructuredTool,
                               "Turn an MCP tool into a LangChain structured tool that calls it on its server.\n\n"
                               "The tool's coroutine takes the run's arguments as keywords; it raises `ToolException`\n"
                               "with the tool's text output when the server flags the result as an error.\n"};
py::object process_tool(Binds<process_tool_def>, py::handle self, py::handle tool, py::handle config) {
  py::object description = attr(tool, "description"_n);
  if (!truthy(description)) description = py::str("");
  py::object annotations = attr(tool, "annotations"_n);
  py::object metadata = py::none();
  if (!annotations.is_none()) {
    // The protocol's own key names on both library lines (2.x models are snake_case).
    metadata = field_names().snake ? call_method(annotations, "model_dump"_n, "by_alias"_kw = true)
                                   : call_method(annotations, "model_dump"_n);
  }
  py::object run = call_tool_fn.make({self, tool, config});
  return StructuredTool("name"_kw = attr(tool, "name"_n), "description"_kw = description,
                        "args_schema"_kw = attr(tool, "parameters"_n), "coroutine"_kw = run,
                        "response_format"_kw = "content_and_artifact", "metadata"_kw = metadata);
}

constexpr Def convert_method_def{"_convert_call_tool_result",
                                 {arg("self"), arg("call_tool_result", call_tool_result_type)},
                                 tool_result_type,
                                 "Split an MCP tool result into the tool's content and artifact."};
py::object convert_method(Binds<convert_method_def>, py::handle self, py::handle call_tool_result) {
  return convert_call_tool_result(call_tool_result);
}

// The listing and the read are the inherited ones; declared again so that what reads the
// signatures at run time (typing.get_type_hints, help()) sees the LangChain types, as the stub does.
Bound LangchainMCPClient;
Bound structured_tools_type{[] { return generic(list_type, {StructuredTool}); }};  // list[StructuredTool]

constexpr Def get_tools_def{"get_tools",
                            {arg("self"), arg("server", or_none(str_type), None)},
                            structured_tools_type,
                            "Get the tools of one server, or of all servers when none is named, as LangChain\n"
                            "structured tools.\n\n"
                            "Raises:\n"
                            "    ValueError: The named server is not configured.\n"};
Coro get_tools(Binds<get_tools_def>, py::handle self, py::handle server) {
  Local inherited = super_attr(LangchainMCPClient, self, "get_tools");
  Local tools = co_await call(inherited, server);
  co_return tools;
}

constexpr Def get_resource_def{"get_resource",
                               {arg("self"), arg("server", str_type), arg("resource_uri", str_type)},
                               Blob,
                               "Read one resource of a server and return its first content item as a LangChain\n"
                               "blob.\n\n"
                               "Raises:\n"
                               "    ValueError: The server is not configured.\n"};
Coro get_resource(Binds<get_resource_def>, py::handle self, py::handle server, py::handle resource_uri) {
  Local inherited = super_attr(LangchainMCPClient, self, "get_resource");
  Local blob = co_await call(inherited, server, resource_uri);
  co_return blob;
}

}  // namespace

VT_MODULE("LangChain MCP client: MCP tools as LangChain structured tools, MCP resources as blobs.") {
  // The names this module works with, bound in its namespace as a `.py` module binds its imports.
  requiring(texts::kMissingLangchain, [] {
    StructuredTool = import_from("langchain_core.tools", "StructuredTool");
    ToolException = import_from("langchain_core.tools", "ToolException");
    Blob = import_from("langchain_core.documents.base", "Blob");
  });
  py::object mcp_types = import("mcp.types");
  py::object any_url = import_from("pydantic", "AnyUrl");
  py::object mcp_client = import_from("vorn_tools.mcp.client.client", "MCPClient");

  TextContent = attr(mcp_types, "TextContent"_n);
  ResourceContents = attr(mcp_types, "ResourceContents"_n);
  TextResourceContents = attr(mcp_types, "TextResourceContents"_n);
  BlobResourceContents = attr(mcp_types, "BlobResourceContents"_n);
  b64decode = import_from("base64", "b64decode");
  call_note_text = py::str("while calling the tool {!r} of MCP server {!r}");

  m.add("StructuredTool", StructuredTool.object());
  m.add("ToolException", ToolException.object());
  m.add("Blob", Blob.object());
  m.add("AnyUrl", any_url);
  m.add("MCPClient", mcp_client);
  m.add("MCPConfiguration", configuration_type.object());
  m.add("MCPTool", tool_type.object());
  m.add("MCPResource", import_from("vorn_tools.mcp.client.resource", "MCPResource"));
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  for (const char* name : {"CallToolResult", "EmbeddedResource", "ImageContent", "TextContent", "ResourceContents",
                           "TextResourceContents", "BlobResourceContents"}) {
    m.add(name, mcp_types.attr(name));
  }

  non_text_content_type = union_of({attr(mcp_types, "ImageContent"_n), attr(mcp_types, "EmbeddedResource"_n)});
  m.add("NonTextContent", non_text_content_type.object());

  ClassBuilder c("LangchainMCPClient", {mcp_client});
  c.doc(
       "MCP client whose tools are LangChain structured tools and whose resources are LangChain blobs.\n"
       "\n"
       "`get_tools` returns one `StructuredTool` per listed tool; each run opens its own session to\n"
       "the tool's server and answers with a (content, artifact) pair. `get_resource` returns the\n"
       "resource's first content item as a `Blob`.")
      .class_attr("RESOURCE_FETCH_TIMEOUT", py::int_(10))
      .method<get_tools>()
      .method<get_resource>()
      .method<process_tool>()
      .method<process_resource>()
      .method<convert_method>();
  LangchainMCPClient = c.build();
  m.add("LangchainMCPClient", LangchainMCPClient.object());
}
