// The resource descriptions of one MCP server (metadata only, never content).
#include "vorn/runtime.hpp"

#include "paging.hpp"

using namespace vt;
using vt::mcp::list_all_pages;

namespace {

py::handle g_module, g_record;

Coro load_resources(Args a) {
  AsyncWith session_cm(g_module.attr("create_session")(a["config"]));
  py::object session = co_await session_cm.enter();
  std::optional<py::error_already_set> err;
  py::object listed;
  try {
    co_await session.attr("initialize")();
    listed = co_await list_all_pages(session, "list_resources", "resources");
  } catch (...) {
    err = caught_error();
  }
  co_await session_cm.exit(err);

  py::list records;
  for (py::handle resource : listed) {
    py::object name = resource.attr("name"), description = resource.attr("description");
    py::object uri = resource.attr("uri"), mime_type = resource.attr("mimeType");
    py::object size = resource.attr("size"), annotations = resource.attr("annotations");
    records.append(py::handle(g_record)(py::arg("name") = name, py::arg("description") = description,
                                        py::arg("uri") = uri, py::arg("mime_type") = mime_type, py::arg("size") = size,
                                        py::arg("annotations") = annotations));
  }
  co_return records;
}

}  // namespace

VT_MODULE("MCP resource records and the resource loader.") {
  g_module = keep(py::reinterpret_borrow<py::object>(m.obj()));
  py::object config_t = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  m.add("MCPConfiguration", config_t);
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  py::object annotations_t = import_from("mcp.types", "Annotations");
  // A URL whose host may be empty, as the MCP library declares resource URIs.
  py::object url_t = import_from("typing", "Annotated")[py::make_tuple(
      import_from("pydantic", "AnyUrl"), import_from("pydantic", "UrlConstraints")(py::arg("host_required") = false))];
  py::object str_t = builtin("str"), int_t = builtin("int");

  ClassBuilder resource("MCPResource");
  resource
      .doc(
          "A resource description listed by an MCP server (metadata, no content).\n\n"
          "Attributes:\n"
          "    uri (AnyUrl | None): The resource's URI.\n"
          "    name (str): The resource's name.\n"
          "    description (str | None): The resource's description.\n"
          "    mime_type (str | None): The resource's MIME type.\n"
          "    size (int | None): The resource's size in bytes, where the server states it.\n"
          "    annotations (Annotations | None): The resource's annotations.\n")
      .field("uri", optional(url_t))
      .field("name", str_t)
      .field("description", optional(str_t))
      .field("mime_type", optional(str_t))
      .field("size", optional(int_t))
      .field("annotations", optional(annotations_t))
      .method("__init__",
              {arg("self"), arg("name", str_t), arg("description", optional(str_t), py::none()),
               arg("uri", optional(url_t), py::none()), arg("mime_type", optional(str_t), py::none()),
               arg("size", optional(int_t), py::none()), arg("annotations", optional(annotations_t), py::none())},
              py::none(), "Store the resource's listing unchanged.", [](Args& a) -> py::object {
                py::object self = a["self"];
                for (const char* field : {"name", "description", "uri", "mime_type", "size", "annotations"}) {
                  self.attr(field) = a[field];
                }
                return py::none();
              });
  py::object resource_cls = resource.build();
  g_record = keep(resource_cls);
  m.add("MCPResource", resource_cls);

  m.def_coroutine({"load_mcp_resources",
                   {kwonly("config", config_t)},
                   generic(builtin("list"), {resource_cls}),
                   "Load the resource descriptions of one MCP server.\n\n"
                   "Opens one session, lists every page of the server's resources and closes the\n"
                   "session. Returns one MCPResource per listed resource, in listing order.\n"},
                  load_resources);
}
