// Opens every MCP connection the client makes: one transport and one ClientSession per
// operation, handed over entered but not initialised, and closed (session first, then
// transport) when the caller leaves, whether it leaves normally, with an error or cancelled.
//
// The managers are plain classes with native __aenter__/__aexit__ coroutines. What they
// entered is kept on an AsyncExitStack, so leaving runs the library's exits innermost
// first with the caller's exception, exactly as nested `async with` blocks would.
//
// Both lines of the MCP library are served, told apart by what they offer at import:
// 1.x has `streamablehttp_client` (three streams, a client factory, timedelta session
// timeouts); 2.x has only `streamable_http_client` (two streams, an HTTP client the caller
// builds and closes, float session timeouts). HTTP clients are built here from one shared
// SSL context: building a context per session costs more than the rest of the session set-up.
//
// HTTP waits are bounded: `timeout` bounds connecting, and the transport's read timeout
// (`sse_read_timeout`) the wait for the next arrival; a request fails once nothing usable has
// arrived for it that long, or at once when its stream breaks or its POST is refused. Where
// the library would leave a request waiting for ever, the watched exchanges below answer it.
#include <cmath>
#include <string_view>

#include "vorn/runtime.hpp"

#include "configuration.hpp"
#include "masking.hpp"

using namespace vt;
using vt::mcp::any_configuration_type;
using vt::mcp::masked_config;

namespace {

Logger logger("vorn_tools.mcp.client.session");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingMcp =
    "mcp is required for the MCP client. Install it with: pip install 'vorn-tools[mcp]'";
constexpr const char* kCreatingNewSession = "Creating new {} session with config: {}";
constexpr const char* kStdioNeedsArgs = "args is required for stdio configuration";
constexpr const char* kCreatingStdioSession = "Creating stdio session";
constexpr const char* kCreatingSseSession = "Creating sse session";
constexpr const char* kCreatingStreamableHttpSession = "Creating streamable http session";
constexpr const char* kCreatingSessionWithConfig = "Creating session with config: {}";
constexpr const char* kSessionAlreadyOpen = "The MCP session is already open";
constexpr const char* kSessionNotOpen = "The MCP session is not open";
constexpr const char* kInvalidConfiguration = "Invalid configuration: ";
constexpr const char* kNotMapping = "{} must be a mapping, not {}";
constexpr const char* kNotMappingOrNone = "{} must be a mapping or None, not {}";
constexpr const char* kNotSeconds = "{} must be a number of seconds, not {}";
constexpr const char* kNotFiniteSeconds = "{} must be a finite number of seconds, not {!r}";
constexpr const char* kSecondsOutOfRange = "{} is out of range: {!r} seconds";
}  // namespace texts

Bound AsyncExitStack, CancelledError, os_environ, timedelta, json_loads, weakref_ref;
Bound catch_warnings, filterwarnings;
Bound STDIO_TRANSPORT, SSE_TRANSPORT, SessionContext, ResponseStream, WatchedReads;
Bound httpx;  // the HTTP library of the installed MCP line (httpx or httpx2)
Bound SimpleNamespace, partial, McpError, JSONRPCResponse, JSONRPCError, ErrorData, CONNECTION_CLOSED, INTERNAL_ERROR,
    REQUEST_TIMEOUT;
Bound sse_default_timeout, sse_default_read_timeout;  // sse_client's own `timeout` and `sse_read_timeout` defaults
Bound check_answered_fn, cancel_checks_fn;
Late ClientSession{"ClientSession"};
Late StdioServerParameters{"StdioServerParameters"};
Late stdio_client{"stdio_client"};
Late sse_client{"sse_client"};
Late streamable_client{"streamablehttp_client"};  // 2.x: rebound to streamable_http_client
Late exclude_keys{"_exclude_keys"};
Late http_client_factory{"_http_client"};
Late create_stdio_session{"_create_stdio_session"};
Late create_sse_session{"_create_sse_session"};
Late create_streamable_http_session{"_create_streamable_http_session"};
Bound config_blacklist;  // the keys a transport is not given: {"transport"}

// The HTTP sessions' bounds when the configuration sets none, in seconds, the MCP library's own:
// connecting and each exchange, and the wait for the next message of a stream.
constexpr int kHttpTimeout = 30, kHttpReadTimeout = 300;

Bound client_session_type{[] { return import_from("mcp", "ClientSession"); }};  // mcp.ClientSession
// AbstractAsyncContextManager[ClientSession]
Bound session_manager_type{
    [] { return generic(import_from("contextlib", "AbstractAsyncContextManager"), {client_session_type.made()}); }};
Bound mapping_type{[] { return import_from("collections.abc", "Mapping"); }};  // collections.abc.Mapping
Bound real_type{[] { return import_from("numbers", "Real"); }};                // numbers.Real
// What __aexit__ is handed: type[BaseException] | None, BaseException | None, TracebackType | None.
Bound exception_type{[] { return builtin("BaseException"); }};
Bound exc_type_type{[] { return optional(generic(builtin("type"), {exception_type.made()})); }};
Bound traceback_type{[] { return import_from("types", "TracebackType"); }};
// The configuration shapes of vorn_tools.mcp.client.config: MCPConfiguration, StdioConfiguration,
// SseConfiguration, StreamConfiguration.
Bound stdio_configuration_type{[] { return import_from("vorn_tools.mcp.client.config", "StdioConfiguration"); }};
Bound sse_configuration_type{[] { return import_from("vorn_tools.mcp.client.config", "SseConfiguration"); }};
Bound stream_configuration_type{[] { return import_from("vorn_tools.mcp.client.config", "StreamConfiguration"); }};
Bound str_set_type{[] { return generic(builtin("set"), {str_type}); }};  // set[str]

double max_timedelta_seconds = 0;  // timedelta.max in seconds

int DEBUG = 0;  // logging.DEBUG, read at import: a configuration is masked for a log line only at that level

bool mcp_1x = true;                     // 1.x: streamablehttp_client (factory in, three streams out), McpError
bool timedelta_session_timeout = true;  // 1.x ClientSession(read_timeout_seconds=timedelta)

enum class Opener { Session, Stdio, Sse, StreamableHttp };

// ------------------------------------------------------------------ helpers

