// The figures of the constants module that other modules derive from, written once: the
// module publishes them, and a sibling that needs one at compile time (a signature's default)
// takes it from here.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_sandbox {

// DEFAULT_EXECUTION_TIMEOUT: a run's timeout, in seconds, when the caller gives none.
constexpr int kDefaultExecutionTimeout = 30;

namespace {

// OpenSandboxConfig's defaults, which the OpenSandbox backend's and template builder's signatures
// show (made when a signature first names one).
py::object open_sandbox_config(py::handle name) {
  return attr(import_from("vorn_tools.code_interpreter.code_sandbox.constants", "OpenSandboxConfig"), name);
}
Bound default_domain{[] { return open_sandbox_config("DEFAULT_DOMAIN"_n); }};                // DEFAULT_DOMAIN
Bound default_protocol{[] { return open_sandbox_config("DEFAULT_PROTOCOL"_n); }};            // DEFAULT_PROTOCOL
Bound default_image{[] { return open_sandbox_config("DEFAULT_IMAGE"_n); }};                  // DEFAULT_IMAGE
Bound default_ready_timeout{[] { return open_sandbox_config("DEFAULT_READY_TIMEOUT"_n); }};  // DEFAULT_READY_TIMEOUT

}  // namespace

}  // namespace vt::code_sandbox
