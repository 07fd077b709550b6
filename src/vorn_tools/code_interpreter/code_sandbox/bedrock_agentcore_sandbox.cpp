// The Bedrock AgentCore backend: code and shell commands run in an AWS Bedrock AgentCore
// code-interpreter session that the sandbox starts on first use, through the asynchronous
// AWS SDK (aioboto3, service "bedrock-agentcore"); attachments go in with writeFiles and
// files come back with readFiles.
//
// One client serves a session from its start to terminate. It makes one attempt per
// request (a retried executeCode or writeFiles would run the caller's code again) and
// waits on a silent socket as long as the session lives, so that only the caller's bound
// ends a quiet run. A run's bound covers its request and the reading of its reply, and
// every reply stream is closed once read, so that none keeps a pooled connection. A download
// is bounded the same way, by the module's download timeout, so that a reply stream that never
// ends cannot hold the caller (or grow) for ever. terminate ends every operation in flight on
// the session at once, as a failed one.
#include "../attachments.hpp"
#include "backend_shared.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using vt::code_interpreter::from_inference;
using namespace vt::code_sandbox;

namespace {

Logger logger = Logger::core("vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingSdk =
    "aioboto3 is required for BedrockAgentCoreSandbox. Install it with: pip install 'vorn-tools[bedrock]'";
// The maker's core library (its logger manager) comes with no extra.
constexpr const char* kMissingCore =
    "vorn_core, the maker's core library, is required for BedrockAgentCoreSandbox. It is not on PyPI. Install it "
    "with: pip install -e standins (its development stand-in, from a checkout of vorn-tools), or install the "
    "maker's release";
// What an operation ended by terminate reports.
constexpr const char* kTerminated = "Sandbox was terminated";
constexpr const char* kBedrockAgentCoreSandboxInitializedInRegion =
    "BedrockAgentCoreSandbox initialized in region {} (lazy start)";
constexpr const char* kStartedBedrockSession = "Started Bedrock session {} with {}s timeout";
constexpr const char* kStoppedBedrockSession = "Stopped Bedrock session {}";
constexpr const char* kErrorStoppingSession = "Error stopping session: {}";
constexpr const char* kErrorClosingClientContext = "Error closing client context: {}";
constexpr const char* kFailedToStartSession = "Failed to start Bedrock session: {}";
constexpr const char* kSetTimeoutHasNo =
    "set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.";
constexpr const char* kFileUploadError = "File upload error: {}";
constexpr const char* kFailedToUploadFiles = "Failed to upload files: {}";
constexpr const char* kErrorParsingExecutionResponse = "Error parsing execution response: {}";
constexpr const char* kCodeExecutionExceededTimeout = "Code execution exceeded timeout of {}s";
constexpr const char* kCodeExecutionFailed = "Code execution failed: {}";
constexpr const char* kFailedToDownloadFile = "Failed to download file {}: {}";
constexpr const char* kDownloadExceededTimeout = "Download exceeded timeout of {} seconds";
constexpr const char* kErrorParsingFileResponse = "Error parsing file response: {}";
}  // namespace texts

Late aioboto3{"aioboto3"};  // tests may stand another SDK in
Late time_module{"time"};
// The bound of a download's request and the reading of its reply, in seconds, with a run
// timeout's rule (None: the default run timeout, 0 or less: no bound). A setting: read at
// each download.
Late DOWNLOAD_TIMEOUT{"_DOWNLOAD_TIMEOUT"};

Bound BotocoreConfig, ReadTimeoutError;
Bound ClientConfig, Operation, Field, ContentType, ErrorMessage;
Bound run_and_read_fn;  // the bounded part of a run, as a coroutine function
Bound read_file_fn;     // the request and reading of a download, likewise
Bound cls_self;         // the class, for super() in the constructor

Bound output_type{[] { return generic(tuple_type, {str_type, str_type, str_type}); }};  // tuple[str, str, str]
Bound default_region{[] { return attr(ClientConfig, "DEFAULT_REGION"_n); }};            // ClientConfig.DEFAULT_REGION
Bound default_session_timeout{
    [] { return attr(ClientConfig, "DEFAULT_SESSION_TIMEOUT"_n); }};  // ClientConfig.DEFAULT_SESSION_TIMEOUT

// ------------------------------------------------------------------ helpers

// A wait that gave up: the run's own bound, or the client's socket read limit.
bool is_timeout(const Caught& e) { return e.matches(PyExc_TimeoutError) || e.matches(ReadTimeoutError); }

// The awaitable of one invoke operation (named by its Operation member) on the session.
py::object invoke(py::handle self, py::handle operation, py::handle arguments) {
  py::object interpreter = attr(ClientConfig, "CODE_INTERPRETER_ID"_n), session_id = attr(self, "_session_id"_n),
             name = attr(Operation, operation);
  return call_method(attr(self, "_client"_n), "invoke_code_interpreter"_n, "codeInterpreterIdentifier"_kw = interpreter,
                     "sessionId"_kw = session_id, "name"_kw = name, "arguments"_kw = arguments);
}

// A reply's events are read with `async for`; this gives its iterator.
py::object events_of(py::handle stream) { return call_method(stream, "__aiter__"_n); }

// The result of the stream's next event (None when the event carries none), or the end marker.
Coro next_result(py::handle events) {
  Local event = co_await anext_or_end(events);
  if (is_end(event)) co_return event;
  co_return call_method(event, "get"_n, attr(Field, "RESULT"_n));
}

// An unread reply stream holds its pooled connection until the service has sent it all;
// every reading closes it, whether it ends early, fails or is cancelled.
void close_stream(py::handle reply) {
  py::object get = py::getattr(reply, "get"_n, py::none());
  if (get.is_none()) return;
  py::object stream = get(attr(Field, "STREAM"_n));
  if (!stream.is_none() && py::hasattr(stream, "close"_n)) call_method(stream, "close"_n);
}

// Ends every operation in flight on the session. Its reply may never come (the closed client
// does not wake a reader), so the operation's task is cancelled, which also closes its stream.
void end_runs(py::handle self) {
  for (py::handle task : py::list(attr(self, "_runs"_n))) call_method(task, "cancel"_n);
}

// Waits for a step up to `limit` (None: no bound); true when it ended within it.
Coro wait_step(py::handle task, py::handle limit) {
  Local tasks = py::make_tuple(task);
  co_await call_method(asyncio(), "wait"_n, tasks, "timeout"_kw = limit);
  co_return py::bool_(truthy(call_method(task, "done"_n)));
}

// A step still running when its wait ended (its limit expired, or its caller was cancelled)
// is cancelled and waited for, which is prompt. Its own error, if any, is read by the caller,
// or not wanted after all.
Coro settle_step(py::handle task, py::handle error) {
  bool running = !truthy(call_method(task, "done"_n));
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_GeneratorExit)) {
    // Closed (close(), or a pending task dropped with its loop): nothing can be awaited now. The
    // step is cancelled while its loop can still run it; a closed loop never will, and cancelling
    // there would only raise.
    if (running && !truthy(call_method(call_method(task, "get_loop"_n), "is_closed"_n))) call_method(task, "cancel"_n);
    co_return py::none();
  }
  if (running) {
    call_method(task, "cancel"_n);
    Local tasks = py::make_tuple(task);
    co_await call_method(asyncio(), "wait"_n, tasks);
  }
  if ((running || !error.is_none()) && !truthy(call_method(task, "cancelled"_n))) call_method(task, "exception"_n);
  co_return py::none();
}