// `key in container`, with the host's TypeError for a container that is none.
bool has(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The keyword arguments of a transport: the cleaned configuration minus the session's.
py::dict transport_kwargs(py::handle config) {
  py::dict kw;
  for (py::handle key : config) {
    if (py::str(key).equal("session_kwargs"_n)) continue;
    kw[key] = config[key];
  }
  return kw;
}

// The one error inside nested single-member exception groups (the error itself otherwise).
py::object sole_leaf(py::object error) {
  while (PyObject_IsInstance(error.ptr(), PyExc_BaseExceptionGroup) == 1) {
    py::tuple members = attr(error, "exceptions"_n);
    if (members.size() != 1) break;
    error = members[0];
  }
  return error;
}

// The error a caller should see for what the library's task groups raised: the one
// error a single-member group wraps (an unreachable server is its ConnectError, not
// "unhandled errors in a TaskGroup"), and the error itself otherwise.
[[noreturn]] void rethrow_unwrapped(const Caught& err) {
  py::object leaf = sole_leaf(err.value());
  if (!leaf.is(err.value()) && err.is_exception()) raise_instance(leaf);
  err.rethrow();
}

// True while the running task has a cancellation request pending from outside (a timeout,
// task.cancel()); the library's own cancel scopes have withdrawn theirs once they are left.
bool cancelled_from_outside(py::handle exc) {
  if (exc.is_none() || !py::isinstance(exc, CancelledError)) return false;
  py::object task = call_method(asyncio(), "current_task"_n);
  return !task.is_none() && call_method(task, "cancelling"_n).cast<int>() > 0;
}

[[noreturn]] void raise_with(py::handle type, py::handle message) { raise_instance(call(type, message)); }

py::object type_name(py::handle value) { return attr(py::type::of(value), "__name__"_n); }

// A configured number of seconds (the transports' `timeout` and `sse_read_timeout`, the
// session's `read_timeout_seconds`), checked here: the bounds this module sets are made from
// them, and the libraries would fail on a bad one with errors that do not name it. None (no
// bound) and a timedelta pass.
void check_seconds(const char* name, py::handle value) {
  if (value.is_none() || py::isinstance(value, timedelta)) return;
  if (!py::isinstance(value, real_type.made())) {
    raise_with(PyExc_TypeError, py::str(texts::kNotSeconds).format(py::str(name), type_name(value)));
  }
  Outcome number = attempt_call([&] { return float_type(value); });
  if (!number || !std::isfinite(number.value.cast<double>())) {
    raise_with(PyExc_ValueError, py::str(texts::kNotFiniteSeconds).format(py::str(name), value));
  }
}

// A number of seconds (int, float or timedelta) as the installed ClientSession takes it.
py::object session_timeout(py::handle value) {
  if (value.is_none()) return py::none();
  bool is_delta = py::isinstance(value, timedelta);
  if (timedelta_session_timeout && !is_delta) return timedelta("seconds"_kw = value);
  if (!timedelta_session_timeout && is_delta) return call_method(value, "total_seconds"_n);
  return py::reinterpret_borrow<py::object>(value);
}

// A seconds value as httpx takes it (a timedelta is accepted like the 1.x transport does).
py::object seconds(py::handle value) {
  if (py::isinstance(value, timedelta)) return call_method(value, "total_seconds"_n);
  return py::reinterpret_borrow<py::object>(value);
}

// The ClientSession's keyword arguments: the configuration's `session_kwargs`, with a
// `read_timeout_seconds` in the form the installed line takes. Nothing is added: a request
// is capped in total only where the caller asks for it; the HTTP transports bound the wait
// between two arrivals themselves.
py::dict session_kwargs(py::handle config) {
  py::dict kw;
  py::object given = call_method(config, "get"_n, "session_kwargs"_n);
  if (truthy(given) && !py::isinstance(given, mapping_type.made())) {
    raise_with(PyExc_TypeError, py::str(texts::kNotMappingOrNone).format("session_kwargs"_n, type_name(given)));
  }
  // A copy: the caller's mapping keeps the values it was given.
  if (truthy(given)) kw = dict_type(given);
  py::handle key = "read_timeout_seconds"_n;
  if (kw.contains(key)) {
    py::object value = kw[key];
    check_seconds("read_timeout_seconds", value);
    // What a timedelta cannot hold is refused on both lines of the library, though 2.x takes seconds.
    if (!value.is_none() && !py::isinstance(value, timedelta) &&
        std::fabs(float_type(value).cast<double>()) > max_timedelta_seconds) {
      raise_with(PyExc_ValueError, py::str(texts::kSecondsOutOfRange).format(key, value));
    }
    kw[key] = session_timeout(value);
  }
  return kw;
}

// Enters `cm` on the stack; the stack leaves it when the manager is left.
py::object enter_on(py::handle stack, py::handle cm) { return call_method(stack, "enter_async_context"_n, cm); }

Coro enter_transport(py::handle stack, py::handle transport) {
  Local streams = co_await enter_on(stack, transport);
  co_return streams;
}

void log_opening(const char* transport, py::handle config) {
  if (logger.enabled(DEBUG)) logger.debug(texts::kCreatingNewSession, transport, masked_config(config));
}

// ------------------------------------------------------------------ the HTTP clients

// The trust settings the SSL context was built from, and the context (owned; never
// released at exit, like module state).
struct TrustStore {
  PyObject* settings = nullptr;
  PyObject* context = nullptr;
};

// The SSL context every HTTP session shares: the one httpx builds for `verify=True`
// (system trust store, or SSL_CERT_FILE / SSL_CERT_DIR as httpx reads them). It is made
// again only when those settings change, so a host that points them elsewhere between
// sessions is heard, as by a client the library builds itself.
py::handle shared_ssl_context() {
  static TrustStore store;
  py::object settings = py::make_tuple(call_method(os_environ, "get"_n, "SSL_CERT_FILE"_n),
                                       call_method(os_environ, "get"_n, "SSL_CERT_DIR"_n));
  if (store.settings != nullptr && settings.equal(py::handle(store.settings))) return store.context;
  py::object context = call_method(httpx, "create_ssl_context"_n);
  Py_XDECREF(store.settings);
  Py_XDECREF(store.context);
  store.settings = settings.release().ptr();
  store.context = context.release().ptr();
  return store.context;
}

constexpr Def http_client_def{
    "_http_client",
    {arg("headers", or_none(str_dict_type), None), arg("timeout", any_type, None), arg("auth", any_type, None)},
    any_type,
    "Build the HTTP client of one MCP HTTP session: the library's own client settings,\n"
    "with the SSL context that all sessions share."};
py::object http_client(Binds<http_client_def>, py::handle headers, py::handle timeout, py::handle auth) {
  py::dict kw;
  kw["timeout"] = timeout.is_none()
                      ? call_method(httpx, "Timeout"_n, double(kHttpTimeout), "read"_kw = double(kHttpReadTimeout))
                      : owned(timeout);
  if (!headers.is_none()) kw["headers"] = headers;
  if (!auth.is_none()) kw["auth"] = auth;
  kw["verify"] = shared_ssl_context();
  return call_method(httpx, "AsyncClient"_n, **kw);
}

// ------------------------------------------------------------------ watched HTTP exchanges
//
// The transports leave a request waiting for ever in four ways that the bounds do not allow:
//  - Streamable HTTP (1.x) drops whatever ends the read of a POST answer early (the server
//    gone, nothing arrived within the read timeout);
//  - Streamable HTTP gives up on a POST answer it cannot use (a body that is not JSON, another
//    content type, the reply to another request) and waits on;
//  - SSE logs a refused POST (an HTTP error status) and waits on, while the server's
//    keep-alives renew the stream's read timeout;
//  - both drop a message of an event stream they cannot use (not JSON-RPC, or a reply to no
//    waiting request: SSE, and Streamable HTTP 1.x in a POST answer) and wait on, the
//    keep-alives again renewing the read timeout.
// The client of each HTTP session gets a response hook that watches these exchanges through
// the session's watch, and the session's messages pass the watch on their way to it. A
// request that cannot be answered any more is answered with the library's error (McpError,
// MCPError on 2.x, for the caller), as the session answers every waiting request when its
// connection closes.
//
// Two clocks time the checks. Once a POST answer has ended without the request's reply, any
// arrival on a resumed stream keeps the request alive (a server may resume it and work on,
// sending keep-alives). Once a message the session cannot use has arrived, only message data
// does: keep-alives alone would hold the request for ever.
//
// The idle bound never fails an answer that has arrived: a check that comes due while the
// transport still parses and hands on what it read waits until that is done (the task that
// read a POST answer has ended; no event stream's reader holds bytes it has not handed on),
// then one turn of the loop, so that the session has taken what was handed on before the
// check looks again.
//
// A watch holds: `session`, a weak reference to the session once it exists; `sse`, whether
// a refused POST is answered at once; `bound`, the session's read timeout (None: none);
// `last_arrival`, the loop time something last arrived on a resumed request stream, or message
// data on any event stream; `last_data`, the loop time message data last arrived; `timers`,
// the checks pending per request id (None while a check waits for a hand-over); `busy`, how
// many event streams' readers hold bytes they have not handed on; `deferred`, the checks
// (id: (bound, clock)) that wait for those readers.

py::object new_watch(bool sse, py::handle bound) {
  return SimpleNamespace("session"_kw = py::none(), "sse"_kw = py::bool_(sse), "bound"_kw = bound,
                         "last_arrival"_kw = py::float_(0.0), "last_data"_kw = py::float_(0.0),
                         "timers"_kw = py::dict(), "busy"_kw = py::int_(0), "deferred"_kw = py::dict());
}

py::object running_loop() { return call_method(asyncio(), "get_running_loop"_n); }

py::object loop_time() { return call_method(running_loop(), "time"_n); }

// The id of the JSON-RPC request a POST carried, or None (a notification, a response, a
// body that is not JSON-RPC).
py::object request_id(py::handle request) {
  Outcome body = attempt_call([&] { return json_loads(attr(request, "content"_n)); });
  if (!body || !py::isinstance<py::dict>(body.value)) return py::none();
  py::dict message = body.value;
  if (!message.contains("method"_n) || !message.contains("id"_n)) return py::none();
  return message["id"_n];
}

// The read timeout of a request (the configuration's `sse_read_timeout`), or None.
py::object read_timeout(py::handle request) {
  py::object extensions = attr(request, "extensions"_n);
  py::object limits = call_method(extensions, "get"_n, "timeout"_n);
  if (!py::isinstance<py::dict>(limits)) return py::none();
  return call_method(limits, "get"_n, "read"_n);
}

// The watched session, or None once it is gone.
py::object watched_session(py::handle watch) {
  py::object ref = attr(watch, "session"_n);
  if (ref.is_none()) return ref;
  return ref();
}

// The session's own table of waiting requests, by id: the one its receive loop answers
// "Connection closed" from. None without a session.
py::object waiting_table(py::handle watch) {
  py::object session = watched_session(watch);
  if (session.is_none()) return session;
  if (mcp_1x) return py::getattr(session, "_response_streams"_n, py::none());
  py::object dispatcher = py::getattr(session, "_dispatcher"_n, py::none());
  return py::getattr(dispatcher, "_pending"_n, py::none());
}

// The stream the watched session answers request `id` on while it waits for it; None once it
// waits no more (answered, given up, or the session gone).
py::object answer_stream(py::handle watch, py::handle id) {
  py::object waiting = waiting_table(watch);
  if (waiting.is_none()) return waiting;
  py::object entry = call_method(waiting, "get"_n, id);
  if (mcp_1x || entry.is_none()) return entry;
  // 2.x keeps the entry until its waiter has woken; an answer already handed to it counts.
  py::object send = py::getattr(entry, "send"_n, py::none());
  if (send.is_none()) return send;
  Outcome used = attempt_call([&] { return attr(call_method(send, "statistics"_n), "current_buffer_used"_n); });
  if (used && truthy(used.value)) return py::none();
  return send;
}

// Answers request `id` with an error, if the watched session still waits for it.
void answer_request(py::handle watch, py::handle id, py::handle code, py::handle message) {
  py::object stream = answer_stream(watch, id);
  if (stream.is_none()) return;
  py::object answer = ErrorData("code"_kw = code, "message"_kw = message);
  if (mcp_1x) answer = JSONRPCError("jsonrpc"_kw = "2.0", "id"_kw = id, "error"_kw = answer);
  // A full or closed stream: the request has its answer already, or waits no more.
  attempt_call([&] { return call_method(stream, "send_nowait"_n, answer); });
}

// The library's error, raised by this module itself.
py::object library_error(py::handle code, py::handle message) {
  if (mcp_1x) return McpError(ErrorData("code"_kw = code, "message"_kw = message));
  return McpError("code"_kw = code, "message"_kw = message);
}

// SSE: a POST the server (or a proxy) refused. The library only logs it; its request would
// wait for an answer that never comes.
void answer_refused(py::handle watch, py::handle request, py::handle response) {
  py::object status = attr(response, "status_code"_n);
  if (status.cast<int>() < 400) return;
  py::object id = request_id(request);
  if (id.is_none()) return;
  py::str text =
      py::str("The MCP server refused the request: HTTP {} {}").format(status, attr(response, "reason_phrase"_n));
  answer_request(watch, id, INTERNAL_ERROR, text);
}

// What the request's caller is told: how long nothing arrived, or what broke the stream.
py::str failure_text(const Caught& failure, py::handle request) {
  if (failure.matches(attr(httpx, "TimeoutException"_n))) {
    return py::str("Timed out: nothing arrived from the MCP server for {} seconds").format(read_timeout(request));
  }
  py::str text = failure.text();
  if (!truthy(text)) text = py::str(attr(failure.type(), "__name__"_n));
  return py::str("Connection to the MCP server lost: {}").format(text);
}

// `clock`: the watch's time that idleness counts from ("last_arrival" or "last_data");
// `reader`: the task that read the request's POST answer, or None.
void arm_check(py::handle watch, py::handle id, py::handle bound, py::handle clock, py::handle delay,
               py::handle reader = py::none()) {
  py::dict timers = attr(watch, "timers"_n);
  timers[id] = call_method(running_loop(), "call_later"_n, delay, check_answered_fn, watch, id, bound, clock, reader);
}

// The check of request `id` waits for a hand-over: it stays in `timers` so that no second one
// is armed meanwhile.
void hold_check(py::handle watch, py::handle id) {
  py::dict timers = attr(watch, "timers"_n);
  timers[id] = py::none();
}

// Runs once the read timeout has passed since request `id`'s POST answer ended (Streamable
// HTTP), or since a message the session could not use arrived while the request waited.
// A request still waiting then had no usable answer; unless something has arrived since (by
// `clock`), or the transport is still handing on what it read, it is answered with a timeout.
constexpr Def check_answered_def{
    "_check_answered",
    {arg("watch"), arg("id"), arg("bound"), arg("clock"), arg("reader", {}, None), arg("settled", {}, false)},
    None};
py::object check_answered(Binds<check_answered_def>, py::handle watch, py::handle id, py::handle bound,
                          py::handle clock, py::handle reader, py::handle settled) {
  call_method(attr(watch, "timers"_n), "pop"_n, id, py::none());
  if (answer_stream(watch, id).is_none()) return py::none();
  double idle = loop_time().cast<double>() - py::getattr(watch, clock).cast<double>();
  double limit = py::float_(py::reinterpret_borrow<py::object>(bound)).cast<double>();
  if (idle < limit) {
    arm_check(watch, id, bound, clock, py::float_(limit - idle), reader);
    return py::none();
  }
  if (!reader.is_none() && !truthy(call_method(reader, "done"_n))) {
    // The task that read the answer still parses it or hands it on: look again once it ends.
    hold_check(watch, id);
    call_method(reader, "add_done_callback"_n, partial(check_answered_fn, watch, id, bound, clock));
    return py::none();
  }
  if (attr(watch, "busy"_n).cast<int>() > 0) {
    // An event stream's reader holds bytes it has not handed on: look again once none does.
    hold_check(watch, id);
    py::dict deferred = attr(watch, "deferred"_n);
    deferred[id] = py::make_tuple(bound, clock);
    return py::none();
  }
  if (!truthy(settled)) {
    // What was handed on last is taken by the session in this turn of the loop.
    hold_check(watch, id);
    call_method(running_loop(), "call_soon"_n, check_answered_fn, watch, id, bound, clock, reader, py::bool_(true));
    return py::none();
  }
  py::str text = py::str("Timed out: nothing usable arrived from the MCP server for {} seconds").format(bound);
  answer_request(watch, id, REQUEST_TIMEOUT, text);
  return py::none();
}

// Called when the watched session has been left: its pending checks are dropped, and no new
// one is armed while the transport closes (a check still on its way finds no session).
constexpr Def cancel_checks_def{"_cancel_checks", {arg("watch")}, None};
py::object cancel_checks(Binds<cancel_checks_def>, py::handle watch) {
  set_attr(watch, "session"_n, py::none());
  py::dict timers = attr(watch, "timers"_n);
  for (auto item : timers) {
    if (!item.second.is_none()) call_method(item.second, "cancel"_n);
  }
  timers.clear();
  py::dict deferred = attr(watch, "deferred"_n);
  deferred.clear();
  return py::none();
}

// ---- event streams
//
// The reader of an event stream (the SSE stream, a POST answer or resumed stream in event
// form) parses each chunk and hands each message on before it asks for the next chunk. While
// it holds a chunk the watch counts it busy; checks that come due then wait until no reader
// is.

// A reader asks for more: what it held has been handed on.
void reader_done(py::handle watch) {
  int busy = attr(watch, "busy"_n).cast<int>() - 1;
  set_attr(watch, "busy"_n, py::int_(busy));
  py::dict deferred = attr(watch, "deferred"_n);
  if (busy > 0 || deferred.empty()) return;
  py::object loop = running_loop();
  for (auto item : deferred) {
    auto [bound, clock] = unpack<2>(item.second);
    call_method(loop, "call_soon"_n, check_answered_fn, watch, item.first, bound, clock, py::none(), py::bool_(true));
  }
  deferred.clear();
}

// Where the scan of an SSE stream stands within a line: 0-4 matched so many bytes of "data:",
// 5 after "data:", 6 after "data: "; or in a line that carries a message's data, or one that
// does not (a comment such as a keep-alive, another field, an empty data line).
constexpr int kDataValue = 7, kOtherLine = 8;

// Whether `chunk` carries message data: a data field with a value. Keep-alive comments and
// empty lines do not count. `state` carries the position within a line from one chunk to the
// next.
bool carries_data(int& state, std::string_view chunk) {
  static constexpr std::string_view kData = "data:";
  bool data = state == kDataValue && !chunk.empty();
  size_t i = 0;
  while (i < chunk.size()) {
    char c = chunk[i];
    if (c == '\n' || c == '\r') {
      state = 0;
      ++i;
      continue;
    }
    if (state < 5) {
      state = c == kData[state] ? state + 1 : kOtherLine;
      ++i;
      continue;
    }
    if (state == 5 && c == ' ') {
      state = 6;
      ++i;
      continue;
    }
    if (state < kDataValue) {
      state = kDataValue;
      data = true;
    }
    // The rest of the line is of the kind decided: skip to its end.
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) break;
    i = end;
  }
  return data;
}

