// Listings of an MCP server, shared by the tool and resource loaders, and the field names
// of the MCP library's models, which differ between its lines.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

// The library's field names: camelCase attributes on the 1.x line, snake_case on 2.x;
// told apart once, by what the models declare.
struct FieldNames {
  bool snake;
  const char* input_schema;
  const char* mime_type;
  const char* next_cursor;
  const char* is_error;
};

inline const FieldNames& field_names() {
  static const FieldNames names = [] {
    py::object fields = import_from("mcp.types", "Tool").attr("model_fields");
    bool snake = fields.attr("__contains__")("input_schema").cast<bool>();
    if (snake) return FieldNames{true, "input_schema", "mime_type", "next_cursor", "is_error"};
    return FieldNames{false, "inputSchema", "mimeType", "nextCursor", "isError"};
  }();
  return names;
}

// Every page of a listing: a server that pages would otherwise lose all but its first
// page. A cursor that comes back would make the loop endless, so it is an error.
inline Coro list_all_pages(py::handle session, const char* method, const char* field) {
  static py::handle PaginatedRequestParams = keep(import_from("mcp.types", "PaginatedRequestParams"));
  py::list items;
  py::set seen;
  py::object page = co_await session.attr(method)();
  for (;;) {
    for (py::handle item : py::object(page.attr(field))) items.append(item);
    py::object cursor = py::getattr(page, field_names().next_cursor, py::none());
    if (!truthy(cursor)) break;
    if (seen.contains(cursor)) {
      raise(PyExc_RuntimeError, format("The MCP server sent the listing cursor {!r} twice", cursor));
    }
    seen.add(cursor);
    // `params=` is what both lines of the library take (2.x dropped `cursor=`).
    py::object params = PaginatedRequestParams(py::arg("cursor") = cursor);
    page = co_await session.attr(method)(py::arg("params") = params);
  }
  co_return items;
}

// `await step` with a note on its failure naming the MCP server and the operation
// (PEP 678), so a failure among several servers says which one failed. The error's own
// text is left as it is. Owns `step` and `note`: callers make them in the call.
inline Coro noted(py::object step, py::str note) {
  Outcome r = co_await attempt(step);
  if (!r) {
    r.error->value().attr("add_note")(note);
    r.rethrow();
  }
  co_return r.value;
}

}  // namespace vt::mcp
