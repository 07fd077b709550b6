// The OpenSandbox backend: one container sandbox on an OpenSandbox server, started from an
// image, a snapshot id or the newest Ready snapshot of a name. Code runs in the sandbox's
// Jupyter kernel through the code-interpreter client, shell commands through the sandbox's
// command daemon (execd), files through its file service.
//
// Start-up sends a start command that launches Jupyter, switches the client's own health
// checks off and puts its own in their place: one command through execd, answered within
// `ready_timeout` (no answer means the image lacks the OpenSandbox runtime), and a bounded
// probe of the Jupyter server that gives up silently, so an image without Jupyter still
// starts and can run commands.
#include "../attachments.hpp"
#include "backend_shared.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using vt::code_interpreter::from_inference;
using namespace vt::code_sandbox;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingClient =
    "opensandbox and opensandbox-code-interpreter packages are required. Install them with: pip install "
    "'vorn-tools[opensandbox]'";
constexpr const char* kBothSnapshotArgs = "Provide at most one of snapshot_id or snapshot_name";
constexpr const char* kSetTimeoutNoOp = "set_timeout({}) is a no-op for OpenSandbox";
constexpr const char* kObjectIsNotMapping = "'{}' object is not a mapping";
constexpr const char* kFailedToInterruptKernel = "Failed to interrupt kernel execution {}: {}";
constexpr const char* kNoReadySnapshot = "No Ready OpenSandbox snapshot named ";
constexpr const char* kCommandExited = "command exited with code {}";
constexpr const char* kNoAnswerWithin = "no answer within {} seconds";
}  // namespace texts

// The client classes and the start-up constants are looked up on this module at each use,
// so that a test can stand in for them or shorten the probe.
Late Sandbox{"Sandbox"};
Late ConnectionConfig{"ConnectionConfig"};
Late ConnectionConfigSync{"ConnectionConfigSync"};
Late OSCiInterpreter{"_OSCiInterpreter"};
Late ExecutionHandlers{"ExecutionHandlers"};
Late RunCommandOpts{"RunCommandOpts"};
Late newest_ready_snapshot_id{"newest_ready_snapshot_id"};
Late JUPYTER_PORT{"_JUPYTER_PORT"};
Late JUPYTER_POLL_INTERVAL{"_JUPYTER_POLL_INTERVAL"};
Late JUPYTER_PROBE_TIMEOUT{"_JUPYTER_PROBE_TIMEOUT"};
Late JUPYTER_HOST{"_JUPYTER_HOST"};
Late DEFAULT_ENTRYPOINT{"_DEFAULT_ENTRYPOINT"};
Late INTERRUPT_TIMEOUT{"_INTERRUPT_TIMEOUT"};

Bound Config, ErrorMessage;
Bound time_fn, timedelta, Event;
Bound OpenSandboxClass;  // the class, for super() in the constructor
Bound PendingDiscards;   // discards started by a closed start, kept until they end

// The token the start command gives Jupyter unless the caller gives another.
constexpr const char* kJupyterToken = "mockkernelaccesstokenvaluesampleq";

Bound sandbox_type{[] { return import_from("opensandbox", "Sandbox"); }};             // opensandbox.Sandbox
Bound typing_self_type{[] { return import_from("typing", "Self"); }};                 // typing.Self
Bound default_domain{[] { return attr(Config, "DEFAULT_DOMAIN"_n); }};                // Config.DEFAULT_DOMAIN
Bound default_protocol{[] { return attr(Config, "DEFAULT_PROTOCOL"_n); }};            // Config.DEFAULT_PROTOCOL
Bound default_image{[] { return attr(Config, "DEFAULT_IMAGE"_n); }};                  // Config.DEFAULT_IMAGE
Bound default_ready_timeout{[] { return attr(Config, "DEFAULT_READY_TIMEOUT"_n); }};  // Config.DEFAULT_READY_TIMEOUT

// ------------------------------------------------------------------ small helpers

// `a != b` as Python evaluates it in a condition.
bool not_equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

py::object seconds(py::handle n) { return timedelta("seconds"_kw = n); }

// The base URL of the Jupyter server as the sandbox itself sees it.
py::object jupyter_host(py::handle port) { return py::str("http://127.0.0.1:{}").format(port); }

// `asyncio.wait_for(aw, timeout=bound)`; a bound of None waits without one.
py::object bounded(py::handle awaitable, py::handle bound) {
  return call_method(asyncio(), "wait_for"_n, awaitable, "timeout"_kw = bound);
}

