// The tools of one MCP server as framework-neutral records, optionally handed to an
// adapter that turns each into a particular framework's tool.
#include "vorn/runtime.hpp"

#include "configuration.hpp"
#include "one_session.hpp"
#include "paging.hpp"

using namespace vt;
using vt::mcp::any_configuration_type;
using vt::mcp::field_names;
using vt::mcp::in_session;
using vt::mcp::list_all_pages;

namespace {

// Module-wide logger for the loader. The tool count goes out at info level; the listed names and
// which branch was taken go out at debug level.
Logger logger("vorn_tools.mcp.client.tool");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kInitializingNewToolSession = "Initializing new tool session";
constexpr const char* kLoadedTools = "Loaded {} tools";
constexpr const char* kTools = "Tools: {!r}";
constexpr const char* kNoToolAdapterProvided = "No tool adapter provided, returning default MCP tools";
constexpr const char* kAdaptingToolsWithProvided = "Adapting tools with provided tool adapter";
}  // namespace texts

// Stays unset until the module body assigns the built class. record_of and adapter_type both read
// it, so they depend on the module body having already run.
Bound MCPTool;
// Resolved by name on this module rather than bound at import. Replacing the module's
// create_session attribute therefore changes what load_mcp_tools opens.
Late create_session{"create_session"};
// Filled in by the module body at import from the config module, then re-exported from here.
Bound configuration_type;  // vorn_tools.mcp.client.config.MCPConfiguration (re-exported)
Bound annotations_type{[] { return import_from("mcp.types", "ToolAnnotations"); }};  // mcp.types.ToolAnnotations
Bound any_list_type{[] { return generic(list_type, {any_type}); }};                  // list[Any]
// The adapter is handed the configuration it was given, so it takes that configuration's type:
// TypeVar("_Configuration", bound=<any configuration>).
Bound configuration_var{[] {
  // config and the adapter's second argument share this one TypeVar. A checker can therefore tie
  // the adapter to the configuration type that was actually passed, as long as it satisfies any
  // configuration.
  return call(import_from("typing", "TypeVar"), "_Configuration", "bound"_kw = any_configuration_type.made());
}};
// Callable[[MCPTool, _Configuration], Any]
Bound adapter_type{[]() -> py::object {
  return import_from("typing", "Callable")[py::make_tuple(py::make_tuple(MCPTool, configuration_var.made()), any_type)];
}};

// What one session lists: every page of tools, once initialized.
struct ListTools {
  // in_session drives these two hooks. step returns the coroutine that calls list_tools page after
  // page and gathers each page's tools field.
  static void initializing() { logger.debug(texts::kInitializingNewToolSession); }
  static Coro step(py::handle session, py::handle initialized) {
    return list_all_pages(session, initialized, "list_tools"_n, "tools"_n);
  }
};

// Copies the four listed fields into a fresh MCPTool. The input schema's attribute name comes from
// field_names() rather than a literal.
py::object record_of(py::handle tool) {
  py::object name = attr(tool, "name"_n), description = attr(tool, "description"_n);
  py::object schema = attr(tool, field_names().input_schema), annotations = attr(tool, "annotations"_n);
  return MCPTool("name"_kw = name, "description"_kw = description, "parameters"_kw = schema,
                 "annotations"_kw = annotations);
}

constexpr Def load_mcp_tools_def{
    "load_mcp_tools",
    {kwonly("config", configuration_var), kwonly("tool_adapter", or_none(adapter_type), None)},
    any_list_type,
    "Load the tools of one MCP server.\n\n"
    "Opens one session, lists every page of the server's tools and closes the session.\n"
    "Without tool_adapter the MCPTool records are returned; with it, the result of\n"
    "tool_adapter(record, config) for each record, in listing order.\n"};
// The session is opened and closed inside in_session, so records are built only after it has
// ended. An empty listing returns an empty list and never calls the adapter.
Coro load_mcp_tools(Binds<load_mcp_tools_def>, py::handle config, py::handle tool_adapter) {
  Local open = create_session;
  Local listed = co_await in_session<ListTools>(open, config);
  Local<py::list> records, names;
  for (py::handle tool : listed) records.append(record_of(tool));
  // The names serve only the debug log below.
  for (py::handle record : records) names.append(attr(record, "name"_n));
  logger.info(texts::kLoadedTools, py::len(records));
  logger.debug(texts::kTools, names);
  // Without an adapter, the caller gets the MCPTool records themselves, not copies.
  if (tool_adapter.is_none()) {
    logger.debug(texts::kNoToolAdapterProvided);
    co_return records;
  }
  logger.debug(texts::kAdaptingToolsWithProvided);
  Local<py::list> adapted;
  // Each record is adapted with the same config object, in listing order. An adapter that raises
  // ends the call with no partial list returned.
  for (py::handle record : records) adapted.append(call(tool_adapter, record, config));
  co_return adapted;
}

constexpr Def tool_init_def{
    "__init__",
    {arg("self"), kwonly("name", str_type), kwonly("parameters", str_any_dict_type),
     kwonly("description", or_none(str_type), None), kwonly("annotations", or_none(annotations_type), None)},
    None,
    "Store the tool's listing unchanged."};
py::object tool_init(Binds<tool_init_def>, py::handle self, py::handle name, py::handle parameters,
                     py::handle description, py::handle annotations) {
  // Each value is stored as given, with no conversion or check in this body.
  set_attr(self, "name"_n, name);
  set_attr(self, "description"_n, description);
  set_attr(self, "parameters"_n, parameters);
  set_attr(self, "annotations"_n, annotations);
  return py::none();
}

}  // namespace

VT_MODULE("MCP tool records and the tool loader.") {
  // Assigned at import so configuration_type and the re-export below refer to the same class.
  configuration_type = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  m.add("MCPConfiguration", configuration_type.object());
  // Adding create_session here is what the Late lookup above finds at call time.
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));

  ClassBuilder tool("MCPTool");
  tool.doc(
          "A tool listed by an MCP server.\n\n"
          "Attributes:\n"
          "    name (str): The tool's name on the server.\n"
          "    description (str | None): The tool's description.\n"
          "    parameters (dict[str, Any]): The tool's input JSON Schema as the server listed it.\n"
          "    annotations (ToolAnnotations | None): The tool's annotations.\n")
      .field("name", str_type.object())
      .field("description", optional(str_type))
      .field("parameters", owned(str_any_dict_type.made()))
      .field("annotations", optional(annotations_type.made()))
      .method<tool_init>();
  // Every later use of MCPTool, in record_of and in the adapter's Callable type, sees this class.
  MCPTool = tool.build();
  m.add("MCPTool", MCPTool.object());

  m.def<load_mcp_tools>();
}