// Runs one step of an operation (an upload, a run, a download) as a task in `runs`, the set
// of the session the operation began on, so that terminate can end it; waits for it up to
// `limit` (None: no bound). Gives the finished task (cancelled: ended by terminate), or None
// when the limit expired first. A cancelled caller cancels the step and waits for its end.
Coro run_step(py::handle self, py::handle runs, py::handle awaitable, py::handle limit) {
  Local task = call_method(asyncio(), "ensure_future"_n, awaitable);
  py::handle step = task;  // `co_return task` moves the Local out before the clean-up runs
  call_method(runs, "add"_n, step);
  Defer forget([&] { call_method(runs, "discard"_n, step); });
  // A session terminated since the operation began is gone for this step too.
  if (!runs.is(attr(self, "_runs"_n))) call_method(step, "cancel"_n);
  Local ended =
      co_await with_cleanup(wait_step(step, limit), [step](py::handle error) { return settle_step(step, error); });
  if (!truthy(ended)) co_return py::none();
  co_return task;
}

bool ended_by_terminate(py::handle step) { return truthy(call_method(step, "cancelled"_n)); }

// ------------------------------------------------------------------ construction

// `aioboto3.Session(aws_access_key_id=..., aws_secret_access_key=..., region_name=..., **extra)`:
// an extra setting that repeats one of the three is refused as the host refuses it.
py::object make_sdk_session(py::handle key_id, py::handle secret, py::handle region, py::handle extra) {
  py::object settings = truthy(extra) ? call(builtin("dict"), extra) : py::dict();
  return call(attr(aioboto3, "Session"_n), "aws_access_key_id"_kw = key_id, "aws_secret_access_key"_kw = secret,
              "region_name"_kw = region, **settings);
}