// The `text` of each message, joined with `sep`; none or no messages give "".
py::object join_texts(py::handle messages, const char* sep) {
  py::list parts;
  if (truthy(messages)) {
    for (py::handle m : messages) parts.append(attr(m, "text"_n));
  }
  return call_method(py::str(sep), "join"_n, parts);
}

// "{name}: {value}" of an error record.
py::object error_text(py::handle error) {
  return py::str("{}: {}").format(attr(error, "name"_n), attr(error, "value"_n));
}

// The two settings objects are built from the same five values.
py::object connection_settings(py::handle settings_class, py::handle domain, py::handle protocol, py::handle api_key,
                               py::handle ready_timeout, py::handle use_server_proxy) {
  return call(settings_class, "domain"_kw = domain, "protocol"_kw = protocol, "api_key"_kw = api_key,
              "request_timeout"_kw = seconds(ready_timeout), "use_server_proxy"_kw = use_server_proxy);
}

py::object timeout_text(py::handle effective_timeout) {
  return py::str(attr(ErrorMessage, "EXECUTION_TIMEOUT"_n)).format(effective_timeout);
}

py::object failure_result(py::handle status, py::handle code, py::handle error, py::handle start) {
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = code, "error"_kw = error,
                     "duration_ms"_kw = calculate_duration_ms(start));
}

// What a failed run reports. A TimeoutError means the bound expired when there is a bound;
// without one it is an ordinary failure of the run and reported as such.
py::object failed_run(const Caught& err, py::handle code, py::handle effective_timeout, py::handle start) {
  if (err.matches(PyExc_TimeoutError) && !effective_timeout.is_none()) {
    return failure_result(TIMEOUT, code, timeout_text(effective_timeout), start);
  }
  return failure_result(ERROR, code, err.text(), start);
}

// ------------------------------------------------------------------ construction, identity

constexpr Def init_def{
    "__init__",
    {arg("self"), arg("language", str_type, python_language)},
    None,
    "Initialize OpenSandbox instance.\n\nDon't call this directly; use `OpenSandbox.create()` instead."};
py::object init(Binds<init_def>, py::handle self, py::handle language) {
  call(super_attr(OpenSandboxClass, self, "__init__"), "language"_kw = language);
  set_attr(self, "_sandbox"_n, py::none());
  set_attr(self, "_interpreter"_n, py::none());
  return py::none();
}

constexpr Def sandbox_id_def{
    "sandbox_id", {arg("self")}, or_none(str_type), "Return the unique sandbox identifier, or None if not started."};
py::object sandbox_id(Binds<sandbox_id_def>, py::handle self) {
  py::object sandbox = attr(self, "_sandbox"_n);
  if (sandbox.is_none()) return py::none();
  py::object id = py::getattr(sandbox, "id"_n, py::none());
  if (truthy(id)) return id;
  return py::getattr(sandbox, "sandbox_id"_n, py::none());
}

constexpr Def set_timeout_def{"set_timeout",
                              {arg("self"), arg("seconds", int_type)},
                              None,
                              "Accepted for the contract only: the sandbox's lifetime is set when it is created."};
Coro set_timeout(Binds<set_timeout_def>, py::handle self, py::handle seconds) {
  logger.debug(texts::kSetTimeoutNoOp, seconds);
  co_return py::none();
}

// ------------------------------------------------------------------ start-up

constexpr Def startup_kwargs_def{"_startup_kwargs",
                                 {arg("entrypoint", or_none(str_list_type)), arg("kwargs", str_any_dict_type),
                                  arg("jupyter_token", str_type, kJupyterToken)},
                                 str_any_dict_type,
                                 "Build the start command and the environment that launch Jupyter in the sandbox."};
py::object startup_kwargs(Binds<startup_kwargs_def>, py::handle entrypoint, py::handle kwargs,
                          py::handle jupyter_token) {
  py::object caller_env = call_method(kwargs, "pop"_n, "env", py::none());
  py::dict env;
  env["JUPYTER_HOST"] = JUPYTER_HOST.get();
  env["JUPYTER_TOKEN"] = jupyter_token;
  if (truthy(caller_env) && PyDict_Update(env.ptr(), caller_env.ptr()) < 0) {
    // The text `{**env}` gives for a value that is not a mapping.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, format(texts::kObjectIsNotMapping, attr(py::type::of(caller_env), "__name__"_n)));
  }
  py::dict out;
  out["entrypoint"] = truthy(entrypoint) ? owned(entrypoint) : DEFAULT_ENTRYPOINT.get();
  out["env"] = env;
  return out;
}

