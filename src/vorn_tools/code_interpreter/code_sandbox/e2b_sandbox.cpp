// The E2B backend: code and shell commands run in a remote E2B cloud sandbox through the
// E2B client libraries; attachments go in through the filesystem API before every run, and
// files come back by signed URL, with the filesystem read as fallback.
//
// A failed run is a result (ERROR or TIMEOUT), never an exception; the auxiliary steps
// (package installation, uploads, downloads, lease renewal, shutdown) are best effort and
// log one warning per failure. Only a sandbox that is not live raises.
#include "../attachments.hpp"
#include "backend_shared.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using namespace vt::code_sandbox;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kNotInitialized = "Sandbox is not initialized";
// The pairs of E2B libraries that work together. e2b-code-interpreter before 2.11 reaches the
// sandbox's `_transport`, which e2b dropped in 2.38, and its own requirement (`e2b>=2.7,<3`) lets
// pip pair it with any later e2b: such a pair imports, then fails every run. pip cannot tie one
// library's release to the other's, so the backend refuses the pair when it is imported.
constexpr const char* kUnusablePair =
    "e2b-code-interpreter {} does not work with e2b {}: every run would fail. The E2B backend works "
    "with e2b-code-interpreter 2.6.0 and e2b 2.14.1 to 2.19, or e2b-code-interpreter 2.11 or later "
    "and e2b 2.55.1 or later. Install them with: pip install 'e2b-code-interpreter>=2.11,<3'";
constexpr const char* kMissingLibraries =
    "e2b and e2b-code-interpreter packages are required for E2BSandbox. Install them with: pip install "
    "'vorn-tools[e2b]'";
constexpr const char* kFailedToInstallDependencies = "Failed to install dependencies: {}";
constexpr const char* kErrorDuringSandboxShutdown = "Error during sandbox shutdown: {}";
constexpr const char* kFailedToUploadFile = "Failed to upload file {}: {}";
constexpr const char* kFailedToSetTimeout = "Failed to set sandbox timeout to {}s: {}";
constexpr const char* kURLDownloadFailedFor = "URL download failed for {}: {}";
constexpr const char* kURLDownloadStatus = "URL download for {} returned status {}";
constexpr const char* kFailedToDownloadFile = "Failed to download file {}: {}";
constexpr const char* kPackageNameNotStr = "package name must be str, not {}";
}  // namespace texts

// pip can take a while on a cold sandbox; runs once, at creation.
constexpr int kInstallTimeout = 120;
constexpr double kDownloadTimeout = 30.0;

// The provider's sandbox class: looked up at each creation, so a host or a test can replace it.
Late AsyncSandbox{"AsyncSandbox"};
Bound TimeoutException, CommandExitException, httpx, HTTP_OK, shlex_quote, re_sub, time_fn;
Bound TransportTimeouts;  // the timeouts of httpx and httpcore, as one tuple for matches()
Bound DEFAULT_UPLOAD_DIR;
Bound E2BSandbox;  // the class itself, for super() in the constructor

const char* const kConstants = "vorn_tools.code_interpreter.code_sandbox.constants";
// Callable[[str], Any] | None
Bound callback_type{[] {
  return optional(import_from("collections.abc", "Callable")[py::make_tuple(py::make_tuple(str_type), any_type)]);
}};

py::object attr_or_none(py::handle o, py::handle name) { return py::getattr(o, name, py::none()); }

bool unset(py::handle self, py::handle handle_name) { return !truthy(attr(self, handle_name)); }

// ------------------------------------------------------------------ helpers of a run

// The provider takes 0 as "no bound of its own".
py::object provider_timeout(py::handle timeout) {
  py::object effective = resolve_timeout(timeout);
  return effective.is_none() ? py::int_(0) : effective;
}

// The provider hands output callbacks a message object; callers of this backend get the
// chunk's text, as the contract promises. An awaitable returned by the caller's callback
// goes back to the provider, which awaits it.
constexpr Def pass_text_def{
    "on_stdout", {arg("message")}, {}, "Pass the text of one output chunk to the caller's callback."};