constexpr Def init_def{
    "__init__",
    {arg("self"), arg("region", str_type, default_region), arg("aws_access_key_id", or_none(str_type), None),
     arg("aws_secret_access_key", or_none(str_type), None), arg("language", str_type, python_language),
     arg("session_timeout", int_type, default_session_timeout),
     arg("aioboto3_session_kwargs", or_none(str_any_dict_type), None)},
    None,
    "Initialize the sandbox without any request to AWS.\n\n"
    "Args:\n"
    "    region: AWS region.\n"
    "    aws_access_key_id: Access key; None lets the SDK find credentials.\n"
    "    aws_secret_access_key: Secret key; None lets the SDK find credentials.\n"
    "    language: Must be Python (any letter case).\n"
    "    session_timeout: Session lifetime in seconds.\n"
    "    aioboto3_session_kwargs: Further keyword arguments for aioboto3.Session.\n\n"
    "Raises:\n"
    "    ValueError: The language is not Python.\n"};
py::object init(Binds<init_def>, py::handle self, py::handle region, py::handle aws_access_key_id,
                py::handle aws_secret_access_key, py::handle language, py::handle session_timeout,
                py::handle aioboto3_session_kwargs) {
  call(super_attr(cls_self, self, "__init__"), "language"_kw = language);
  if (!call_method(language, "lower"_n).equal(python_language)) {
    raise(PyExc_ValueError, call_method(attr(ErrorMessage, "UNSUPPORTED_LANGUAGE"_n), "format"_n, language));
  }
  set_attr(self, "region"_n, region);
  set_attr(self, "session_timeout"_n, session_timeout);
  set_attr(self, "aioboto3_session"_n,
           make_sdk_session(aws_access_key_id, aws_secret_access_key, region, aioboto3_session_kwargs));
  set_attr(self, "_client"_n, py::none());
  set_attr(self, "_client_context"_n, py::none());
  set_attr(self, "_session_id"_n, py::none());
  set_attr(self, "_is_started"_n, py::bool_(false));
  // The start in progress, which overlapping first uses wait for; made on the loop that
  // runs it, so that the object may be driven by one loop after another.
  set_attr(self, "_starting"_n, py::none());
  // The operations in flight on the current session, which terminate ends.
  set_attr(self, "_runs"_n, py::set());
  logger.info(texts::kBedrockAgentCoreSandboxInitializedInRegion, region);
  return py::none();
}

// ------------------------------------------------------------------ session lifecycle

// The client of one session: one attempt per request, and a socket read limit as long as
// the session's own lifetime (the SDK's default of 60 s would cut a quiet run short).
py::object client_config(py::handle self) {
  py::dict retries;
  retries["total_max_attempts"] = py::int_(1);
  py::object read_timeout = attr(self, "session_timeout"_n);
  return BotocoreConfig("retries"_kw = retries, "read_timeout"_kw = read_timeout);
}

// "bedrock-sandbox-" and the wall-clock time in whole seconds.
py::object session_name() {
  py::object seconds = call(builtin("int"), call_method(time_module, "time"_n));
  return py::object(attr(ClientConfig, "SESSION_NAME_PREFIX"_n)) + py::str(seconds);
}

Coro start_session(py::handle self) {
  Local sdk_session = attr(self, "aioboto3_session"_n);
  Local context =
      call_method(sdk_session, "client"_n, attr(ClientConfig, "AWS_SERVICE_NAME"_n), "config"_kw = client_config(self));
  set_attr(self, "_client_context"_n, context);
  Local client = co_await call_method(context, "__aenter__"_n);
  set_attr(self, "_client"_n, client);
  Local interpreter = attr(ClientConfig, "CODE_INTERPRETER_ID"_n), name = session_name(),
        lifetime = attr(self, "session_timeout"_n);
  Local reply =
      co_await call_method(client, "start_code_interpreter_session"_n, "codeInterpreterIdentifier"_kw = interpreter,
                           "name"_kw = name, "sessionTimeoutSeconds"_kw = lifetime);
  set_attr(self, "_session_id"_n, reply[attr(Field, "SESSION_ID"_n)]);
  set_attr(self, "_is_started"_n, py::bool_(true));
  logger.info(texts::kStartedBedrockSession, attr(self, "_session_id"_n), attr(self, "session_timeout"_n));
  co_return py::none();
}

Coro stop_session(py::handle self) {
  Local client = attr(self, "_client"_n), session_id = attr(self, "_session_id"_n);
  if (!truthy(client) || !truthy(session_id)) co_return py::none();
  Local interpreter = attr(ClientConfig, "CODE_INTERPRETER_ID"_n);
  co_await call_method(client, "stop_code_interpreter_session"_n, "codeInterpreterIdentifier"_kw = interpreter,
                       "sessionId"_kw = session_id);
  logger.info(texts::kStoppedBedrockSession, session_id);
  co_return py::none();
}

// A stop that fails only shows in the log: the client is closed all the same.
Coro stop_or_warn(py::handle self) {
  Outcome stopped = co_await attempt(stop_session(self));
  if (!stopped) logger.warning(texts::kErrorStoppingSession, stopped.text());
  co_return py::none();
}

