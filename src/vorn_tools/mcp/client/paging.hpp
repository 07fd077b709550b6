// Listings of an MCP server, shared by the tool and resource loaders, and the field names
// of the MCP library's models, which differ between its lines.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

// The library's field names: camelCase attributes on the 1.x line, snake_case on 2.x;
// told apart once, by what the models declare. Literal names, so reads of them learn as `attr`'s do.
struct FieldNames {
  bool snake;
  Name input_schema, mime_type, next_cursor, is_error, server_info;
};

inline const FieldNames& field_names() {
  static const FieldNames names = [] {
    py::object fields = attr(import_from("mcp.types", "Tool"), "model_fields"_n);
    if (call_method(fields, "__contains__"_n, "input_schema"_n).cast<bool>()) {
      return FieldNames{true, "input_schema"_n, "mime_type"_n, "next_cursor"_n, "is_error"_n, "server_info"_n};
    }
    return FieldNames{false, "inputSchema"_n, "mimeType"_n, "nextCursor"_n, "isError"_n, "serverInfo"_n};
  }();
  return names;
}

// The most pages one listing follows, the figure langchain-mcp-adapters stops at too. A server
// that hands a new cursor with every page would otherwise be listed for ever, its items piling
// up. Hosts change it through the configuration module's MAX_LISTING_PAGES, read at each listing.
constexpr int kMaxListingPages = 1000;
constexpr const char* kMaxListingPagesName = "MAX_LISTING_PAGES";

// The page limit in force: a whole number of pages, 1 or more.
inline Py_ssize_t listing_page_limit() {
  static Late setting{kMaxListingPagesName, "vorn_tools.mcp.client.config"};
  py::object value = setting.object();
  Py_ssize_t pages = PyLong_Check(value.ptr()) ? PyLong_AsSsize_t(value.ptr()) : -1;
  if (pages == -1 && PyErr_Occurred()) PyErr_Clear();
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || pages < 1) {
    raise(PyExc_ValueError,
          py::str("{} must be a whole number of pages, 1 or more, not {!r}").format(kMaxListingPagesName, value));
  }
  return pages;
}

// The name a server gave itself when its session was initialised, as the errors of a listing
// show it ("The MCP server 'notes'"), or "The MCP server" when it gave none.
inline py::str server_called(py::handle initialized) {
  py::object info = py::getattr(initialized, field_names().server_info, py::none());
  py::object name = info.is_none() ? py::object(py::none()) : py::getattr(info, "name"_n, py::none());
  if (name.is_none()) return py::str("The MCP server");
  return py::str("The MCP server {!r}").format(name);
}

// Every page of a listing (`method` gives the pages, `field` names the items of a page): a
// server that pages would otherwise lose all but its first page. A cursor that comes back
// would make the loop endless, so it is an error; so is a listing longer than the page limit,
// which bounds the items and cursors kept on the way. The errors name the server as it named
// itself when `initialized`.
inline Coro list_all_pages(py::handle session, py::handle initialized, py::handle method, py::handle field) {
  static py::handle PaginatedRequestParams = keep_forever(import_from("mcp.types", "PaginatedRequestParams"));
  Local server = server_called(initialized);
  Py_ssize_t limit = listing_page_limit();
  Local<py::list> items;
  Local<py::set> seen;
  Local page = co_await call_method(session, method);
  for (Py_ssize_t pages = 1;; ++pages) {
    Local listed = attr(page, field);
    for (py::handle item : listed) items.append(item);
    Local cursor = py::getattr(page, field_names().next_cursor, py::none());
    if (!truthy(cursor)) break;
    if (seen.contains(cursor)) {
      raise(PyExc_RuntimeError, py::str("{} sent the listing cursor {!r} twice").format(server, cursor));
    }
    if (pages >= limit) {
      raise(PyExc_RuntimeError, py::str("{} still had more {} after {} {}: a listing stops at {}")
                                    .format(server, field, limit, limit == 1 ? "page" : "pages", kMaxListingPagesName));
    }
    seen.add(cursor);
    // `params=` is what both lines of the library take (2.x dropped `cursor=`).
    Local params = call(PaginatedRequestParams, "cursor"_kw = cursor);
    page = co_await call_method(session, method, "params"_kw = params);
  }
  co_return items;
}

}  // namespace vt::mcp
