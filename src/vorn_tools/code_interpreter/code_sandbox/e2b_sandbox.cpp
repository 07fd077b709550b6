// The E2B backend: code and shell commands run in a remote E2B cloud sandbox through the
// E2B client libraries; files go in by the filesystem API and come back by signed URL.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox");

constexpr const char* kNotInitialized = "Sandbox is not initialized";
// pip can take a while on a cold sandbox; runs once, at creation.
constexpr int kInstallTimeout = 120;
constexpr double kDownloadTimeout = 30.0;

// Module state, bound when the module is first imported.
py::handle AsyncSandbox, TimeoutException, CommandExitException, httpx, re_sub;
py::handle ExecutionResult, SUCCESS, ERROR_, TIMEOUT;
py::handle build_upload_path, calculate_duration_ms, resolve_timeout, time_fn, DEFAULT_UPLOAD_DIR;

// One warning, formatted before the logging call; the message stays a Python str so that
// no text (a file name with odd characters, say) can fail on its way to the logger.
template <class... A>
void warn(const char* pattern, A&&... args) {
  logger.get().attr("warning")(py::str(pattern).format(std::forward<A>(args)...));
}

py::object text_of_error(const py::error_already_set& e) { return py::str(e.value()); }

py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

bool unset(py::handle self, const char* handle_name) { return !truthy(self.attr(handle_name)); }

// POSIX shell quoting with the rules of Python's shlex.quote, so that every package name
// is exactly one shell word whatever it holds.
py::object shell_quote(py::handle name) {
  if (!py::isinstance<py::str>(name)) {
    raise(PyExc_TypeError, "package name must be str, not " + str(py::type::of(name).attr("__name__")));
  }
  std::string s = name.cast<std::string>();
  if (s.empty()) return py::str("''");
  bool safe = true;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return py::str(s);
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return py::str(quoted);
}