Coro close_client(py::handle self) {
  Local context = attr(self, "_client_context"_n);
  if (context.is_none()) co_return py::none();
  Outcome closed =
      co_await attempt([&] { return call_method(context, "__aexit__"_n, py::none(), py::none(), py::none()); });
  if (!closed) logger.warning(texts::kErrorClosingClientContext, closed.text());
  co_return py::none();
}

// Stops the session, closes the client and forgets both. Shared by terminate and a failed
// start; the client is closed and the fields reset however the stop ends, even cancelled.
Coro clean_up(py::handle self) {
  Defer reset([&] {
    set_attr(self, "_is_started"_n, py::bool_(false));
    set_attr(self, "_client"_n, py::none());
    set_attr(self, "_client_context"_n, py::none());
    set_attr(self, "_session_id"_n, py::none());
    // Operations that began while the session was being stopped end too; those that hold
    // the old set and have not yet sent their next step see that it is no longer current.
    end_runs(self);
    set_attr(self, "_runs"_n, py::set());
  });
  co_await with_cleanup(stop_or_warn(self), [self](py::handle) { return close_client(self); });
  co_return py::none();
}

// `raise RuntimeError("Failed to start Bedrock session: ...") from error`.
[[noreturn]] void raise_start_failure(py::handle error) {
  py::object message =
      call_method(attr(ErrorMessage, "SESSION_START_FAILED"_n), "format"_n, call(builtin("str"), error));
  py::object failure = call(PyExc_RuntimeError, message);
  set_attr(failure, "__cause__"_n, error);
  raise_instance(failure);
}

// A start cut short (failed, or cancelled) leaves nothing open behind it.
Coro undo_start(py::handle self, py::handle error) {
  if (error.is_none()) co_return py::none();
  if (py::isinstance(error, PyExc_Exception)) logger.error(texts::kFailedToStartSession, text_of(error));
  co_await clean_up(self);
  co_return py::none();
}

// Starts the session for this caller and for those that wait on `_starting` meanwhile: the
// future ends with None, or with the start's error for them to share. A start cut short
// (cancelled) cancels it, and its waiters start again.
Coro lead_start(py::handle self) {
  Local done = call_method(call_method(asyncio(), "get_running_loop"_n), "create_future"_n);
  set_attr(self, "_starting"_n, done);
  Defer release([&] {
    if (done.is(attr(self, "_starting"_n))) set_attr(self, "_starting"_n, py::none());
    if (!truthy(call_method(done, "done"_n))) call_method(done, "cancel"_n);
  });
  Outcome started =
      co_await attempt(with_cleanup(start_session(self), [self](py::handle error) { return undo_start(self, error); }));
  if (!started) {
    call_method(done, "set_result"_n, started.error.value());
    raise_start_failure(started.error.value());
  }
  call_method(done, "set_result"_n, py::none());
  co_return py::none();
}

// One start per wave of overlapping callers, on whichever loop runs them: a caller that
// finds a start in progress on its loop waits for it and shares its outcome.
constexpr Def ensure_started_def{"_ensure_started",
                                 {arg("self")},
                                 None,
                                 "Start the code-interpreter session unless one is running.\n\n"
                                 "Raises:\n"
                                 "    RuntimeError: The session could not be started.\n"};
Coro ensure_started(Binds<ensure_started_def>, py::handle self) {
  for (;;) {
    if (truthy(attr(self, "_is_started"_n))) co_return py::none();
    Local pending = attr(self, "_starting"_n);
    if (pending.is_none() || !call_method(pending, "get_loop"_n).is(call_method(asyncio(), "get_running_loop"_n))) {
      break;
    }
    Local waited = py::make_tuple(pending);
    co_await call_method(asyncio(), "wait"_n, waited);  // never cancels the start itself
    if (truthy(call_method(pending, "cancelled"_n))) continue;
    Local failure = call_method(pending, "result"_n);
    if (!failure.is_none()) raise_start_failure(failure);
  }
  co_await lead_start(self);
  co_return py::none();
}

constexpr Def terminate_def{"terminate",
                            {arg("self")},
                            None,
                            "Stop the session and close the client; runs and downloads in flight end as failed."};
Coro terminate(Binds<terminate_def>, py::handle self) {
  if (!truthy(attr(self, "_is_started"_n))) co_return py::none();
  end_runs(self);  // at once, not after the service has answered the stop
  co_await clean_up(self);
  co_return py::none();
}

constexpr Def set_timeout_def{"set_timeout",
                              {arg("self"), arg("seconds", int_type)},
                              None,
                              "Has no effect: the session lifetime is fixed when it starts."};
