// Package root: a docstring and the version, so importing it loads no library.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("VORN Tools module.") { m.add("__version__", py::str(VORN_VERSION)); }