constexpr Def effective_snapshot_id_def{
    "_effective_snapshot_id",
    {arg("snapshot_id", or_none(str_type)), arg("snapshot_name", or_none(str_type)), kwonly("domain", str_type),
     kwonly("protocol", str_type), kwonly("api_key", or_none(str_type)), kwonly("use_server_proxy", bool_type),
     kwonly("ready_timeout", int_type)},
    or_none(str_type),
    "Resolve the snapshot to start from: a snapshot name becomes the id of its newest\n"
    "Ready snapshot; a snapshot id is used as given; neither gives None.",
    "OpenSandbox._effective_snapshot_id"};
Coro effective_snapshot_id(Binds<effective_snapshot_id_def>, py::handle snapshot_id, py::handle snapshot_name,
                           py::handle domain, py::handle protocol, py::handle api_key, py::handle use_server_proxy,
                           py::handle ready_timeout) {
  if (snapshot_name.is_none()) co_return owned(snapshot_id);
  if (!snapshot_id.is_none()) raise(PyExc_ValueError, texts::kBothSnapshotArgs);
  Local sync_config =
      connection_settings(ConnectionConfigSync, domain, protocol, api_key, ready_timeout, use_server_proxy);
  // The lookup blocks on the server: it runs on a worker thread, which nothing can stop from
  // here. A start that no longer waits for it (cancelled, closed) says so, and the lookup ends
  // before its next page request instead of paging on behind it.
  Local cancelled = Event();
  Defer stop_waiting([&] { call_method(cancelled, "set"_n); });
  Local lookup = call_method(asyncio(), "to_thread"_n, newest_ready_snapshot_id.get(), snapshot_name,
                             "connection_config"_kw = sync_config, "cancelled"_kw = cancelled);
  Local resolved = co_await lookup;
  if (resolved.is_none()) {
    raise_instance(call(PyExc_RuntimeError, py::str(texts::kNoReadySnapshot) + py::repr(snapshot_name)));
  }
  co_return resolved;
}

// The running loop's clock (the loop itself is not kept in the frame: it refers to the task
// that runs the frame).
py::object loop_time() { return call_method(call_method(asyncio(), "get_running_loop"_n), "time"_n); }

// True when the probe's output says the Jupyter server answered.
bool jupyter_answered(py::handle result) {
  py::object stdout_ = attr(attr(result, "logs"_n), "stdout"_n);
  py::object output = join_texts(stdout_, " ");
  return PySequence_Contains(output.ptr(), py::str("OK").ptr()) == 1;
}

// Tries at once, then after each pause while the budget lasts. Each attempt is bounded by
// what is left of the budget, so a run that hangs cannot hold the start-up past it.
constexpr Def probe_jupyter_def{"_probe_jupyter",
                                {arg("cls"), arg("sandbox", sandbox_type), arg("timeout", int_type)},
                                None,
                                "Wait, within `timeout` seconds, for the sandbox's Jupyter server to answer."};
Coro probe_jupyter(Binds<probe_jupyter_def>, py::handle cls, py::handle sandbox, py::handle timeout) {
  Local deadline = loop_time() + timeout;
  Local command = py::str("curl -sf {}/api && echo OK || echo FAIL").format(jupyter_host(JUPYTER_PORT.get()));
  while (loop_time() < deadline) {
    Local left = deadline - loop_time();
    Outcome run =
        co_await attempt([&] { return bounded(call_method(attr(sandbox, "commands"_n), "run"_n, command), left); });
    if (run) {
      Outcome ready = attempt_call([&] { return py::bool_(jupyter_answered(run.value)); });
      if (ready && truthy(ready.value)) co_return py::none();
    }
    Local pause = JUPYTER_POLL_INTERVAL.get();
    co_await call_method(asyncio(), "sleep"_n, pause);
  }
  co_return py::none();
}

// Ends what a start that did not finish had made: the remote sandbox (kill, then close) and
// the interpreter's own connections. Every ordinary failure is ignored.
constexpr Def discard_start_def{"discard_start", NoParams{}, None, nullptr,
                                "OpenSandbox.create.<locals>.discard_start"};
Coro discard_start(Binds<discard_start_def> fn) {
  py::handle sandbox = fn.captured(0), interpreter = fn.captured(1);
  if (!sandbox.is_none()) {
    co_await attempt([&] { return call_method(sandbox, "kill"_n); });
    co_await attempt([&] { return call_method(sandbox, "close"_n); });
  }
  if (!interpreter.is_none()) co_await attempt([&] { return call_method(interpreter, "aclose"_n); });
  co_return py::none();
}