Coro set_timeout(Binds<set_timeout_def>, py::handle self, py::handle seconds) {
  logger.warning(texts::kSetTimeoutHasNo, seconds);
  co_return py::none();
}

constexpr Def sandbox_id_def{
    "sandbox_id", {arg("self")}, or_none(str_type), "Return the current session identifier, or None."};
py::object sandbox_id(Binds<sandbox_id_def>, py::handle self) { return attr(self, "_session_id"_n); }

// ------------------------------------------------------------------ uploads

Coro send_files(py::handle self, py::handle arguments) {
  Local reply = co_await invoke(self, "WRITE_FILES"_n, arguments);
  Defer closer([&] { close_stream(reply); });
  Local stream = call_method(reply, "get"_n, attr(Field, "STREAM"_n));
  if (stream.is_none()) co_return py::none();
  Local events = events_of(stream);
  for (;;) {
    Local result = co_await next_result(events);
    if (is_end(result)) break;
    if (result.is_none()) continue;
    if (truthy(call_method(result, "get"_n, attr(Field, "IS_ERROR"_n))))
      logger.warning(texts::kFileUploadError, result);
  }
  co_return py::none();
}

constexpr Def upload_files_def{
    "_upload_files",
    {arg("self"), arg("files", or_none(attachments_type)), arg("upload_dir", or_none(str_type), None)},
    None,
    "Write the attachments into the session with one writeFiles request."};
Coro upload_files(Binds<upload_files_def>, py::handle self, py::handle files, py::handle upload_dir) {
  if (files.is_none() || !truthy(files)) co_return py::none();
  // An attachment that cannot become an entry fails the run before anything is sent.
  Local<py::list> content;
  for (py::handle attachment : files) {
    Local<py::dict> entry;
    entry[attr(Field, "PATH"_n)] = build_upload_path(attr(attachment, "filename"_n), upload_dir, py::none());
    entry[attr(Field, "BLOB"_n)] = attr(attachment, "data"_n);
    content.append(entry);
  }
  Local<py::dict> arguments;
  arguments[attr(Field, "CONTENT"_n)] = content;
  // All attachments in one request; a failed upload only shows in the log.
  Outcome sent = co_await attempt(send_files(self, arguments));
  if (!sent) logger.warning(texts::kFailedToUploadFiles, sent.text());
  co_return py::none();
}

// ------------------------------------------------------------------ code and commands

// The error text of a failed event: the last stderr line that names an error or exception.
py::object error_line(py::handle stderr_text) {
  py::list lines = call_method(call_method(stderr_text, "strip"_n), "split"_n, "\n");
  for (size_t i = lines.size(); i-- > 0;) {
    py::object line = lines[i];
    if (line.contains(py::str("Error")) || line.contains(py::str("Exception"))) return call_method(line, "strip"_n);
  }
  return py::str("");
}

constexpr Def parse_execution_response_def{"_parse_execution_response",
                                           {arg("self"), arg("response", str_any_dict_type)},
                                           output_type,
                                           "Read an executeCode reply: stdout, stderr and the error text."};
Coro parse_execution_response(Binds<parse_execution_response_def>, py::handle self, py::handle response) {
  Local stdout_text = py::str(""), stderr_text = py::str(""), error = py::str("");
  Caught err;
  try {
    Local events = events_of(response[attr(Field, "STREAM"_n)]);
    for (;;) {
      Local result = co_await next_result(events);
      if (is_end(result)) break;
      if (!truthy(result)) continue;
      Local event_stderr = py::str("");
      Local structured = call_method(result, "get"_n, attr(Field, "STRUCTURED_CONTENT"_n));
      if (truthy(structured)) {  // the latest output replaces the earlier
        stdout_text = call_method(structured, "get"_n, attr(Field, "STDOUT"_n), py::str(""));
        stderr_text = call_method(structured, "get"_n, attr(Field, "STDERR"_n), py::str(""));
        event_stderr = stderr_text;
      }
      // Any event flagged as an error fails the run, whether or not it says why.
      if (truthy(call_method(result, "get"_n, attr(Field, "IS_ERROR"_n)))) {
        Local line = py::str("");
        if (truthy(event_stderr)) line = error_line(event_stderr);
        if (truthy(line)) {
          error = line;
        } else if (!truthy(error)) {
          error = attr(ErrorMessage, "EXECUTION_FAILED"_n);
        }
      }
    }
  } VT_CATCH_ALL {
    err = caught_exception();
  }
  if (err) {
    if (is_timeout(err)) err.rethrow();  // the socket gave up: the run timed out
    error = err.text();
    logger.error(texts::kErrorParsingExecutionResponse, error);
    if (!truthy(error)) error = attr(ErrorMessage, "EXECUTION_FAILED"_n);
  }
  co_return py::make_tuple(stdout_text, stderr_text, error);
}

