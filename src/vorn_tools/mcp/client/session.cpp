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
}  // namespace texts

Bound AsyncExitStack, CancelledError, os_environ, timedelta, json_loads, weakref_ref;
Bound catch_warnings, filterwarnings;
Bound STDIO_TRANSPORT, SSE_TRANSPORT, SessionContext, ResponseStream;
Bound httpx;  // the HTTP library of the installed MCP line (httpx or httpx2)
Bound SimpleNamespace, McpError, JSONRPCError, ErrorData, CONNECTION_CLOSED, INTERNAL_ERROR, REQUEST_TIMEOUT;
Bound sse_default_timeout;  // sse_client's own `timeout` default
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

Bound client_session_type{[] { return import_from("mcp", "ClientSession"); }};  // mcp.ClientSession
// AbstractAsyncContextManager[ClientSession]
Bound session_manager_type{
    [] { return generic(import_from("contextlib", "AbstractAsyncContextManager"), {client_session_type.made()}); }};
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
  // A copy: the caller's mapping keeps the values it was given.
  if (truthy(given)) kw = dict_type(given);
  py::handle key = "read_timeout_seconds"_n;
  if (kw.contains(key)) kw[key] = session_timeout(kw[key]);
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

// The library's own client factory, with the shared SSL context.
constexpr Def http_client_def{
    "_http_client",
    {arg("headers", or_none(str_dict_type), None), arg("timeout", any_type, None), arg("auth", any_type, None)},
    any_type,
    "Build the HTTP client of one MCP HTTP session: the library's own client settings,\n"
    "with the SSL context that all sessions share."};
py::object http_client(Binds<http_client_def>, py::handle headers, py::handle timeout, py::handle auth) {
  py::dict kw;
  kw["timeout"] = timeout.is_none() ? call_method(httpx, "Timeout"_n, 30.0, "read"_kw = 300.0) : owned(timeout);
  if (!headers.is_none()) kw["headers"] = headers;
  if (!auth.is_none()) kw["auth"] = auth;
  kw["verify"] = shared_ssl_context();
  return call_method(httpx, "AsyncClient"_n, **kw);
}

// ------------------------------------------------------------------ watched HTTP exchanges
//
// The transports leave a request waiting for ever in three ways that the bounds do not allow:
//  - Streamable HTTP (1.x) drops whatever ends the read of a POST answer early (the server
//    gone, nothing arrived within the read timeout);
//  - Streamable HTTP gives up on a POST answer it cannot use (a body that is not JSON, another
//    content type, the reply to another request) and waits on;
//  - SSE logs a refused POST (an HTTP error status) and waits on, while the server's
//    keep-alives renew the stream's read timeout.
// The client of each HTTP session gets a response hook that watches these exchanges through
// the session's watch, and answers the waiting request with the library's error (McpError,
// MCPError on 2.x, for the caller), as the session answers every waiting request when its
// connection closes.
//
// A watch holds: `session`, a weak reference to the session once it exists; `sse`, whether
// a refused POST is answered at once; `last_arrival`, the loop time something last arrived on
// a resumed request stream; `timers`, the checks pending for requests whose POST answer ended.

py::object new_watch(bool sse) {
  return SimpleNamespace("session"_kw = py::none(), "sse"_kw = py::bool_(sse), "last_arrival"_kw = py::float_(0.0),
                         "timers"_kw = py::dict());
}

py::object loop_time() { return call_method(call_method(asyncio(), "get_running_loop"_n), "time"_n); }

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

