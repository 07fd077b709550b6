// One MCP session per operation, as every loader and client of the package runs one: open it
// with the module's own `create_session`, initialize it, run the operation's step in it, close it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

// `Op` says what the operation does, as static members:
//   step(session, initialized, objects...)  the awaitable of its result (a Python awaitable,
//                                           awaited from the helper's own frame, or a Coro),
//                                           given the session, what `initialize` answered and
//                                           the operation's own objects;
//   initializing()                          optional: runs in the open session before `initialize`;
//   ended_without_result(objects...)        optional: runs when the session closed without a
//                                           result (the step gave None, or the session's exit
//                                           swallowed its error); without it the value is None.
// So it reads as
//
//   result = None
//   async with open(config) as session:
//       Op.initializing()
//       initialized = await session.initialize()
//       result = await Op.step(session, initialized, *objects)
//   if result is None:
//       Op.ended_without_result(*objects)
//   return result
//
// `open` is the module's own `create_session` (each module has its own, which tests replace),
// read by the module as the operation starts and called here. The session closes on every way
// out (a result, an error, cancellation, close()), given the step's error as `async with` gives it.
template <class Op, class... Objects>
Coro in_session(py::handle open, py::handle config, Objects... objects) {
  AsyncWith session_cm(call(open, config));
  Local session = co_await session_cm.enter();
  Local result = py::none(), error;
  try {
    if constexpr (requires { Op::initializing(); }) Op::initializing();
    Local initialized = co_await call_method(session, "initialize"_n);
    result = co_await Op::step(session, initialized, objects...);
  } VT_CATCH_ALL {
    error = caught_error().value();
  }
  if (error) {
    co_await session_cm.exit(error);  // raises the error again unless the session swallowed it
  } else {
    co_await session_cm.exit_ok();
  }
  if constexpr (requires { Op::ended_without_result(objects...); }) {
    if (result.is_none()) Op::ended_without_result(objects...);
  }
  co_return result;
}

// `await step` with a note on its failure naming the MCP server and the operation
// (PEP 678), so a failure among several servers says which one failed. The error's own
// text is left as it is.
inline Coro noted(py::handle step, py::handle note) {
  Local awaited = step;
  Outcome r = co_await attempt(awaited);
  if (!r) {
    call_method(r.error.value(), "add_note"_n, note);
    r.rethrow();
  }
  co_return r.value;
}

}  // namespace vt::mcp