py::object pass_text(Binds<pass_text_def> fn, py::handle message) {
  py::handle callback = fn.captured(0);
  if (py::isinstance<py::str>(message)) return call(callback, message);
  if (py::hasattr(message, "line"_n)) return call(callback, attr(message, "line"_n));
  return call(callback, py::str(message));
}

// One callback definition per stream, named as the option it is given for.
Closure<pass_text> on_stdout_fn;
Closure<pass_text> on_stderr_fn{"on_stderr"};

// The chunks of one stream as one text. The provider's chunks normally keep their own
// line ends, so a line feed goes only between chunks where the earlier one lacks it.
py::object join_chunks(py::handle logs, py::handle stream) {
  if (!truthy(logs)) return py::str("");
  py::object chunks = attr(logs, stream);
  if (!truthy(chunks)) return py::str("");
  py::list pieces;
  bool first = true, open_line = false;
  py::str nl("\n");
  for (py::handle chunk : chunks) {
    if (!first && open_line) pieces.append(nl);
    pieces.append(chunk);
    open_line = !(py::isinstance<py::str>(chunk) && truthy(call_method(chunk, "endswith"_n, nl)));
    first = false;
  }
  return call_method(py::str(""), "join"_n, pieces);
}

// The text of a failed run. An error without a text of its own (httpcore's timeouts have
// none) is named by its type, so that a failed run never reads as an empty success.
py::object failure_text(const Outcome& failed) {
  py::str text = failed.text();
  if (truthy(text)) return text;
  py::object type = failed.error->type();
  return py::str("{}.{}").format(attr(type, "__module__"_n), attr(type, "__qualname__"_n));
}

// A run that raised: TIMEOUT for the provider's timeout, ERROR for anything else. A timeout
// of the SDK's HTTP layer that reaches us unconverted counts as the provider's: from e2b 2.15.3
// the httpcore-based releases give a command's stream a read timeout equal to the command's
// own, racing the sandbox's deadline, and when the client wins the raw ReadTimeout arrives.
py::object failure_result(const Outcome& failed, py::handle code, py::handle start) {
  bool timed_out = failed.error->matches(TimeoutException) || failed.error->matches(TransportTimeouts);
  py::handle status = timed_out ? TIMEOUT : ERROR;
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = code,
                     "error"_kw = failure_text(failed), "duration_ms"_kw = calculate_duration_ms(start));
}

// ------------------------------------------------------------------ creation

// The shell word of one package name (shlex.quote); a name that is not text fails the
// installation with a clear message.
py::object shell_word(py::handle name) {
  if (!py::isinstance<py::str>(name)) {
    py::object type_name = attr(py::type::of(name), "__name__"_n);
    raise_instance(call(PyExc_TypeError, py::str(texts::kPackageNameNotStr).format(type_name)));
  }
  return shlex_quote(name);
}

// "pip install" of the additional packages, for a Python sandbox that has any.
Coro install_packages(py::handle self) {
  Local language = call_method(py::str(attr(self, "language"_n)), "lower"_n);
  bool python = truthy(call_method(language, "startswith"_n, "python")) || language.equal(py::str("py"));
  Local packages = attr(self, "additional_packages"_n);
  if (!python || !truthy(packages)) co_return py::none();
  Local<py::list> words;
  for (py::handle name : packages) words.append(shell_word(name));
  Local cmd = py::str("pip install ") + call_method(py::str(" "), "join"_n, words);
  Local commands = attr(self, "commands"_n);
  co_await call_method(commands, "run"_n, cmd, "timeout"_kw = kInstallTimeout);
  co_return py::none();
}

constexpr Def install_language_dependencies_def{"_install_language_dependencies",
                                                {arg("self")},
                                                None,
                                                "Install language-specific base dependencies during initialization."};
Coro install_language_dependencies(Binds<install_language_dependencies_def>, py::handle self) {
  if (unset(self, "sandbox"_n) || unset(self, "commands"_n)) co_return py::none();
  Outcome installed = co_await attempt(install_packages(self));
  if (!installed) logger.warning(texts::kFailedToInstallDependencies, installed.text());
  co_return py::none();
}