// ---- the body of a watched answer or stream
//
// The body of a Streamable HTTP POST answer, of a resumed request stream, or of the SSE stream
// is read through a _ResponseStream:
//  - a POST answer: a failed read answers the POST's request at once; when the answer ends
//    with its request still waiting, a check is armed for the read timeout;
//  - a resumed stream: what arrives keeps those checks from firing;
//  - an event stream (any of them in event form): message data keeps every check from firing
//    (keep-alives do not), and the watch knows when its reader holds bytes not yet handed on.

enum StreamKind : int { kPostAnswer = 0, kResumedStream = 1, kSseStream = 2 };

constexpr Def response_stream_init_def{
    "__init__", {arg("self"), arg("stream"), arg("response"), arg("watch"), arg("kind")}, None};
py::object response_stream_init(Binds<response_stream_init_def>, py::handle self, py::handle stream,
                                py::handle response, py::handle watch, py::handle kind) {
  py::object request = attr(response, "request"_n);
  set_attr(self, "_stream"_n, stream);
  set_attr(self, "_request"_n, request);
  set_attr(self, "_watch"_n, watch);
  int k = kind.cast<int>();
  set_attr(self, "_resumed"_n, py::bool_(k == kResumedStream));
  set_attr(self, "_id"_n, k == kPostAnswer ? request_id(request) : py::object(py::none()));
  py::object content_type = call_method(attr(response, "headers"_n), "get"_n, "content-type"_n, ""_n);
  bool events = k != kPostAnswer ||
                truthy(call_method(call_method(content_type, "lower"_n), "startswith"_n, "text/event-stream"_n));
  set_attr(self, "_events"_n, py::bool_(events));
  set_attr(self, "_chunks"_n, py::none());
  set_attr(self, "_line"_n, py::int_(0));
  set_attr(self, "_holding"_n, py::bool_(false));
  return py::none();
}