// The part of a run that the run's timeout bounds.
constexpr Def run_and_read_def{
    "_run_and_read", {arg("self"), arg("code")}, {}, "Send one executeCode request and read its reply."};
Coro run_and_read(Binds<run_and_read_def>, py::handle self, py::handle code) {
  Local<py::dict> arguments;
  // The service takes the language in lower case only.
  arguments[attr(Field, "LANGUAGE"_n)] = call_method(attr(self, "language"_n), "lower"_n);
  arguments[attr(Field, "CODE"_n)] = code;
  Local reply = co_await invoke(self, "EXECUTE_CODE"_n, arguments);
  Defer closer([&] { close_stream(reply); });
  Local parsed = co_await call_method(self, "_parse_execution_response"_n, reply);
  co_return parsed;
}

// The result of a run whose bound expired: `limit` is the one that did.
py::object timed_out(py::handle code, py::handle limit, py::handle start) {
  logger.warning(texts::kCodeExecutionExceededTimeout, limit);
  return call_method(ExecutionResult, "create"_n, "status"_kw = TIMEOUT, "code"_kw = code,
                     "error"_kw = call_method(attr(ErrorMessage, "EXECUTION_TIMEOUT"_n), "format"_n, limit),
                     "duration_ms"_kw = calculate_duration_ms(start));
}

py::object failed(py::handle code, py::handle error, py::handle start) {
  logger.error(texts::kCodeExecutionFailed, error);
  return call_method(ExecutionResult, "create"_n, "status"_kw = ERROR, "code"_kw = code, "error"_kw = error,
                     "duration_ms"_kw = calculate_duration_ms(start));
}

py::object read_result(py::handle run, py::handle code, py::handle start) {
  auto [stdout_text, stderr_text, error] = unpack<3>(call_method(run, "result"_n));
  py::handle status = truthy(error) ? ERROR : SUCCESS;
  return call_method(ExecutionResult, "create"_n, "status"_kw = status, "code"_kw = code, "stdout"_kw = stdout_text,
                     "stderr"_kw = stderr_text, "error"_kw = error, "duration_ms"_kw = calculate_duration_ms(start));
}

constexpr Def execute_code_def{
    "execute_code",
    {arg("self"), arg("code", str_type), arg("timeout", or_none(float_type), None),
     arg("files", or_none(attachments_type), None), arg("upload_dir", or_none(str_type), None)},
    ExecutionResult,
    "Execute code in the Bedrock AgentCore session.\n\n"
    "The attachments are written first (to their bare names unless upload_dir is given);\n"
    "the run and the reading of its output are bounded by the timeout (None: 30 seconds,\n"
    "0 or less: no limit).\n"};
Coro execute_code(Binds<execute_code_def>, py::handle self, py::handle code, py::handle timeout, py::handle files,
                  py::handle upload_dir) {
  co_await call_method(self, "_ensure_started"_n);
  Local limit = resolve_timeout(timeout);
  Local runs = attr(self, "_runs"_n);
  Local start = call_method(time_module, "time"_n);

  Local uploading = call_method(self, "_upload_files"_n, files, upload_dir);
  Local upload = co_await run_step(self, runs, uploading, py::none());
  if (ended_by_terminate(upload)) co_return failed(code, py::str(texts::kTerminated), start);
  Outcome uploaded = attempt_call([&] { return call_method(upload, "result"_n); });
  if (!uploaded) co_return failed(code, uploaded.text(), start);

  // The bound covers the request and the reading of its reply.
  Local running = run_and_read_fn(self, code);
  Local run = co_await run_step(self, runs, running, limit);
  if (run.is_none()) co_return timed_out(code, limit, start);
  if (ended_by_terminate(run)) co_return failed(code, py::str(texts::kTerminated), start);
  Outcome read = attempt_call([&] { return read_result(run, code, start); });
  if (read) co_return read.value;
  // The client gave up on a silent socket first: its read limit is the session's lifetime.
  if (is_timeout(read.error)) co_return timed_out(code, attr(self, "session_timeout"_n), start);
  co_return failed(code, read.text(), start);
}

// The Python program that runs `cmd` in the session's shell: environment entries first,
// every text written as a literal of its plain text (an enum member's value, never what its
// class's __repr__ says), the command's output and exit status passed on.
py::object command_program(py::handle cmd, py::handle env) {
  py::list parts;
  if (!env.is_none() && truthy(env)) {
    py::list lines;
    for (py::handle item : call_method(env, "items"_n)) {
      auto [key, value] = unpack<2>(item);
      lines.append(py::str("os.environ[{}] = {}").format(text_literal(key), text_literal(value)));
    }
    parts.append(py::str("import os\n"));
    parts.append(call_method(py::str("\n"), "join"_n, lines));
    parts.append(py::str("\n"));
  }
  parts.append(py::str("import subprocess\n_r = subprocess.run("));
  parts.append(text_literal(cmd));
  parts.append(
      py::str(", shell=True, capture_output=True, text=True)\nprint(_r.stdout, end='')\n"
              "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n"));
  return call_method(py::str(""), "join"_n, parts);
}

