// Package root: a docstring and nothing else, so importing it loads no library.
#include "vorn/runtime.hpp"

VT_MODULE("VORN Tools module.") {}
