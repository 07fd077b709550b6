// Package root of the MCP client: re-exports the client class only. The configuration
// shapes, the loaders and the LangChain adapter are imported from their own modules.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("MCP Client module.") {
  m.add("MCPClient", import_from("vorn_tools.mcp.client.client", "MCPClient"));
  m.set_all({"MCPClient"});
}
