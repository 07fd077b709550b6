// The annotations of the code interpreter module that its subclasses' signatures name, declared
// once. Header-only: each module has its own copy, made when a signature first names it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_interpreter {

namespace {

Bound entries_type{[] { return generic(list_type, {str_any_dict_type.object()}); }};  // list[dict[str, Any]]

}  // namespace

}  // namespace vt::code_interpreter
