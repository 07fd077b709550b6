// Root of the MCP family. Deliberately empty: importing it needs no MCP library.
#include "vorn/runtime.hpp"

VT_MODULE("VORN Tools MCP module.") {}
