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
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox");

constexpr const char* kMissingClient =
    "opensandbox and opensandbox-code-interpreter packages are required. Install them with: pip install "
    "'vorn-tools[opensandbox]'";
constexpr const char* kBothSnapshotArgs = "Provide at most one of snapshot_id or snapshot_name";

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

Bound ExecutionResult, SUCCESS, ERROR_, TIMEOUT;
Bound Config, ErrorMessage;
Bound build_upload_path, calculate_duration_ms, resolve_timeout;
Bound time_fn, timedelta;
Bound OpenSandboxClass;  // the class, for super() in the constructor

// ------------------------------------------------------------------ small helpers

// `a != b` as Python evaluates it in a condition.
bool not_equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

py::object seconds(py::handle n) { return timedelta(py::arg("seconds") = n); }

// The base URL of the Jupyter server as the sandbox itself sees it.
py::object jupyter_host(py::handle port) { return py::str("http://127.0.0.1:{}").format(port); }

// `asyncio.wait_for(aw, timeout=bound)`; a bound of None waits without one.
py::object bounded(py::object awaitable, py::handle bound) {
  return asyncio().attr("wait_for")(awaitable, py::arg("timeout") = bound);
}

// The `text` of each message, joined with `sep`; none or no messages give "".
py::object join_texts(py::handle messages, const char* sep) {
  py::list parts;
  if (truthy(messages)) {
    for (py::handle m : messages) parts.append(m.attr("text"));
  }
  return py::str(sep).attr("join")(parts);
}

// "{name}: {value}" of an error record.
py::object error_text(py::handle error) { return py::str("{}: {}").format(error.attr("name"), error.attr("value")); }

// The two settings objects are built from the same five values.
py::object connection_settings(py::handle settings_class, Args& a) {
  return settings_class(py::arg("domain") = a["domain"], py::arg("protocol") = a["protocol"],
                        py::arg("api_key") = a["api_key"], py::arg("request_timeout") = seconds(a["ready_timeout"]),
                        py::arg("use_server_proxy") = a["use_server_proxy"]);
}

py::object timeout_text(py::handle effective_timeout) {
  return py::str(ErrorMessage.attr("EXECUTION_TIMEOUT")).format(effective_timeout);
}

