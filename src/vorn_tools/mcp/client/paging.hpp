// Listings of an MCP server, shared by the tool and resource loaders.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

// Every page of a listing: a server that pages would otherwise lose all but its first
// page. A cursor that comes back would make the loop endless, so it is an error.
inline Coro list_all_pages(py::object session, const char* method, const char* field) {
  py::list items;
  py::set seen;
  py::object page = co_await session.attr(method)();
  for (;;) {
    for (py::handle item : py::object(page.attr(field))) items.append(item);
    py::object cursor = py::getattr(page, "nextCursor", py::none());
    if (!truthy(cursor)) break;
    if (seen.contains(cursor)) {
      raise(PyExc_RuntimeError, format("The MCP server sent the listing cursor {!r} twice", cursor));
    }
    seen.add(cursor);
    page = co_await session.attr(method)(py::arg("cursor") = cursor);
  }
  co_return items;
}

}  // namespace vt::mcp
