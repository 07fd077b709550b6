// The annotation every code-interpreter module gives the attachments of a run: list[Attachment],
// of the sibling inference library's schema. Header-only: each module has its own copy, made
// when a signature first names it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_interpreter {

namespace {

Bound attachments_type{[] { return generic(list_type, {import_from("vorn_inference.schema", "Attachment")}); }};

}  // namespace

}  // namespace vt::code_interpreter