Closure<discard_start> discard_start_fn;

// The clean-up of a start that did not finish, whatever ended it (a failure, or the caller's
// cancellation): nothing it made is left running. It runs in a task of its own, so a second
// cancellation of the caller cannot cut it short and leave the sandbox running on the server.
Coro discard_unfinished(py::handle sandbox, py::handle interpreter, py::handle error) {
  if (error.is_none()) co_return py::none();
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_GeneratorExit)) {
    // Closed (close(), or a pending task dropped with its loop): nothing can be awaited now. A
    // running loop gets the discard as a task it keeps until the end, not waited for. With none
    // running, nothing could run it: trying would only raise, and that error's traceback would
    // hold this start's objects (the sandbox, so the task parked on it) for as long as whoever
    // reports it keeps it.
    Local loop = call_method(asyncio(), "_get_running_loop"_n);
    if (!loop.is_none()) {
      Local discard = discard_start_fn.make({sandbox, interpreter});
      Local discarding = call_method(loop, "create_task"_n, call(discard));
      call_method(PendingDiscards, "add"_n, discarding);
      call_method(discarding, "add_done_callback"_n, attr(PendingDiscards, "discard"_n));
    }
    co_return py::none();
  }
  Local discard = discard_start_fn.make({sandbox, interpreter});
  Local discarding = call(discard);
  co_await call_method(asyncio(), "shield"_n, discarding);
  co_return py::none();
}

// The sandbox's command daemon must answer one command by `ready_by` (loop time); the result
// itself is not read. A daemon that accepts the command and never finishes it keeps its
// stream alive, so only this bound ends the wait.
Coro require_execd(py::handle sandbox, py::handle actual_image, py::handle ready_by) {
  Local command = py::str("mkdir -p ") + py::str(attr(Config, "UPLOAD_DIR"_n));
  Local left = ready_by - loop_time();
  Outcome made =
      co_await attempt([&] { return bounded(call_method(attr(sandbox, "commands"_n), "run"_n, command), left); });
  if (!made) {
    Local text = py::str(attr(ErrorMessage, "EXECD_NOT_REACHABLE"_n)).format(actual_image);
    raise_instance_from(call(PyExc_RuntimeError, text), *made.error);
  }
  co_return py::none();
}

// The remote sandbox, from the snapshot when there is one, else from the image.
Coro open_sandbox(py::handle cls, py::handle api_key, py::handle domain, py::handle protocol, py::handle image,
                  py::handle use_server_proxy, py::handle ready_timeout, py::handle entrypoint,
                  py::handle jupyter_token, py::handle kwargs, py::handle snapshot_id) {
  Local<py::dict> options;
  options["connection_config"] =
      connection_settings(ConnectionConfig, domain, protocol, api_key, ready_timeout, use_server_proxy);
  options["ready_timeout"] = seconds(ready_timeout);
  options["skip_health_check"] = true;
  call_method(options, "update"_n, call_method(cls, "_startup_kwargs"_n, entrypoint, kwargs, jupyter_token));
  call_method(options, "update"_n, kwargs);
  Local creating;
  if (!snapshot_id.is_none()) {
    creating = call_method(Sandbox, "create"_n, "snapshot_id"_kw = snapshot_id, **options);
  } else {
    creating = call_method(Sandbox, "create"_n, image, **options);
  }
  Local sandbox = co_await creating;
  co_return sandbox;
}

// A new sandbox answers before it is used: its command daemon within `ready_timeout` seconds
// (as the client's own readiness check would have had), then, bounded and silently, its
// Jupyter server. The code-interpreter client attached last is the result.
Coro attach_interpreter(py::handle cls, py::handle image, py::handle ready_timeout, py::handle sandbox,
                        py::handle snapshot_id) {
  Local ready_by = loop_time() + ready_timeout;
  Local info = co_await call_method(sandbox, "get_info"_n);
  Local actual_image = image;
  if (truthy(attr(info, "image"_n))) {
    actual_image = attr(attr(info, "image"_n), "image"_n);
  } else if (truthy(snapshot_id)) {
    actual_image = py::reinterpret_borrow<py::object>(snapshot_id);
  }
  co_await require_execd(sandbox, actual_image, ready_by);
  Local probing = call_method(cls, "_probe_jupyter"_n, sandbox, "timeout"_kw = JUPYTER_PROBE_TIMEOUT.get());
  co_await probing;
  // The client's own readiness check would wait for Jupyter again and fail an image
  // without it; the probe above has taken its place.
  Local attaching = call_method(OSCiInterpreter, "create"_n, "sandbox"_kw = sandbox, "skip_health_check"_kw = true);
  Local interpreter = co_await attaching;
  co_return interpreter;
}

