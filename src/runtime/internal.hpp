// Shared between the runtime's own sources; not part of the module-facing API.
#pragma once

#include <structmember.h>

#include "vorn/runtime.hpp"

namespace vt {

// A code object flagged as a coroutine's, for cr_code / cr_frame (new reference).
PyObject* code_object(const std::string& qualname, const std::string& module);
py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code);

}  // namespace vt