// The stream the watched session answers request `id` on while it waits for it; None once it
// waits no more (answered, given up, or the session gone). The session's own table of waiting
// requests: the one its receive loop answers "Connection closed" from.
py::object answer_stream(py::handle watch, py::handle id) {
  py::object ref = attr(watch, "session"_n);
  if (ref.is_none()) return py::none();
  py::object session = ref();
  if (session.is_none()) return py::none();
  if (mcp_1x) {
    py::object waiting = py::getattr(session, "_response_streams"_n, py::none());
    if (waiting.is_none()) return py::none();
    return call_method(waiting, "get"_n, id);
  }
  py::object dispatcher = py::getattr(session, "_dispatcher"_n, py::none());
  py::object waiting = py::getattr(dispatcher, "_pending"_n, py::none());
  if (waiting.is_none()) return py::none();
  py::object pending = call_method(waiting, "get"_n, id);
  if (pending.is_none()) return pending;
  return py::getattr(pending, "send"_n, py::none());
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

void arm_check(py::handle watch, py::handle id, py::handle bound, py::handle delay) {
  py::object loop = call_method(asyncio(), "get_running_loop"_n);
  py::dict timers = attr(watch, "timers"_n);
  timers[id] = call_method(loop, "call_later"_n, delay, check_answered_fn, watch, id, bound);
}

// Runs once the read timeout has passed since request `id`'s POST answer ended. A request
// still waiting then had no usable answer in it (a body that was not JSON, another content
// type, the reply to another request); unless a resumed stream has brought something since,
// it is answered with a timeout.
constexpr Def check_answered_def{"_check_answered", {arg("watch"), arg("id"), arg("bound")}, None};
py::object check_answered(Binds<check_answered_def>, py::handle watch, py::handle id, py::handle bound) {
  call_method(attr(watch, "timers"_n), "pop"_n, id, py::none());
  if (answer_stream(watch, id).is_none()) return py::none();
  double idle = loop_time().cast<double>() - attr(watch, "last_arrival"_n).cast<double>();
  double limit = py::float_(py::reinterpret_borrow<py::object>(bound)).cast<double>();
  if (idle < limit) {
    arm_check(watch, id, bound, py::float_(limit - idle));
  } else {
    py::str text = py::str("Timed out: nothing usable arrived from the MCP server for {} seconds").format(bound);
    answer_request(watch, id, REQUEST_TIMEOUT, text);
  }
  return py::none();
}

// Called when the watched session has been left: its pending checks are dropped, and no new
// one is armed while the transport closes.
constexpr Def cancel_checks_def{"_cancel_checks", {arg("watch")}, None};
py::object cancel_checks(Binds<cancel_checks_def>, py::handle watch) {
  set_attr(watch, "session"_n, py::none());
  py::dict timers = attr(watch, "timers"_n);
  for (auto item : timers) call_method(item.second, "cancel"_n);
  timers.clear();
  return py::none();
}

// ---- the body of a watched answer (Streamable HTTP)
//
// The body of a POST answer, or of a resumed request stream, is read through a
// _ResponseStream: a failed read answers the POST's request at once; when the POST's answer
// ends with its request still waiting, a check is armed for the read timeout; what arrives
// on a resumed stream keeps those checks from firing.

constexpr Def response_stream_init_def{"__init__", {arg("self"), arg("stream"), arg("request"), arg("watch")}, None};
py::object response_stream_init(Binds<response_stream_init_def>, py::handle self, py::handle stream, py::handle request,
                                py::handle watch) {
  set_attr(self, "_stream"_n, stream);
  set_attr(self, "_request"_n, request);
  set_attr(self, "_watch"_n, watch);
  py::object method = attr(request, "method"_n);
  set_attr(self, "_id"_n, method.equal("POST"_n) ? request_id(request) : py::object(py::none()));
  set_attr(self, "_chunks"_n, py::none());
  return py::none();
}

constexpr Def response_stream_aiter_def{"__aiter__", {arg("self")}, any_type};
py::object response_stream_aiter(Binds<response_stream_aiter_def>, py::handle self) {
  py::object stream = attr(self, "_stream"_n);
  set_attr(self, "_chunks"_n, call_method(stream, "__aiter__"_n));
  return py::reinterpret_borrow<py::object>(self);
}

constexpr Def response_stream_anext_def{"__anext__", {arg("self")}, bytes_type};
Coro response_stream_anext(Binds<response_stream_anext_def>, py::handle self) {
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
  if (attr(self, "_id"_n).is_none()) set_attr(attr(self, "_watch"_n), "last_arrival"_n, loop_time());
  co_return next.value;
}

constexpr Def response_stream_aclose_def{"aclose", {arg("self")}, None};
Coro response_stream_aclose(Binds<response_stream_aclose_def>, py::handle self) {
  Local stream = attr(self, "_stream"_n);
  Local closed = co_await call_method(stream, "aclose"_n);
  Local id = attr(self, "_id"_n);
  if (id.is_none()) co_return closed;
  Local watch = attr(self, "_watch"_n);
  Local bound = read_timeout(attr(self, "_request"_n));
  Local<py::dict> timers = attr(watch, "timers"_n);
  if (bound.is_none() || timers.contains(id) || answer_stream(watch, id).is_none()) co_return closed;
  set_attr(watch, "last_arrival"_n, loop_time());
  arm_check(watch, id, bound, bound);
  co_return closed;
}

// ---- the hook

// The response hook of one HTTP session's client. Keeps the session's watch.
constexpr Def watch_response_def{"watch_response", {arg("response")}};
Coro watch_response(Binds<watch_response_def> fn, py::handle response) {
  py::handle watch = fn.captured(0);
  Local request = attr(response, "request"_n);
  Local method = attr(request, "method"_n);
  if (truthy(attr(watch, "sse"_n))) {
    if (method.equal("POST"_n)) answer_refused(watch, request, response);
    co_return py::none();
  }
  Local headers = attr(request, "headers"_n);
  bool resumed = method.equal("GET"_n) && has(headers, "last-event-id"_n);
  if (method.equal("POST"_n) || resumed) {
    set_attr(response, "stream"_n, ResponseStream(attr(response, "stream"_n), request, watch));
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
Coro open_client_session(py::handle config, py::handle stack, py::handle read, py::handle write,
                         py::handle watch = py::handle()) {
  Local session = ClientSession(read, write, **session_kwargs(config));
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
  Local params = StdioServerParameters(**transport_kwargs(config));
  Local transport = stdio_client(params);
  Local streams = co_await enter_on(stack, transport);
  auto [read, write] = unpack<2>(streams);
  log_opening("stdio", config);
  Local session = co_await open_client_session(config, stack, read, write);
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
  Local connect = py::float_(30.0), read = py::float_(300.0);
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
  drop_none_headers(config);
  Local<py::dict> kw = transport_kwargs(config);
  py::handle factory_key = "httpx_client_factory"_n;
  Local watch = new_watch(sse);
  if (sse || mcp_1x) {
    if (!kw.contains(factory_key)) kw[factory_key] = http_client_factory.get();
    kw[factory_key] = watching_factory(kw[factory_key], watch);
  }
  Local streams;
  if (sse) {
    Local bound = seconds(call_method(kw, "get"_n, "timeout"_n, sse_default_timeout));
    Local transport = sse_client(**kw);
    streams = co_await enter_sse(stack, transport, bound);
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
  log_opening(sse ? "sse" : "streamable http", config);
  Local session = co_await open_client_session(config, stack, read, write, watch);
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
    "    ValueError: The configuration selects no transport, or a stdio configuration has\n"
    "        no args.\n"};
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
  py::object types = import("mcp.types");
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
  m.add("DEFAULT_SSE_READ_TIMEOUT", py::int_(300));
  m.add("DEFAULT_STREAMABLE_HTTP_TIMEOUT", timedelta("seconds"_kw = 30));
  m.add("DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT", timedelta("seconds"_kw = 300));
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

  m.def<create_session>();
  m.def<create_stdio>();
  m.def<create_sse>();
  m.def<create_streamable_http>();
  m.def<exclude>();
  m.def<http_client>();
  m.def<masked>();
}