// (sandbox, interpreter) of a finished start.
Coro start(py::handle cls, py::handle api_key, py::handle domain, py::handle protocol, py::handle image,
           py::handle use_server_proxy, py::handle ready_timeout, py::handle entrypoint, py::handle jupyter_token,
           py::handle kwargs, py::handle snapshot_id) {
  Local sandbox = co_await open_sandbox(cls, api_key, domain, protocol, image, use_server_proxy, ready_timeout,
                                        entrypoint, jupyter_token, kwargs, snapshot_id);
  py::handle made = sandbox;
  Local interpreter =
      co_await with_cleanup(attach_interpreter(cls, image, ready_timeout, sandbox, snapshot_id),
                            [made](py::handle error) { return discard_unfinished(made, py::handle(Py_None), error); });
  co_return py::make_tuple(sandbox, interpreter);
}

Coro adopt(py::handle cls, py::handle language, py::handle sandbox, py::handle interpreter) {
  Local instance = call(cls, "language"_kw = language);
  set_attr(instance, "_sandbox"_n, sandbox);
  set_attr(instance, "_interpreter"_n, interpreter);
  co_return instance;
}

constexpr Def create_def{
    "create",
    {arg("cls"), arg("api_key", or_none(str_type), None), arg("domain", str_type, default_domain),
     arg("protocol", str_type, default_protocol), arg("image", str_type, default_image),
     arg("use_server_proxy", bool_type, false), arg("ready_timeout", int_type, default_ready_timeout),
     arg("language", str_type, python_language), arg("snapshot_id", or_none(str_type), None),
     arg("snapshot_name", or_none(str_type), None), arg("entrypoint", or_none(str_list_type), None),
     arg("jupyter_token", str_type, kJupyterToken), varkw("kwargs", any_type)},
    typing_self_type,
    "Create and start an OpenSandbox sandbox.\n\n"
    "Starts from the newest Ready snapshot of `snapshot_name`, from `snapshot_id`, or from\n"
    "`image`, checks the sandbox's command daemon, waits a bounded time for its Jupyter\n"
    "server and attaches the code-interpreter client. Further keyword arguments go to\n"
    "`Sandbox.create` (an `env` mapping is laid over the Jupyter variables)."};
Coro create(Binds<create_def>, py::handle cls, py::handle api_key, py::handle domain, py::handle protocol,
            py::handle image, py::handle use_server_proxy, py::handle ready_timeout, py::handle language,
            py::handle snapshot_id, py::handle snapshot_name, py::handle entrypoint, py::handle jupyter_token,
            py::handle kwargs) {
  // A call with keywords is made before the await, in a statement of its own: its keyword
  // values would otherwise stay referenced, out of the collector's sight, for the whole wait.
  Local resolving = call_method(cls, "_effective_snapshot_id"_n, snapshot_id, snapshot_name, "domain"_kw = domain,
                                "protocol"_kw = protocol, "api_key"_kw = api_key,
                                "use_server_proxy"_kw = use_server_proxy, "ready_timeout"_kw = ready_timeout);
  Local resolved_id = co_await resolving;
  Outcome started = co_await attempt(start(cls, api_key, domain, protocol, image, use_server_proxy, ready_timeout,
                                           entrypoint, jupyter_token, kwargs, resolved_id));
  if (!started) {
    Local text = py::str(attr(ErrorMessage, "SANDBOX_START_FAILED"_n)).format(started.error.value());
    raise_instance_from(call(PyExc_RuntimeError, text), *started.error);
  }
  auto [sandbox, interpreter] = unpack<2>(started.value);
  py::handle made_sandbox = sandbox, made_interpreter = interpreter;
  Local instance = co_await with_cleanup(adopt(cls, language, sandbox, interpreter),
                                         [made_sandbox, made_interpreter](py::handle error) {
                                           return discard_unfinished(made_sandbox, made_interpreter, error);
                                         });
  co_return instance;
}

// ------------------------------------------------------------------ shutdown

// kill, then close whatever kill ended with, then the interpreter's own connections. A
// cancellation during kill or close still lets the later steps run, then propagates.
constexpr Def terminate_def{
    "terminate", {arg("self")}, None, "Terminate the sandbox environment and clean up resources."};
