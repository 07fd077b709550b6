// The tool record's class, as the modules that take a tool name it, declared once. Header-only:
// each module has its own, made when a signature first names it; the tool module binds it to the
// class it builds.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

namespace {

Bound tool_type{[] { return import_from("vorn_tools.mcp.client.tool", "MCPTool"); }};  // MCPTool

}  // namespace

}  // namespace vt::mcp
