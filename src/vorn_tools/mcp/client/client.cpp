// MCPClient: the tools and resources of a set of named MCP servers. It holds no connection;
// every operation opens its own session(s) through the loaders and closes them before it
// returns. Two hooks let a subclass turn tools and resource content into its framework's
// objects.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger g_log("vorn_tools.mcp.client.client");
py::handle g_module;

py::object module_attr(const char* name) { return g_module.attr(name); }

bool configured(py::handle servers, py::handle server) {
  int r = PySequence_Contains(servers.ptr(), server.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// One load per configured server, all running at once; results in mapping order.
Coro load_all(py::object self, bool tools) {
  py::object servers = self.attr("servers");
  py::object loop = asyncio().attr("get_running_loop")();
  py::object loader = module_attr(tools ? "load_mcp_tools" : "load_mcp_resources");
  py::list tasks;
  for (py::handle config : py::object(servers.attr("values")())) {
    py::object load = tools ? loader(py::arg("config") = config, py::arg("tool_adapter") = self.attr("_process_tool"))
                            : loader(py::arg("config") = config);
    tasks.append(loop.attr("create_task")(load));
  }
  py::object per_server = co_await asyncio().attr("gather")(*tasks);
  py::list all;
  for (py::handle items : per_server) {
    for (py::handle item : items) all.append(item);
  }
  co_return all;
}

Coro list_items(Args a, bool tools) {
  py::object self = a["self"], server = a["server"];
  if (!truthy(server)) {
    g_log.debug(tools ? "Getting tools for all servers" : "Getting resources for all servers");
    py::object all = co_await load_all(self, tools);
    co_return all;
  }
  g_log.debug(tools ? "Getting tools for server: {}" : "Getting resources for server: {}", server);
  py::object servers = self.attr("servers");
  if (!configured(servers, server)) raise(PyExc_ValueError, format("Server {} not found.", server));
  py::object config = servers[server];
  py::object load = tools ? module_attr("load_mcp_tools")(py::arg("config") = config,
                                                          py::arg("tool_adapter") = self.attr("_process_tool"))
                          : module_attr("load_mcp_resources")(py::arg("config") = config);
  py::object items = co_await load;
  co_return items;
}

}  // namespace

VT_MODULE("MCP client: tools and resources of configured MCP servers.") {
  g_module = keep(py::reinterpret_borrow<py::object>(m.obj()));
  py::object config_t = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  py::object tool_t = import_from("vorn_tools.mcp.client.tool", "MCPTool");
  py::object resource_t = import_from("vorn_tools.mcp.client.resource", "MCPResource");
  m.add("MCPConfiguration", config_t);
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  m.add("MCPTool", tool_t);
  m.add("load_mcp_tools", import_from("vorn_tools.mcp.client.tool", "load_mcp_tools"));
  m.add("MCPResource", resource_t);
  m.add("load_mcp_resources", import_from("vorn_tools.mcp.client.resource", "load_mcp_resources"));

  py::object str_t = builtin("str"), list_t = builtin("list"), any_t = typing_any();
  py::object servers_t = generic(builtin("dict"), {str_t, config_t});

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
      .method("__init__", {arg("self"), arg("servers", servers_t)}, py::none(),
              "Initialize the client with a mapping of server names to configurations.\n\n"
              "Raises:\n"
              "    ValueError: No servers are given.\n",
              [](Args& a) -> py::object {
                if (!truthy(a["servers"])) raise(PyExc_ValueError, "No MCP servers provided.");
                // The very mapping: later changes by the caller are seen by every operation.
                a["self"].attr("servers") = a["servers"];
                return py::none();
              })
      .method("get_servers", {arg("self")}, generic(list_t, {str_t}), "Return the names of the configured servers.",
              [](Args& a) -> py::object { return builtin("list")(a["self"].attr("servers")); })
      .coroutine("get_tools", {arg("self"), arg("server", optional(str_t), py::none())}, generic(list_t, {any_t}),
                 "Get the tools of one server, or of all servers when none is named.\n\n"
                 "Each listed tool is passed through _process_tool.\n\n"
                 "Raises:\n"
                 "    ValueError: The named server is not configured.\n",
                 [](Args a) -> Coro { return list_items(std::move(a), true); })
      .coroutine("get_resources", {arg("self"), arg("server", optional(str_t), py::none())},
                 generic(list_t, {resource_t}),
                 "Get the resource descriptions of one server, or of all servers when none is named.\n\n"
                 "Raises:\n"
                 "    ValueError: The named server is not configured.\n",
                 [](Args a) -> Coro { return list_items(std::move(a), false); })
      .coroutine("get_resource", {arg("self"), arg("server", str_t), arg("resource_uri", str_t)}, any_t,
                 "Read one resource of a server and return its first content item through\n"
                 "_process_resource.\n\n"
                 "Raises:\n"
                 "    ValueError: The server is not configured.\n",
                 [](Args a) -> Coro {
                   py::object self = a["self"], server = a["server"], uri = a["resource_uri"];
                   py::object servers = self.attr("servers");
                   if (!configured(servers, server)) raise(PyExc_ValueError, format("Server {} not found.", server));
                   py::object config = servers[server];
                   AsyncWith session_cm(module_attr("create_session")(config));
                   py::object session = co_await session_cm.enter();
                   std::optional<py::error_already_set> err;
                   py::object processed;
                   try {
                     co_await session.attr("initialize")();
                     py::object result = co_await session.attr("read_resource")(uri);
                     py::object first = result.attr("contents")[py::int_(0)];
                     processed = co_await self.attr("_process_resource")(first, config);
                   } catch (...) {
                     err = caught_error();
                   }
                   co_await session_cm.exit(err);
                   co_return processed;
                 })
      .method("_process_tool", {arg("self"), arg("tool", tool_t), arg("config", config_t)}, any_t,
              "Turn a listed tool into the object get_tools returns; the tool itself by default.",
              [](Args& a) -> py::object { return a["tool"]; })
      .coroutine("_process_resource", {arg("self"), arg("resource", resource_t), arg("config", config_t)}, any_t,
                 "Turn read resource content into the object get_resource returns; the content\n"
                 "itself by default.",
                 [](Args a) -> Coro { co_return a["resource"]; });
  m.add("MCPClient", client.build());
}