// The instance around a live remote sandbox, its packages installed.
Coro set_up(py::handle cls, py::handle language, py::handle additional_packages, py::handle remote) {
  Local instance = call(cls, "language"_kw = language);
  set_attr(instance, "sandbox"_n, remote);
  set_attr(instance, "files"_n, attr(remote, "files"_n));
  set_attr(instance, "commands"_n, attr(remote, "commands"_n));
  if (truthy(additional_packages)) {
    set_attr(instance, "additional_packages"_n, additional_packages);
  } else {
    set_attr(instance, "additional_packages"_n, py::list());
  }
  co_await call_method(instance, "_install_language_dependencies"_n);
  co_return instance;
}

Coro shut_down(py::handle remote) {
  Outcome killed = co_await attempt([&] { return call_method(remote, "kill"_n); });
  if (!killed) logger.warning(texts::kErrorDuringSandboxShutdown, killed.text());
  co_return py::none();
}

// A set-up that did not finish (cancelled, or a derived constructor failed) leaves no remote
// sandbox running unowned.
Coro shut_down_unless_set_up(py::handle remote, py::handle error) {
  if (!error.is_none()) co_await shut_down(remote);
  co_return py::none();
}

constexpr Def create_def{"create",
                         {arg("cls"), arg("api_key", str_type), arg("domain", or_none(str_type), None),
                          arg("template", or_none(str_type), None), arg("language", str_type, python_language),
                          arg("additional_packages", or_none(str_list_type), None), varkw("kwargs", any_type)},
                         self_type,
                         "Create a new E2B sandbox without blocking the event loop."};
Coro create(Binds<create_def>, py::handle cls, py::handle api_key, py::handle domain, py::handle template_,
            py::handle language, py::handle additional_packages, py::handle kwargs) {
  Local provider = AsyncSandbox.get();
  Local remote = co_await call_method(provider, "create"_n, "api_key"_kw = api_key, "domain"_kw = domain,
                                      "template"_kw = template_, **kwargs);
  py::handle live = remote;
  Local instance = co_await with_cleanup(set_up(cls, language, additional_packages, remote),
                                         [live](py::handle error) { return shut_down_unless_set_up(live, error); });
  co_return instance;
}

constexpr Def init_def{"__init__",
                       {arg("self"), arg("language", str_type, python_language)},
                       None,
                       "Initialize the E2B sandbox.\n\n"
                       "Don't use this method directly. Use `E2BSandbox.create()` instead."};
py::object init(Binds<init_def>, py::handle self, py::handle language) {
  call(super_attr(E2BSandbox, self, "__init__"), "language"_kw = language);
  set_attr(self, "additional_packages"_n, py::list());
  set_attr(self, "sandbox"_n, py::none());
  set_attr(self, "files"_n, py::none());
  set_attr(self, "commands"_n, py::none());
  return py::none();
}

// ------------------------------------------------------------------ runs

// Each attachment is written where the shared upload-path rule puts it.
py::object write_attachment(py::handle self, py::handle attachment, py::handle upload_dir) {
  py::object path = build_upload_path(attr(attachment, "filename"_n), upload_dir, DEFAULT_UPLOAD_DIR);
  py::object files = attr(self, "files"_n);
  return call_method(files, "write"_n, path, attr(attachment, "data"_n));
}

constexpr Def upload_files_def{
    "_upload_files",
    {arg("self"), arg("files", or_none(attachments_type)), arg("upload_dir", or_none(str_type), None)},
    None,
    "Upload files to the sandbox."};
Coro upload_files(Binds<upload_files_def>, py::handle self, py::handle files, py::handle upload_dir) {
  if (files.is_none() || !truthy(files)) co_return py::none();
  // One after another, in list order; a file that fails is skipped.
  Local pending = iterate(files);
  for (Local attachment = next_item(pending); !is_end(attachment); attachment = next_item(pending)) {
    Outcome written = co_await attempt([&] { return write_attachment(self, attachment, upload_dir); });
    if (!written) {
      logger.warning(texts::kFailedToUploadFile, attr_or_none(attachment, "filename"_n), written.text());
    }
  }
  co_return py::none();
}