Coro terminate(Binds<terminate_def>, py::handle self) {
  Local sandbox = attr(self, "_sandbox"_n);
  if (!truthy(sandbox)) co_return py::none();
  Local interpreter = attr(self, "_interpreter"_n);
  Caught kill_exit, close_exit, aclose_exit;
  try {
    co_await attempt([&] { return call_method(sandbox, "kill"_n); });
  } VT_CATCH_ALL {
    kill_exit = caught_error();
  }
  try {
    co_await attempt([&] { return call_method(sandbox, "close"_n); });
  } VT_CATCH_ALL {
    close_exit = caught_error();
  }
  Local aclose = py::none();
  if (!interpreter.is_none()) aclose = py::getattr(interpreter, "aclose"_n, py::none());
  if (!aclose.is_none()) {
    try {
      co_await attempt([&] { return call(aclose); });
    } VT_CATCH_ALL {
      aclose_exit = caught_error();
    }
  }
  if (close_exit) throw *close_exit;
  set_attr(self, "_sandbox"_n, py::none());
  set_attr(self, "_interpreter"_n, py::none());
  if (kill_exit) throw *kill_exit;
  if (aclose_exit) throw *aclose_exit;
  co_return py::none();
}

// ------------------------------------------------------------------ files

// One after another, in list order.
constexpr Def upload_files_def{
    "_upload_files",
    {arg("self"), arg("files", or_none(attachments_type)), arg("upload_dir", or_none(str_type), None)},
    None,
    "Write attachments into the sandbox; one that fails is skipped."};
Coro upload_files(Binds<upload_files_def>, py::handle self, py::handle files, py::handle upload_dir) {
  if (!truthy(files)) co_return py::none();
  Local each = iterate(files);
  for (Local attachment = next_item(each); !is_end(attachment); attachment = next_item(each)) {
    co_await attempt([&] {
      py::object path = build_upload_path(attr(attachment, "filename"_n), upload_dir, attr(Config, "UPLOAD_DIR"_n));
      return call_method(attr(attr(self, "_sandbox"_n), "files"_n), "write_file"_n, path, attr(attachment, "data"_n));
    });
  }
  co_return py::none();
}

constexpr Def download_file_def{"download_file",
                                {arg("self"), arg("file_path", str_type)},
                                or_none(bytes_type),
                                "Read a file of the sandbox; None when it cannot be read."};
Coro download_file(Binds<download_file_def>, py::handle self, py::handle file_path) {
  Local sandbox = attr(self, "_sandbox"_n);
  if (!truthy(sandbox)) raise(PyExc_RuntimeError, str(attr(ErrorMessage, "SANDBOX_NOT_INITIALIZED"_n)));
  Outcome read = co_await attempt([&] { return call_method(attr(sandbox, "files"_n), "read_bytes"_n, file_path); });
  co_return read.value;
}

// ------------------------------------------------------------------ execution

// The init handler of one code run: keeps the id of the kernel execution in that run's
// own slot, so a timed-out run interrupts its own execution and no other.
constexpr Def capture_init_def{"_capture_init",
                               {arg("message", any_type)},
                               None,
                               "Keep the id of this run's execution.",
                               "OpenSandbox.execute_code.<locals>._capture_init"};
Coro capture_init(Binds<capture_init_def> fn, py::handle message) {
  py::handle slot = fn.captured(0);
  slot[py::int_(0)] = py::getattr(message, "id"_n, py::none());
  co_return py::none();
}

Closure<capture_init> init_handler;

// The stderr messages of a code run, each without its trailing newlines, one per line.
py::object code_stderr(py::handle execution) {
  py::object messages = attr(attr(execution, "logs"_n), "stderr"_n);
  if (!truthy(messages)) return py::str("");
  py::list parts;
  for (py::handle m : messages) parts.append(call_method(attr(m, "text"_n), "rstrip"_n, "\n"));
  return call_method(py::str("\n"), "join"_n, parts);
}

py::object code_result(py::handle execution, py::handle code, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object stdout_ = attr(execution, "text"_n);
  py::object stderr_ = code_stderr(execution);
  py::object error = attr(execution, "error"_n);
  py::object status = SUCCESS.object(), error_message = py::str("");
  if (truthy(error)) {
    status = ERROR.object();
    error_message = error_text(error);
  }
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = code, "stdout"_kw = stdout_,
                     "stderr"_kw = stderr_, "error"_kw = error_message, "duration_ms"_kw = duration_ms);
}

