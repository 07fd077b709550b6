// The annotations of the sandbox module that other modules' signatures name, declared once.
// Header-only: each module has its own copy, made when a signature first names it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_sandbox {

namespace {

Bound sandbox_type{[] { return import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox"); }};
Bound seconds_type{[] { return union_of({int_type, float_type}); }};  // int | float: a timeout in seconds

}  // namespace

}  // namespace vt::code_sandbox
