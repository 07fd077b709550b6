// The tools of one MCP server as framework-neutral records, optionally handed to an
// adapter that turns each into a particular framework's tool.
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;
using vt::mcp::list_all_pages;

namespace {

Logger g_log("vorn_tools.mcp.client.tool");
py::handle g_module, g_record;

Coro load_tools(Args a) {
  py::object config = a["config"], adapter = a["tool_adapter"];
  AsyncWith session_cm(g_module.attr("create_session")(config));
  py::object session = co_await session_cm.enter();
  std::optional<py::error_already_set> err;
  py::object listed;
  try {
    g_log.debug("Initializing new tool session");
    co_await session.attr("initialize")();
    listed = co_await list_all_pages(session, "list_tools", "tools");
  } catch (...) {
    err = caught_error();
  }
  co_await session_cm.exit(err);

  py::list records;
  for (py::handle tool : listed) {
    py::object name = tool.attr("name"), description = tool.attr("description");
    py::object schema = tool.attr("inputSchema"), annotations = tool.attr("annotations");
    records.append(py::handle(g_record)(py::arg("name") = name, py::arg("description") = description,
                                        py::arg("parameters") = schema, py::arg("annotations") = annotations));
  }
  g_log.info("Loaded {} tools", py::len(records));
  py::list names;
  for (py::handle record : records) names.append(record.attr("name"));
  g_log.debug("Tools: {!r}", names);
  if (adapter.is_none()) {
    g_log.debug("No tool adapter provided, returning default MCP tools");
    co_return records;
  }
  g_log.debug("Adapting tools with provided tool adapter");
  py::list adapted;
  for (py::handle record : records) adapted.append(adapter(record, config));
  co_return adapted;
}

}  // namespace

VT_MODULE("MCP tool records and the tool loader.") {
  g_module = keep(py::reinterpret_borrow<py::object>(m.obj()));
  py::object config_t = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  m.add("MCPConfiguration", config_t);
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  py::object annotations_t = import_from("mcp.types", "ToolAnnotations");
  py::object str_t = builtin("str"), any_t = typing_any();
  py::object schema_t = generic(builtin("dict"), {str_t, any_t});

  ClassBuilder tool("MCPTool");
  tool.doc(
          "A tool listed by an MCP server.\n\n"
          "Attributes:\n"
          "    name (str): The tool's name on the server.\n"
          "    description (str | None): The tool's description.\n"
          "    parameters (dict[str, Any]): The tool's input JSON Schema as the server listed it.\n"
          "    annotations (ToolAnnotations | None): The tool's annotations.\n")
      .field("name", str_t)
      .field("description", optional(str_t))
      .field("parameters", schema_t)
      .field("annotations", optional(annotations_t))
      .method("__init__",
              {arg("self"), kwonly("name", str_t), kwonly("parameters", schema_t),
               kwonly("description", optional(str_t), py::none()),
               kwonly("annotations", optional(annotations_t), py::none())},
              py::none(), "Store the tool's listing unchanged.", [](Args& a) -> py::object {
                py::object self = a["self"];
                self.attr("name") = a["name"];
                self.attr("description") = a["description"];
                self.attr("parameters") = a["parameters"];
                self.attr("annotations") = a["annotations"];
                return py::none();
              });
  py::object tool_cls = tool.build();
  g_record = keep(tool_cls);
  m.add("MCPTool", tool_cls);

  py::object callable_t = import_from("typing", "Callable");
  py::object adapter_t = optional(callable_t[py::make_tuple(py::make_tuple(tool_cls, config_t), any_t)]);
  m.def_coroutine({"load_mcp_tools",
                   {kwonly("config", config_t), kwonly("tool_adapter", adapter_t, py::none())},
                   generic(builtin("list"), {any_t}),
                   "Load the tools of one MCP server.\n\n"
                   "Opens one session, lists every page of the server's tools and closes the session.\n"
                   "Without tool_adapter the MCPTool records are returned; with it, the result of\n"
                   "tool_adapter(record, config) for each record, in listing order.\n"},
                  load_tools);
}