constexpr Def response_stream_aiter_def{"__aiter__", {arg("self")}, any_type};
py::object response_stream_aiter(Binds<response_stream_aiter_def>, py::handle self) {
  py::object stream = attr(self, "_stream"_n);
  set_attr(self, "_chunks"_n, call_method(stream, "__aiter__"_n));
  return py::reinterpret_borrow<py::object>(self);
}

// An event stream's reader lets go of the chunk it held.
void let_go(py::handle self) {
  if (!truthy(attr(self, "_holding"_n))) return;
  set_attr(self, "_holding"_n, py::bool_(false));
  reader_done(attr(self, "_watch"_n));
}

// An event stream's reader takes a chunk: busy until it asks for the next.
void take(py::handle self, py::handle chunk) {
  set_attr(self, "_holding"_n, py::bool_(true));
  py::object watch = attr(self, "_watch"_n);
  set_attr(watch, "busy"_n, py::int_(attr(watch, "busy"_n).cast<int>() + 1));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  int state = attr(self, "_line"_n).cast<int>();
  // A chunk that is not bytes is not one the scan can read: it counts as data.
  bool data = true;
  if (PyBytes_AsStringAndSize(chunk.ptr(), &bytes, &size) == 0) {
    data = carries_data(state, std::string_view(bytes, static_cast<size_t>(size)));
  } else {
    PyErr_Clear();
  }
  set_attr(self, "_line"_n, py::int_(state));
  if (!data) return;
  py::object now = loop_time();
  set_attr(watch, "last_data"_n, now);
  set_attr(watch, "last_arrival"_n, now);
}

constexpr Def response_stream_anext_def{"__anext__", {arg("self")}, bytes_type};
Coro response_stream_anext(Binds<response_stream_anext_def>, py::handle self) {
  let_go(self);
  Local chunks = attr(self, "_chunks"_n);
  Outcome next = co_await attempt([&] { return call_method(chunks, "__anext__"_n); });
  if (!next) {
    if (!next.error->matches(PyExc_StopAsyncIteration)) {
      Local id = attr(self, "_id"_n);
      if (!id.is_none()) {
        answer_request(attr(self, "_watch"_n), id, CONNECTION_CLOSED,
                       failure_text(next.error, attr(self, "_request"_n)));
      }
    }
    next.rethrow();
  }
  if (truthy(attr(self, "_resumed"_n))) set_attr(attr(self, "_watch"_n), "last_arrival"_n, loop_time());
  if (truthy(attr(self, "_events"_n))) take(self, next.value);
  co_return next.value;
}

