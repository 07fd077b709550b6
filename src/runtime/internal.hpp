// Shared between the runtime's own sources; not part of the module-facing API.
#pragma once

#include <structmember.h>

#include "vorn/runtime.hpp"

namespace vt {

// A code object flagged as a coroutine's, for cr_code / cr_frame (new reference).
PyObject* code_object(const std::string& qualname, const std::string& module);
// `args` are the bound arguments the frame views (owned by the coroutine object from here on).
py::object make_coroutine_with_code(Coro c, py::handle name, py::handle qualname, py::handle code,
                                    std::unique_ptr<py::object[]> args = nullptr, size_t nargs = 0);
// The pending Python error as a kept `Exception`; rethrows anything else.
py::error_already_set caught_exception_from_pending();

}  // namespace vt