constexpr Def execute_command_def{"execute_command",
                                  {arg("self"), arg("cmd", str_type), kwonly("env", or_none(str_dict_type), None),
                                   kwonly("timeout", or_none(float_type), None)},
                                  ExecutionResult,
                                  "Execute a shell command through generated Python code."};
Coro execute_command(Binds<execute_command_def>, py::handle self, py::handle cmd, py::handle env, py::handle timeout) {
  Local program = command_program(cmd, env);
  Local result = co_await call_method(self, "execute_code"_n, program, "timeout"_kw = timeout);
  co_return result;
}

// ------------------------------------------------------------------ downloads

constexpr Def read_file_def{
    "_read_file", {arg("self"), arg("file_path")}, {}, "Send one readFiles request and read its reply."};
Coro read_file(Binds<read_file_def>, py::handle self, py::handle file_path) {
  Local<py::list> paths;
  paths.append(file_path);
  Local<py::dict> arguments;
  arguments[attr(Field, "PATHS"_n)] = paths;
  Local reply = co_await invoke(self, "READ_FILES"_n, arguments);
  Defer closer([&] { close_stream(reply); });
  Local data = co_await call_method(self, "_parse_file_response"_n, reply);
  co_return data;
}

constexpr Def download_file_def{"download_file",
                                {arg("self"), arg("file_path", str_type)},
                                or_none(bytes_type),
                                "Read one file of the running session; None when that fails, takes longer than\n"
                                "_DOWNLOAD_TIMEOUT seconds (the reply is then abandoned) or the file is empty.\n\n"
                                "Raises:\n"
                                "    RuntimeError: No session is running.\n"};
Coro download_file(Binds<download_file_def>, py::handle self, py::handle file_path) {
  if (!truthy(attr(self, "_is_started"_n))) raise(PyExc_RuntimeError, str(attr(ErrorMessage, "SESSION_NOT_STARTED"_n)));
  Local limit = resolve_timeout(DOWNLOAD_TIMEOUT.object());
  Local reading = read_file_fn(self, file_path);
  Local runs = attr(self, "_runs"_n);
  // A step past its limit is cancelled, which closes its reply stream.
  Local step = co_await run_step(self, runs, reading, limit);
  if (step.is_none()) {
    logger.warning(texts::kFailedToDownloadFile, file_path, py::str(texts::kDownloadExceededTimeout).format(limit));
    co_return py::none();
  }
  if (ended_by_terminate(step)) {
    logger.warning(texts::kFailedToDownloadFile, file_path, py::str(texts::kTerminated));
    co_return py::none();
  }
  Outcome read = attempt_call([&] { return call_method(step, "result"_n); });
  if (read) co_return read.value;
  logger.warning(texts::kFailedToDownloadFile, file_path, read.text());
  co_return py::none();
}

// The first non-empty content of the reply: events in order, items in order.
Coro first_file_content(py::handle self, py::handle reply) {
  Local stream = call_method(reply, "get"_n, attr(Field, "STREAM"_n));
  if (stream.is_none()) co_return py::none();
  Local events = events_of(stream);
  for (;;) {
    Local result = co_await next_result(events);
    if (is_end(result)) break;
    if (result.is_none() || !result.contains(attr(Field, "CONTENT"_n))) continue;
    Local items = result[attr(Field, "CONTENT"_n)];
    for (py::handle item : items) {
      Local data = call_method(self, "_extract_image_data"_n, item);
      if (truthy(data)) co_return data;
      data = call_method(self, "_extract_resource_data"_n, item);
      if (truthy(data)) co_return data;
    }
  }
  co_return py::none();
}

constexpr Def parse_file_response_def{"_parse_file_response",
                                      {arg("self"), arg("response_stream", str_any_dict_type)},
                                      or_none(bytes_type),
                                      "The first non-empty file content of a readFiles reply."};
Coro parse_file_response(Binds<parse_file_response_def>, py::handle self, py::handle response_stream) {
  Outcome content = co_await attempt(first_file_content(self, response_stream));
  if (content) co_return content.value;
  logger.error(texts::kErrorParsingFileResponse, content.text());
  co_return py::none();
}

py::object item_type(py::handle item) { return call_method(item, "get"_n, attr(Field, "TYPE"_n)); }

constexpr Def extract_image_data_def{"_extract_image_data",
                                     {arg("self"), arg("content_item", str_any_dict_type)},
                                     or_none(bytes_type),
                                     "The data of an image content item."};