constexpr Def response_stream_aclose_def{"aclose", {arg("self")}, None};
Coro response_stream_aclose(Binds<response_stream_aclose_def>, py::handle self) {
  let_go(self);
  Local stream = attr(self, "_stream"_n);
  Local closed = co_await call_method(stream, "aclose"_n);
  Local id = attr(self, "_id"_n);
  if (id.is_none()) co_return closed;
  Local watch = attr(self, "_watch"_n);
  Local bound = read_timeout(attr(self, "_request"_n));
  Local<py::dict> timers = attr(watch, "timers"_n);
  if (bound.is_none() || timers.contains(id) || answer_stream(watch, id).is_none()) co_return closed;
  set_attr(watch, "last_arrival"_n, loop_time());
  // The task closing the answer is the one that read it: it parses it and hands it on next.
  Local reader = call_method(asyncio(), "current_task"_n);
  arm_check(watch, id, bound, "last_arrival"_n, bound, reader);
  co_return closed;
}

// ---- the messages handed to the session
//
// An HTTP session reads its messages through a _WatchedReads. A message the session cannot use
// (the transport hands on its parse error for one that is not JSON-RPC; a reply whose id no
// waiting request has) gives every request waiting then a check: it fails once no message data
// has arrived for the read timeout, keep-alives notwithstanding.

// The request id a reply's id correlates with, as the session matches it ("7" is 7).
py::object correlated(py::handle id) {
  if (!py::isinstance<py::str>(id)) return owned(id);
  Outcome number = attempt_call([&] { return int_type(id); });
  return number ? number.value : owned(id);
}

// Whether the session can use `item`: a request, a notification, or the reply to a request it
// waits for.
bool usable(py::handle watch, py::handle item) {
  if (PyObject_IsInstance(item.ptr(), PyExc_Exception) == 1) return false;
  py::object message = py::getattr(item, "message"_n, py::none());
  if (mcp_1x && !message.is_none()) message = py::getattr(message, "root"_n, py::none());
  if (!py::isinstance(message, JSONRPCResponse) && !py::isinstance(message, JSONRPCError)) return true;
  py::object id = attr(message, "id"_n);
  return !id.is_none() && !answer_stream(watch, correlated(id)).is_none();
}

void note_item(py::handle watch, py::handle item) {
  if (usable(watch, item)) return;
  py::object bound = attr(watch, "bound"_n);
  py::object waiting = waiting_table(watch);
  if (bound.is_none() || waiting.is_none()) return;
  py::dict timers = attr(watch, "timers"_n);
  for (py::handle id : list_type(waiting)) {
    if (!timers.contains(id) && !answer_stream(watch, id).is_none()) arm_check(watch, id, bound, "last_data"_n, bound);
  }
}

constexpr Def reads_init_def{"__init__", {arg("self"), arg("stream"), arg("watch")}, None};
py::object reads_init(Binds<reads_init_def>, py::handle self, py::handle stream, py::handle watch) {
  set_attr(self, "_stream"_n, stream);
  set_attr(self, "_watch"_n, watch);
  return py::none();
}

constexpr Def reads_receive_def{"receive", {arg("self")}, any_type};
Coro reads_receive(Binds<reads_receive_def>, py::handle self) {
  Local stream = attr(self, "_stream"_n);
  Local item = co_await call_method(stream, "receive"_n);
  note_item(attr(self, "_watch"_n), item);
  co_return item;
}

constexpr Def reads_aiter_def{"__aiter__", {arg("self")}, any_type};
py::object reads_aiter(Binds<reads_aiter_def>, py::handle self) { return owned(self); }

constexpr Def reads_anext_def{"__anext__", {arg("self")}, any_type};
Coro reads_anext(Binds<reads_anext_def>, py::handle self) {
  Local stream = attr(self, "_stream"_n);
  Local item = co_await call_method(stream, "__anext__"_n);
  note_item(attr(self, "_watch"_n), item);
  co_return item;
}

constexpr Def reads_aclose_def{"aclose", {arg("self")}, None};
Coro reads_aclose(Binds<reads_aclose_def>, py::handle self) {
  Local stream = attr(self, "_stream"_n);
  Local closed = co_await call_method(stream, "aclose"_n);
  co_return closed;
}

constexpr Def reads_close_def{"close", {arg("self")}, None};
py::object reads_close(Binds<reads_close_def>, py::handle self) {
  return call_method(attr(self, "_stream"_n), "close"_n);
}

constexpr Def reads_aenter_def{"__aenter__", {arg("self")}, any_type};
Coro reads_aenter(Binds<reads_aenter_def>, py::handle self) {
  Local stream = attr(self, "_stream"_n);
  co_await call_method(stream, "__aenter__"_n);
  co_return owned(self);
}

constexpr Def reads_aexit_def{
    "__aexit__", {arg("self"), arg("exc_type"), arg("exc_value"), arg("traceback")}, or_none(bool_type)};
Coro reads_aexit(Binds<reads_aexit_def>, py::handle self, py::handle exc_type, py::handle exc_value,
                 py::handle traceback) {
  Local stream = attr(self, "_stream"_n);
  Local suppress = co_await call_method(stream, "__aexit__"_n, exc_type, exc_value, traceback);
  co_return suppress;
}

// The context of the message read last, where the stream keeps one (2.x), for the session to
// run its handlers in.
constexpr Def reads_last_context_def{"last_context", {arg("self")}, any_type};
py::object reads_last_context(Binds<reads_last_context_def>, py::handle self) {
  return py::getattr(attr(self, "_stream"_n), "last_context"_n, py::none());
}

// ---- the hook

// The response hook of one HTTP session's client. Keeps the session's watch.
constexpr Def watch_response_def{"watch_response", {arg("response")}};
Coro watch_response(Binds<watch_response_def> fn, py::handle response) {
  py::handle watch = fn.captured(0);
  Local request = attr(response, "request"_n);
  Local method = attr(request, "method"_n);
  if (truthy(attr(watch, "sse"_n))) {
    if (method.equal("POST"_n)) {
      answer_refused(watch, request, response);
    } else if (method.equal("GET"_n)) {
      set_attr(response, "stream"_n,
               ResponseStream(attr(response, "stream"_n), response, watch, py::int_(int{kSseStream})));
    }
    co_return py::none();
  }
  Local headers = attr(request, "headers"_n);
  bool resumed = method.equal("GET"_n) && has(headers, "last-event-id"_n);
  if (method.equal("POST"_n) || resumed) {
    int kind = resumed ? kResumedStream : kPostAnswer;
    set_attr(response, "stream"_n, ResponseStream(attr(response, "stream"_n), response, watch, py::int_(kind)));
  }
  co_return py::none();
}

// Adds the response hook to a client the transport will use.
void add_response_hook(py::handle client, py::handle hook) {
  py::dict hooks = dict_type(attr(client, "event_hooks"_n));
  py::list response_hooks = list_type(call_method(hooks, "get"_n, "response"_n, py::tuple()));
  response_hooks.append(hook);
  hooks["response"_n] = response_hooks;
  set_attr(client, "event_hooks"_n, hooks);
}

Closure<watch_response> watch_response_fn;

py::object make_hook(py::handle watch) { return watch_response_fn.make({watch}); }

