// The resource record's class and its list, as the modules that take or give resources name
// them, declared once. Header-only: each module has its own, made when a signature first names
// it; the resource module binds `resource_type` to the class it builds.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

namespace {

Bound resource_type{[] { return import_from("vorn_tools.mcp.client.resource", "MCPResource"); }};  // MCPResource
Bound resource_list_type{[] { return generic(list_type, {resource_type.object()}); }};             // list[MCPResource]

}  // namespace

}  // namespace vt::mcp