// Uploads, the run itself, and its record.
Coro run_code(py::handle self, py::handle code, py::handle timeout, py::handle files, py::handle upload_dir,
              py::handle env, py::handle on_stdout, py::handle on_stderr, py::handle start) {
  co_await call_method(self, "_upload_files"_n, files, upload_dir);
  Local<py::dict> options;
  options["language"] = attr(self, "language"_n);
  options["timeout"] = provider_timeout(timeout);
  if (!env.is_none()) options["envs"] = env;
  if (!on_stdout.is_none()) options["on_stdout"] = on_stdout_fn.make({on_stdout});
  if (!on_stderr.is_none()) options["on_stderr"] = on_stderr_fn.make({on_stderr});
  Local sandbox = attr(self, "sandbox"_n);
  Local execution = co_await call_method(sandbox, "run_code"_n, code, **options);
  Local duration_ms = calculate_duration_ms(start);
  Local error = attr(execution, "error"_n);
  Local logs = attr(execution, "logs"_n);
  py::handle status = truthy(error) ? ERROR : SUCCESS;
  co_return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = code,
                        "stdout"_kw = join_chunks(logs, "stdout"_n), "stderr"_kw = join_chunks(logs, "stderr"_n),
                        "error"_kw = call_method(self, "_format_execution_error"_n, error),
                        "duration_ms"_kw = duration_ms);
}

constexpr Def execute_code_def{
    "execute_code",
    {arg("self"), arg("code", str_type), arg("timeout", or_none(int_type), None),
     arg("files", or_none(attachments_type), None), arg("upload_dir", or_none(str_type), None),
     arg("env", or_none(str_dict_type), None), arg("on_stdout", callback_type, None),
     arg("on_stderr", callback_type, None), varkw("kwargs", any_type)},
    ExecutionResult,
    "Execute code in the E2B sandbox."};
Coro execute_code(Binds<execute_code_def>, py::handle self, py::handle code, py::handle timeout, py::handle files,
                  py::handle upload_dir, py::handle env, py::handle on_stdout, py::handle on_stderr,
                  py::handle kwargs) {
  if (unset(self, "sandbox"_n) || unset(self, "files"_n) || unset(self, "commands"_n)) {
    raise(PyExc_RuntimeError, texts::kNotInitialized);
  }
  // Taken before the uploads: a run's duration includes them.
  Local start = time_fn();
  Outcome ran = co_await attempt(run_code(self, code, timeout, files, upload_dir, env, on_stdout, on_stderr, start));
  if (!ran) co_return failure_result(ran, code, start);
  co_return ran.value;
}

constexpr Def format_execution_error_def{"_format_execution_error",
                                         {arg("error", any_type)},
                                         str_type,
                                         "Render an execution error traceback first, with a one-line summary last."};
py::object format_execution_error(Binds<format_execution_error_def>, py::handle error) {
  if (error.is_none() || !truthy(error)) return py::str("");
  auto text_attr = [&](py::handle name) -> py::object {
    py::object v = attr_or_none(error, name);
    return truthy(v) ? v : py::str("");
  };
  py::object name = text_attr("name"_n), value = text_attr("value"_n), traceback = text_attr("traceback"_n);
  py::object summary = py::str(name) + py::str(": ") + py::str(value);
  py::object head = call_method(call_method(summary, "strip"_n, ": "), "strip"_n);
  if (truthy(traceback)) {
    py::object tb = py::str(traceback);
    if (truthy(head)) return call_method(tb + py::str("\n") + head, "strip"_n);
    return call_method(tb, "strip"_n);
  }
  return truthy(head) ? head : py::object(py::str(error));
}

py::object command_result(py::handle result, py::handle cmd, py::handle start) {
  py::object duration_ms = calculate_duration_ms(start);
  py::object exit_code = attr(result, "exit_code"_n);
  bool failed = !exit_code.equal(py::int_(0));
  py::object stdout_text = attr_or_none(result, "stdout"_n);
  py::object stderr_text = attr_or_none(result, "stderr"_n);
  if (!truthy(stdout_text)) stdout_text = py::str("");
  if (!truthy(stderr_text)) stderr_text = py::str("");
  py::handle status = failed ? ERROR : SUCCESS;
  py::object error = failed ? stderr_text : py::str("");
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = cmd, "stdout"_kw = stdout_text,
                     "stderr"_kw = stderr_text, "error"_kw = error, "duration_ms"_kw = duration_ms);
}

