// The annotation of a configuration the client's functions take, as their stubs say it: each of
// the three shapes as it is (each narrows `transport`, so to a type checker none of them is an
// MCPConfiguration: TypedDict keys are invariant), or the base. Header-only: each module has its
// own, made when a signature first names it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

namespace {

// StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
Bound any_configuration_type{[] {
  py::object config = import("vorn_tools.mcp.client.config");
  return union_of({attr(config, "StdioConfiguration"_n), attr(config, "SseConfiguration"_n),
                   attr(config, "StreamConfiguration"_n), attr(config, "MCPConfiguration"_n)});
}};

}  // namespace

}  // namespace vt::mcp
