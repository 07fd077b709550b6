// The resource descriptions of one MCP server (metadata only, never content).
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

Bound MCPResource;
Bound url_adapter;  // validates text as the records' URL type
Late create_session{"create_session"};
Bound configuration_type;  // vorn_tools.mcp.client.config.MCPConfiguration (re-exported)
// Annotated[AnyUrl, UrlConstraints(host_required=False)]: a URL whose host may be empty, as the
// MCP library declares resource URIs
Bound url_type{[]() -> py::object {
  return import_from("typing", "Annotated")[py::make_tuple(
      import_from("pydantic", "AnyUrl"), call(import_from("pydantic", "UrlConstraints"), "host_required"_kw = false))];
}};
Bound annotations_type{[] { return import_from("mcp.types", "Annotations"); }};  // mcp.types.Annotations
Bound resource_list_type{[] { return generic(list_type, {MCPResource}); }};      // list[MCPResource]

// What one session lists: every page of resources, once initialized.
struct ListResources {
  static Coro step(py::handle session, py::handle initialized) {
    return list_all_pages(session, initialized, "list_resources"_n, "resources"_n);
  }
};

py::object record_of(py::handle resource) {
  py::object name = attr(resource, "name"_n), description = attr(resource, "description"_n);
  py::object uri = attr(resource, "uri"_n), mime_type = attr(resource, field_names().mime_type);
  if (field_names().snake && py::isinstance<py::str>(uri)) {
    // The 2.x library delivers URIs as text; the record holds the URL value on both lines
    // (text that is no URL stays text).
    Outcome url = attempt_call([&] { return call_method(url_adapter, "validate_python"_n, uri); });
    if (url) uri = url.value;
  }
  py::object size = attr(resource, "size"_n), annotations = attr(resource, "annotations"_n);
  return MCPResource("name"_kw = name, "description"_kw = description, "uri"_kw = uri, "mime_type"_kw = mime_type,
                     "size"_kw = size, "annotations"_kw = annotations);
}

constexpr Def load_mcp_resources_def{"load_mcp_resources",
                                     {kwonly("config", any_configuration_type)},
                                     resource_list_type,
                                     "Load the resource descriptions of one MCP server.\n\n"
                                     "Opens one session, lists every page of the server's resources and closes the\n"
                                     "session. Returns one MCPResource per listed resource, in listing order.\n"};
Coro load_mcp_resources(Binds<load_mcp_resources_def>, py::handle config) {
  Local open = create_session;
  Local listed = co_await in_session<ListResources>(open, config);
  Local<py::list> records;
  for (py::handle resource : listed) records.append(record_of(resource));
  co_return records;
}

constexpr Def resource_init_def{
    "__init__",
    {arg("self"), arg("name", str_type), arg("description", or_none(str_type), None),
     arg("uri", or_none(url_type), None), arg("mime_type", or_none(str_type), None),
     arg("size", or_none(int_type), None), arg("annotations", or_none(annotations_type), None)},
    None,
    "Store the resource's listing unchanged."};
py::object resource_init(Binds<resource_init_def>, py::handle self, py::handle name, py::handle description,
                         py::handle uri, py::handle mime_type, py::handle size, py::handle annotations) {
  set_attr(self, "name"_n, name);
  set_attr(self, "description"_n, description);
  set_attr(self, "uri"_n, uri);
  set_attr(self, "mime_type"_n, mime_type);
  set_attr(self, "size"_n, size);
  set_attr(self, "annotations"_n, annotations);
  return py::none();
}

}  // namespace

VT_MODULE("MCP resource records and the resource loader.") {
  configuration_type = import_from("vorn_tools.mcp.client.config", "MCPConfiguration");
  m.add("MCPConfiguration", configuration_type.object());
  m.add("create_session", import_from("vorn_tools.mcp.client.session", "create_session"));
  url_adapter = import_from("pydantic", "TypeAdapter")(url_type.made());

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
      .field("uri", optional(url_type.made()))
      .field("name", str_type.object())
      .field("description", optional(str_type))
      .field("mime_type", optional(str_type))
      .field("size", optional(int_type))
      .field("annotations", optional(annotations_type.made()))
      .method<resource_init>();
  MCPResource = resource.build();
  m.add("MCPResource", MCPResource.object());

  m.def<load_mcp_resources>();
}