py::object run_command(py::handle self, py::handle cmd, py::handle env, py::handle timeout) {
  py::dict options;
  options["timeout"] = provider_timeout(timeout);
  if (!env.is_none()) options["envs"] = env;
  py::object commands = attr(self, "commands"_n);
  return call_method(commands, "run"_n, cmd, **options);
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

constexpr Def execute_command_def{"execute_command",
                                  {arg("self"), arg("cmd", str_type), kwonly("env", or_none(str_dict_type), None),
                                   kwonly("timeout", or_none(seconds_type), None)},
                                  ExecutionResult,
                                  "Execute a shell command in the sandbox."};
Coro execute_command(Binds<execute_command_def>, py::handle self, py::handle cmd, py::handle env, py::handle timeout) {
  if (unset(self, "sandbox"_n) || unset(self, "commands"_n)) raise(PyExc_RuntimeError, texts::kNotInitialized);
  Local start = time_fn();
  Outcome ran = co_await attempt([&] { return run_command(self, cmd, env, timeout); });
  Outcome recorded = command_outcome(ran, cmd, start);
  if (!recorded) co_return failure_result(recorded, cmd, start);
  co_return recorded.value;
}

// ------------------------------------------------------------------ lease, identity, shutdown

// The provider's set_timeout may answer at once or with an awaitable.
Coro renew_lease(py::handle set_timeout_fn, py::handle seconds) {
  Local maybe_awaitable = call(set_timeout_fn, seconds);
  bool awaitable = py::hasattr(maybe_awaitable, "__await__"_n);
  if (awaitable) co_await maybe_awaitable;
  co_return py::none();
}

constexpr Def set_timeout_def{"set_timeout",
                              {arg("self"), arg("seconds", int_type)},
                              None,
                              "Renew the sandbox's lease: it keeps running for `seconds` from now."};
Coro set_timeout(Binds<set_timeout_def>, py::handle self, py::handle seconds) {
  Local sandbox = attr(self, "sandbox"_n);
  if (sandbox.is_none()) co_return py::none();
  Local set_timeout_fn = attr_or_none(sandbox, "set_timeout"_n);
  if (set_timeout_fn.is_none()) co_return py::none();
  Outcome renewed = co_await attempt(renew_lease(set_timeout_fn, seconds));
  if (!renewed) logger.warning(texts::kFailedToSetTimeout, seconds, renewed.text());
  co_return py::none();
}

constexpr Def sandbox_id_def{
    "sandbox_id", {arg("self")}, or_none(str_type), "Return the E2B sandbox identifier, or None without a sandbox."};
py::object sandbox_id(Binds<sandbox_id_def>, py::handle self) {
  py::object sandbox = attr(self, "sandbox"_n);
  if (sandbox.is_none()) return py::none();
  return attr_or_none(sandbox, "sandbox_id"_n);
}

// Best effort: nothing to reset is fine. From 2.15.2 the transport class has no `singleton`,
// and later releases have no such class; there the call leaves the library untouched.
constexpr Def reset_transport_singleton_def{
    "reset_transport_singleton", NoParams{}, None,
    "Drop the E2B library's process-wide async transport, bound to the loop that made it.\n\n"
    "Call it between event loops, when no E2B client is in use, so that the next client\n"
    "binds to the current loop. Only e2b up to 2.15.1 keeps such a transport; on later\n"
    "releases (one transport per event loop, or none bound to a loop) it does nothing."};
py::object reset_transport_singleton(Binds<reset_transport_singleton_def>) {
  attempt_call([] {
    py::object transport_class = import_from("e2b.api.client_async", "AsyncTransportWithLogger");
    if (py::hasattr(transport_class, "singleton"_n)) set_attr(transport_class, "singleton"_n, py::none());
    return py::none();
  });
  return py::none();
}

constexpr Def terminate_def{"terminate", {arg("self")}, None, "Shut the remote sandbox down and release the handles."};
Coro terminate(Binds<terminate_def>, py::handle self) {
  Local sandbox = attr(self, "sandbox"_n);
  if (!truthy(sandbox)) co_return py::none();
  // The handles go whatever ends the frame: an error outside the `Exception` family, or the
  // coroutine closed while suspended. Each one on its own, so one that fails spares the rest.
  Defer release_handles([self] {
    for (py::handle name : {"sandbox"_n, "files"_n, "commands"_n}) {
      if (PyObject_SetAttr(self.ptr(), name.ptr(), Py_None) < 0) PyErr_Clear();
    }
  });
  co_await shut_down(sandbox);
  co_return py::none();
}

// ------------------------------------------------------------------ downloads

// Whatever a URL is made of, a log line shows neither it nor a signature it carries.
py::object redact_url(py::object text, py::handle url) {
  if (py::isinstance<py::str>(url) && truthy(url)) text = call_method(text, "replace"_n, url, "<download URL>");
  return re_sub(R"((signature=)[^&\s'"]+)", R"(\1<redacted>)", text);
}