// Uploads the files, then runs the code within the bound; the result of a run that finished.
Coro run_code(py::handle self, py::handle code, py::handle files, py::handle upload_dir, py::handle effective_timeout,
              py::handle start, py::handle execution_id) {
  co_await call_method(self, "_upload_files"_n, files, upload_dir);
  Local handlers = ExecutionHandlers("on_init"_kw = init_handler.make({execution_id}));
  Local codes = attr(attr(self, "_interpreter"_n), "codes"_n);
  Local run = call_method(codes, "run"_n, code, "language"_kw = attr(self, "language"_n), "handlers"_kw = handlers);
  Local execution = co_await bounded(run, effective_timeout);
  co_return code_result(execution, code, start);
}

constexpr Def execute_code_def{"execute_code",
                               {arg("self"), arg("code", str_type), arg("timeout", or_none(int_type), None),
                                arg("files", or_none(attachments_type), None),
                                arg("upload_dir", or_none(str_type), None), varkw("kwargs", any_type)},
                               ExecutionResult,
                               "Run code in the sandbox's Jupyter kernel."};
Coro execute_code(Binds<execute_code_def>, py::handle self, py::handle code, py::handle timeout, py::handle files,
                  py::handle upload_dir, py::handle kwargs) {
  if (!truthy(attr(self, "_sandbox"_n)) || !truthy(attr(self, "_interpreter"_n))) {
    raise(PyExc_RuntimeError, str(attr(ErrorMessage, "SANDBOX_NOT_INITIALIZED"_n)));
  }
  Local effective_timeout = resolve_timeout(timeout);
  Local start = time_fn();
  Local<py::list> execution_id;
  execution_id.append(py::none());
  Outcome ran = co_await attempt(run_code(self, code, files, upload_dir, effective_timeout, start, execution_id));
  if (ran) co_return ran.value;
  if (ran.error.matches(PyExc_TimeoutError) && !effective_timeout.is_none()) {
    Local id = execution_id[0];
    co_await call_method(self, "_interrupt_kernel"_n, id);
  }
  co_return failed_run(ran.error, code, effective_timeout, start);
}

py::object command_result(py::handle result, py::handle cmd, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object logs = attr(result, "logs"_n);
  py::object output = join_texts(attr(logs, "stdout"_n), " ");
  py::object stderr_ = join_texts(attr(logs, "stderr"_n), " ");
  py::object exit_code = attr(result, "exit_code"_n);
  py::object error = attr(result, "error"_n);
  bool failed = truthy(error) || (!exit_code.is_none() && not_equal(exit_code, py::int_(0)));
  py::object status = SUCCESS.object(), error_message = py::str("");
  if (failed) {
    status = ERROR.object();
    py::object stripped = call_method(stderr_, "strip"_n);
    if (truthy(stripped)) {
      error_message = stripped;
    } else if (truthy(error)) {
      error_message = error_text(error);
    } else {
      error_message = py::str(texts::kCommandExited).format(exit_code);
    }
  }
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = cmd, "stdout"_kw = output,
                     "stderr"_kw = stderr_, "error"_kw = error_message, "duration_ms"_kw = duration_ms);
}

// Runs the command within the bound; the result of a run that finished.
Coro run_command(py::handle cmd, py::handle env, py::handle sandbox, py::handle effective_timeout, py::handle start) {
  Local opts;
  if (!env.is_none()) opts = RunCommandOpts("envs"_kw = env);
  Local commands = attr(sandbox, "commands"_n);
  Local run =
      env.is_none() ? call_method(commands, "run"_n, cmd) : call_method(commands, "run"_n, cmd, "opts"_kw = opts);
  Local result = co_await bounded(run, effective_timeout);
  co_return command_result(result, cmd, start);
}

constexpr Def execute_command_def{"execute_command",
                                  {arg("self"), arg("cmd", str_type), kwonly("env", or_none(str_dict_type), None),
                                   kwonly("timeout", or_none(float_type), None)},
                                  ExecutionResult,
                                  "Run a shell command in the sandbox."};
Coro execute_command(Binds<execute_command_def>, py::handle self, py::handle cmd, py::handle env, py::handle timeout) {
  Local sandbox = attr(self, "_sandbox"_n);
  if (!truthy(sandbox)) raise(PyExc_RuntimeError, str(attr(ErrorMessage, "SANDBOX_NOT_INITIALIZED"_n)));
  Local effective_timeout = resolve_timeout(timeout);
  Local start = time_fn();
  Outcome ran = co_await attempt(run_command(cmd, env, sandbox, effective_timeout, start));
  if (ran) co_return ran.value;
  co_return failed_run(ran.error, cmd, effective_timeout, start);
}

