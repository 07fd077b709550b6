// The figures of the constants module that other modules derive from, written once: the
// module publishes them, and a sibling that needs one at compile time (a signature's default)
// takes it from here.
#pragma once

namespace vt::code_sandbox {

// DEFAULT_EXECUTION_TIMEOUT: a run's timeout, in seconds, when the caller gives none.
constexpr int kDefaultExecutionTimeout = 30;

}  // namespace vt::code_sandbox
