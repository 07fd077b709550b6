// Package root of the code-interpreter family: defines nothing, imports nothing.
#include "vorn/runtime.hpp"

VT_MODULE("VORN Tools Code Interpreter module components.") {}