// The provider hands output callbacks a message object; callers of this backend get the
// chunk's text, as the contract promises. An awaitable returned by the caller's callback
// goes back to the provider, which awaits it.
py::object text_callback(py::object callback, const char* name) {
  FnSpec spec{name, {arg("message")}, {}, "Pass the text of one output chunk to the caller's callback."};
  spec.module = logger.name();
  return function(std::move(spec), [callback](Args& a) -> py::object {
    py::object message = a[0];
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

py::object no_limit_as_zero(py::object effective_timeout) {
  return effective_timeout.is_none() ? py::int_(0) : effective_timeout;
}

py::object failure_result(py::handle status, py::handle code, const py::error_already_set& err, py::handle start) {
  return ExecutionResult.attr("create")(py::arg("status") = status, py::arg("code") = code,
                                        py::arg("error") = text_of_error(err),
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

py::object command_result(py::handle result, py::handle cmd, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object exit_code = result.attr("exit_code");
  bool failed = !exit_code.equal(py::int_(0));
  py::object stdout_ = attr_or_none(result, "stdout");
  py::object stderr_ = attr_or_none(result, "stderr");
  if (!truthy(stdout_)) stdout_ = py::str("");
  if (!truthy(stderr_)) stderr_ = py::str("");
  return ExecutionResult.attr("create")(py::arg("status") = failed ? ERROR_ : SUCCESS, py::arg("code") = cmd,
                                        py::arg("stdout") = stdout_, py::arg("stderr") = stderr_,
                                        py::arg("error") = failed ? stderr_ : py::str(""),
                                        py::arg("duration_ms") = duration_ms);
}

// Whatever a URL is made of, a log line shows neither it nor a signature it carries.
py::object redact_url(py::object text, py::handle url) {
  if (py::isinstance<py::str>(url) && truthy(url)) text = text.attr("replace")(url, "<download URL>");
  return re_sub(R"((signature=)[^&\s'"]+)", R"(\1<redacted>)", text);
}

// Clears the three handles when the frame ends, whatever ends it (an error outside the
// `Exception` family, or the coroutine closed while suspended).
struct ClearHandles {
  py::object self;
  ~ClearHandles() {
    PyObject* pending = PyErr_GetRaisedException();
    for (const char* name : {"sandbox", "files", "commands"}) {
      if (PyObject_SetAttrString(self.ptr(), name, Py_None) < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
  }
};

}  // namespace

VT_MODULE("E2B Sandbox implementation.") {
  // Only a host that imports this backend needs the E2B libraries and httpx.
  AsyncSandbox = keep(import_from("e2b_code_interpreter", "AsyncSandbox"));
  TimeoutException = keep(import_from("e2b.exceptions", "TimeoutException"));
  CommandExitException = keep(import_from("e2b.sandbox.commands.command_handle", "CommandExitException"));
  // The types of the `commands` and `files` handles (named in the class documentation).
  import_from("e2b.sandbox_async.commands.command", "Commands");
  import_from("e2b.sandbox_async.filesystem.filesystem", "Filesystem");
  httpx = keep(import("httpx"));
  re_sub = keep(import_from("re", "sub"));
  time_fn = keep(import_from("time", "time"));
  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  DEFAULT_UPLOAD_DIR = keep(import_from(constants, "DEFAULT_UPLOAD_DIR"));
  py::object language_t = import_from(constants, "Language");
  const char* models = "vorn_tools.code_interpreter.code_sandbox.models";
  ExecutionResult = keep(import_from(models, "ExecutionResult"));
  py::object status_t = import_from(models, "ExecutionStatus");
  SUCCESS = keep(status_t.attr("SUCCESS"));
  ERROR_ = keep(status_t.attr("ERROR"));
  TIMEOUT = keep(status_t.attr("TIMEOUT"));
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  const char* utils = "vorn_tools.code_interpreter.code_sandbox.utils";
  build_upload_path = keep(import_from(utils, "build_upload_path"));
  calculate_duration_ms = keep(import_from(utils, "calculate_duration_ms"));
  resolve_timeout = keep(import_from(utils, "resolve_timeout"));

  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
  m.add("_SANDBOX_NOT_INITIALIZED_MSG", py::str(kNotInitialized));

  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float");
  py::object any_t = typing_any(), none = py::none();
  py::object env_t = optional(generic(builtin("dict"), {str_t, str_t}));
  py::object files_t = optional(generic(builtin("list"), {attachment}));
  py::object callback_t =
      optional(import_from("collections.abc", "Callable")[py::make_tuple(py::make_tuple(str_t), any_t)]);
  py::object python = language_t.attr("PYTHON");

  static py::handle cls_self;  // the class, for super() in the constructor
  ClassBuilder c("E2BSandbox", {base});
  c.doc(
      "Implementation of Sandbox interface for E2B.\n\n"
      "Attributes:\n"
      "    language (str): Programming language of the sandbox.\n"
      "    additional_packages (list[str]): Packages installed when the sandbox was created.\n"
      "    sandbox (AsyncSandbox | None): The live E2B sandbox.\n"
      "    files (Filesystem | None): The sandbox's filesystem interface.\n"
      "    commands (Commands | None): The sandbox's command interface.\n");

  c.method("__init__", {arg("self"), arg("language", str_t, python)}, none,
           "Initialize the E2B sandbox.\n\n"
           "Don't use this method directly. Use `E2BSandbox.create()` instead.",
           [](Args& a) -> py::object {
             py::object self = a["self"];
             super_attr(cls_self, self, "__init__")(py::arg("language") = a["language"]);
             self.attr("additional_packages") = py::list();
             self.attr("sandbox") = py::none();
             self.attr("files") = py::none();
             self.attr("commands") = py::none();
             return py::none();
           });

  c.classmethod_coroutine(
      "create",
      {arg("cls"), arg("api_key", str_t), arg("domain", optional(str_t), none), arg("template", optional(str_t), none),
       arg("language", str_t, python), arg("additional_packages", optional(generic(builtin("list"), {str_t})), none),
       varkw("kwargs", any_t)},
      {}, "Create a new E2B sandbox without blocking the event loop.", [](Args a) -> Coro {
        py::dict options;
        options["api_key"] = a["api_key"];
        options["domain"] = a["domain"];
        options["template"] = a["template"];
        for (auto item : py::reinterpret_borrow<py::dict>(a["kwargs"])) options[item.first] = item.second;
        py::object remote = co_await AsyncSandbox.attr("create")(**options);

        // From here the remote sandbox exists: if the set-up does not finish (cancelled, or
        // a derived constructor fails), shut it down rather than leave it running unowned.
        py::object instance;
        std::optional<py::error_already_set> err;
        try {
          instance = a["cls"](py::arg("language") = a["language"]);
          instance.attr("sandbox") = remote;
          instance.attr("files") = remote.attr("files");
          instance.attr("commands") = remote.attr("commands");
          py::object packages = a["additional_packages"];
          instance.attr("additional_packages") = truthy(packages) ? packages : py::list();
          co_await instance.attr("_install_language_dependencies")();
        } catch (...) {
          err = caught_error();
        }
        if (err) {
          std::optional<py::error_already_set> kill_err;
          try {
            co_await remote.attr("kill")();
          } catch (...) {
            kill_err = caught_exception();
          }
          if (kill_err) warn("Error during sandbox shutdown: {}", text_of_error(*kill_err));
          throw *err;
        }
        co_return instance;
      });

  c.coroutine("execute_code",
              {arg("self"), arg("code", str_t), arg("timeout", optional(int_t), none), arg("files", files_t, none),
               arg("upload_dir", optional(str_t), none), arg("env", env_t, none), arg("on_stdout", callback_t, none),
               arg("on_stderr", callback_t, none), varkw("kwargs", any_t)},
              py::reinterpret_borrow<py::object>(ExecutionResult), "Execute code in the E2B sandbox.",
              [](Args a) -> Coro {
                py::object self = a["self"];
                if (unset(self, "sandbox") || unset(self, "files") || unset(self, "commands")) {
                  raise(PyExc_RuntimeError, kNotInitialized);
                }
                py::object start = time_fn();
                std::optional<py::error_already_set> err;
                try {
                  co_await self.attr("_upload_files")(a["files"], a["upload_dir"]);
                  py::dict options;
                  options["language"] = self.attr("language");
                  options["timeout"] = no_limit_as_zero(resolve_timeout(a["timeout"]));
                  if (!a["env"].is_none()) options["envs"] = a["env"];
                  if (!a["on_stdout"].is_none()) options["on_stdout"] = text_callback(a["on_stdout"], "on_stdout");
                  if (!a["on_stderr"].is_none()) options["on_stderr"] = text_callback(a["on_stderr"], "on_stderr");
                  py::object result = co_await self.attr("sandbox").attr("run_code")(a["code"], **options);
                  py::object duration_ms = calculate_duration_ms(start);
                  py::object error = result.attr("error");
                  py::object logs = result.attr("logs");
                  py::object stdout_ = join_chunks(logs, "stdout");
                  py::object stderr_ = join_chunks(logs, "stderr");
                  py::handle status = truthy(error) ? ERROR_ : SUCCESS;
                  py::object record = ExecutionResult.attr("create")(
                      py::arg("status") = status, py::arg("code") = a["code"], py::arg("stdout") = stdout_,
                      py::arg("stderr") = stderr_, py::arg("error") = self.attr("_format_execution_error")(error),
                      py::arg("duration_ms") = duration_ms);
                  co_return record;
                } catch (...) {
                  err = caught_exception();
                }
                py::handle status = err->matches(TimeoutException) ? TIMEOUT : ERROR_;
                co_return failure_result(status, a["code"], *err, start);
              });

  c.staticmethod("_format_execution_error", {arg("error", any_t)}, str_t,
                 "Render an execution error traceback first, with a one-line summary last.", [](Args& a) -> py::object {
                   py::object error = a["error"];
                   if (error.is_none() || !truthy(error)) return py::str("");
                   auto text_attr = [&](const char* name) -> py::object {
                     py::object v = attr_or_none(error, name);
                     return truthy(v) ? v : py::str("");
                   };
                   py::object name = text_attr("name"), value = text_attr("value"), traceback = text_attr("traceback");
                   py::object head =
                       (py::str(name) + py::str(": ") + py::str(value)).attr("strip")(": ").attr("strip")();
                   if (truthy(traceback)) {
                     py::object tb = py::str(traceback);
                     if (truthy(head)) return (tb + py::str("\n") + head).attr("strip")();
                     return tb.attr("strip")();
                   }
                   return truthy(head) ? head : py::object(py::str(error));
                 });

  c.coroutine("execute_command",
              {arg("self"), arg("cmd", str_t), kwonly("env", env_t, none),
               kwonly("timeout", optional(union_of({int_t, float_t})), none)},
              py::reinterpret_borrow<py::object>(ExecutionResult), "Execute a shell command in the sandbox.",
              [](Args a) -> Coro {
                py::object self = a["self"];
                if (unset(self, "sandbox") || unset(self, "commands")) raise(PyExc_RuntimeError, kNotInitialized);
                py::object start = time_fn();
                py::object result;
                std::optional<py::error_already_set> err;
                try {
                  py::dict options;
                  options["timeout"] = no_limit_as_zero(resolve_timeout(a["timeout"]));
                  if (!a["env"].is_none()) options["envs"] = a["env"];
                  result = co_await self.attr("commands").attr("run")(a["cmd"], **options);
                } catch (...) {
                  err = caught_exception();
                }
                // The provider raises for a non-zero exit; the exception carries the result.
                if (err && err->matches(CommandExitException)) {
                  result = err->value();
                  err.reset();
                }
                if (!err) {
                  try {
                    co_return command_result(result, a["cmd"], start);
                  } catch (...) {
                    err = caught_exception();
                  }
                }
                py::handle status = err->matches(TimeoutException) ? TIMEOUT : ERROR_;
                co_return failure_result(status, a["cmd"], *err, start);
              });

  c.coroutine("set_timeout", {arg("self"), arg("seconds", int_t)}, none,
              "Renew the sandbox's lease: it keeps running for `seconds` from now.", [](Args a) -> Coro {
                py::object sandbox = a["self"].attr("sandbox");
                if (sandbox.is_none()) co_return py::none();
                py::object set_timeout_fn = attr_or_none(sandbox, "set_timeout");
                if (set_timeout_fn.is_none()) co_return py::none();
                std::optional<py::error_already_set> err;
                try {
                  py::object maybe_awaitable = set_timeout_fn(a["seconds"]);
                  if (py::hasattr(maybe_awaitable, "__await__")) co_await maybe_awaitable;
                } catch (...) {
                  err = caught_exception();
                }
                if (err) warn("Failed to set sandbox timeout to {}s: {}", a["seconds"], text_of_error(*err));
                co_return py::none();
              });

  c.property("sandbox_id", optional(str_t), "Return the E2B sandbox identifier, or None without a sandbox.",
             [](Args& a) -> py::object {
               py::object sandbox = a["self"].attr("sandbox");
               if (sandbox.is_none()) return py::none();
               return attr_or_none(sandbox, "sandbox_id");
             });

  c.staticmethod("reset_transport_singleton", {}, none,
                 "Drop the E2B library's process-wide async transport, bound to the loop that made it.\n\n"
                 "Call it between event loops, when no E2B client is in use, so that the next client\n"
                 "binds to the current loop.",
                 [](Args&) -> py::object {
                   try {
                     import_from("e2b.api.client_async", "AsyncTransportWithLogger").attr("singleton") = py::none();
                   } catch (...) {
                     caught_exception();  // best effort: nothing to reset
                   }
                   return py::none();
                 });

  c.coroutine("terminate", {arg("self")}, none, "Shut the remote sandbox down and release the handles.",
              [](Args a) -> Coro {
                py::object self = a["self"];
                py::object sandbox = self.attr("sandbox");
                if (!truthy(sandbox)) co_return py::none();
                ClearHandles clear{self};
                std::optional<py::error_already_set> err;
                try {
                  co_await sandbox.attr("kill")();
                } catch (...) {
                  err = caught_exception();
                }
                if (err) warn("Error during sandbox shutdown: {}", text_of_error(*err));
                co_return py::none();
              });

  c.coroutine(
      "download_file", {arg("self"), arg("file_path", str_t)}, optional(builtin("bytes")),
      "Download a file from the sandbox: by its signed URL, else through the filesystem read.", [](Args a) -> Coro {
        py::object self = a["self"];
        if (unset(self, "files")) raise(PyExc_RuntimeError, kNotInitialized);
        std::optional<py::error_already_set> err;
        try {
          py::object content = co_await self.attr("_download_via_url")(a["file_path"]);
          if (!content.is_none()) co_return content;
          py::object data = co_await self.attr("files").attr("read")(a["file_path"], py::arg("format") = "bytes");
          co_return builtin("bytes")(data);
        } catch (...) {
          err = caught_exception();
        }
        warn("Failed to download file {}: {}", a["file_path"], text_of_error(*err));
        co_return py::none();
      });

  c.coroutine("_download_via_url", {arg("self"), arg("file_path", str_t)}, optional(builtin("bytes")),
              "Fetch a file through the sandbox's signed download URL, which keeps its bytes unchanged.",
              [](Args a) -> Coro {
                py::object sandbox = a["self"].attr("sandbox");
                if (sandbox.is_none() || !py::hasattr(sandbox, "download_url")) co_return py::none();
                py::object url = py::none(), response;
                std::optional<py::error_already_set> err;
                try {
                  py::object url_or_awaitable = sandbox.attr("download_url")(a["file_path"]);
                  // An if, not a conditional expression: GCC 12 mishandles co_await inside one.
                  if (py::isinstance<py::str>(url_or_awaitable)) {
                    url = url_or_awaitable;
                  } else {
                    url = co_await url_or_awaitable;
                  }
                  AsyncWith client_cm(httpx.attr("AsyncClient")(py::arg("timeout") = kDownloadTimeout));
                  py::object client = co_await client_cm.enter();
                  std::optional<py::error_already_set> get_err;
                  try {
                    response = co_await client.attr("get")(url);
                  } catch (...) {
                    get_err = caught_error();
                  }
                  co_await client_cm.exit(std::move(get_err));
                } catch (...) {
                  err = caught_exception();
                }
                if (err) {
                  warn("URL download failed for {}: {}", a["file_path"], redact_url(text_of_error(*err), url));
                  co_return py::none();
                }
                if (!response) co_return py::none();  // the client's exit swallowed a failed GET
                py::object status_code = response.attr("status_code");
                if (status_code.equal(py::object(httpx.attr("codes").attr("OK")))) co_return response.attr("content");
                warn("URL download for {} returned status {}", a["file_path"], status_code);
                co_return py::none();
              });

  c.coroutine("_install_language_dependencies", {arg("self")}, none,
              "Install language-specific base dependencies during initialization.", [](Args a) -> Coro {
                py::object self = a["self"];
                if (unset(self, "sandbox") || unset(self, "commands")) co_return py::none();
                std::optional<py::error_already_set> err;
                try {
                  py::object language = py::str(self.attr("language")).attr("lower")();
                  bool python = truthy(language.attr("startswith")("python")) || language.equal(py::str("py"));
                  py::object packages = self.attr("additional_packages");
                  if (python && truthy(packages)) {
                    py::list words;
                    for (py::handle name : packages) words.append(shell_quote(name));
                    py::object cmd = py::str("pip install ") + py::str(" ").attr("join")(words);
                    co_await self.attr("commands").attr("run")(cmd, py::arg("timeout") = kInstallTimeout);
                  }
                } catch (...) {
                  err = caught_exception();
                }
                if (err) warn("Failed to install dependencies: {}", text_of_error(*err));
                co_return py::none();
              });

  c.coroutine("_upload_files", {arg("self"), arg("files", files_t), arg("upload_dir", optional(str_t), none)}, none,
              "Upload files to the sandbox.", [](Args a) -> Coro {
                py::object self = a["self"], files = a["files"];
                if (files.is_none() || !truthy(files)) co_return py::none();
                // One after another, in list order; a file that fails is skipped.
                for (py::handle item : files) {
                  py::object attachment = py::reinterpret_borrow<py::object>(item);
                  std::optional<py::error_already_set> err;
                  try {
                    py::object path =
                        build_upload_path(attachment.attr("filename"), a["upload_dir"], DEFAULT_UPLOAD_DIR);
                    co_await self.attr("files").attr("write")(path, attachment.attr("data"));
                  } catch (...) {
                    err = caught_exception();
                  }
                  if (err)
                    warn("Failed to upload file {}: {}", attr_or_none(attachment, "filename"), text_of_error(*err));
                }
                co_return py::none();
              });

  py::object cls = c.build();
  cls_self = keep(cls);
  // `create` returns an instance of the class it is called on, known only now.
  py::object create = cls.attr("__dict__")["create"].attr("__func__");
  create.attr("__annotations__")["return"] = cls;
  create.attr("__signature__") = create.attr("__signature__").attr("replace")(py::arg("return_annotation") = cls);
  m.add("E2BSandbox", cls);
}
