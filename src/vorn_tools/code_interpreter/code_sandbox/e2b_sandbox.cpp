// The E2B backend: code and shell commands run in a remote E2B cloud sandbox through the
// E2B client libraries; attachments go in through the filesystem API before every run, and
// files come back by signed URL, with the filesystem read as fallback.
//
// A failed run is a result (ERROR or TIMEOUT), never an exception; the auxiliary steps
// (package installation, uploads, downloads, lease renewal, shutdown) are best effort and
// log one warning per failure. Only a sandbox that is not live raises.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox");

constexpr const char* kNotInitialized = "Sandbox is not initialized";
// pip can take a while on a cold sandbox; runs once, at creation.
constexpr int kInstallTimeout = 120;
constexpr double kDownloadTimeout = 30.0;

// The provider's sandbox class: looked up at each creation, so a host or a test can replace it.
Late AsyncSandbox{"AsyncSandbox"};
Bound TimeoutException, CommandExitException, httpx, shlex_quote, re_sub, time_fn;
Bound TransportTimeouts;  // the timeouts of httpx and httpcore, as one tuple for matches()
Bound ExecutionResult, SUCCESS, ERROR, TIMEOUT;
Bound build_upload_path, calculate_duration_ms, resolve_timeout, DEFAULT_UPLOAD_DIR;
Bound E2BSandbox;  // the class itself, for super() in the constructor

py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

bool unset(py::handle self, const char* handle_name) { return !truthy(self.attr(handle_name)); }

// ------------------------------------------------------------------ helpers of a run

// The provider takes 0 as "no bound of its own".
py::object provider_timeout(py::handle timeout) {
  py::object effective = resolve_timeout(timeout);
  return effective.is_none() ? py::int_(0) : effective;
}

// The provider hands output callbacks a message object; callers of this backend get the
// chunk's text, as the contract promises. An awaitable returned by the caller's callback
// goes back to the provider, which awaits it.
py::object text_callback(py::object callback, const char* name) {
  FnSpec spec{name, {arg("message")}, {}, "Pass the text of one output chunk to the caller's callback."};
  spec.module = logger.name();
  return function(std::move(spec), [callback](Args& a) -> py::object {
    py::handle message = a[0];
    if (py::isinstance<py::str>(message)) return callback(message);
    if (py::hasattr(message, "line")) return callback(message.attr("line"));
    return callback(py::str(message));
  });
}

// The chunks of one stream as one text. The provider's chunks normally keep their own
// line ends, so a line feed goes only between chunks where the earlier one lacks it.
py::object join_chunks(py::handle logs, const char* stream) {
  if (!truthy(logs)) return py::str("");
  py::object chunks = logs.attr(stream);
  if (!truthy(chunks)) return py::str("");
  py::list pieces;
  bool first = true, open_line = false;
  py::str nl("\n");
  for (py::handle chunk : chunks) {
    if (!first && open_line) pieces.append(nl);
    pieces.append(chunk);
    open_line = !(py::isinstance<py::str>(chunk) && truthy(chunk.attr("endswith")(nl)));
    first = false;
  }
  return py::str("").attr("join")(pieces);
}

// The text of a failed run. An error without a text of its own (httpcore's timeouts have
// none) is named by its type, so that a failed run never reads as an empty success.
py::object failure_text(const Outcome& failed) {
  py::str text = failed.text();
  if (truthy(text)) return text;
  py::object type = failed.error->type();
  return py::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
}