// Bounded: a kernel or server that does not answer must not hold back the TIMEOUT result of
// the run that asked.
constexpr Def interrupt_kernel_def{"_interrupt_kernel",
                                   {arg("self"), arg("execution_id", or_none(str_type))},
                                   None,
                                   "Ask the kernel to stop one execution (best effort)."};
Coro interrupt_kernel(Binds<interrupt_kernel_def>, py::handle self, py::handle execution_id) {
  Local interpreter = attr(self, "_interpreter"_n);
  if (!truthy(execution_id) || !truthy(interpreter)) co_return py::none();
  Local bound = INTERRUPT_TIMEOUT.get();
  Outcome stopped = co_await attempt(
      [&] { return bounded(call_method(attr(interpreter, "codes"_n), "interrupt"_n, execution_id), bound); });
  if (!stopped) {
    Local reason = stopped.text();
    if (!truthy(reason) && stopped.error.matches(PyExc_TimeoutError)) {
      reason = py::str(texts::kNoAnswerWithin).format(bound);
    }
    logger.warning(texts::kFailedToInterruptKernel, execution_id, reason);
  }
  co_return py::none();
}

}  // namespace

VT_MODULE("OpenSandbox Code Interpreter Sandbox implementation.") {
  m.add("asyncio", import("asyncio"));
  m.add("logging", import("logging"));
  m.add("time", import("time"));
  m.add("timedelta", import_from("datetime", "timedelta"));
  m.add("Any", import_from("typing", "Any"));
  m.add("Self", import_from("typing", "Self"));
  time_fn = import_from("time", "time");
  timedelta = import_from("datetime", "timedelta");
  Event = import_from("threading", "Event");

  // Only a host that imports this backend needs the OpenSandbox client libraries.
  requiring(texts::kMissingClient, [&] {
    m.add("_OSCiInterpreter", import_from("code_interpreter", "CodeInterpreter"));
    m.add("Sandbox", import_from("opensandbox", "Sandbox"));
    m.add("ConnectionConfig", import_from("opensandbox.config", "ConnectionConfig"));
    m.add("ConnectionConfigSync", import_from("opensandbox.config.connection_sync", "ConnectionConfigSync"));
    m.add("ExecutionHandlers", import_from("opensandbox.models.execd", "ExecutionHandlers"));
    m.add("RunCommandOpts", import_from("opensandbox.models.execd", "RunCommandOpts"));
  });

  py::object attachment = from_inference("vorn_inference.schema", "Attachment");
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  py::object language_t = import_from(constants, "Language");
  Config = import_from(constants, "OpenSandboxConfig");
  PendingDiscards = py::set();
  ErrorMessage = import_from(constants, "OpenSandboxErrorMessage");
  py::object newest =
      import_from("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots", "newest_ready_snapshot_id");
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  m.add("Attachment", attachment);
  m.add("Language", language_t);
  m.add("Config", Config.object());
  m.add("ErrorMessage", ErrorMessage.object());
  bind_shared(m, Reexport::yes);
  m.add("newest_ready_snapshot_id", newest);
  m.add("CodeInterpreterSandbox", base);

  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  py::int_ jupyter_port(44771);
  m.add("_JUPYTER_PORT", jupyter_port);
  m.add("_JUPYTER_POLL_INTERVAL", py::int_(2));
  m.add("_JUPYTER_PROBE_TIMEOUT", py::int_(15));
  m.add("_JUPYTER_TOKEN", py::str(kJupyterToken));
  m.add("_JUPYTER_HOST", jupyter_host(jupyter_port));
  m.add("_DEFAULT_ENTRYPOINT", py::list(py::make_tuple("bash", "/opt/opensandbox/code-interpreter.sh")));
  // How long a timed-out code run waits for the kernel to confirm the interrupt.
  m.add("_INTERRUPT_TIMEOUT", py::int_(5));

  ClassBuilder c("OpenSandbox", {base});
  c.doc("Implementation of Sandbox interface for OpenSandbox.")
      .method<init>()
      .classmethod<probe_jupyter>()
      .staticmethod<startup_kwargs>()
      .classmethod<create>()
      .staticmethod<effective_snapshot_id>()
      .method<execute_code>()
      .method<execute_command>()
      .method<interrupt_kernel>()
      .method<set_timeout>()
      .property<sandbox_id>()
      .method<terminate>()
      .method<download_file>()
      .method<upload_files>();
  py::object cls = c.build();
  OpenSandboxClass = cls;
  m.add("OpenSandbox", cls);
}
