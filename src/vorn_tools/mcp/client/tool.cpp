// The tools of one MCP server as framework-neutral records, optionally handed to an
// adapter that turns each into a particular framework's tool.
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;
using vt::mcp::field_names;
using vt::mcp::list_all_pages;

namespace {

Logger logger("vorn_tools.mcp.client.tool");

Bound MCPTool;
Late create_session{"create_session"};

// The listing of one session: initialize, every page of tools, close.
Coro list_tools(py::handle config) {
  AsyncWith session_cm(create_session(config));
  py::object session = co_await session_cm.enter();
  std::optional<py::error_already_set> err;
  py::object listed;
  try {
    logger.debug("Initializing new tool session");
    co_await session.attr("initialize")();
    listed = co_await list_all_pages(session, "list_tools", "tools");
  } catch (...) {
    err = caught_error();
  }
  co_await session_cm.exit(err);
  co_return listed;
}

py::object record_of(py::handle tool) {
  py::object name = tool.attr("name"), description = tool.attr("description");
  py::object schema = tool.attr(field_names().input_schema), annotations = tool.attr("annotations");
  return MCPTool(py::arg("name") = name, py::arg("description") = description, py::arg("parameters") = schema,
                 py::arg("annotations") = annotations);
}

// async def load_mcp_tools(*, config, tool_adapter=None) -> list[Any]
Coro load_mcp_tools(Args a) {
  py::handle config = a["config"], adapter = a["tool_adapter"];
  py::object listed = co_await list_tools(config);
  py::list records, names;
  for (py::handle tool : listed) records.append(record_of(tool));
  for (py::handle record : records) names.append(record.attr("name"));
  logger.info("Loaded {} tools", py::len(records));
  logger.debug("Tools: {!r}", names);
  if (adapter.is_none()) {
    logger.debug("No tool adapter provided, returning default MCP tools");
    co_return records;
  }
  logger.debug("Adapting tools with provided tool adapter");
  py::list adapted;
  for (py::handle record : records) adapted.append(adapter(record, config));
  co_return adapted;
}

py::object tool_init(Args& a) {
  py::handle self = a["self"];
  for (const char* field : {"name", "description", "parameters", "annotations"}) self.attr(field) = a[field];
  return py::none();
}

}  // namespace

VT_MODULE("MCP tool records and the tool loader.") {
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
              py::none(), "Store the tool's listing unchanged.", tool_init);
  MCPTool = tool.build();
  m.add("MCPTool", MCPTool.object());

  py::object callable_t = import_from("typing", "Callable");
  py::object adapter_t = optional(callable_t[py::make_tuple(py::make_tuple(MCPTool, config_t), any_t)]);
  m.def_coroutine({"load_mcp_tools",
                   {kwonly("config", config_t), kwonly("tool_adapter", adapter_t, py::none())},
                   generic(builtin("list"), {any_t}),
                   "Load the tools of one MCP server.\n\n"
                   "Opens one session, lists every page of the server's tools and closes the session.\n"
                   "Without tool_adapter the MCPTool records are returned; with it, the result of\n"
                   "tool_adapter(record, config) for each record, in listing order.\n"},
                  load_mcp_tools);
}