// A run that raised: TIMEOUT for the provider's timeout, ERROR for anything else. A timeout
// of the SDK's HTTP layer that reaches us unconverted counts as the provider's: from e2b 2.15.3
// the httpcore-based releases give a command's stream a read timeout equal to the command's
// own, racing the sandbox's deadline, and when the client wins the raw ReadTimeout arrives.
py::object failure_result(const Outcome& failed, py::handle code, py::handle start) {
  bool timed_out = failed.error->matches(TimeoutException) || failed.error->matches(TransportTimeouts);
  return ExecutionResult.attr("create")(py::arg("status") = timed_out ? TIMEOUT : ERROR, py::arg("code") = code,
                                        py::arg("error") = failure_text(failed),
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

// ------------------------------------------------------------------ creation

// The shell word of one package name (shlex.quote); a name that is not text fails the
// installation with a clear message.
py::object shell_word(py::handle name) {
  if (!py::isinstance<py::str>(name)) {
    raise_instance(py::handle(PyExc_TypeError)(
        py::str("package name must be str, not {}").format(py::type::of(name).attr("__name__"))));
  }
  return shlex_quote(name);
}

// "pip install" of the additional packages, for a Python sandbox that has any.
Coro install_packages(py::handle self) {
  py::object language = py::str(self.attr("language")).attr("lower")();
  bool python = truthy(language.attr("startswith")("python")) || language.equal(py::str("py"));
  py::object packages = self.attr("additional_packages");
  if (!python || !truthy(packages)) co_return py::none();
  py::list words;
  for (py::handle name : packages) words.append(shell_word(name));
  py::object cmd = py::str("pip install ") + py::str(" ").attr("join")(words);
  co_await self.attr("commands").attr("run")(cmd, py::arg("timeout") = kInstallTimeout);
  co_return py::none();
}

// async def _install_language_dependencies(self) -> None
Coro install_language_dependencies(Args a) {
  py::handle self = a["self"];
  if (unset(self, "sandbox") || unset(self, "commands")) co_return py::none();
  Outcome installed = co_await attempt(install_packages(self));
  if (!installed) logger.warning("Failed to install dependencies: {}", installed.text());
  co_return py::none();
}

// The instance around a live remote sandbox, its packages installed.
Coro set_up(Args a, py::handle remote) {
  py::object instance = a["cls"](py::arg("language") = a["language"]);
  instance.attr("sandbox") = remote;
  instance.attr("files") = remote.attr("files");
  instance.attr("commands") = remote.attr("commands");
  py::handle packages = a["additional_packages"];
  if (truthy(packages)) {
    instance.attr("additional_packages") = packages;
  } else {
    instance.attr("additional_packages") = py::list();
  }
  co_await instance.attr("_install_language_dependencies")();
  co_return instance;
}

Coro shut_down(py::handle remote) {
  Outcome killed = co_await attempt([&] { return remote.attr("kill")(); });
  if (!killed) logger.warning("Error during sandbox shutdown: {}", killed.text());
  co_return py::none();
}

// async def create(cls, api_key, domain=None, template=None, language=..., additional_packages=None, **kwargs)
Coro create(Args a) {
  py::dict options;
  options["api_key"] = a["api_key"];
  options["domain"] = a["domain"];
  options["template"] = a["template"];
  for (auto item : py::dict(a["kwargs"])) options[item.first] = item.second;
  py::object remote = co_await AsyncSandbox.attr("create")(**options);

  // From here the remote sandbox exists: if the set-up does not finish (cancelled, or a
  // derived constructor fails), shut it down rather than leave it running unowned. A raw
  // try, not attempt(): cancellation must reach the shutdown too.
  py::object instance;
  std::optional<py::error_already_set> err;
  try {
    instance = co_await set_up(a, remote);
  } catch (...) {
    err = caught_error();
  }
  if (err) {
    co_await shut_down(remote);
    throw *err;
  }
  co_return instance;
}

// def __init__(self, language=Language.PYTHON) -> None
py::object init(Args& a) {
  py::handle self = a["self"];
  super_attr(E2BSandbox, self, "__init__")(py::arg("language") = a["language"]);
  self.attr("additional_packages") = py::list();
  self.attr("sandbox") = py::none();
  self.attr("files") = py::none();
  self.attr("commands") = py::none();
  return py::none();
}

// ------------------------------------------------------------------ runs

// Each attachment is written where the shared upload-path rule puts it.
py::object write_attachment(py::handle self, py::handle attachment, py::handle upload_dir) {
  py::object path = build_upload_path(attachment.attr("filename"), upload_dir, DEFAULT_UPLOAD_DIR);
  return self.attr("files").attr("write")(path, attachment.attr("data"));
}

// async def _upload_files(self, files, upload_dir=None) -> None
Coro upload_files(Args a) {
  py::handle self = a["self"], files = a["files"], upload_dir = a["upload_dir"];
  if (files.is_none() || !truthy(files)) co_return py::none();
  // One after another, in list order; a file that fails is skipped.
  for (py::handle attachment : files) {
    Outcome written = co_await attempt([&] { return write_attachment(self, attachment, upload_dir); });
    if (!written) {
      logger.warning("Failed to upload file {}: {}", attr_or_none(attachment, "filename"), written.text());
    }
  }
  co_return py::none();
}

// Uploads, the run itself, and its record.
Coro run_code(Args a, py::handle start) {
  py::handle self = a["self"];
  co_await self.attr("_upload_files")(a["files"], a["upload_dir"]);
  py::dict options;
  options["language"] = self.attr("language");
  options["timeout"] = provider_timeout(a["timeout"]);
  if (!a["env"].is_none()) options["envs"] = a["env"];
  if (!a["on_stdout"].is_none()) options["on_stdout"] = text_callback(a["on_stdout"], "on_stdout");
  if (!a["on_stderr"].is_none()) options["on_stderr"] = text_callback(a["on_stderr"], "on_stderr");
  py::object execution = co_await self.attr("sandbox").attr("run_code")(a["code"], **options);
  py::object duration_ms = calculate_duration_ms(start);
  py::object error = execution.attr("error");
  py::object logs = execution.attr("logs");
  py::handle status = truthy(error) ? ERROR : SUCCESS;
  co_return ExecutionResult.attr("create")(
      py::arg("status") = status, py::arg("code") = a["code"], py::arg("stdout") = join_chunks(logs, "stdout"),
      py::arg("stderr") = join_chunks(logs, "stderr"), py::arg("error") = self.attr("_format_execution_error")(error),
      py::arg("duration_ms") = duration_ms);
}

// async def execute_code(self, code, timeout=None, files=None, upload_dir=None, env=None,
//                        on_stdout=None, on_stderr=None, **kwargs) -> ExecutionResult
Coro execute_code(Args a) {
  py::handle self = a["self"];
  if (unset(self, "sandbox") || unset(self, "files") || unset(self, "commands")) {
    raise(PyExc_RuntimeError, kNotInitialized);
  }
  // Taken before the uploads: a run's duration includes them.
  py::object start = time_fn();
  Outcome ran = co_await attempt(run_code(a, start));
  if (!ran) co_return failure_result(ran, a["code"], start);
  co_return ran.value;
}

// The provider's execution error, traceback first and a one-line summary last.
py::object format_execution_error(Args& a) {
  py::handle error = a["error"];
  if (error.is_none() || !truthy(error)) return py::str("");
  auto text_attr = [&](const char* name) -> py::object {
    py::object v = attr_or_none(error, name);
    return truthy(v) ? v : py::str("");
  };
  py::object name = text_attr("name"), value = text_attr("value"), traceback = text_attr("traceback");
  py::object head = (py::str(name) + py::str(": ") + py::str(value)).attr("strip")(": ").attr("strip")();
  if (truthy(traceback)) {
    py::object tb = py::str(traceback);
    if (truthy(head)) return (tb + py::str("\n") + head).attr("strip")();
    return tb.attr("strip")();
  }
  return truthy(head) ? head : py::object(py::str(error));
}

py::object command_result(py::handle result, py::handle cmd, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object exit_code = result.attr("exit_code");
  bool failed = !exit_code.equal(py::int_(0));
  py::object stdout_text = attr_or_none(result, "stdout");
  py::object stderr_text = attr_or_none(result, "stderr");
  if (!truthy(stdout_text)) stdout_text = py::str("");
  if (!truthy(stderr_text)) stderr_text = py::str("");
  return ExecutionResult.attr("create")(py::arg("status") = failed ? ERROR : SUCCESS, py::arg("code") = cmd,
                                        py::arg("stdout") = stdout_text, py::arg("stderr") = stderr_text,
                                        py::arg("error") = failed ? stderr_text : py::str(""),
                                        py::arg("duration_ms") = duration_ms);
}

py::object run_command(Args& a) {
  py::dict options;
  options["timeout"] = provider_timeout(a["timeout"]);
  if (!a["env"].is_none()) options["envs"] = a["env"];
  return a["self"].attr("commands").attr("run")(a["cmd"], **options);
}

// The record of a finished command. The provider raises for a non-zero exit; that
// exception carries the command's result.
Outcome command_outcome(const Outcome& ran, py::handle cmd, py::handle start) {
  if (ran) return attempt_call([&] { return command_result(ran.value, cmd, start); });
  if (ran.error->matches(CommandExitException)) {
    return attempt_call([&] { return command_result(ran.error->value(), cmd, start); });
  }
  return ran;
}

// async def execute_command(self, cmd, *, env=None, timeout=None) -> ExecutionResult
Coro execute_command(Args a) {
  py::handle self = a["self"];
  if (unset(self, "sandbox") || unset(self, "commands")) raise(PyExc_RuntimeError, kNotInitialized);
  py::object start = time_fn();
  Outcome ran = co_await attempt([&] { return run_command(a); });
  Outcome recorded = command_outcome(ran, a["cmd"], start);
  if (!recorded) co_return failure_result(recorded, a["cmd"], start);
  co_return recorded.value;
}

// ------------------------------------------------------------------ lease, identity, shutdown

// The provider's set_timeout may answer at once or with an awaitable.
Coro renew_lease(py::handle set_timeout_fn, py::handle seconds) {
  py::object maybe_awaitable = set_timeout_fn(seconds);
  if (py::hasattr(maybe_awaitable, "__await__")) co_await maybe_awaitable;
  co_return py::none();
}

// async def set_timeout(self, seconds) -> None
Coro set_timeout(Args a) {
  py::object sandbox = a["self"].attr("sandbox");
  if (sandbox.is_none()) co_return py::none();
  py::object set_timeout_fn = attr_or_none(sandbox, "set_timeout");
  if (set_timeout_fn.is_none()) co_return py::none();
  Outcome renewed = co_await attempt(renew_lease(set_timeout_fn, a["seconds"]));
  if (!renewed) logger.warning("Failed to set sandbox timeout to {}s: {}", a["seconds"], renewed.text());
  co_return py::none();
}

// @property sandbox_id -> str | None
py::object sandbox_id(Args& a) {
  py::object sandbox = a["self"].attr("sandbox");
  if (sandbox.is_none()) return py::none();
  return attr_or_none(sandbox, "sandbox_id");
}

// @staticmethod reset_transport_singleton() -> None; best effort: nothing to reset is fine.
// Only e2b up to 2.15.1 keeps the one process-wide transport; later releases keep one per
// event loop (from 2.15.2, the class without `singleton`) or, once the class is gone, none
// bound to a loop at all, and there the call leaves the library untouched.
py::object reset_transport_singleton(Args&) {
  attempt_call([] {
    py::object transport_class = import_from("e2b.api.client_async", "AsyncTransportWithLogger");
    if (py::hasattr(transport_class, "singleton")) transport_class.attr("singleton") = py::none();
    return py::none();
  });
  return py::none();
}

// Clears the three handles when the frame ends, whatever ends it (an error outside the
// `Exception` family, or the coroutine closed while suspended).
struct ClearHandles {
  py::object self;
  explicit ClearHandles(py::handle owner) : self(py::reinterpret_borrow<py::object>(owner)) {}
  ~ClearHandles() {
    PyObject* pending = PyErr_GetRaisedException();
    for (const char* name : {"sandbox", "files", "commands"}) {
      if (PyObject_SetAttrString(self.ptr(), name, Py_None) < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
  }
};

// async def terminate(self) -> None
Coro terminate(Args a) {
  py::handle self = a["self"];
  py::object sandbox = self.attr("sandbox");
  if (!truthy(sandbox)) co_return py::none();
  ClearHandles clear(self);
  co_await shut_down(sandbox);
  co_return py::none();
}

// ------------------------------------------------------------------ downloads

// Whatever a URL is made of, a log line shows neither it nor a signature it carries.
py::object redact_url(py::object text, py::handle url) {
  if (py::isinstance<py::str>(url) && truthy(url)) text = text.attr("replace")(url, "<download URL>");
  return re_sub(R"((signature=)[^&\s'"]+)", R"(\1<redacted>)", text);
}

// The signed URL: the provider gives it as text or as an awaitable of it.
Coro signed_url(py::handle sandbox, py::handle file_path) {
  py::object url_or_awaitable = sandbox.attr("download_url")(file_path);
  if (py::isinstance<py::str>(url_or_awaitable)) co_return url_or_awaitable;
  py::object url = co_await url_or_awaitable;
  co_return url;
}

// One GET on a client of its own, closed whether the GET succeeds, fails or is cancelled
// (hence a raw try rather than attempt()). None when the client's exit swallowed a failed GET.
Coro http_get(py::handle url) {
  AsyncWith client_cm(httpx.attr("AsyncClient")(py::arg("timeout") = kDownloadTimeout));
  py::object client = co_await client_cm.enter();
  py::object response = py::none();
  std::optional<py::error_already_set> err;
  try {
    response = co_await client.attr("get")(url);
  } catch (...) {
    err = caught_error();
  }
  co_await client_cm.exit(std::move(err));
  co_return response;
}

// async def _download_via_url(self, file_path) -> bytes | None
Coro download_via_url(Args a) {
  py::handle file_path = a["file_path"];
  py::object sandbox = a["self"].attr("sandbox");
  if (sandbox.is_none() || !py::hasattr(sandbox, "download_url")) co_return py::none();
  Outcome url = co_await attempt(signed_url(sandbox, file_path));
  if (!url) {
    logger.warning("URL download failed for {}: {}", file_path, redact_url(url.text(), py::none()));
    co_return py::none();
  }
  Outcome response = co_await attempt(http_get(url.value));
  if (!response) {
    logger.warning("URL download failed for {}: {}", file_path, redact_url(response.text(), url.value));
    co_return py::none();
  }
  if (response.value.is_none()) co_return py::none();
  py::object status_code = response.value.attr("status_code");
  if (status_code.equal(py::object(httpx.attr("codes").attr("OK")))) co_return response.value.attr("content");
  logger.warning("URL download for {} returned status {}", file_path, status_code);
  co_return py::none();
}

// The signed URL first (it keeps the bytes unchanged), the filesystem read as fallback.
Coro fetch_file(py::handle self, py::handle file_path) {
  py::object content = co_await self.attr("_download_via_url")(file_path);
  if (!content.is_none()) co_return content;
  py::object data = co_await self.attr("files").attr("read")(file_path, py::arg("format") = "bytes");
  co_return builtin("bytes")(data);
}

// async def download_file(self, file_path) -> bytes | None
Coro download_file(Args a) {
  py::handle self = a["self"], file_path = a["file_path"];
  if (unset(self, "files")) raise(PyExc_RuntimeError, kNotInitialized);
  Outcome fetched = co_await attempt(fetch_file(self, file_path));
  if (fetched) co_return fetched.value;
  logger.warning("Failed to download file {}: {}", file_path, fetched.text());
  co_return py::none();
}

}  // namespace

VT_MODULE("E2B Sandbox implementation.") {
  // Only a host that imports this backend needs the E2B libraries and httpx.
  m.add("AsyncSandbox", import_from("e2b_code_interpreter", "AsyncSandbox"));
  TimeoutException = import_from("e2b.exceptions", "TimeoutException");
  CommandExitException = import_from("e2b.sandbox.commands.command_handle", "CommandExitException");
  // The types of the `commands` and `files` handles (named in the class documentation).
  import_from("e2b.sandbox_async.commands.command", "Commands");
  import_from("e2b.sandbox_async.filesystem.filesystem", "Filesystem");
  httpx = import("httpx");
  // httpcore comes with httpx; a release of httpx without it leaves httpx's own timeouts.
  Outcome httpcore_timeout = attempt_call([] { return import_from("httpcore", "TimeoutException"); });
  py::list timeouts;
  timeouts.append(httpx.attr("TimeoutException"));
  if (httpcore_timeout) timeouts.append(httpcore_timeout.value);
  TransportTimeouts = py::tuple(timeouts);
  shlex_quote = import_from("shlex", "quote");
  re_sub = import_from("re", "sub");
  time_fn = import_from("time", "time");
  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  DEFAULT_UPLOAD_DIR = import_from(constants, "DEFAULT_UPLOAD_DIR");
  py::object python = import_from(constants, "Language").attr("PYTHON");
  const char* models = "vorn_tools.code_interpreter.code_sandbox.models";
  ExecutionResult = import_from(models, "ExecutionResult");
  py::object status_type = import_from(models, "ExecutionStatus");
  SUCCESS = status_type.attr("SUCCESS");
  ERROR = status_type.attr("ERROR");
  TIMEOUT = status_type.attr("TIMEOUT");
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  const char* utils = "vorn_tools.code_interpreter.code_sandbox.utils";
  build_upload_path = import_from(utils, "build_upload_path");
  calculate_duration_ms = import_from(utils, "calculate_duration_ms");
  resolve_timeout = import_from(utils, "resolve_timeout");

  m.add("logger", logger.get().cast<py::object>());
  m.add("_SANDBOX_NOT_INITIALIZED_MSG", py::str(kNotInitialized));

  py::object str_type = builtin("str"), int_type = builtin("int"), float_type = builtin("float");
  py::object bytes_type = builtin("bytes"), any_type = typing_any(), none = py::none();
  py::object result_type = ExecutionResult.object();
  py::object env_type = optional(generic(builtin("dict"), {str_type, str_type}));
  py::object files_type = optional(generic(builtin("list"), {attachment}));
  py::object callback_type =
      optional(import_from("collections.abc", "Callable")[py::make_tuple(py::make_tuple(str_type), any_type)]);

  ClassBuilder c("E2BSandbox", {base});
  c.doc(
       "Implementation of Sandbox interface for E2B.\n\n"
       "Attributes:\n"
       "    language (str): Programming language of the sandbox.\n"
       "    additional_packages (list[str]): Packages installed when the sandbox was created.\n"
       "    sandbox (AsyncSandbox | None): The live E2B sandbox.\n"
       "    files (Filesystem | None): The sandbox's filesystem interface.\n"
       "    commands (Commands | None): The sandbox's command interface.\n")
      .method("__init__", {arg("self"), arg("language", str_type, python)}, none,
              "Initialize the E2B sandbox.\n\n"
              "Don't use this method directly. Use `E2BSandbox.create()` instead.",
              init)
      .classmethod_coroutine(
          "create",
          {arg("cls"), arg("api_key", str_type), arg("domain", optional(str_type), none),
           arg("template", optional(str_type), none), arg("language", str_type, python),
           arg("additional_packages", optional(generic(builtin("list"), {str_type})), none), varkw("kwargs", any_type)},
          {}, "Create a new E2B sandbox without blocking the event loop.", create)
      .coroutine(
          "execute_code",
          {arg("self"), arg("code", str_type), arg("timeout", optional(int_type), none), arg("files", files_type, none),
           arg("upload_dir", optional(str_type), none), arg("env", env_type, none),
           arg("on_stdout", callback_type, none), arg("on_stderr", callback_type, none), varkw("kwargs", any_type)},
          result_type, "Execute code in the E2B sandbox.", execute_code)
      .staticmethod("_format_execution_error", {arg("error", any_type)}, str_type,
                    "Render an execution error traceback first, with a one-line summary last.", format_execution_error)
      .coroutine("execute_command",
                 {arg("self"), arg("cmd", str_type), kwonly("env", env_type, none),
                  kwonly("timeout", optional(union_of({int_type, float_type})), none)},
                 result_type, "Execute a shell command in the sandbox.", execute_command)
      .coroutine("set_timeout", {arg("self"), arg("seconds", int_type)}, none,
                 "Renew the sandbox's lease: it keeps running for `seconds` from now.", set_timeout)
      .property("sandbox_id", optional(str_type), "Return the E2B sandbox identifier, or None without a sandbox.",
                sandbox_id)
      .staticmethod("reset_transport_singleton", {}, none,
                    "Drop the E2B library's process-wide async transport, bound to the loop that made it.\n\n"
                    "Call it between event loops, when no E2B client is in use, so that the next client\n"
                    "binds to the current loop. Only e2b up to 2.15.1 keeps such a transport; on later\n"
                    "releases (one transport per event loop, or none bound to a loop) it does nothing.",
                    reset_transport_singleton)
      .coroutine("terminate", {arg("self")}, none, "Shut the remote sandbox down and release the handles.", terminate)
      .coroutine("download_file", {arg("self"), arg("file_path", str_type)}, optional(bytes_type),
                 "Download a file from the sandbox: by its signed URL, else through the filesystem read.",
                 download_file)
      .coroutine("_download_via_url", {arg("self"), arg("file_path", str_type)}, optional(bytes_type),
                 "Fetch a file through the sandbox's signed download URL, which keeps its bytes unchanged.",
                 download_via_url)
      .coroutine("_install_language_dependencies", {arg("self")}, none,
                 "Install language-specific base dependencies during initialization.", install_language_dependencies)
      .coroutine("_upload_files", {arg("self"), arg("files", files_type), arg("upload_dir", optional(str_type), none)},
                 none, "Upload files to the sandbox.", upload_files);
  py::object cls = c.build();
  E2BSandbox = cls;
  // `create` returns an instance of the class it is called on, known only now.
  py::object create_fn = cls.attr("__dict__")["create"].attr("__func__");
  create_fn.attr("__annotations__")["return"] = cls;
  create_fn.attr("__signature__") = create_fn.attr("__signature__").attr("replace")(py::arg("return_annotation") = cls);
  m.add("E2BSandbox", cls);
}
