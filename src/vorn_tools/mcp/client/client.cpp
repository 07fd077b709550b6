// MCPClient: the tools and resources of a set of named MCP servers. It holds no connection;
// every operation opens its own session(s) through the loaders and closes them before it
// returns. Two hooks let a subclass turn tools and resource content into its framework's
// objects.
#include "vorn/runtime.hpp"

#include "configuration.hpp"
#include "one_session.hpp"
#include "resource.hpp"
#include "tool.hpp"

using namespace vt;
using vt::mcp::any_configuration_type;
using vt::mcp::configuration_type;
using vt::mcp::in_session;
using vt::mcp::noted;
using vt::mcp::resource_list_type;
using vt::mcp::resource_type;
using vt::mcp::tool_type;

namespace {

Logger logger("vorn_tools.mcp.client.client");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kNoMCPServersProvided = "No MCP servers provided.";
constexpr const char* kServerNotFound = "Server {} not found.";
constexpr const char* kServersNotMapping = "servers must be a mapping, not {}";
}  // namespace texts

Late load_mcp_tools{"load_mcp_tools"};
Late load_mcp_resources{"load_mcp_resources"};
Late create_session{"create_session"};
Bound load_task;  // the coroutine of one server's load when all servers load at once
// Mapping[str, StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration]: any
// mapping of any shape. To a type checker a dict of one shape is such a Mapping, never a dict of
// the base shape (dict is invariant), and a literal matches its shape.
Bound servers_param_type{[] { return generic(mapping_type.object(), {str_type, any_configuration_type.object()}); }};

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
  if (!configured(servers, server)) raise(PyExc_ValueError, py::str(texts::kServerNotFound).format(server));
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