py::object failure_result(py::handle status, py::handle code, py::object error, py::handle start) {
  return ExecutionResult.attr("create")(py::arg("status") = status, py::arg("code") = code, py::arg("error") = error,
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

// What a failed run reports. A TimeoutError means the bound expired when there is a bound;
// without one it is an ordinary failure of the run and reported as such.
py::object failed_run(const py::error_already_set& err, py::handle code, py::handle effective_timeout,
                      py::handle start) {
  if (err.matches(PyExc_TimeoutError) && !effective_timeout.is_none()) {
    return failure_result(TIMEOUT, code, timeout_text(effective_timeout), start);
  }
  return failure_result(ERROR_, code, text_of(err), start);
}

// ------------------------------------------------------------------ construction, identity

// def __init__(self, language: str = Language.PYTHON) -> None
py::object init(Args& a) {
  py::handle self = a["self"];
  super_attr(OpenSandboxClass, self, "__init__")(py::arg("language") = a["language"]);
  self.attr("_sandbox") = py::none();
  self.attr("_interpreter") = py::none();
  return py::none();
}

// @property sandbox_id -> str | None
py::object sandbox_id(Args& a) {
  py::object sandbox = a["self"].attr("_sandbox");
  if (sandbox.is_none()) return py::none();
  py::object id = py::getattr(sandbox, "id", py::none());
  if (truthy(id)) return id;
  return py::getattr(sandbox, "sandbox_id", py::none());
}

// async def set_timeout(self, seconds: int) -> None
Coro set_timeout(Args a) {
  logger.debug("set_timeout({}) is a no-op for OpenSandbox", a["seconds"]);
  co_return py::none();
}

// ------------------------------------------------------------------ start-up

// @staticmethod def _startup_kwargs(entrypoint, kwargs, jupyter_token=_JUPYTER_TOKEN) -> dict
py::object startup_kwargs(Args& a) {
  py::object caller_env = a["kwargs"].attr("pop")("env", py::none());
  py::dict env;
  env["JUPYTER_HOST"] = JUPYTER_HOST.get();
  env["JUPYTER_TOKEN"] = a["jupyter_token"];
  if (truthy(caller_env) && PyDict_Update(env.ptr(), caller_env.ptr()) < 0) {
    // The text `{**env}` gives for a value that is not a mapping.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, format("'{}' object is not a mapping", py::type::of(caller_env).attr("__name__")));
  }
  py::dict out;
  out["entrypoint"] = truthy(a["entrypoint"]) ? a["entrypoint"] : DEFAULT_ENTRYPOINT.get();
  out["env"] = env;
  return out;
}

// @staticmethod async def _effective_snapshot_id(snapshot_id, snapshot_name, *, domain,
//     protocol, api_key, use_server_proxy, ready_timeout) -> str | None
Coro effective_snapshot_id(Args a) {
  py::handle snapshot_name = a["snapshot_name"];
  if (snapshot_name.is_none()) co_return a["snapshot_id"];
  if (!a["snapshot_id"].is_none()) raise(PyExc_ValueError, kBothSnapshotArgs);
  py::object sync_config = connection_settings(ConnectionConfigSync, a);
  // The lookup blocks on the server: it runs on a worker thread.
  py::object resolved = co_await asyncio().attr("to_thread")(newest_ready_snapshot_id.get(), snapshot_name,
                                                             py::arg("connection_config") = sync_config);
  if (resolved.is_none()) {
    raise_instance(
        py::handle(PyExc_RuntimeError)(py::str("No Ready OpenSandbox snapshot named ") + py::repr(snapshot_name)));
  }
  co_return resolved;
}

// The running loop's clock (the loop itself is not kept in the frame: it refers to the task
// that runs the frame).
py::object loop_time() { return asyncio().attr("get_running_loop")().attr("time")(); }

// True when the probe's output says the Jupyter server answered.
bool jupyter_answered(py::handle result) {
  py::object stdout_ = result.attr("logs").attr("stdout");
  py::object output = join_texts(stdout_, " ");
  return PySequence_Contains(output.ptr(), py::str("OK").ptr()) == 1;
}

// @classmethod async def _probe_jupyter(cls, sandbox, timeout) -> None
//
// Tries at once, then after each pause while the budget lasts. Each attempt is bounded by
// what is left of the budget, so a run that hangs cannot hold the start-up past it.
Coro probe_jupyter(Args a) {
  py::handle sandbox = a["sandbox"];
  py::object deadline = loop_time() + a["timeout"];
  py::object command = py::str("curl -sf {}/api && echo OK || echo FAIL").format(jupyter_host(JUPYTER_PORT.get()));
  while (loop_time() < deadline) {
    py::object left = deadline - loop_time();
    Outcome run = co_await attempt([&] { return bounded(sandbox.attr("commands").attr("run")(command), left); });
    if (run) {
      Outcome ready = attempt_call([&] { return py::bool_(jupyter_answered(run.value)); });
      if (ready && truthy(ready.value)) co_return py::none();
    }
    co_await asyncio().attr("sleep")(JUPYTER_POLL_INTERVAL.get());
  }
  co_return py::none();
}

// Ends what a start that did not finish had made: the remote sandbox (kill, then close) and
// the interpreter's own connections. Every ordinary failure is ignored.
Coro discard_start(py::object sandbox, py::object interpreter) {
  if (!sandbox.is_none()) {
    co_await attempt([&] { return sandbox.attr("kill")(); });
    co_await attempt([&] { return sandbox.attr("close")(); });
  }
  if (!interpreter.is_none()) co_await attempt([&] { return interpreter.attr("aclose")(); });
  co_return py::none();
}

// The clean-up runs in a task of its own, so a second cancellation of the caller cannot cut
// it short and leave the sandbox running on the server.
py::object shielded_discard(py::object sandbox, py::object interpreter) {
  return asyncio().attr("shield")(make_coroutine(discard_start(std::move(sandbox), std::move(interpreter)),
                                                 "discard_start", "OpenSandbox.create.<locals>.discard_start"));
}

// The sandbox's command daemon must answer one command by `ready_by` (loop time); the result
// itself is not read. A daemon that accepts the command and never finishes it keeps its
// stream alive, so only this bound ends the wait.
Coro require_execd(py::object sandbox, py::object actual_image, py::object ready_by) {
  py::object command = py::str("mkdir -p ") + py::str(Config.attr("UPLOAD_DIR"));
  py::object left = ready_by - loop_time();
  Outcome made = co_await attempt([&] { return bounded(sandbox.attr("commands").attr("run")(command), left); });
  if (!made) {
    py::object text = py::str(ErrorMessage.attr("EXECD_NOT_REACHABLE")).format(actual_image);
    raise_instance_from(py::handle(PyExc_RuntimeError)(text), *made.error);
  }
  co_return py::none();
}

// @classmethod async def create(cls, api_key=None, domain=..., protocol=..., image=...,
//     use_server_proxy=False, ready_timeout=60, language="python", snapshot_id=None,
//     snapshot_name=None, entrypoint=None, jupyter_token=_JUPYTER_TOKEN, **kwargs) -> Self
Coro create(Args a) {
  py::handle cls = a["cls"];
  py::object snapshot_id = co_await cls.attr("_effective_snapshot_id")(
      a["snapshot_id"], a["snapshot_name"], py::arg("domain") = a["domain"], py::arg("protocol") = a["protocol"],
      py::arg("api_key") = a["api_key"], py::arg("use_server_proxy") = a["use_server_proxy"],
      py::arg("ready_timeout") = a["ready_timeout"]);

  py::object sandbox = py::none(), interpreter = py::none();
  std::optional<py::error_already_set> failure;
  try {
    py::dict create_kwargs;
    create_kwargs["connection_config"] = connection_settings(ConnectionConfig, a);
    create_kwargs["ready_timeout"] = seconds(a["ready_timeout"]);
    create_kwargs["skip_health_check"] = true;
    py::handle extras = a["kwargs"];
    create_kwargs.attr("update")(cls.attr("_startup_kwargs")(a["entrypoint"], extras, a["jupyter_token"]));
    create_kwargs.attr("update")(extras);
    if (!snapshot_id.is_none()) {
      sandbox = co_await Sandbox.attr("create")(py::arg("snapshot_id") = snapshot_id, **create_kwargs);
    } else {
      sandbox = co_await Sandbox.attr("create")(a["image"], **create_kwargs);
    }
    // The new sandbox has `ready_timeout` seconds to answer, as the client's own readiness
    // check would have had.
    py::object ready_by = loop_time() + a["ready_timeout"];
    py::object info = co_await sandbox.attr("get_info")();
    py::object actual_image = a["image"];
    if (truthy(info.attr("image"))) {
      actual_image = info.attr("image").attr("image");
    } else if (truthy(snapshot_id)) {
      actual_image = snapshot_id;
    }
    co_await require_execd(sandbox, actual_image, ready_by);
    co_await cls.attr("_probe_jupyter")(sandbox, py::arg("timeout") = JUPYTER_PROBE_TIMEOUT.get());
    // The client's own readiness check would wait for Jupyter again and fail an image
    // without it; the probe above has taken its place.
    interpreter =
        co_await OSCiInterpreter.attr("create")(py::arg("sandbox") = sandbox, py::arg("skip_health_check") = true);
  } catch (...) {
    failure = caught_error();
  }
  if (failure) {
    // Whatever ended the start (a failure, or the caller's cancellation), nothing it made
    // is left running.
    co_await shielded_discard(sandbox, interpreter);
    if (!is_exception(*failure)) throw *failure;
    py::object text = py::str(ErrorMessage.attr("SANDBOX_START_FAILED")).format(failure->value());
    raise_instance_from(py::handle(PyExc_RuntimeError)(text), *failure);
  }

  py::object instance;
  try {
    instance = cls(py::arg("language") = a["language"]);
    instance.attr("_sandbox") = sandbox;
    instance.attr("_interpreter") = interpreter;
  } catch (...) {
    failure = caught_error();
  }
  if (failure) {
    co_await shielded_discard(sandbox, interpreter);
    throw *failure;
  }
  co_return instance;
}

// ------------------------------------------------------------------ shutdown

// async def terminate(self) -> None
//
// kill, then close whatever kill ended with, then the interpreter's own connections. A
// cancellation during kill or close still lets the later steps run, then propagates.
Coro terminate(Args a) {
  py::handle self = a["self"];
  py::object sandbox = self.attr("_sandbox");
  if (!truthy(sandbox)) co_return py::none();
  py::object interpreter = self.attr("_interpreter");
  std::optional<py::error_already_set> kill_exit, close_exit, aclose_exit;
  try {
    co_await attempt([&] { return sandbox.attr("kill")(); });
  } catch (...) {
    kill_exit = caught_error();
  }
  try {
    co_await attempt([&] { return sandbox.attr("close")(); });
  } catch (...) {
    close_exit = caught_error();
  }
  py::object aclose = interpreter.is_none() ? py::object(py::none()) : py::getattr(interpreter, "aclose", py::none());
  if (!aclose.is_none()) {
    try {
      co_await attempt([&] { return aclose(); });
    } catch (...) {
      aclose_exit = caught_error();
    }
  }
  if (close_exit) throw *close_exit;
  self.attr("_sandbox") = py::none();
  self.attr("_interpreter") = py::none();
  if (kill_exit) throw *kill_exit;
  if (aclose_exit) throw *aclose_exit;
  co_return py::none();
}

// ------------------------------------------------------------------ files

// async def _upload_files(self, files, upload_dir=None) -> None
//
// One after another, in list order; an attachment that cannot be written is skipped.
Coro upload_files(Args a) {
  py::handle self = a["self"], files = a["files"];
  if (!truthy(files)) co_return py::none();
  for (py::handle attachment : files) {
    co_await attempt([&] {
      py::object path = build_upload_path(attachment.attr("filename"), a["upload_dir"], Config.attr("UPLOAD_DIR"));
      return self.attr("_sandbox").attr("files").attr("write_file")(path, attachment.attr("data"));
    });
  }
  co_return py::none();
}

// async def download_file(self, file_path: str) -> bytes | None
Coro download_file(Args a) {
  py::object sandbox = a["self"].attr("_sandbox");
  if (!truthy(sandbox)) raise(PyExc_RuntimeError, str(ErrorMessage.attr("SANDBOX_NOT_INITIALIZED")));
  Outcome read = co_await attempt([&] { return sandbox.attr("files").attr("read_bytes")(a["file_path"]); });
  co_return read.value;
}

// ------------------------------------------------------------------ execution

// The init handler of one code run: keeps the id of the kernel execution in that run's
// own slot, so a timed-out run interrupts its own execution and no other.
Coro capture_init(py::object slot, Args a) {
  slot[py::int_(0)] = py::getattr(a["message"], "id", py::none());
  co_return py::none();
}

py::object init_handler(py::list slot) {
  FnSpec spec{"_capture_init", {arg("message", typing_any())}, py::none(), "Keep the id of this run's execution."};
  spec.qualname = "OpenSandbox.execute_code.<locals>._capture_init";
  return coroutine_function(std::move(spec), [slot](Args a) { return capture_init(slot, a); });
}

// The stderr messages of a code run, each without its trailing newlines, one per line.
py::object code_stderr(py::handle execution) {
  py::object messages = execution.attr("logs").attr("stderr");
  if (!truthy(messages)) return py::str("");
  py::list parts;
  for (py::handle m : messages) parts.append(m.attr("text").attr("rstrip")("\n"));
  return py::str("\n").attr("join")(parts);
}

py::object code_result(py::handle execution, py::handle code, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object stdout_ = execution.attr("text");
  py::object stderr_ = code_stderr(execution);
  py::object error = execution.attr("error");
  py::object status = SUCCESS.object(), error_message = py::str("");
  if (truthy(error)) {
    status = ERROR_.object();
    error_message = error_text(error);
  }
  return ExecutionResult.attr("create")(py::arg("status") = status, py::arg("code") = code, py::arg("stdout") = stdout_,
                                        py::arg("stderr") = stderr_, py::arg("error") = error_message,
                                        py::arg("duration_ms") = duration_ms);
}

// async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs)
Coro execute_code(Args a) {
  py::handle self = a["self"], code = a["code"];
  if (!truthy(self.attr("_sandbox")) || !truthy(self.attr("_interpreter"))) {
    raise(PyExc_RuntimeError, str(ErrorMessage.attr("SANDBOX_NOT_INITIALIZED")));
  }
  py::object effective_timeout = resolve_timeout(a["timeout"]);
  py::object start = time_fn();
  py::list execution_id;
  execution_id.append(py::none());
  std::optional<py::error_already_set> err;
  try {
    co_await self.attr("_upload_files")(a["files"], a["upload_dir"]);
    py::object handlers = ExecutionHandlers(py::arg("on_init") = init_handler(execution_id));
    py::object run =
        self.attr("_interpreter")
            .attr("codes")
            .attr("run")(code, py::arg("language") = self.attr("language"), py::arg("handlers") = handlers);
    py::object execution = co_await bounded(run, effective_timeout);
    co_return code_result(execution, code, start);
  } catch (...) {
    err = caught_exception();
  }
  if (err->matches(PyExc_TimeoutError) && !effective_timeout.is_none()) {
    co_await self.attr("_interrupt_kernel")(execution_id[0]);
  }
  co_return failed_run(*err, code, effective_timeout, start);
}

py::object command_result(py::handle result, py::handle cmd, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object logs = result.attr("logs");
  py::object output = join_texts(logs.attr("stdout"), " ");
  py::object stderr_ = join_texts(logs.attr("stderr"), " ");
  py::object exit_code = result.attr("exit_code");
  py::object error = result.attr("error");
  bool failed = truthy(error) || (!exit_code.is_none() && not_equal(exit_code, py::int_(0)));
  py::object status = SUCCESS.object(), error_message = py::str("");
  if (failed) {
    status = ERROR_.object();
    py::object stripped = stderr_.attr("strip")();
    if (truthy(stripped)) {
      error_message = stripped;
    } else if (truthy(error)) {
      error_message = error_text(error);
    } else {
      error_message = py::str("command exited with code {}").format(exit_code);
    }
  }
  return ExecutionResult.attr("create")(py::arg("status") = status, py::arg("code") = cmd, py::arg("stdout") = output,
                                        py::arg("stderr") = stderr_, py::arg("error") = error_message,
                                        py::arg("duration_ms") = duration_ms);
}

// async def execute_command(self, cmd, *, env=None, timeout=None) -> ExecutionResult
Coro execute_command(Args a) {
  py::handle self = a["self"], cmd = a["cmd"];
  py::object sandbox = self.attr("_sandbox");
  if (!truthy(sandbox)) raise(PyExc_RuntimeError, str(ErrorMessage.attr("SANDBOX_NOT_INITIALIZED")));
  py::object effective_timeout = resolve_timeout(a["timeout"]);
  py::object start = time_fn();
  std::optional<py::error_already_set> err;
  try {
    py::dict run_kwargs;
    if (!a["env"].is_none()) run_kwargs["opts"] = RunCommandOpts(py::arg("envs") = a["env"]);
    py::object result = co_await bounded(sandbox.attr("commands").attr("run")(cmd, **run_kwargs), effective_timeout);
    co_return command_result(result, cmd, start);
  } catch (...) {
    err = caught_exception();
  }
  co_return failed_run(*err, cmd, effective_timeout, start);
}

// async def _interrupt_kernel(self, execution_id) -> None
//
// Best effort, and bounded: a kernel or server that does not answer must not hold back
// the TIMEOUT result of the run that asked.
Coro interrupt_kernel(Args a) {
  py::handle self = a["self"], execution_id = a["execution_id"];
  py::object interpreter = self.attr("_interpreter");
  if (!truthy(execution_id) || !truthy(interpreter)) co_return py::none();
  py::object bound = INTERRUPT_TIMEOUT.get();
  Outcome stopped =
      co_await attempt([&] { return bounded(interpreter.attr("codes").attr("interrupt")(execution_id), bound); });
  if (!stopped) {
    py::object reason = stopped.text();
    if (!truthy(reason) && stopped.error->matches(PyExc_TimeoutError)) {
      reason = py::str("no answer within {} seconds").format(bound);
    }
    logger.warning("Failed to interrupt kernel execution {}: {}", execution_id, reason);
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

  // Only a host that imports this backend needs the OpenSandbox client libraries.
  try {
    m.add("_OSCiInterpreter", import_from("code_interpreter", "CodeInterpreter"));
    m.add("Sandbox", import_from("opensandbox", "Sandbox"));
    m.add("ConnectionConfig", import_from("opensandbox.config", "ConnectionConfig"));
    m.add("ConnectionConfigSync", import_from("opensandbox.config.connection_sync", "ConnectionConfigSync"));
    m.add("ExecutionHandlers", import_from("opensandbox.models.execd", "ExecutionHandlers"));
    m.add("RunCommandOpts", import_from("opensandbox.models.execd", "RunCommandOpts"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) raise_from(PyExc_ImportError, kMissingClient, e);
    throw;
  }

  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  py::object language_t = import_from(constants, "Language");
  Config = import_from(constants, "OpenSandboxConfig");
  ErrorMessage = import_from(constants, "OpenSandboxErrorMessage");
  const char* models = "vorn_tools.code_interpreter.code_sandbox.models";
  ExecutionResult = import_from(models, "ExecutionResult");
  py::object status_t = import_from(models, "ExecutionStatus");
  SUCCESS = status_t.attr("SUCCESS");
  ERROR_ = status_t.attr("ERROR");
  TIMEOUT = status_t.attr("TIMEOUT");
  py::object newest =
      import_from("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots", "newest_ready_snapshot_id");
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  const char* utils = "vorn_tools.code_interpreter.code_sandbox.utils";
  build_upload_path = import_from(utils, "build_upload_path");
  calculate_duration_ms = import_from(utils, "calculate_duration_ms");
  resolve_timeout = import_from(utils, "resolve_timeout");
  m.add("Attachment", attachment);
  m.add("Language", language_t);
  m.add("Config", Config.object());
  m.add("ErrorMessage", ErrorMessage.object());
  m.add("ExecutionResult", ExecutionResult.object());
  m.add("ExecutionStatus", status_t);
  m.add("newest_ready_snapshot_id", newest);
  m.add("CodeInterpreterSandbox", base);
  m.add("build_upload_path", build_upload_path.object());
  m.add("calculate_duration_ms", calculate_duration_ms.object());
  m.add("resolve_timeout", resolve_timeout.object());

  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  py::int_ jupyter_port(44771);
  py::str jupyter_token("mockkernelaccesstokenvaluesampleq");
  m.add("_JUPYTER_PORT", jupyter_port);
  m.add("_JUPYTER_POLL_INTERVAL", py::int_(2));
  m.add("_JUPYTER_PROBE_TIMEOUT", py::int_(15));
  m.add("_JUPYTER_TOKEN", jupyter_token);
  m.add("_JUPYTER_HOST", jupyter_host(jupyter_port));
  m.add("_DEFAULT_ENTRYPOINT", py::list(py::make_tuple("bash", "/opt/opensandbox/code-interpreter.sh")));
  // How long a timed-out code run waits for the kernel to confirm the interrupt.
  m.add("_INTERRUPT_TIMEOUT", py::int_(5));

  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
  py::object any_t = typing_any(), none = py::none(), self_t = import_from("typing", "Self");
  py::object sandbox_t = import_from("opensandbox", "Sandbox");
  py::object result_t = ExecutionResult.object();
  py::object files_t = optional(generic(builtin("list"), {attachment}));
  py::object text_list_t = optional(generic(builtin("list"), {str_t}));
  py::object python = language_t.attr("PYTHON");

  FnSpec snapshot_spec{"_effective_snapshot_id",
                       {arg("snapshot_id", optional(str_t)), arg("snapshot_name", optional(str_t)),
                        kwonly("domain", str_t), kwonly("protocol", str_t), kwonly("api_key", optional(str_t)),
                        kwonly("use_server_proxy", bool_t), kwonly("ready_timeout", int_t)},
                       optional(str_t),
                       "Resolve the snapshot to start from: a snapshot name becomes the id of its newest\n"
                       "Ready snapshot; a snapshot id is used as given; neither gives None."};
  snapshot_spec.qualname = "OpenSandbox._effective_snapshot_id";

  ClassBuilder c("OpenSandbox", {base});
  c.doc("Implementation of Sandbox interface for OpenSandbox.")
      .method("__init__", {arg("self"), arg("language", str_t, python)}, none,
              "Initialize OpenSandbox instance.\n\nDon't call this directly; use `OpenSandbox.create()` instead.", init)
      .classmethod_coroutine("_probe_jupyter", {arg("cls"), arg("sandbox", sandbox_t), arg("timeout", int_t)}, none,
                             "Wait, within `timeout` seconds, for the sandbox's Jupyter server to answer.",
                             probe_jupyter)
      .staticmethod("_startup_kwargs",
                    {arg("entrypoint", text_list_t), arg("kwargs", generic(builtin("dict"), {str_t, any_t})),
                     arg("jupyter_token", str_t, jupyter_token)},
                    generic(builtin("dict"), {str_t, any_t}),
                    "Build the start command and the environment that launch Jupyter in the sandbox.", startup_kwargs)
      .classmethod_coroutine(
          "create",
          {arg("cls"), arg("api_key", optional(str_t), none), arg("domain", str_t, Config.attr("DEFAULT_DOMAIN")),
           arg("protocol", str_t, Config.attr("DEFAULT_PROTOCOL")), arg("image", str_t, Config.attr("DEFAULT_IMAGE")),
           arg("use_server_proxy", bool_t, py::bool_(false)),
           arg("ready_timeout", int_t, Config.attr("DEFAULT_READY_TIMEOUT")), arg("language", str_t, python),
           arg("snapshot_id", optional(str_t), none), arg("snapshot_name", optional(str_t), none),
           arg("entrypoint", text_list_t, none), arg("jupyter_token", str_t, jupyter_token), varkw("kwargs", any_t)},
          self_t,
          "Create and start an OpenSandbox sandbox.\n\n"
          "Starts from the newest Ready snapshot of `snapshot_name`, from `snapshot_id`, or from\n"
          "`image`, checks the sandbox's command daemon, waits a bounded time for its Jupyter\n"
          "server and attaches the code-interpreter client. Further keyword arguments go to\n"
          "`Sandbox.create` (an `env` mapping is laid over the Jupyter variables).",
          create)
      .attr("_effective_snapshot_id", builtin("staticmethod")(coroutine_function(snapshot_spec, effective_snapshot_id)))
      .coroutine("execute_code",
                 {arg("self"), arg("code", str_t), arg("timeout", optional(int_t), none), arg("files", files_t, none),
                  arg("upload_dir", optional(str_t), none), varkw("kwargs", any_t)},
                 result_t, "Run code in the sandbox's Jupyter kernel.", execute_code)
      .coroutine(
          "execute_command",
          {arg("self"), arg("cmd", str_t), kwonly("env", optional(generic(builtin("dict"), {str_t, str_t})), none),
           kwonly("timeout", optional(float_t), none)},
          result_t, "Run a shell command in the sandbox.", execute_command)
      .coroutine("_interrupt_kernel", {arg("self"), arg("execution_id", optional(str_t))}, none,
                 "Ask the kernel to stop one execution (best effort).", interrupt_kernel)
      .coroutine("set_timeout", {arg("self"), arg("seconds", int_t)}, none,
                 "Accepted for the contract only: the sandbox's lifetime is set when it is created.", set_timeout)
      .property("sandbox_id", optional(str_t), "Return the unique sandbox identifier, or None if not started.",
                sandbox_id)
      .coroutine("terminate", {arg("self")}, none, "Terminate the sandbox environment and clean up resources.",
                 terminate)
      .coroutine("download_file", {arg("self"), arg("file_path", str_t)}, optional(builtin("bytes")),
                 "Read a file of the sandbox; None when it cannot be read.", download_file)
      .coroutine("_upload_files", {arg("self"), arg("files", files_t), arg("upload_dir", optional(str_t), none)}, none,
                 "Write attachments into the sandbox; one that fails is skipped.", upload_files);
  py::object cls = c.build();
  OpenSandboxClass = cls;
  m.add("OpenSandbox", cls);
}