// The signed URL: the provider gives it as text or as an awaitable of it.
Coro signed_url(py::handle sandbox, py::handle file_path) {
  Local url_or_awaitable = call_method(sandbox, "download_url"_n, file_path);
  if (py::isinstance<py::str>(url_or_awaitable)) co_return url_or_awaitable;
  Local url = co_await url_or_awaitable;
  co_return url;
}

Coro client_get(py::handle client, py::handle url) {
  Local response = co_await call_method(client, "get"_n, url);
  co_return response;
}

// One GET on a client of its own, closed whether the GET succeeds, fails or is cancelled.
Coro http_get(py::handle url) {
  AsyncWith client_cm(call_method(httpx, "AsyncClient"_n, "timeout"_kw = kDownloadTimeout));
  Local client = co_await client_cm.enter();
  Local response =
      co_await with_cleanup(client_get(client, url), [&client_cm](py::handle error) { return client_cm.exit(error); });
  co_return response;
}

constexpr Def download_via_url_def{
    "_download_via_url",
    {arg("self"), arg("file_path", str_type)},
    or_none(bytes_type),
    "Fetch a file through the sandbox's signed download URL, which keeps its bytes unchanged."};
Coro download_via_url(Binds<download_via_url_def>, py::handle self, py::handle file_path) {
  Local sandbox = attr(self, "sandbox"_n);
  if (sandbox.is_none() || !py::hasattr(sandbox, "download_url"_n)) co_return py::none();
  Outcome url = co_await attempt(signed_url(sandbox, file_path));
  if (!url) {
    logger.warning(texts::kURLDownloadFailedFor, file_path, redact_url(url.text(), py::none()));
    co_return py::none();
  }
  Outcome response = co_await attempt(http_get(url.value));
  if (!response) {
    logger.warning(texts::kURLDownloadFailedFor, file_path, redact_url(response.text(), url.value));
    co_return py::none();
  }
  if (response.value.is_none()) co_return py::none();
  Local status_code = attr(response.value, "status_code"_n);
  if (status_code.equal(HTTP_OK)) co_return attr(response.value, "content"_n);
  logger.warning(texts::kURLDownloadStatus, file_path, status_code);
  co_return py::none();
}

// The signed URL first (it keeps the bytes unchanged), the filesystem read as fallback.
Coro fetch_file(py::handle self, py::handle file_path) {
  Local content = co_await call_method(self, "_download_via_url"_n, file_path);
  if (!content.is_none()) co_return content;
  Local files = attr(self, "files"_n);
  Local data = co_await call_method(files, "read"_n, file_path, "format"_kw = "bytes");
  co_return call(bytes_type, data);
}

constexpr Def download_file_def{
    "download_file",
    {arg("self"), arg("file_path", str_type)},
    or_none(bytes_type),
    "Download a file from the sandbox: by its signed URL, else through the filesystem read."};
Coro download_file(Binds<download_file_def>, py::handle self, py::handle file_path) {
  if (unset(self, "files"_n)) raise(PyExc_RuntimeError, texts::kNotInitialized);
  Outcome fetched = co_await attempt(fetch_file(self, file_path));
  if (fetched) co_return fetched.value;
  logger.warning(texts::kFailedToDownloadFile, file_path, fetched.text());
  co_return py::none();
}