// The client of one session: the configured factory's, with the response hook added. Keeps
// the factory and the hook.
constexpr Def watched_client_def{"_http_client",
                                 {arg("headers", {}, None), arg("timeout", {}, None), arg("auth", {}, None)}};
py::object watched_client(Binds<watched_client_def> fn, py::handle headers, py::handle timeout, py::handle auth) {
  py::handle factory = fn.captured(0), hook = fn.captured(1);
  py::object client = call(factory, "headers"_kw = headers, "timeout"_kw = timeout, "auth"_kw = auth);
  add_response_hook(client, hook);
  return client;
}

Closure<watched_client> watched_client_fn;

// The client factory a transport is given: the configured factory (the module's by default),
// with the response hook of the session's watch.
py::object watching_factory(py::handle factory, py::handle watch) {
  return watched_client_fn.make({factory, make_hook(watch)});
}

// The 1.x library marks streamablehttp_client deprecated and warns on every call; the
// warning is about this module's choice of API, not the host's code, so it is kept from
// the host.
py::object legacy_streamable_transport(py::handle kw) {
  py::object filters = catch_warnings();
  call_method(filters, "__enter__"_n);
  Defer restore([&] {
    try {
      call_method(filters, "__exit__"_n, py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring warning filters");
    }
  });
  filterwarnings("ignore"_n, "message"_kw = "Use `streamable_http_client` instead",
                 "category"_kw = py::handle(PyExc_DeprecationWarning));
  return streamable_client(**kw);
}

// ------------------------------------------------------------------ the openers

// `watch`: the watch of an HTTP session's exchanges, told the session it serves; its pending
// checks are dropped once the session has been left.
Coro open_client_session(py::handle session_kw, py::handle stack, py::handle read, py::handle write,
                         py::handle watch = py::handle()) {
  Local session = ClientSession(read, write, **session_kw);
  if (watch) {
    set_attr(watch, "session"_n, weakref_ref(session));
    call_method(stack, "callback"_n, cancel_checks_fn, watch);
  }
  Local entered = co_await enter_on(stack, session);
  co_return entered;
}

Coro open_stdio(py::handle config, py::handle stack) {
  py::handle env_key = "env"_n, path_key = "PATH"_n;
  if (has(config, env_key)) {
    Local env = config[env_key];
    if (!has(env, path_key)) {
      // Completed in a copy: the caller's own env mapping stays as it wrote it.
      Local completed = dict_type(env);
      completed[path_key] = call_method(os_environ, "get"_n, path_key, py::str(""));
      config[env_key] = completed;
    }
  }
  if (!truthy(call_method(config, "get"_n, "args"_n))) raise(PyExc_ValueError, texts::kStdioNeedsArgs);
  Local<py::dict> session_kw = session_kwargs(config);
  Local params = StdioServerParameters(**transport_kwargs(config));
  Local transport = stdio_client(params);
  Local streams = co_await enter_on(stack, transport);
  auto [read, write] = unpack<2>(streams);
  log_opening("stdio", config);
  Local session = co_await open_client_session(session_kw, stack, read, write);
  co_return session;
}

// A copy of the headers without the entries whose value is none (the caller's mapping
// is left as it is).
void drop_none_headers(py::handle config) {
  py::handle key = "headers"_n;
  py::object headers = call_method(config, "get"_n, key, py::dict());
  if (!truthy(headers)) return;
  py::dict kept;
  for (py::handle name : headers) {
    py::object value = headers[name];
    if (!value.is_none()) kept[name] = value;
  }
  config[key] = kept;
}

// 2.x Streamable HTTP: the caller builds the HTTP client from the configuration's HTTP
// keys (as the 1.x transport did itself) and closes it after the transport.
Coro open_modern_streamable(py::handle stack, py::handle kw, py::handle watch) {
  Local connect = py::float_(double(kHttpTimeout)), read = py::float_(double(kHttpReadTimeout));
  if (has(kw, "timeout"_n)) connect = seconds(call_method(kw, "pop"_n, "timeout"_n));
  if (has(kw, "sse_read_timeout"_n)) read = seconds(call_method(kw, "pop"_n, "sse_read_timeout"_n));
  Local<py::dict> client_kw;
  client_kw["timeout"_n] = call_method(httpx, "Timeout"_n, connect, "read"_kw = read);
  for (py::handle name : {"headers"_n, "auth"_n}) {
    if (has(kw, name)) client_kw[name] = call_method(kw, "pop"_n, name);
  }
  Local factory = call_method(kw, "pop"_n, "httpx_client_factory"_n, py::none());
  if (factory.is_none()) factory = http_client_factory.get();
  Local client = call(factory, **client_kw);
  add_response_hook(client, make_hook(watch));
  co_await enter_on(stack, client);
  Local url = call_method(kw, "pop"_n, "url"_n);
  Local transport = streamable_client(url, "http_client"_kw = client, **kw);
  Local streams = co_await enter_on(stack, transport);
  co_return streams;
}

// Enters the SSE transport within `bound` seconds (none: no bound). It is open once the server
// has sent the endpoint to post to; a stream that never sends a usable one (keep-alives only,
// or an endpoint of another origin, which the library refuses and then waits on) would hold
// the caller for ever.
Coro enter_sse(py::handle stack, py::handle transport, py::handle bound) {
  if (bound.is_none()) {
    Local streams = co_await enter_on(stack, transport);
    co_return streams;
  }
  Local limit = call_method(asyncio(), "timeout"_n, bound);
  AsyncWith within(limit);
  co_await within.enter();
  Outcome entered = co_await attempt(within.run(enter_transport(stack, transport)));
  if (!entered && entered.error->matches(PyExc_TimeoutError) && truthy(call_method(limit, "expired"_n))) {
    raise_instance(library_error(
        REQUEST_TIMEOUT, py::str("Timed out: the MCP server sent no usable endpoint within {} seconds").format(bound)));
  }
  if (!entered) entered.rethrow();
  co_return entered.value;
}

Coro open_http(py::handle config, py::handle stack, bool sse) {
  for (const char* key : {"timeout", "sse_read_timeout"}) {
    if (has(config, py::str(key))) check_seconds(key, config[py::str(key)]);
  }
  Local<py::dict> session_kw = session_kwargs(config);
  drop_none_headers(config);
  Local<py::dict> kw = transport_kwargs(config);
  py::handle factory_key = "httpx_client_factory"_n;
  // The wait after a message the session could not use is bounded by the read timeout (both
  // transports default to the same kHttpReadTimeout).
  Local bound = seconds(call_method(kw, "get"_n, "sse_read_timeout"_n, sse_default_read_timeout));
  Local watch = new_watch(sse, bound);
  if (sse || mcp_1x) {
    if (!kw.contains(factory_key)) kw[factory_key] = http_client_factory.get();
    kw[factory_key] = watching_factory(kw[factory_key], watch);
  }
  Local streams;
  if (sse) {
    Local connect = seconds(call_method(kw, "get"_n, "timeout"_n, sse_default_timeout));
    Local transport = sse_client(**kw);
    streams = co_await enter_sse(stack, transport, connect);
  } else if (mcp_1x) {
    Local transport = legacy_streamable_transport(kw);
    streams = co_await enter_on(stack, transport);
  } else {
    streams = co_await open_modern_streamable(stack, kw, watch);
  }
  Local read, write;
  if (!sse && mcp_1x) {
    // The 1.x transport also gives a session-id getter, not used here.
    auto [r, w, session_id] = unpack<3>(streams);
    read = r, write = w;
  } else {
    auto [r, w] = unpack<2>(streams);
    read = r, write = w;
  }
  read = WatchedReads(read, watch);
  log_opening(sse ? "sse" : "streamable http", config);
  Local session = co_await open_client_session(session_kw, stack, read, write, watch);
  co_return session;
}

// The opener the configuration selects.
const Late& choose_opener(py::handle config) {
  py::object transport = call_method(config, "get"_n, "transport"_n);
  if (has(config, "command"_n) || transport.equal(STDIO_TRANSPORT)) {
    logger.debug(texts::kCreatingStdioSession);
    return create_stdio_session;
  }
  if (has(config, "url"_n) && transport.equal(SSE_TRANSPORT)) {
    logger.debug(texts::kCreatingSseSession);
    return create_sse_session;
  }
  if (has(config, "url"_n)) {
    logger.debug(texts::kCreatingStreamableHttpSession);
    return create_streamable_http_session;
  }
  raise_instance(call(PyExc_ValueError, py::str(texts::kInvalidConfiguration) + masked_config(config)));
}

Coro open_session(py::handle config, py::handle stack) {
  if (logger.enabled(DEBUG)) logger.debug(texts::kCreatingSessionWithConfig, masked_config(config));
  if (!py::isinstance(config, mapping_type.made()))
    raise_with(PyExc_TypeError, py::str(texts::kNotMapping).format("config"_n, type_name(config)));
  const Late& opener = choose_opener(config);
  Local manager = opener(exclude_keys(config));
  Local session = co_await enter_on(stack, manager);
  co_return session;
}

Coro open_kind(Opener kind, py::handle config, py::handle stack) {
  switch (kind) {
    case Opener::Session:
      return open_session(config, stack);
    case Opener::Stdio:
      return open_stdio(config, stack);
    case Opener::Sse:
      return open_http(config, stack, true);
    case Opener::StreamableHttp:
      break;
  }
  return open_http(config, stack, false);
}

// ------------------------------------------------------------------ _SessionContext

constexpr Def context_init_def{"__init__", {arg("self"), arg("kind", int_type), arg("config", any_type)}, None};
py::object context_init(Binds<context_init_def>, py::handle self, py::handle kind, py::handle config) {
  set_attr(self, "_kind"_n, kind);
  set_attr(self, "_config"_n, config);
  set_attr(self, "_exit_stack"_n, py::none());
  return py::none();
}

// Leaves what the stack holds with `error` (none: a normal exit). The caller hears the
// error its body raised, as from any `async with`: the library's task groups wrap it in
// exception groups, and tearing a transport down after it (or under cancellation) makes the
// transport's tasks fail on closed streams (BrokenResourceError), which must not replace
// it. A cancellation stays a cancellation. After a normal exit, the stack's own failure is
// what the caller hears.
Coro leave_stack(py::handle stack, py::handle error) {
  Local type = py::none(), traceback = py::none();
  if (!error.is_none()) {
    type = py::type::of(error);
    traceback = attr(error, "__traceback__"_n);
  }
  Outcome left = co_await attempt([&] { return call_method(stack, "__aexit__"_n, type, error, traceback); });
  if (!left && cancelled_from_outside(error)) raise_instance(error);
  if (!left) {
    if (!error.is_none() && PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1) raise_instance(error);
    rethrow_unwrapped(left.error);
  }
  co_return left.value;
}

// Opens the session of `kind` on the stack. An ordinary failure is the one error a
// single-member exception group wraps.
Coro open_unwrapped(Opener kind, py::handle config, py::handle stack) {
  Outcome opened = co_await attempt(open_kind(kind, config, stack));
  if (!opened) raise_instance(sole_leaf(opened.error.value()));
  co_return opened.value;
}

// After a failed opening, whatever was entered before the failure is left with its error,
// innermost first.
Coro leave_failed_opening(py::handle self, py::handle stack, py::handle error) {
  if (error.is_none()) co_return py::none();
  set_attr(self, "_exit_stack"_n, py::none());
  co_await leave_stack(stack, error);
  co_return py::none();
}

constexpr Def context_aenter_def{"__aenter__", {arg("self")}, client_session_type};
Coro context_aenter(Binds<context_aenter_def>, py::handle self) {
  if (!attr(self, "_exit_stack"_n).is_none()) raise(PyExc_RuntimeError, texts::kSessionAlreadyOpen);
  Local stack = AsyncExitStack();
  set_attr(self, "_exit_stack"_n, stack);
  Opener kind = static_cast<Opener>(attr(self, "_kind"_n).cast<int>());
  // Held here for the openers: `_config` may be rebound while the session opens.
  Local config = attr(self, "_config"_n);
  Local session = co_await with_cleanup(open_unwrapped(kind, config, stack), [self, &stack](py::handle error) {
    return leave_failed_opening(self, stack, error);
  });
  co_return session;
}

constexpr Def context_aexit_def{"__aexit__",
                                {arg("self"), arg("exc_type", exc_type_type), arg("exc_value", or_none(exception_type)),
                                 arg("traceback", or_none(traceback_type))},
                                or_none(bool_type)};
Coro context_aexit(Binds<context_aexit_def>, py::handle self, py::handle exc_type, py::handle exc_value,
                   py::handle traceback) {
  // Held here: `self` lets go of the stack before it is left.
  Local stack = attr(self, "_exit_stack"_n);
  if (stack.is_none()) raise(PyExc_RuntimeError, texts::kSessionNotOpen);
  set_attr(self, "_exit_stack"_n, py::none());
  Local suppress = co_await leave_stack(stack, exc_value);
  co_return suppress;
}

py::object make_manager(Opener kind, py::handle config) {
  return SessionContext(py::int_(static_cast<int>(kind)), config);
}

constexpr Def create_session_def{
    "create_session",
    {arg("config", any_configuration_type)},
    session_manager_type,
    "Create an MCP client session for the given configuration.\n\n"
    "The transport follows the configuration: stdio when it has a command or its transport\n"
    "is \"stdio\"; otherwise, with a url, SSE when its transport is \"sse\" and Streamable\n"
    "HTTP in every other case. The session is given entered but not initialised; await\n"
    "its initialize() before any request.\n\n"
    "Raises:\n"
    "    TypeError: The configuration, or its session_kwargs, is not a mapping, or a timeout\n"
    "        in it is not a number of seconds.\n"
    "    ValueError: The configuration selects no transport, a stdio configuration has no\n"
    "        args, or a timeout in it is not a finite number of seconds.\n"};
py::object create_session(Binds<create_session_def>, py::handle config) {
  return make_manager(Opener::Session, config);
}

constexpr Def create_stdio_def{"_create_stdio_session",
                               {arg("config", stdio_configuration_type)},
                               session_manager_type,
                               "Open a stdio transport and a client session on it."};
py::object create_stdio(Binds<create_stdio_def>, py::handle config) { return make_manager(Opener::Stdio, config); }

constexpr Def create_sse_def{"_create_sse_session",
                             {arg("config", sse_configuration_type)},
                             session_manager_type,
                             "Open an SSE transport and a client session on it."};
py::object create_sse(Binds<create_sse_def>, py::handle config) { return make_manager(Opener::Sse, config); }

constexpr Def create_streamable_http_def{"_create_streamable_http_session",
                                         {arg("config", stream_configuration_type)},
                                         session_manager_type,
                                         "Open a Streamable HTTP transport and a client session on it."};
py::object create_streamable_http(Binds<create_streamable_http_def>, py::handle config) {
  return make_manager(Opener::StreamableHttp, config);
}

constexpr Def exclude_def{"_exclude_keys",
                          {arg("config", str_any_dict_type), arg("blacklist", str_set_type, config_blacklist)},
                          str_any_dict_type,
                          "Return a new mapping without the given keys, in the order of the configuration."};
py::object exclude(Binds<exclude_def>, py::handle config, py::handle blacklist) {
  py::dict out;
  for (py::handle key : config) {
    if (!has(blacklist, key)) out[key] = config[key];
  }
  return out;
}

constexpr Def masked_def{"_masked_config",
                         {arg("config", any_type)},
                         str_type,
                         "The configuration as text, with header and environment values and the credentials\n"
                         "of URLs and command lines hidden."};
py::object masked(Binds<masked_def>, py::handle config) { return masked_config(config); }

// Which line of the MCP library is installed, from what it offers.
void detect_library(Module& m, py::handle mcp) {
  py::object streamable = import("mcp.client.streamable_http");
  mcp_1x = py::hasattr(streamable, "streamablehttp_client"_n);
  if (mcp_1x) {
    m.add("streamablehttp_client", attr(streamable, "streamablehttp_client"_n));
  } else {
    m.add("streamable_http_client", attr(streamable, "streamable_http_client"_n));
    streamable_client = Late{"streamable_http_client"};
  }
  py::object utils = import("mcp.shared._httpx_utils");
  httpx = py::hasattr(utils, "httpx2"_n) ? attr(utils, "httpx2"_n) : attr(utils, "httpx"_n);
  py::object signature = call_method(import("inspect"), "signature"_n, attr(mcp, "ClientSession"_n));
  py::object parameter = attr(signature, "parameters"_n)["read_timeout_seconds"_n];
  py::str annotation(attr(parameter, "annotation"_n));
  timedelta_session_timeout = call_method(annotation, "__contains__"_n, "timedelta"_n).cast<bool>();
}

}  // namespace

