// Listings of an MCP server, shared by the tool and resource loaders, and the field names
// of the MCP library's models, which differ between its lines.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

// The library's field names: camelCase attributes on the 1.x line, snake_case on 2.x;
// told apart once, by what the models declare.
struct FieldNames {
  bool snake;
  py::handle input_schema, mime_type, next_cursor, is_error;
};

inline const FieldNames& field_names() {
  static const FieldNames names = [] {
    py::object fields = attr(import_from("mcp.types", "Tool"), "model_fields"_n);
    if (call_method(fields, "__contains__"_n, "input_schema"_n).cast<bool>()) {
      return FieldNames{true, "input_schema"_n, "mime_type"_n, "next_cursor"_n, "is_error"_n};
    }
    return FieldNames{false, "inputSchema"_n, "mimeType"_n, "nextCursor"_n, "isError"_n};
  }();
  return names;
}

// Every page of a listing (`method` gives the pages, `field` names the items of a page): a
// server that pages would otherwise lose all but its first page. A cursor that comes back
// would make the loop endless, so it is an error.
inline Coro list_all_pages(py::handle session, py::handle method, py::handle field) {
  static py::handle PaginatedRequestParams = keep(import_from("mcp.types", "PaginatedRequestParams"));
  Local<py::list> items;
  Local<py::set> seen;
  Local page = co_await call_method(session, method);
  for (;;) {
    Local listed = attr(page, field);
    for (py::handle item : listed) items.append(item);
    Local cursor = py::getattr(page, field_names().next_cursor, py::none());
    if (!truthy(cursor)) break;
    if (seen.contains(cursor)) {
      raise(PyExc_RuntimeError, format("The MCP server sent the listing cursor {!r} twice", cursor));
    }
    seen.add(cursor);
    // `params=` is what both lines of the library take (2.x dropped `cursor=`).
    Local params = call(PaginatedRequestParams, "cursor"_kw = cursor);
    page = co_await call_method(session, method, "params"_kw = params);
  }
  co_return items;
}

// `await step` with a note on its failure naming the MCP server and the operation
// (PEP 678), so a failure among several servers says which one failed. The error's own
// text is left as it is.
inline Coro noted(py::handle step, py::handle note) {
  Local awaited = step;
  Outcome r = co_await attempt(awaited);
  if (!r) {
    call_method(r.error.value(), "add_note"_n, note);
    r.rethrow();
  }
  co_return r.value;
}

}  // namespace vt::mcp
