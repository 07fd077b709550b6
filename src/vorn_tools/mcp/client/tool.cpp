// The tools of one MCP server as framework-neutral records, optionally handed to an
// adapter that turns each into a particular framework's tool.
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;
using vt::mcp::field_names;
using vt::mcp::list_all_pages;

namespace {

Logger logger("vorn_tools.mcp.client.tool");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kInitializingNewToolSession = "Initializing new tool session";
constexpr const char* kLoadedTools = "Loaded {} tools";
constexpr const char* kTools = "Tools: {!r}";
constexpr const char* kNoToolAdapterProvided = "No tool adapter provided, returning default MCP tools";
constexpr const char* kAdaptingToolsWithProvided = "Adapting tools with provided tool adapter";
}  // namespace texts

Bound MCPTool;
Late create_session{"create_session"};

// What one session lists: initialize, then every page of tools.
Coro list_in(py::handle session) {
  logger.debug(texts::kInitializingNewToolSession);
  co_await call_method(session, "initialize"_n);
  Local listed = co_await list_all_pages(session, "list_tools"_n, "tools"_n);
  co_return listed;
}

// The listing of one session: open, list, close.
Coro list_tools(py::handle config) {
  AsyncWith session_cm(create_session(config));
  Local session = co_await session_cm.enter();
  Local listed = co_await session_cm.run(list_in(session));
  co_return listed;
}

py::object record_of(py::handle tool) {
  py::object name = attr(tool, "name"_n), description = attr(tool, "description"_n);
  py::object schema = attr(tool, field_names().input_schema), annotations = attr(tool, "annotations"_n);
  return MCPTool("name"_kw = name, "description"_kw = description, "parameters"_kw = schema,
                 "annotations"_kw = annotations);
}

Coro load_mcp_tools(ArgView a) {
  py::handle config = a["config"], adapter = a["tool_adapter"];
  Local listed = co_await list_tools(config);
  Local<py::list> records, names;
  for (py::handle tool : listed) records.append(record_of(tool));
  for (py::handle record : records) names.append(attr(record, "name"_n));
  logger.info(texts::kLoadedTools, py::len(records));
  logger.debug(texts::kTools, names);
  if (adapter.is_none()) {
    logger.debug(texts::kNoToolAdapterProvided);
    co_return records;
  }
  logger.debug(texts::kAdaptingToolsWithProvided);
  Local<py::list> adapted;
  for (py::handle record : records) adapted.append(call(adapter, record, config));
  co_return adapted;
}

py::object tool_init(ArgView& a) {
  py::handle self = a["self"];
  set_attr(self, "name"_n, a["name"]);
  set_attr(self, "description"_n, a["description"]);
  set_attr(self, "parameters"_n, a["parameters"]);
  set_attr(self, "annotations"_n, a["annotations"]);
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
              {legacy_arg("self"), legacy_kwonly("name", str_t), legacy_kwonly("parameters", schema_t),
               legacy_kwonly("description", optional(str_t), py::none()),
               legacy_kwonly("annotations", optional(annotations_t), py::none())},
              py::none(), "Store the tool's listing unchanged.", tool_init);
  MCPTool = tool.build();
  m.add("MCPTool", MCPTool.object());

  py::object callable_t = import_from("typing", "Callable");
  py::object adapter_t = optional(callable_t[py::make_tuple(py::make_tuple(MCPTool, config_t), any_t)]);
  m.def_coroutine({"load_mcp_tools",
                   {legacy_kwonly("config", config_t), legacy_kwonly("tool_adapter", adapter_t, py::none())},
                   generic(builtin("list"), {any_t}),
                   "Load the tools of one MCP server.\n\n"
                   "Opens one session, lists every page of the server's tools and closes the session.\n"
                   "Without tool_adapter the MCPTool records are returned; with it, the result of\n"
                   "tool_adapter(record, config) for each record, in listing order.\n"},
                  load_mcp_tools);
}
