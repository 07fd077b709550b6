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
// HTTP waits are bounded by the transport's read timeout (`sse_read_timeout`): a request fails
// once nothing has arrived for it that long, or at once when its stream breaks. The 1.x
// Streamable HTTP transport drops the failure of a request's response stream and leaves the
// request waiting for ever; here that failure answers the request with an error instead.
#include "vorn/runtime.hpp"

#include "masking.hpp"

using namespace vt;
using vt::mcp::masked_config;

namespace {

Logger logger("vorn_tools.mcp.client.session");

Bound AsyncExitStack, Mapping, CancelledError, os_environ, timedelta, json_loads, weakref_ref;
Bound catch_warnings, filterwarnings;
Bound STDIO_TRANSPORT, SSE_TRANSPORT, SessionContext, ResponseStream;
Bound httpx;                                       // the HTTP library of the installed MCP line (httpx or httpx2)
Bound JSONRPCError, ErrorData, CONNECTION_CLOSED;  // 1.x only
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

bool legacy_streamable = true;          // 1.x streamablehttp_client: factory in, three streams out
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
  if (truthy(given)) kw = py::dict(given);
  py::handle key = "read_timeout_seconds"_n;
  if (kw.contains(key)) kw[key] = session_timeout(kw[key]);
  return kw;
}

// Enters `cm` on the stack; the stack leaves it when the manager is left.
py::object enter_on(py::handle stack, py::handle cm) { return call_method(stack, "enter_async_context"_n, cm); }

