// What every code-interpreter module takes from the libraries a user installs besides the package,
// each through one guard (pydantic; the sibling inference library, its names and the annotation of a
// run's attachments, list[Attachment]). Header-only: each module has its own copy, made when a
// signature first names it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_interpreter {

namespace {

// The maker's inference library comes with no extra (it is not on PyPI).
constexpr const char* kMissingInference =
    "vorn_inference, the maker's inference library, is required for the sandboxes and the code interpreter. "
    "It is not on PyPI. Install it with: pip install -e standins (its development stand-in, from a checkout of "
    "vorn-tools), or install the maker's release";

constexpr const char* kMissingPydantic =
    "pydantic is required for the sandboxes, the code interpreter and the template builders. Install it with: "
    "pip install 'pydantic>=2.11,<3'";

// The models of every code-interpreter module, and of the inference library, are pydantic's.
inline void require_pydantic() {
  requiring(kMissingPydantic, [] { return import("pydantic"); });
}

// `from module import name` of vorn_inference, reported as every missing library is (pydantic,
// which it builds on, as itself).
inline py::object from_inference(const char* module, const char* name) {
  require_pydantic();
  return requiring(kMissingInference, [&] { return import_from(module, name); });
}

Bound attachments_type{[] { return generic(list_type, {from_inference("vorn_inference.schema", "Attachment")}); }};

}  // namespace

}  // namespace vt::code_interpreter
