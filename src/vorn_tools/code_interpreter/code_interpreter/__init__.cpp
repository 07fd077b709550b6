// Package root of the code interpreters: a docstring only. The classes are imported from
// their own modules, so importing this package loads neither LangChain nor a sandbox.
#include "vorn/runtime.hpp"

VT_MODULE("VORN Tools Code Interpreter implementations.") {}
