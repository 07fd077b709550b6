// The shapes of one MCP server configuration: typed dictionaries the host writes by hand,
// and the listing page limit every MCP module reads from here. Nothing here checks a mapping
// at run time; the session module decides what each key means.
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;

namespace {

py::object literal(std::initializer_list<const char*> values) {
  py::tuple t(values.size());
  size_t i = 0;
  for (const char* v : values) t[i++] = py::str(v);
  return import_from("typing", "Literal")[t];
}

// A key a configuration may leave out (the reader decides what its absence means).
py::object not_required(py::handle t) { return import_from("typing", "NotRequired")[t]; }

// SSE and Streamable HTTP take the same keys; only the transport value differs.
py::object http_shape(py::handle base, const py::object& session_kwargs, const char* name, const char* doc,
                      const char* transport) {
  py::object str_t = builtin("str"), float_t = builtin("float");
  py::object headers = not_required(or_none(generic(builtin("dict"), {str_t, or_none(str_t)})));
  return ClassBuilder(name, {base})
      .doc(doc)
      .field("transport", not_required(literal({transport})))
      .field("session_kwargs", session_kwargs)
      .field("url", str_t)
      .field("headers", headers)
      .field("timeout", not_required(or_none(float_t)))
      .field("sse_read_timeout", not_required(or_none(float_t)))
      .build();
}

}  // namespace

VT_MODULE("MCP Configuration module.") {
  py::object typed_dict = import_from("typing", "TypedDict");
  py::object str_t = builtin("str"), dict_t = builtin("dict"), list_t = builtin("list");

  m.add("STDIO_TRANSPORT", py::str("stdio"));
  m.add("SSE_TRANSPORT", py::str("sse"));
  m.add("STREAMABLE_HTTP_TRANSPORT", py::str("streamable_http"));
  m.add(vt::mcp::kMaxListingPagesName, py::int_(vt::mcp::kMaxListingPages));
  py::object handler = literal({"strict", "ignore", "replace"});
  m.add("EncodingErrorHandler", handler);

  // Only what selects and starts the transport is required: the command and args of a
  // stdio server, the url of an HTTP one.
  py::object session_kwargs = not_required(or_none(generic(dict_t, {str_t, typing_any()})));
  py::object base = ClassBuilder("MCPConfiguration", {typed_dict})
                        .doc("Base MCP Configuration class. Not intended to be used directly.")
                        .field("transport", not_required(literal({"stdio", "sse", "streamable_http"})))
                        .field("session_kwargs", session_kwargs)
                        .build();
  m.add("MCPConfiguration", base);

  m.add("StdioConfiguration",
        ClassBuilder("StdioConfiguration", {base})
            .doc("Configuration for STDIO-based MCP.\n\n"
                 "The server runs as a child process of the client and exchanges messages over its\n"
                 "standard input and output.\n\n"
                 "See: https://modelcontextprotocol.io/specification/2025-03-26/basic/transports#stdio\n")
            .field("transport", not_required(literal({"stdio"})))
            .field("session_kwargs", session_kwargs)
            .field("command", str_t)
            .field("args", generic(list_t, {str_t}))
            .field("env", not_required(generic(dict_t, {str_t, str_t})))
            .field("cwd", not_required(str_t))
            .field("encoding", not_required(str_t))
            .field("encoding_error_handler", not_required(handler))
            .build());

  m.add("SseConfiguration",
        http_shape(base, session_kwargs, "SseConfiguration",
                   "Configuration for SSE-based MCP.\n\n"
                   "A deprecated transport that uses Server-Sent Events to send messages to the client.\n\n"
                   "See: https://modelcontextprotocol.io/specification/2024-11-05/basic/transports#http-with-sse\n",
                   "sse"));
  m.add("StreamConfiguration",
        http_shape(base, session_kwargs, "StreamConfiguration",
                   "The configuration for connecting to a Streamable HTTP server.\n\n"
                   "Streamable HTTP replaces the Server-Sent Events transport.\n\n"
                   "See: https://modelcontextprotocol.io/specification/2025-03-26/basic/transports#streamable-http\n",
                   "streamable_http"));
}