VT_MODULE("MCP session management: one connected client session per operation, by transport.") {
  AsyncExitStack = import_from("contextlib", "AsyncExitStack");
  CancelledError = import_from("asyncio", "CancelledError");
  os_environ = import_from("os", "environ");
  timedelta = import_from("datetime", "timedelta");
  max_timedelta_seconds = call_method(attr(timedelta, "max"_n), "total_seconds"_n).cast<double>();
  json_loads = import_from("json", "loads");
  weakref_ref = import_from("weakref", "ref");
  DEBUG = import_from("logging", "DEBUG").cast<int>();
  catch_warnings = import_from("warnings", "catch_warnings");
  filterwarnings = import_from("warnings", "filterwarnings");

  py::object mcp = requiring(texts::kMissingMcp, [] { return import("mcp"); });
  m.add("ClientSession", attr(mcp, "ClientSession"_n));
  m.add("StdioServerParameters", attr(mcp, "StdioServerParameters"_n));
  m.add("stdio_client", attr(mcp, "stdio_client"_n));
  m.add("sse_client", import_from("mcp.client.sse", "sse_client"));
  detect_library(m, mcp);
  SimpleNamespace = import_from("types", "SimpleNamespace");
  partial = import_from("functools", "partial");
  py::object types = import("mcp.types");
  JSONRPCResponse = attr(types, "JSONRPCResponse"_n);
  JSONRPCError = attr(types, "JSONRPCError"_n);
  ErrorData = attr(types, "ErrorData"_n);
  CONNECTION_CLOSED = attr(types, "CONNECTION_CLOSED"_n);
  INTERNAL_ERROR = attr(types, "INTERNAL_ERROR"_n);
  // 1.x has no code of its own for a timeout; its session answers one with HTTP's.
  REQUEST_TIMEOUT = py::hasattr(types, "REQUEST_TIMEOUT"_n) ? attr(types, "REQUEST_TIMEOUT"_n)
                                                            : attr(attr(httpx, "codes"_n), "REQUEST_TIMEOUT"_n);
  McpError = import_from("mcp.shared.exceptions", mcp_1x ? "McpError" : "MCPError");
  py::object sse_signature = call_method(import("inspect"), "signature"_n, import_from("mcp.client.sse", "sse_client"));
  sse_default_timeout = attr(attr(sse_signature, "parameters"_n)["timeout"_n], "default"_n);
  sse_default_read_timeout = attr(attr(sse_signature, "parameters"_n)["sse_read_timeout"_n], "default"_n);
  check_answered_fn = function<check_answered>();
  cancel_checks_fn = function<cancel_checks>();

  py::object config_mod = import("vorn_tools.mcp.client.config");
  STDIO_TRANSPORT = attr(config_mod, "STDIO_TRANSPORT"_n);
  SSE_TRANSPORT = attr(config_mod, "SSE_TRANSPORT"_n);
  m.add("STDIO_TRANSPORT", STDIO_TRANSPORT.object());
  m.add("SSE_TRANSPORT", SSE_TRANSPORT.object());
  m.add("EncodingErrorHandler", attr(config_mod, "EncodingErrorHandler"_n));
  for (const char* shape : {"MCPConfiguration", "StdioConfiguration", "SseConfiguration", "StreamConfiguration"}) {
    m.add(shape, config_mod.attr(shape));
  }

  py::set blacklist;
  blacklist.add(py::str("transport"));
  config_blacklist = blacklist;
  m.add("_CONFIG_BLACKLIST", config_blacklist.object());
  // Offered to hosts that want them; no key is filled in here, so the library's own
  // default applies to whatever a configuration leaves out.
  m.add("DEFAULT_ENCODING", py::str("utf-8"));
  m.add("DEFAULT_ENCODING_ERROR_HANDLER", py::str("strict"));
  m.add("DEFAULT_HTTP_TIMEOUT", py::int_(5));
  m.add("DEFAULT_SSE_READ_TIMEOUT", py::int_(kHttpReadTimeout));
  m.add("DEFAULT_STREAMABLE_HTTP_TIMEOUT", timedelta("seconds"_kw = kHttpTimeout));
  m.add("DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT", timedelta("seconds"_kw = kHttpReadTimeout));
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  ClassBuilder cm("_SessionContext");
  cm.doc(
        "Asynchronous context manager of one MCP session and its transport.\n\n"
        "Entering opens them and gives the entered, not yet initialised ClientSession; leaving\n"
        "closes the session, then the transport. One entry at a time.\n")
      .method<context_init>()
      .method<context_aenter>()
      .method<context_aexit>();
  SessionContext = cm.build();
  m.add("_SessionContext", SessionContext.object());

  ClassBuilder rs("_ResponseStream", {attr(httpx, "AsyncByteStream"_n)});
  rs.doc("The body of a Streamable HTTP answer, read through for the request it answers.")
      .method<response_stream_init>()
      .method<response_stream_aiter>()
      .method<response_stream_anext>()
      .method<response_stream_aclose>();
  ResponseStream = rs.build();

  ClassBuilder reads("_WatchedReads");
  reads.doc("The messages an HTTP session reads, passed through the session's watch.")
      .method<reads_init>()
      .method<reads_receive>()
      .method<reads_aiter>()
      .method<reads_anext>()
      .method<reads_aclose>()
      .method<reads_close>()
      .method<reads_aenter>()
      .method<reads_aexit>()
      .property<reads_last_context>();
  WatchedReads = reads.build();

  m.def<create_session>();
  m.def<create_stdio>();
  m.def<create_sse>();
  m.def<create_streamable_http>();
  m.def<exclude>();
  m.def<http_client>();
  m.def<masked>();
}