Coro list_items(py::handle self, py::handle server, bool tools) {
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

constexpr Def get_tools_def{"get_tools",
                            {arg("self"), arg("server", or_none(str_type), None)},
                            any_list_type,
                            "Get the tools of one server, or of all servers when none is named.\n\n"
                            "Each listed tool is passed through _process_tool. A failure carries a note naming\n"
                            "the server.\n\n"
                            "Raises:\n"
                            "    ValueError: The named server is not configured.\n"};
Coro get_tools(Binds<get_tools_def>, py::handle self, py::handle server) { return list_items(self, server, true); }

constexpr Def get_resources_def{"get_resources",
                                {arg("self"), arg("server", or_none(str_type), None)},
                                resource_list_type,
                                "Get the resource descriptions of one server, or of all servers when none is named.\n\n"
                                "A failure carries a note naming the server.\n\n"
                                "Raises:\n"
                                "    ValueError: The named server is not configured.\n"};
Coro get_resources(Binds<get_resources_def>, py::handle self, py::handle server) {
  return list_items(self, server, false);
}

// In the session: read the resource, hand its first content item to the hook (while the
// session is open).
Coro read_first(py::handle self, py::handle session, py::handle config, py::handle uri) {
  Local result = co_await call_method(session, "read_resource"_n, uri);
  Local first = attr(result, "contents"_n)[py::int_(0)];
  Local processed = co_await call_method(self, "_process_resource"_n, first, config);
  co_return processed;
}

// The resource's first content item through the hook, in a session of its own.
struct ReadFirstContent {
  static Coro step(py::handle session, py::handle, py::handle self, py::handle config, py::handle uri) {
    return read_first(self, session, config, uri);
  }
};

constexpr Def get_resource_def{"get_resource",
                               {arg("self"), arg("server", str_type), arg("resource_uri", str_type)},
                               any_type,
                               "Read one resource of a server and return its first content item through\n"
                               "_process_resource.\n\n"
                               "Raises:\n"
                               "    ValueError: The server is not configured.\n"};
Coro get_resource(Binds<get_resource_def>, py::handle self, py::handle server, py::handle resource_uri) {
  Local config = config_of(self, server);
  Local open = create_session;
  Local processed;
  try {
    processed = co_await in_session<ReadFirstContent>(open, config, self, py::handle(config), resource_uri);
  } VT_CATCH_ALL {
    // The note names the server; an error making it replaces the read's, with the read's as its context.
    Handled error = caught_exception();
    call_method(error.value(), "add_note"_n, note("reading a resource", server));
    error.rethrow();
  }
  co_return processed;
}

constexpr Def init_def{"__init__",
                       {arg("self"), arg("servers", servers_param_type)},
                       None,
                       "Initialize the client with a mapping of server names to configurations.\n\n"
                       "Raises:\n"
                       "    ValueError: No servers are given.\n"
                       "    TypeError: servers is not a mapping.\n"};
py::object init(Binds<init_def>, py::handle self, py::handle servers) {
  if (!truthy(servers)) raise(PyExc_ValueError, texts::kNoMCPServersProvided);
  // Refused here, where it was given, not as an AttributeError of the first listing.
  if (!py::isinstance(servers, mapping_type.object()))
    raise(PyExc_TypeError, py::str(texts::kServersNotMapping).format(attr(py::type::of(servers), "__name__"_n)));
  // The very mapping: later changes by the caller are seen by every operation.
  set_attr(self, "servers"_n, servers);
  return py::none();
}

constexpr Def get_servers_def{
    "get_servers", {arg("self")}, str_list_type, "Return the names of the configured servers."};
py::object get_servers(Binds<get_servers_def>, py::handle self) { return list_type(attr(self, "servers"_n)); }

constexpr Def process_tool_def{"_process_tool",
                               {arg("self"), arg("tool", tool_type), arg("config", any_configuration_type)},
                               any_type,
                               "Turn a listed tool into the object get_tools returns; the tool itself by default."};
py::object process_tool(Binds<process_tool_def>, py::handle self, py::handle tool, py::handle config) {
  return owned(tool);
}

constexpr Def process_resource_def{"_process_resource",
                                   {arg("self"), arg("resource", resource_type), arg("config", any_configuration_type)},
                                   any_type,
                                   "Turn read resource content into the object get_resource returns; the content\n"
                                   "itself by default."};
Coro process_resource(Binds<process_resource_def>, py::handle self, py::handle resource, py::handle config) {
  co_return owned(resource);
}

// Owns the load and the note while the task runs; named as the load it runs.
constexpr Def load_def{"load", {arg("step"), arg("note")}, {}, nullptr, "MCPClient.load"};
Coro load_step(Binds<load_def>, py::handle step, py::handle note) { return noted(step, note); }

}  // namespace

VT_MODULE("MCP client: tools and resources of configured MCP servers.") {
  m.add("MCPConfiguration", configuration_type.object());
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  m.add("MCPTool", tool_type.object());
  m.add("load_mcp_tools", import_from("vorn_tools.mcp.client.tool", "load_mcp_tools"));
  m.add("MCPResource", resource_type.object());
  m.add("load_mcp_resources", import_from("vorn_tools.mcp.client.resource", "load_mcp_resources"));

  note_text = py::str("while {} of MCP server {!r}");

  ClassBuilder client("MCPClient", {import_from("abc", "ABC")});
  client
      .doc(
          "Client for the tools and resources of a set of named MCP servers.\n\n"
          "Every operation opens its own MCP session(s) and closes them before it returns;\n"
          "nothing is cached. Subclasses turn tools and resource content into their framework's\n"
          "objects by overriding _process_tool and _process_resource.\n\n"
          "Attributes:\n"
          "    servers (dict[str, MCPConfiguration]): Server names mapped to their configurations.\n")
      .field("servers", generic(dict_type, {str_type, configuration_type.object()}))
      .method<init>()
      .method<get_servers>()
      .method<get_tools>()
      .method<get_resources>()
      .method<get_resource>()
      .method<process_tool>()
      .method<process_resource>();
  m.add("MCPClient", client.build());
  load_task = function<load_step>();
}