py::object extract_image_data(Binds<extract_image_data_def>, py::handle self, py::handle content_item) {
  if (!item_type(content_item).equal(attr(ContentType, "IMAGE"_n))) return py::none();
  return call_method(content_item, "get"_n, attr(Field, "DATA"_n));
}

py::object utf8(py::handle text) { return call_method(text, "encode"_n, "utf-8"); }

// Neither is base64-decoded.
constexpr Def extract_resource_data_def{"_extract_resource_data",
                                        {arg("self"), arg("content_item", str_any_dict_type)},
                                        or_none(bytes_type),
                                        "The text (UTF-8) or else the blob of a resource content item."};
py::object extract_resource_data(Binds<extract_resource_data_def>, py::handle self, py::handle content_item) {
  if (!item_type(content_item).equal(attr(ContentType, "RESOURCE"_n))) return py::none();
  py::object resource = call_method(content_item, "get"_n, attr(Field, "RESOURCE"_n), py::dict());
  py::object text = call_method(resource, "get"_n, attr(Field, "TEXT"_n));
  if (truthy(text)) return py::isinstance<py::str>(text) ? utf8(text) : text;
  py::object blob = call_method(resource, "get"_n, attr(Field, "BLOB"_n));
  if (!truthy(blob)) return py::none();
  if (py::isinstance<py::bytes>(blob)) return blob;
  if (py::isinstance<py::str>(blob)) return utf8(blob);
  return py::none();
}

}  // namespace

VT_MODULE("Bedrock AgentCore sandbox implementation.") {
  // Only a host that imports this backend needs the AWS SDK.
  m.add("asyncio", import("asyncio"));
  m.add("time", import("time"));
  m.add("Any", typing_any());
  requiring(texts::kMissingSdk, [&] {
    m.add("aioboto3", import("aioboto3"));
    BotocoreConfig = import_from("botocore.config", "Config");
    ReadTimeoutError = import_from("botocore.exceptions", "ReadTimeoutError");
  });
  requiring(texts::kMissingCore, [&] { m.add("LoggerManager", import_from("vorn_core.utils", "LoggerManager")); });
  py::object attachment = from_inference("vorn_inference.schema", "Attachment");
  m.add("Attachment", attachment);

  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  ContentType = import_from(constants, "BedrockAgentCoreSandboxContentType");
  ErrorMessage = import_from(constants, "BedrockAgentCoreSandboxErrorMessage");
  Field = import_from(constants, "BedrockAgentCoreSandboxField");
  Operation = import_from(constants, "BedrockAgentCoreSandboxOperation");
  ClientConfig = import_from(constants, "BedrockClientConfig");
  py::object language_t = import_from(constants, "Language");
  m.add("ContentType", ContentType.object());
  m.add("ErrorMessage", ErrorMessage.object());
  m.add("Field", Field.object());
  m.add("Operation", Operation.object());
  m.add("ClientConfig", ClientConfig.object());
  m.add("Language", language_t);

  bind_shared(m, Reexport::yes);
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  m.add("CodeInterpreterSandbox", base);
  m.add("logger", logger.object());
  // The default run timeout is the constants module's own figure, taken from there.
  m.add("_DOWNLOAD_TIMEOUT", import_from(constants, "DEFAULT_EXECUTION_TIMEOUT"));

  run_and_read_fn = function<run_and_read>();
  read_file_fn = function<read_file>();

  ClassBuilder c("BedrockAgentCoreSandbox", {base});
  c.doc(
      "Sandbox implementation using AWS Bedrock AgentCore Code Interpreter.\n\n"
      "The code-interpreter session starts on the first execution and lives until terminate.\n\n"
      "Attributes:\n"
      "    language (str): Programming language of the sandbox (Python only).\n"
      "    region (str): AWS region of the service.\n"
      "    session_timeout (int): Lifetime of each session in seconds, fixed when it starts.\n"
      "    aioboto3_session (aioboto3.Session): SDK session carrying region, credentials and settings.\n");
  c.field("region", str_type.object())
      .field("aioboto3_session", attr(m.get("aioboto3"), "Session"_n))
      .field("session_timeout", int_type.object())
      .field("_client", any_type.object())
      .field("_client_context", any_type.object())
      .field("_session_id", or_none(str_type))
      .field("_is_started", bool_type.object());

  c.method<init>()
      .method<ensure_started>()
      .method<execute_code>()
      .method<execute_command>()
      .method<set_timeout>()
      .property<sandbox_id>()
      .method<parse_execution_response>()
      .method<upload_files>()
      .method<download_file>()
      .method<extract_image_data>()
      .method<extract_resource_data>()
      .method<parse_file_response>()
      .method<terminate>();
  py::object cls = c.build();
  cls_self = cls;
  m.add("BedrockAgentCoreSandbox", cls);
}
