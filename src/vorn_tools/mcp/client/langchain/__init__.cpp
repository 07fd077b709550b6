// Package root of the LangChain adapter: re-exports its client. Importing it needs
// LangChain core; the rest of the MCP client does not.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("LangChain adapter of the VORN Tools MCP client.") {
  m.add("LangchainMCPClient", import_from("vorn_tools.mcp.client.langchain.client", "LangchainMCPClient"));
  m.set_all({"LangchainMCPClient"});
}