void log_opening(const char* transport, py::handle config) {
  if (logger.enabled(10)) logger.debug("Creating new {} session with config: {}", transport, masked_config(config));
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
py::object http_client(Args& a) {
  py::dict kw;
  py::object timeout = a["timeout"];
  if (timeout.is_none()) timeout = call_method(httpx, "Timeout"_n, 30.0, "read"_kw = 300.0);
  kw["timeout"] = timeout;
  if (!a["headers"].is_none()) kw["headers"] = a["headers"];
  if (!a["auth"].is_none()) kw["auth"] = a["auth"];
  kw["verify"] = shared_ssl_context();
  return call_method(httpx, "AsyncClient"_n, **kw);
}

// ------------------------------------------------------------------ failed response streams (1.x)
//
// The 1.x Streamable HTTP transport reads each request's answer from the response to its
// POST, and drops whatever ends that read early (the server gone, nothing arrived within
// the read timeout): the request then waits for ever. Each POST response's body is read
// through a _ResponseStream, which answers the request with the library's error (an
// McpError for the caller) when the body fails, as the session does for every request when
// its connection closes.

// The id of the JSON-RPC request a POST carried, or None (a notification, a response, a
// body that is not JSON-RPC).
py::object request_id(py::handle request) {
  Outcome body = attempt_call([&] { return json_loads(attr(request, "content"_n)); });
  if (!body || !py::isinstance<py::dict>(body.value)) return py::none();
  py::dict message = body.value;
  if (!message.contains("method"_n) || !message.contains("id"_n)) return py::none();
  return message["id"_n];
}

// What the request's caller is told: how long nothing arrived, or what broke the stream.
py::str failure_text(const Caught& failure, py::handle request) {
  if (failure.matches(attr(httpx, "TimeoutException"_n))) {
    py::object extensions = attr(request, "extensions"_n);
    py::dict limits = call_method(extensions, "get"_n, "timeout"_n, py::dict());
    py::object read = call_method(limits, "get"_n, "read"_n);
    return py::str("Timed out: nothing arrived from the MCP server for {} seconds").format(read);
  }
  py::str text = failure.text();
  if (!truthy(text)) text = py::str(attr(failure.type(), "__name__"_n));
  return py::str("Connection to the MCP server lost: {}").format(text);
}

// Answers the request whose response stream failed, if its session still waits for it.
void answer_failed_request(py::handle stream, const Caught& failure) {
  py::object session = call_method(stream, "_session"_n);
  if (session.is_none()) return;
  py::object request = attr(stream, "_request"_n);
  py::object id = request_id(request);
  if (id.is_none()) return;
  // The session's table of requests waiting for their answer (the one its receive loop
  // answers "Connection closed" from when the connection ends).
  py::object waiting = py::getattr(session, "_response_streams"_n, py::none());
  if (waiting.is_none()) return;
  py::object answer_stream = call_method(waiting, "get"_n, id);
  if (answer_stream.is_none()) return;
  py::object error = ErrorData("code"_kw = CONNECTION_CLOSED, "message"_kw = failure_text(failure, request));
  py::object answer = JSONRPCError("jsonrpc"_kw = "2.0", "id"_kw = id, "error"_kw = error);
  // A full or closed stream: the request has its answer already, or waits no more.
  attempt_call([&] { return call_method(answer_stream, "send_nowait"_n, answer); });
}

py::object response_stream_init(Args& a) {
  py::handle self = a["self"];
  set_attr(self, "_stream"_n, a["stream"]);
  set_attr(self, "_request"_n, a["request"]);
  set_attr(self, "_session"_n, a["session"]);
  set_attr(self, "_chunks"_n, py::none());
  return py::none();
}

py::object response_stream_aiter(Args& a) {
  py::handle self = a["self"];
  py::object stream = attr(self, "_stream"_n);
  set_attr(self, "_chunks"_n, call_method(stream, "__aiter__"_n));
  return py::reinterpret_borrow<py::object>(self);
}

Coro response_stream_anext(Args a) {
  py::handle self = a["self"];
  Local<> chunks = attr(self, "_chunks"_n);
  Outcome next = co_await attempt([&] { return call_method(chunks, "__anext__"_n); });
  if (!next) {
    if (!next.error->matches(PyExc_StopAsyncIteration)) answer_failed_request(self, next.error);
    next.rethrow();
  }
  co_return next.value;
}

Coro response_stream_aclose(Args a) {
  Local<> stream = attr(a["self"], "_stream"_n);
  Local<> closed = co_await call_method(stream, "aclose"_n);
  co_return closed;
}

// The response hook of one 1.x Streamable HTTP session's client. Keeps the factory's
// holder, whose item 0 is a weak reference to the session once it exists.
Coro watch_response(Args a) {
  py::handle holder = a.captured(0), response = a["response"];
  Local<> request = attr(response, "request"_n);
  Local<> method = attr(request, "method"_n);
  if (method.equal("POST"_n)) {
    Local<> session_ref = py::reinterpret_borrow<py::list>(holder)[0];
    set_attr(response, "stream"_n, ResponseStream(attr(response, "stream"_n), request, session_ref));
  }
  co_return py::none();
}

// The client of one 1.x Streamable HTTP session: the configured factory's, with the
// response hook added. Keeps the factory and the hook.
py::object watched_client(Args& a) {
  py::handle factory = a.captured(0), hook = a.captured(1);
  py::object client = call(factory, "headers"_kw = a["headers"], "timeout"_kw = a["timeout"], "auth"_kw = a["auth"]);
  py::dict hooks = builtin("dict")(attr(client, "event_hooks"_n));
  py::list response_hooks = builtin("list")(call_method(hooks, "get"_n, "response"_n, py::tuple()));
  response_hooks.append(hook);
  hooks["response"_n] = response_hooks;
  set_attr(client, "event_hooks"_n, hooks);
  return client;
}

// The client factory of one 1.x Streamable HTTP session: the configured factory (the
// module's by default), with a response hook that reads POST answers through a
// _ResponseStream. `holder[0]` is a weak reference to the session once it exists.
Closure watch_response_fn([] { return FnSpec{"watch_response", {arg("response")}}; }, watch_response);
Closure watched_client_fn(
    [] {
      return FnSpec{"_http_client",
                    {arg("headers", {}, py::none()), arg("timeout", {}, py::none()), arg("auth", {}, py::none())}};
    },
    watched_client);

py::object watching_factory(py::handle factory, py::handle holder) {
  py::object hook = watch_response_fn.make({holder});
  return watched_client_fn.make({factory, hook});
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

// `watched`: the holder of a 1.x Streamable HTTP client factory, told the session it serves.
Coro open_client_session(py::handle config, py::handle stack, py::handle read, py::handle write,
                         py::handle watched = py::handle()) {
  Local<> session = ClientSession(read, write, **session_kwargs(config));
  if (watched) py::reinterpret_borrow<py::list>(watched)[0] = weakref_ref(session);
  Local<> entered = co_await enter_on(stack, session);
  co_return entered;
}

Coro open_stdio(py::handle config, py::handle stack) {
  py::handle env_key = "env"_n, path_key = "PATH"_n;
  if (has(config, env_key)) {
    Local<> env = config[env_key];
    if (!has(env, path_key)) {
      // Completed in a copy: the caller's own env mapping stays as it wrote it.
      Local<> completed = builtin("dict")(env);
      completed[path_key] = call_method(os_environ, "get"_n, path_key, py::str(""));
      config[env_key] = completed;
    }
  }
  if (!truthy(call_method(config, "get"_n, "args"_n)))
    raise(PyExc_ValueError, "args is required for stdio configuration");
  Local<> params = StdioServerParameters(**transport_kwargs(config));
  Local<> transport = stdio_client(params);
  Local<> streams = co_await enter_on(stack, transport);
  auto [read, write] = unpack<2>(streams);
  log_opening("stdio", config);
  Local<> session = co_await open_client_session(config, stack, read, write);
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
Coro open_modern_streamable(py::handle stack, py::handle kw) {
  Local<> connect = py::float_(30.0), read = py::float_(300.0);
  if (has(kw, "timeout"_n)) connect = seconds(call_method(kw, "pop"_n, "timeout"_n));
  if (has(kw, "sse_read_timeout"_n)) read = seconds(call_method(kw, "pop"_n, "sse_read_timeout"_n));
  Local<py::dict> client_kw;
  client_kw["timeout"_n] = call_method(httpx, "Timeout"_n, connect, "read"_kw = read);
  for (py::handle name : {"headers"_n, "auth"_n}) {
    if (has(kw, name)) client_kw[name] = call_method(kw, "pop"_n, name);
  }
  Local<> factory = call_method(kw, "pop"_n, "httpx_client_factory"_n, py::none());
  if (factory.is_none()) factory = http_client_factory.get();
  Local<> client = call(factory, **client_kw);
  co_await enter_on(stack, client);
  Local<> url = call_method(kw, "pop"_n, "url"_n);
  Local<> transport = streamable_client(url, "http_client"_kw = client, **kw);
  Local<> streams = co_await enter_on(stack, transport);
  co_return streams;
}

Coro open_http(py::handle config, py::handle stack, bool sse) {
  drop_none_headers(config);
  Local<py::dict> kw = transport_kwargs(config);
  py::handle factory_key = "httpx_client_factory"_n;
  if (!kw.contains(factory_key) && (sse || legacy_streamable)) kw[factory_key] = http_client_factory.get();
  Local<> streams;
  Local<py::list> watched;
  if (sse) {
    Local<> transport = sse_client(**kw);
    streams = co_await enter_on(stack, transport);
  } else if (legacy_streamable) {
    watched.append(py::none());
    kw[factory_key] = watching_factory(kw[factory_key], watched);
    Local<> transport = legacy_streamable_transport(kw);
    streams = co_await enter_on(stack, transport);
  } else {
    streams = co_await open_modern_streamable(stack, kw);
  }
  Local<> read, write;
  if (!sse && legacy_streamable) {
    // The 1.x transport also gives a session-id getter, not used here.
    auto [r, w, session_id] = unpack<3>(streams);
    read = r, write = w;
  } else {
    auto [r, w] = unpack<2>(streams);
    read = r, write = w;
  }
  log_opening(sse ? "sse" : "streamable http", config);
  py::handle holder = watched.empty() ? py::handle() : py::handle(watched);
  Local<> session = co_await open_client_session(config, stack, read, write, holder);
  co_return session;
}

// The opener the configuration selects.
const Late& choose_opener(py::handle config) {
  py::object transport = call_method(config, "get"_n, "transport"_n);
  if (has(config, "command"_n) || transport.equal(STDIO_TRANSPORT)) {
    logger.debug("Creating stdio session");
    return create_stdio_session;
  }
  if (has(config, "url"_n) && transport.equal(SSE_TRANSPORT)) {
    logger.debug("Creating sse session");
    return create_sse_session;
  }
  if (has(config, "url"_n)) {
    logger.debug("Creating streamable http session");
    return create_streamable_http_session;
  }
  raise_instance(call(PyExc_ValueError, py::str("Invalid configuration: ") + masked_config(config)));
}

Coro open_session(py::handle config, py::handle stack) {
  if (logger.enabled(10)) logger.debug("Creating session with config: {}", masked_config(config));
  const Late& opener = choose_opener(config);
  Local<> manager = opener(exclude_keys(config));
  Local<> session = co_await enter_on(stack, manager);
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

py::object context_init(Args& a) {
  py::handle self = a["self"];
  set_attr(self, "_kind"_n, a["kind"]);
  set_attr(self, "_config"_n, a["config"]);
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
  Local<> type = py::none(), traceback = py::none();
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

Coro context_aenter(Args a) {
  py::handle self = a["self"];
  if (!attr(self, "_exit_stack"_n).is_none()) raise(PyExc_RuntimeError, "The MCP session is already open");
  Local<> stack = AsyncExitStack();
  set_attr(self, "_exit_stack"_n, stack);
  Opener kind = static_cast<Opener>(attr(self, "_kind"_n).cast<int>());
  // Held here for the openers: `_config` may be rebound while the session opens.
  Local<> config = attr(self, "_config"_n);
  Local<> session = co_await with_cleanup(open_unwrapped(kind, config, stack), [self, &stack](py::handle error) {
    return leave_failed_opening(self, stack, error);
  });
  co_return session;
}

Coro context_aexit(Args a) {
  py::handle self = a["self"];
  // Held here: `self` lets go of the stack before it is left.
  Local<> stack = attr(self, "_exit_stack"_n);
  if (stack.is_none()) raise(PyExc_RuntimeError, "The MCP session is not open");
  set_attr(self, "_exit_stack"_n, py::none());
  Local<> suppress = co_await leave_stack(stack, a["exc_value"]);
  co_return suppress;
}

py::object make_manager(Opener kind, py::handle config) {
  return SessionContext(py::int_(static_cast<int>(kind)), config);
}

py::object create_session(Args& a) { return make_manager(Opener::Session, a["config"]); }
py::object create_stdio(Args& a) { return make_manager(Opener::Stdio, a["config"]); }
py::object create_sse(Args& a) { return make_manager(Opener::Sse, a["config"]); }
py::object create_streamable_http(Args& a) { return make_manager(Opener::StreamableHttp, a["config"]); }

py::object exclude(Args& a) {
  py::handle config = a["config"], blacklist = a["blacklist"];
  py::dict out;
  for (py::handle key : config) {
    if (!has(blacklist, key)) out[key] = config[key];
  }
  return out;
}

py::object masked(Args& a) { return masked_config(a["config"]); }

// Which line of the MCP library is installed, from what it offers.
void detect_library(Module& m, py::handle mcp) {
  py::object streamable = import("mcp.client.streamable_http");
  legacy_streamable = py::hasattr(streamable, "streamablehttp_client"_n);
  if (legacy_streamable) {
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
  Mapping = import_from("collections.abc", "Mapping");
  CancelledError = import_from("asyncio", "CancelledError");
  os_environ = import_from("os", "environ");
  timedelta = import_from("datetime", "timedelta");
  json_loads = import_from("json", "loads");
  weakref_ref = import_from("weakref", "ref");
  catch_warnings = import_from("warnings", "catch_warnings");
  filterwarnings = import_from("warnings", "filterwarnings");

  py::object mcp = import("mcp");
  m.add("ClientSession", attr(mcp, "ClientSession"_n));
  m.add("StdioServerParameters", attr(mcp, "StdioServerParameters"_n));
  m.add("stdio_client", attr(mcp, "stdio_client"_n));
  m.add("sse_client", import_from("mcp.client.sse", "sse_client"));
  detect_library(m, mcp);
  if (legacy_streamable) {
    JSONRPCError = import_from("mcp.types", "JSONRPCError");
    ErrorData = import_from("mcp.types", "ErrorData");
    CONNECTION_CLOSED = import_from("mcp.types", "CONNECTION_CLOSED");
  }

  py::object config_mod = import("vorn_tools.mcp.client.config");
  py::object mcp_config = attr(config_mod, "MCPConfiguration"_n);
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
  m.add("_CONFIG_BLACKLIST", blacklist);
  // Offered to hosts that want them; no key is filled in here, so the library's own
  // default applies to whatever a configuration leaves out.
  m.add("DEFAULT_ENCODING", py::str("utf-8"));
  m.add("DEFAULT_ENCODING_ERROR_HANDLER", py::str("strict"));
  m.add("DEFAULT_HTTP_TIMEOUT", py::int_(5));
  m.add("DEFAULT_SSE_READ_TIMEOUT", py::int_(300));
  m.add("DEFAULT_STREAMABLE_HTTP_TIMEOUT", timedelta("seconds"_kw = 30));
  m.add("DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT", timedelta("seconds"_kw = 300));
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  py::object session_t = attr(mcp, "ClientSession"_n);
  py::object any_t = typing_any(), str_t = builtin("str");
  py::object mapping_t = Mapping.object();

  ClassBuilder cm("_SessionContext");
  cm.doc(
        "Asynchronous context manager of one MCP session and its transport.\n\n"
        "Entering opens them and gives the entered, not yet initialised ClientSession; leaving\n"
        "closes the session, then the transport. One entry at a time.\n")
      .method("__init__", {arg("self"), arg("kind", builtin("int")), arg("config", mapping_t)}, py::none(), nullptr,
              context_init)
      .coroutine("__aenter__", {arg("self")}, session_t, nullptr, context_aenter)
      .coroutine("__aexit__", {arg("self"), arg("exc_type"), arg("exc_value"), arg("traceback")},
                 optional(builtin("bool")), nullptr, context_aexit);
  SessionContext = cm.build();
  m.add("_SessionContext", SessionContext.object());

  if (legacy_streamable) {
    ClassBuilder rs("_ResponseStream", {attr(httpx, "AsyncByteStream"_n)});
    rs.doc("The body of a POST response, read through; a failed read answers the request it carried.")
        .method("__init__", {arg("self"), arg("stream"), arg("request"), arg("session")}, py::none(), nullptr,
                response_stream_init)
        .method("__aiter__", {arg("self")}, any_t, nullptr, response_stream_aiter)
        .coroutine("__anext__", {arg("self")}, builtin("bytes"), nullptr, response_stream_anext)
        .coroutine("aclose", {arg("self")}, py::none(), nullptr, response_stream_aclose);
    ResponseStream = rs.build();
  }

  py::object acm = generic(import_from("contextlib", "AbstractAsyncContextManager"), {session_t});
  m.def({"create_session",
         {arg("config", mcp_config)},
         acm,
         "Create an MCP client session for the given configuration.\n\n"
         "The transport follows the configuration: stdio when it has a command or its transport\n"
         "is \"stdio\"; otherwise, with a url, SSE when its transport is \"sse\" and Streamable\n"
         "HTTP in every other case. The session is given entered but not initialised; await\n"
         "its initialize() before any request.\n\n"
         "Raises:\n"
         "    ValueError: The configuration selects no transport, or a stdio configuration has\n"
         "        no args.\n"},
        create_session);
  m.def({"_create_stdio_session",
         {arg("config", attr(config_mod, "StdioConfiguration"_n))},
         acm,
         "Open a stdio transport and a client session on it."},
        create_stdio);
  m.def({"_create_sse_session",
         {arg("config", attr(config_mod, "SseConfiguration"_n))},
         acm,
         "Open an SSE transport and a client session on it."},
        create_sse);
  m.def({"_create_streamable_http_session",
         {arg("config", attr(config_mod, "StreamConfiguration"_n))},
         acm,
         "Open a Streamable HTTP transport and a client session on it."},
        create_streamable_http);
  py::object dict_any = generic(builtin("dict"), {str_t, any_t});
  m.def({"_exclude_keys",
         {arg("config", dict_any), arg("blacklist", generic(builtin("set"), {str_t}), blacklist)},
         dict_any,
         "Return a new mapping without the given keys, in the order of the configuration."},
        exclude);
  m.def({"_http_client",
         {arg("headers", optional(generic(builtin("dict"), {str_t, str_t})), py::none()),
          arg("timeout", any_t, py::none()), arg("auth", any_t, py::none())},
         any_t,
         "Build the HTTP client of one MCP HTTP session: the library's own client settings,\n"
         "with the SSL context that all sessions share."},
        http_client);
  m.def({"_masked_config",
         {arg("config", any_t)},
         str_t,
         "The configuration as text, with header and environment values and the credentials\n"
         "of URLs and command lines hidden."},
        masked);
}
