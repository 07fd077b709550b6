// MCPClient: the tools and resources of a set of named MCP servers. It holds no connection;
// every operation opens its own session(s) through the loaders and closes them before it
// returns. Two hooks let a subclass turn tools and resource content into its framework's
// objects.
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;
using vt::mcp::noted;

namespace {

Logger logger("vorn_tools.mcp.client.client");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kNoMCPServersProvided = "No MCP servers provided.";
constexpr const char* kServerNotFound = "Server {} not found.";
}  // namespace texts

Late load_mcp_tools{"load_mcp_tools"};
Late load_mcp_resources{"load_mcp_resources"};
Late create_session{"create_session"};
Bound load_task;  // the coroutine of one server's load when all servers load at once

// `server in servers`, with the host's TypeError for an unhashable name.
bool configured(py::handle servers, py::handle server) {
  int r = PySequence_Contains(servers.ptr(), server.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The server's configuration; ValueError "Server {server} not found." otherwise. The text
// is made in Python, so any name (a lone surrogate too) reads as Python would show it.
py::object config_of(py::handle self, py::handle server) {
  py::object servers = attr(self, "servers"_n);
  if (!configured(servers, server))
    raise_instance(call(PyExc_ValueError, py::str(texts::kServerNotFound).format(server)));
  return servers[server];
}

// The note a failure carries: which server, which operation.
Bound note_text;  // "while {} of MCP server {!r}"

py::object note(const char* operation, py::handle server) {
  return call_method(note_text, "format"_n, py::str(operation), server);
}

// One server's load: its tools (through the client's hook) or its resource records.
py::object load(py::handle self, py::handle config, bool tools) {
  if (tools) return load_mcp_tools("config"_kw = config, "tool_adapter"_kw = attr(self, "_process_tool"_n));
  return load_mcp_resources("config"_kw = config);
}

const char* listing(bool tools) { return tools ? "listing the tools" : "listing the resources"; }

// One load per configured server, all running at once; results in mapping order.
Coro load_all(py::handle self, bool tools) {
  Local servers = attr(self, "servers"_n);
  Local loop = call_method(asyncio(), "get_running_loop"_n);
  Local<py::list> tasks;
  for (py::handle item : call_method(servers, "items"_n)) {
    auto [server, config] = unpack<2>(item);
    Local step = load(self, config, tools);
    Local what = note(listing(tools), server);
    tasks.append(call_method(loop, "create_task"_n, load_task(step, what)));
  }
  Local per_server = co_await call_method(asyncio(), "gather"_n, *tasks);
  Local<py::list> all;
  for (py::handle items : per_server) {
    for (py::handle entry : items) all.append(entry);
  }
  co_return all;
}

Coro list_items(ArgView a, bool tools) {
  py::handle self = a["self"], server = a["server"];
  if (!truthy(server)) {
    logger.debug(tools ? "Getting tools for all servers" : "Getting resources for all servers");
    Local all = co_await load_all(self, tools);
    co_return all;
  }
  logger.debug(tools ? "Getting tools for server: {}" : "Getting resources for server: {}", server);
  Local config = config_of(self, server);
  Local step = load(self, config, tools);
  Local what = note(listing(tools), server);
  Local items = co_await noted(step, what);
  co_return items;
}

Coro get_tools(ArgView a) { return list_items(std::move(a), true); }
Coro get_resources(ArgView a) { return list_items(std::move(a), false); }

// In the session: initialize, read the resource, hand its first content item to the hook.
Coro read_first(py::handle self, py::handle session, py::handle config, py::handle uri) {
  co_await call_method(session, "initialize"_n);
  Local result = co_await call_method(session, "read_resource"_n, uri);
  Local first = attr(result, "contents"_n)[py::int_(0)];
  Local processed = co_await call_method(self, "_process_resource"_n, first, config);
  co_return processed;
}

// The resource's first content item through the hook, in a session of its own.
Coro read_first_content(py::handle self, py::handle config, py::handle uri) {
  AsyncWith session_cm(create_session(config));
  Local session = co_await session_cm.enter();
  Local processed = co_await session_cm.run(read_first(self, session, config, uri));
  co_return processed;
}

Coro get_resource(ArgView a) {
  py::handle self = a["self"], server = a["server"], uri = a["resource_uri"];
  Local config = config_of(self, server);
  Local reading = make_coroutine(read_first_content(self, config, uri), "read", "MCPClient.read");
  Local what = note("reading a resource", server);
  Local processed = co_await noted(reading, what);
  co_return processed;
}

py::object init(ArgView& a) {
  if (!truthy(a["servers"])) raise(PyExc_ValueError, texts::kNoMCPServersProvided);
  // The very mapping: later changes by the caller are seen by every operation.
  set_attr(a["self"], "servers"_n, a["servers"]);
  return py::none();
}

py::object get_servers(ArgView& a) { return list_type(attr(a["self"], "servers"_n)); }

py::object process_tool(ArgView& a) { return a["tool"]; }

Coro process_resource(ArgView a) { co_return a["resource"]; }

}  // namespace

VT_MODULE("MCP client: tools and resources of configured MCP servers.") {
  py::object config_t = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  py::object tool_t = import_from("vorn_tools.mcp.client.tool", "MCPTool");
  py::object resource_t = import_from("vorn_tools.mcp.client.resource", "MCPResource");
  m.add("MCPConfiguration", config_t);
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  m.add("MCPTool", tool_t);
  m.add("load_mcp_tools", import_from("vorn_tools.mcp.client.tool", "load_mcp_tools"));
  m.add("MCPResource", resource_t);
  m.add("load_mcp_resources", import_from("vorn_tools.mcp.client.resource", "load_mcp_resources"));

  note_text = py::str("while {} of MCP server {!r}");
  py::object str_t = builtin("str"), any_t = typing_any();
  py::object servers_t = generic(builtin("dict"), {str_t, config_t});
  // Any mapping of any shape: to a type checker a dict of one shape is such a Mapping,
  // never a dict of the base shape (dict is invariant), and a literal matches its shape.
  py::object config_mod = import("vorn_tools.mcp.client.config");
  py::object any_config_t = union_of({attr(config_mod, "StdioConfiguration"_n), attr(config_mod, "SseConfiguration"_n),
                                      attr(config_mod, "StreamConfiguration"_n), config_t});
  py::object servers_param_t = generic(import_from("collections.abc", "Mapping"), {str_t, any_config_t});

  ClassBuilder client("MCPClient", {import_from("abc", "ABC")});
  client
      .doc(
          "Client for the tools and resources of a set of named MCP servers.\n\n"
          "Every operation opens its own MCP session(s) and closes them before it returns;\n"
          "nothing is cached. Subclasses turn tools and resource content into their framework's\n"
          "objects by overriding _process_tool and _process_resource.\n\n"
          "Attributes:\n"
          "    servers (dict[str, MCPConfiguration]): Server names mapped to their configurations.\n")
      .field("servers", servers_t)
      .method("__init__", {legacy_arg("self"), legacy_arg("servers", servers_param_t)}, py::none(),
              "Initialize the client with a mapping of server names to configurations.\n\n"
              "Raises:\n"
              "    ValueError: No servers are given.\n",
              init)
      .method("get_servers", {legacy_arg("self")}, generic(list_type, {str_t}), "Return the names of the configured servers.",
              get_servers)
      .coroutine("get_tools", {legacy_arg("self"), legacy_arg("server", optional(str_t), py::none())}, generic(list_type, {any_t}),
                 "Get the tools of one server, or of all servers when none is named.\n\n"
                 "Each listed tool is passed through _process_tool. A failure carries a note naming\n"
                 "the server.\n\n"
                 "Raises:\n"
                 "    ValueError: The named server is not configured.\n",
                 get_tools)
      .coroutine("get_resources", {legacy_arg("self"), legacy_arg("server", optional(str_t), py::none())},
                 generic(list_type, {resource_t}),
                 "Get the resource descriptions of one server, or of all servers when none is named.\n\n"
                 "A failure carries a note naming the server.\n\n"
                 "Raises:\n"
                 "    ValueError: The named server is not configured.\n",
                 get_resources)
      .coroutine("get_resource", {legacy_arg("self"), legacy_arg("server", str_t), legacy_arg("resource_uri", str_t)}, any_t,
                 "Read one resource of a server and return its first content item through\n"
                 "_process_resource.\n\n"
                 "Raises:\n"
                 "    ValueError: The server is not configured.\n",
                 get_resource)
      .method("_process_tool", {legacy_arg("self"), legacy_arg("tool", tool_t), legacy_arg("config", config_t)}, any_t,
              "Turn a listed tool into the object get_tools returns; the tool itself by default.", process_tool)
      .coroutine("_process_resource", {legacy_arg("self"), legacy_arg("resource", resource_t), legacy_arg("config", config_t)}, any_t,
                 "Turn read resource content into the object get_resource returns; the content\n"
                 "itself by default.",
                 process_resource);
  m.add("MCPClient", client.build());
  // Owns the load and the note while the task runs; named as the load it runs.
  load_task = coroutine_function({"load", {legacy_arg("step"), legacy_arg("note")}, {}, nullptr, "MCPClient.load"},
                                 [](ArgView a) -> Coro { return noted(a["step"], a["note"]); });
}