// (major, minor) of a release number, or None for one that does not start with them.
py::object major_minor(py::handle release) {
  py::object found = call(import_from("re", "match"), R"((\d+)\.(\d+))", release);
  if (found.is_none()) return py::none();
  py::object as_int = builtin("int");
  return py::make_tuple(call(as_int, call_method(found, "group"_n, 1)), call(as_int, call_method(found, "group"_n, 2)));
}

void refuse_an_unusable_pair() {
  // Libraries not installed as distributions (vendored, say) give nothing to go by.
  Outcome releases = attempt_call([] {
    py::object version = import_from("importlib.metadata", "version");
    return py::make_tuple(call(version, "e2b-code-interpreter"), call(version, "e2b"));
  });
  if (!releases) return;
  auto [interpreter, e2b] = unpack<2>(releases.value);
  py::object interpreter_at = major_minor(interpreter), e2b_at = major_minor(e2b);
  if (interpreter_at.is_none() || e2b_at.is_none()) return;
  if (interpreter_at < py::make_tuple(2, 11) && e2b_at >= py::make_tuple(2, 38))
    raise(PyExc_ImportError, format(texts::kUnusablePair, interpreter, e2b));
}

}  // namespace

VT_MODULE("E2B Sandbox implementation.") {
  // Only a host that imports this backend needs the E2B libraries and httpx.
  refuse_an_unusable_pair();
  requiring(texts::kMissingLibraries, [&] {
    m.add("AsyncSandbox", import_from("e2b_code_interpreter", "AsyncSandbox"));
    TimeoutException = import_from("e2b.exceptions", "TimeoutException");
    CommandExitException = import_from("e2b.sandbox.commands.command_handle", "CommandExitException");
    // The types of the `commands` and `files` handles (named in the class documentation).
    import_from("e2b.sandbox_async.commands.command", "Commands");
    import_from("e2b.sandbox_async.filesystem.filesystem", "Filesystem");
    httpx = import("httpx");
  });
  HTTP_OK = attr(attr(httpx, "codes"_n), "OK"_n);
  // httpcore comes with httpx; a release of httpx without it leaves httpx's own timeouts.
  Outcome httpcore_timeout = attempt_call([] { return import_from("httpcore", "TimeoutException"); });
  py::list timeouts;
  timeouts.append(attr(httpx, "TimeoutException"_n));
  if (httpcore_timeout) timeouts.append(httpcore_timeout.value);
  TransportTimeouts = py::tuple(timeouts);
  shlex_quote = import_from("shlex", "quote");
  re_sub = import_from("re", "sub");
  time_fn = import_from("time", "time");
  DEFAULT_UPLOAD_DIR = import_from(kConstants, "DEFAULT_UPLOAD_DIR");
  bind_shared(m, Reexport::no);
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");

  m.add("logger", logger.get().cast<py::object>());
  m.add("_SANDBOX_NOT_INITIALIZED_MSG", py::str(texts::kNotInitialized));

  ClassBuilder c("E2BSandbox", {base});
  c.doc(
       "Implementation of Sandbox interface for E2B.\n\n"
       "Attributes:\n"
       "    language (str): Programming language of the sandbox.\n"
       "    additional_packages (list[str]): Packages installed when the sandbox was created.\n"
       "    sandbox (AsyncSandbox | None): The live E2B sandbox.\n"
       "    files (Filesystem | None): The sandbox's filesystem interface.\n"
       "    commands (Commands | None): The sandbox's command interface.\n")
      .method<init>()
      .classmethod<create>()
      .method<execute_code>()
      .staticmethod<format_execution_error>()
      .method<execute_command>()
      .method<set_timeout>()
      .property<sandbox_id>()
      .staticmethod<reset_transport_singleton>()
      .method<terminate>()
      .method<download_file>()
      .method<download_via_url>()
      .method<install_language_dependencies>()
      .method<upload_files>();
  py::object cls = c.build();
  E2BSandbox = cls;
  m.add("E2BSandbox", cls);
}
