// The Bedrock AgentCore backend: code and shell commands run in an AWS Bedrock AgentCore
// code-interpreter session that the sandbox starts on first use, through the asynchronous
// AWS SDK (aioboto3, service "bedrock-agentcore"); attachments go in with writeFiles and
// files come back with readFiles.
//
// One client serves a session from its start to terminate. It makes one attempt per
// request (a retried executeCode or writeFiles would run the caller's code again) and
// waits on a silent socket as long as the session lives, so that only the caller's bound
// ends a quiet run. A run's bound covers its request and the reading of its reply, and
// every reply stream is closed once read, so that none keeps a pooled connection.
// terminate ends every operation in flight on the session at once, as a failed one.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger = Logger::core("vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox");

Late aioboto3{"aioboto3"};  // tests may stand another SDK in
Late time_module{"time"};

Bound BotocoreConfig, ReadTimeoutError;
Bound ExecutionResult, SUCCESS, ERROR_, TIMEOUT;
Bound build_upload_path, calculate_duration_ms, resolve_timeout;
Bound ClientConfig, Operation, Field, ContentType, ErrorMessage, PYTHON;
Bound run_and_read_fn;  // the bounded part of a run, as a coroutine function
Bound read_file_fn;     // the request and reading of a download, likewise
Bound cls_self;         // the class, for super() in the constructor

py::object none() { return py::none(); }

// ------------------------------------------------------------------ helpers

// A wait that gave up: the run's own bound, or the client's socket read limit.
bool is_timeout(const py::error_already_set& e) { return e.matches(PyExc_TimeoutError) || e.matches(ReadTimeoutError); }

// The awaitable of one invoke operation on the session.
py::object invoke(py::handle self, py::handle operation, py::handle arguments) {
  return self.attr("_client").attr("invoke_code_interpreter")(
      py::arg("codeInterpreterIdentifier") = ClientConfig.attr("CODE_INTERPRETER_ID"),
      py::arg("sessionId") = self.attr("_session_id"), py::arg("name") = operation, py::arg("arguments") = arguments);
}

// A reply's events are read with `async for`; this gives its iterator.
py::object events_of(py::handle stream) { return stream.attr("__aiter__")(); }

// The result of the stream's next event (None when the event carries none), or the end marker.
Coro next_result(py::object events) {
  py::object event = co_await anext_or_end(events);
  if (is_end(event)) co_return event;
  co_return event.attr("get")(Field.attr("RESULT"));
}

// Runs `fn` on scope exit, with any error being raised kept as it was.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() {
    PyObject* pending = PyErr_GetRaisedException();
    try {
      fn();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("bedrock_agentcore_sandbox clean-up");
    } catch (...) {
    }
    PyErr_SetRaisedException(pending);
  }
};
template <class F>
OnExit(F) -> OnExit<F>;

// An unread reply stream holds its pooled connection until the service has sent it all;
// every reading closes it, whether it ends early, fails or is cancelled.
void close_stream(py::handle reply) {
  py::object get = py::getattr(reply, "get", none());
  if (get.is_none()) return;
  py::object stream = get(Field.attr("STREAM"));
  if (!stream.is_none() && py::hasattr(stream, "close")) stream.attr("close")();
}

// `a, b, c = value`, with the host's own error texts.
std::vector<py::object> unpack3(py::handle value) {
  std::vector<py::object> out;
  for (py::handle item : value) {
    if (out.size() == 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    out.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (out.size() < 3) raise(PyExc_ValueError, format("not enough values to unpack (expected 3, got {})", out.size()));
  return out;
}

// What an operation ended by terminate reports.
constexpr const char* TERMINATED = "Sandbox was terminated";

// Ends every operation in flight on the session. Its reply may never come (the closed client
// does not wake a reader), so the operation's task is cancelled, which also closes its stream.
void end_runs(py::handle self) {
  for (py::handle task : py::list(self.attr("_runs"))) task.attr("cancel")();
}

// Runs one step of an operation (an upload, a run, a download) as a task in `runs`, the set
// of the session the operation began on, so that terminate can end it; waits for it up to
// `limit` (None: no bound). Gives the finished task (cancelled: ended by terminate), or None
// when the limit expired first. A cancelled caller cancels the step and waits for its end.
Coro run_step(py::handle self, py::object runs, py::object awaitable, py::object limit) {
  py::object task = asyncio().attr("ensure_future")(awaitable);
  runs.attr("add")(task);
  OnExit forget{[runs, task] { runs.attr("discard")(task); }};
  // A session terminated since the operation began is gone for this step too.
  if (!runs.is(self.attr("_runs"))) task.attr("cancel")();
  std::optional<py::error_already_set> interrupted;
  try {
    co_await asyncio().attr("wait")(py::make_tuple(task), py::arg("timeout") = limit);
  } catch (...) {
    interrupted = caught_error();
  }
  bool expired = !truthy(task.attr("done")());
  if (expired) {
    task.attr("cancel")();
    co_await asyncio().attr("wait")(py::make_tuple(task));  // its clean-up is prompt
  }
  // The step's own error, if any, is read by the caller, or not wanted after all.
  if ((expired || interrupted) && !truthy(task.attr("cancelled")())) task.attr("exception")();
  if (interrupted) throw *interrupted;
  if (expired) co_return none();
  co_return task;
}

bool ended_by_terminate(py::handle step) { return truthy(step.attr("cancelled")()); }

// ------------------------------------------------------------------ construction

// `aioboto3.Session(aws_access_key_id=..., aws_secret_access_key=..., region_name=..., **extra)`,
// with the host's error for an extra setting that repeats one of the three.
py::object make_sdk_session(py::handle key_id, py::handle secret, py::handle region, py::handle extra) {
  py::object session_cls = aioboto3.attr("Session");
  py::dict kwargs;
  kwargs["aws_access_key_id"] = key_id;
  kwargs["aws_secret_access_key"] = secret;
  kwargs["region_name"] = region;
  if (!extra.is_none() && truthy(extra)) {
    py::object settings = builtin("dict")(extra);
    for (py::handle key : settings) {
      if (kwargs.contains(key)) {
        py::object module = py::getattr(session_cls, "__module__", none());
        py::object name = py::getattr(session_cls, "__qualname__", none());
        if (name.is_none()) {
          name = py::str(session_cls);
        } else if (!module.is_none() && !py::str("builtins").equal(module)) {
          name = py::str("{}.{}").format(module, name);
        }
        raise_instance(py::handle(PyExc_TypeError)(
            py::str("{}() got multiple values for keyword argument '{}'").format(name, key)));
      }
      kwargs[key] = settings[key];
    }
  }
  return session_cls(**kwargs);
}

// __init__(self, region, aws_access_key_id, aws_secret_access_key, language, session_timeout,
//          aioboto3_session_kwargs)
py::object init(Args& a) {
  py::handle self = a["self"], language = a["language"];
  super_attr(cls_self, self, "__init__")(py::arg("language") = language);
  if (!language.attr("lower")().equal(PYTHON)) {
    raise_instance(py::handle(PyExc_ValueError)(ErrorMessage.attr("UNSUPPORTED_LANGUAGE").attr("format")(language)));
  }
  self.attr("region") = a["region"];
  self.attr("session_timeout") = a["session_timeout"];
  self.attr("aioboto3_session") =
      make_sdk_session(a["aws_access_key_id"], a["aws_secret_access_key"], a["region"], a["aioboto3_session_kwargs"]);
  self.attr("_client") = none();
  self.attr("_client_context") = none();
  self.attr("_session_id") = none();
  self.attr("_is_started") = py::bool_(false);
  // The start in progress, which overlapping first uses wait for; made on the loop that
  // runs it, so that the object may be driven by one loop after another.
  self.attr("_starting") = none();
  // The operations in flight on the current session, which terminate ends.
  self.attr("_runs") = py::set();
  logger.info("BedrockAgentCoreSandbox initialized in region {} (lazy start)", a["region"]);
  return none();
}

// ------------------------------------------------------------------ session lifecycle

// The client of one session: one attempt per request, and a socket read limit as long as
// the session's own lifetime (the SDK's default of 60 s would cut a quiet run short).
py::object client_config(py::handle self) {
  py::dict retries;
  retries["total_max_attempts"] = py::int_(1);
  return BotocoreConfig(py::arg("retries") = retries, py::arg("read_timeout") = self.attr("session_timeout"));
}

// "bedrock-sandbox-" and the wall-clock time in whole seconds.
py::object session_name() {
  py::object seconds = builtin("int")(time_module.attr("time")());
  return py::object(ClientConfig.attr("SESSION_NAME_PREFIX")) + py::str(seconds);
}

Coro start_session(py::handle self) {
  py::object context =
      self.attr("aioboto3_session")
          .attr("client")(ClientConfig.attr("AWS_SERVICE_NAME"), py::arg("config") = client_config(self));
  self.attr("_client_context") = context;
  py::object client = co_await context.attr("__aenter__")();
  self.attr("_client") = client;
  py::object reply = co_await client.attr("start_code_interpreter_session")(
      py::arg("codeInterpreterIdentifier") = ClientConfig.attr("CODE_INTERPRETER_ID"), py::arg("name") = session_name(),
      py::arg("sessionTimeoutSeconds") = self.attr("session_timeout"));
  self.attr("_session_id") = reply[Field.attr("SESSION_ID")];
  self.attr("_is_started") = py::bool_(true);
  logger.info("Started Bedrock session {} with {}s timeout", self.attr("_session_id"), self.attr("session_timeout"));
  co_return none();
}

Coro stop_session(py::handle self) {
  py::object client = self.attr("_client"), session_id = self.attr("_session_id");
  if (!truthy(client) || !truthy(session_id)) co_return none();
  co_await client.attr("stop_code_interpreter_session")(
      py::arg("codeInterpreterIdentifier") = ClientConfig.attr("CODE_INTERPRETER_ID"),
      py::arg("sessionId") = session_id);
  logger.info("Stopped Bedrock session {}", session_id);
  co_return none();
}

// Stops the session, closes the client and forgets both. Shared by terminate and a failed
// start; the client is closed and the fields reset however the stop ends, even cancelled.
Coro clean_up(py::handle self) {
  OnExit reset{[self] {
    self.attr("_is_started") = py::bool_(false);
    self.attr("_client") = none();
    self.attr("_client_context") = none();
    self.attr("_session_id") = none();
    // Operations that began while the session was being stopped end too; those that hold
    // the old set and have not yet sent their next step see that it is no longer current.
    end_runs(self);
    self.attr("_runs") = py::set();
  }};
  std::optional<py::error_already_set> interrupted;
  try {
    Outcome stopped = co_await attempt(stop_session(self));
    if (!stopped) logger.warning("Error stopping session: {}", stopped.text());
  } catch (...) {
    interrupted = caught_error();
  }
  py::object context = self.attr("_client_context");
  if (!context.is_none()) {
    Outcome closed = co_await attempt([&] { return context.attr("__aexit__")(none(), none(), none()); });
    if (!closed) logger.warning("Error closing client context: {}", closed.text());
  }
  if (interrupted) throw *interrupted;
  co_return none();
}

// `raise RuntimeError("Failed to start Bedrock session: ...") from error`.
[[noreturn]] void raise_start_failure(py::handle error) {
  py::object message = ErrorMessage.attr("SESSION_START_FAILED").attr("format")(builtin("str")(error));
  py::object failure = py::handle(PyExc_RuntimeError)(message);
  failure.attr("__cause__") = error;
  raise_instance(failure);
}

// Starts the session for this caller and for those that wait on `_starting` meanwhile: the
// future ends with None, or with the start's error for them to share. A start cut short
// (cancelled) cancels it, and its waiters start again.
Coro lead_start(py::handle self) {
  py::object done = asyncio().attr("get_running_loop")().attr("create_future")();
  self.attr("_starting") = done;
  OnExit release{[self, done] {
    if (done.is(self.attr("_starting"))) self.attr("_starting") = none();
    if (!truthy(done.attr("done")())) done.attr("cancel")();
  }};
  std::optional<py::error_already_set> err;
  try {
    co_await start_session(self);
  } catch (...) {
    err = caught_error();
  }
  if (!err) {
    done.attr("set_result")(none());
    co_return none();
  }
  // A start cut short (failed, or cancelled) leaves nothing open behind it.
  bool ordinary = is_exception(*err);
  if (ordinary) logger.error("Failed to start Bedrock session: {}", text_of(*err));
  co_await clean_up(self);
  if (!ordinary) throw *err;
  done.attr("set_result")(err->value());
  raise_start_failure(err->value());
}

// async def _ensure_started(self) -> None
//
// One start per wave of overlapping callers, on whichever loop runs them: a caller that
// finds a start in progress on its loop waits for it and shares its outcome.
Coro ensure_started(Args a) {
  py::handle self = a["self"];
  for (;;) {
    if (truthy(self.attr("_is_started"))) co_return none();
    py::object pending = self.attr("_starting");
    if (pending.is_none() || !pending.attr("get_loop")().is(asyncio().attr("get_running_loop")())) break;
    co_await asyncio().attr("wait")(py::make_tuple(pending));  // never cancels the start itself
    if (truthy(pending.attr("cancelled")())) continue;
    py::object failure = pending.attr("result")();
    if (!failure.is_none()) raise_start_failure(failure);
  }
  co_await lead_start(self);
  co_return none();
}

// async def terminate(self) -> None
Coro terminate(Args a) {
  py::handle self = a["self"];
  if (!truthy(self.attr("_is_started"))) co_return none();
  end_runs(self);  // at once, not after the service has answered the stop
  co_await clean_up(self);
  co_return none();
}

// async def set_timeout(self, seconds: int) -> None
Coro set_timeout(Args a) {
  logger.warning("set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.",
                 a["seconds"]);
  co_return none();
}

py::object sandbox_id(Args& a) { return a["self"].attr("_session_id"); }

// ------------------------------------------------------------------ uploads

Coro send_files(py::handle self, py::object arguments) {
  py::object reply = co_await invoke(self, Operation.attr("WRITE_FILES"), arguments);
  OnExit closer{[reply] { close_stream(reply); }};
  py::object stream = reply.attr("get")(Field.attr("STREAM"));
  if (stream.is_none()) co_return none();
  py::object events = events_of(stream);
  for (;;) {
    py::object result = co_await next_result(events);
    if (is_end(result)) break;
    if (result.is_none()) continue;
    if (truthy(result.attr("get")(Field.attr("IS_ERROR")))) logger.warning("File upload error: {}", result);
  }
  co_return none();
}

// async def _upload_files(self, files, upload_dir=None) -> None
Coro upload_files(Args a) {
  py::handle self = a["self"], files = a["files"];
  if (files.is_none() || !truthy(files)) co_return none();
  // An attachment that cannot become an entry fails the run before anything is sent.
  py::list content;
  for (py::handle attachment : files) {
    py::dict entry;
    entry[Field.attr("PATH")] = build_upload_path(attachment.attr("filename"), a["upload_dir"], none());
    entry[Field.attr("BLOB")] = attachment.attr("data");
    content.append(entry);
  }
  py::dict arguments;
  arguments[Field.attr("CONTENT")] = content;
  // All attachments in one request; a failed upload only shows in the log.
  Outcome sent = co_await attempt(send_files(self, arguments));
  if (!sent) logger.warning("Failed to upload files: {}", sent.text());
  co_return none();
}

// ------------------------------------------------------------------ code and commands

// The error text of a failed event: the last stderr line that names an error or exception.
py::object error_line(py::handle stderr_) {
  py::list lines = stderr_.attr("strip")().attr("split")("\n");
  for (size_t i = lines.size(); i-- > 0;) {
    py::object line = lines[i];
    if (line.contains(py::str("Error")) || line.contains(py::str("Exception"))) return line.attr("strip")();
  }
  return py::str("");
}

// async def _parse_execution_response(self, response) -> tuple[str, str, str]
Coro parse_execution_response(Args a) {
  py::handle response = a["response"];
  py::object stdout_ = py::str(""), stderr_ = py::str(""), error = py::str("");
  std::optional<py::error_already_set> err;
  try {
    py::object events = events_of(response[Field.attr("STREAM")]);
    for (;;) {
      py::object result = co_await next_result(events);
      if (is_end(result)) break;
      if (!truthy(result)) continue;
      py::object event_stderr = py::str("");
      py::object structured = result.attr("get")(Field.attr("STRUCTURED_CONTENT"));
      if (truthy(structured)) {  // the latest output replaces the earlier
        stdout_ = structured.attr("get")(Field.attr("STDOUT"), py::str(""));
        stderr_ = structured.attr("get")(Field.attr("STDERR"), py::str(""));
        event_stderr = stderr_;
      }
      // Any event flagged as an error fails the run, whether or not it says why.
      if (truthy(result.attr("get")(Field.attr("IS_ERROR")))) {
        py::object line = py::str("");
        if (truthy(event_stderr)) line = error_line(event_stderr);
        if (truthy(line)) {
          error = line;
        } else if (!truthy(error)) {
          error = ErrorMessage.attr("EXECUTION_FAILED");
        }
      }
    }
  } catch (...) {
    err = caught_exception();
  }
  if (err) {
    if (is_timeout(*err)) throw *err;  // the socket gave up: the run timed out
    py::str text = text_of(*err);
    logger.error("Error parsing execution response: {}", text);
    error = text;
    if (!truthy(error)) error = ErrorMessage.attr("EXECUTION_FAILED");
  }
  co_return py::make_tuple(stdout_, stderr_, error);
}

// The bounded part of a run: the executeCode request and the reading of its reply.
Coro run_and_read(Args a) {
  py::handle self = a["self"];
  py::dict arguments;
  // The service takes the language in lower case only.
  arguments[Field.attr("LANGUAGE")] = self.attr("language").attr("lower")();
  arguments[Field.attr("CODE")] = a["code"];
  py::object reply = co_await invoke(self, Operation.attr("EXECUTE_CODE"), arguments);
  OnExit closer{[reply] { close_stream(reply); }};
  py::object parsed = co_await self.attr("_parse_execution_response")(reply);
  co_return parsed;
}

// The result of a run whose bound expired: `limit` is the one that did.
py::object timed_out(py::handle code, py::handle limit, py::handle start) {
  logger.warning("Code execution exceeded timeout of {}s", limit);
  return ExecutionResult.attr("create")(py::arg("status") = TIMEOUT, py::arg("code") = code,
                                        py::arg("error") = ErrorMessage.attr("EXECUTION_TIMEOUT").attr("format")(limit),
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

py::object failed(py::handle code, py::handle error, py::handle start) {
  logger.error("Code execution failed: {}", error);
  return ExecutionResult.attr("create")(py::arg("status") = ERROR_, py::arg("code") = code, py::arg("error") = error,
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

py::object read_result(py::handle run, py::handle code, py::handle start) {
  std::vector<py::object> out = unpack3(run.attr("result")());
  py::handle status = truthy(out[2]) ? ERROR_ : SUCCESS;
  return ExecutionResult.attr("create")(py::arg("status") = status, py::arg("code") = code, py::arg("stdout") = out[0],
                                        py::arg("stderr") = out[1], py::arg("error") = out[2],
                                        py::arg("duration_ms") = calculate_duration_ms(start));
}

// async def execute_code(self, code, timeout=None, files=None, upload_dir=None) -> ExecutionResult
Coro execute_code(Args a) {
  py::handle self = a["self"], code = a["code"];
  co_await self.attr("_ensure_started")();
  py::object limit = resolve_timeout(a["timeout"]);
  py::object runs = self.attr("_runs");
  py::object start = time_module.attr("time")();

  py::object upload = co_await run_step(self, runs, self.attr("_upload_files")(a["files"], a["upload_dir"]), none());
  if (ended_by_terminate(upload)) co_return failed(code, py::str(TERMINATED), start);
  Outcome uploaded = attempt_call([&] { return upload.attr("result")(); });
  if (!uploaded) co_return failed(code, uploaded.text(), start);

  // The bound covers the request and the reading of its reply.
  py::object run = co_await run_step(self, runs, run_and_read_fn(self, code), limit);
  if (run.is_none()) co_return timed_out(code, limit, start);
  if (ended_by_terminate(run)) co_return failed(code, py::str(TERMINATED), start);
  Outcome read = attempt_call([&] { return read_result(run, code, start); });
  if (read) co_return read.value;
  // The client gave up on a silent socket first: its read limit is the session's lifetime.
  if (is_timeout(*read.error)) co_return timed_out(code, self.attr("session_timeout"), start);
  co_return failed(code, read.text(), start);
}

// The Python program that runs `cmd` in the session's shell: environment entries first,
// every text written as a literal by repr, the command's output and exit status passed on.
py::object command_program(py::handle cmd, py::handle env) {
  py::list parts;
  if (!env.is_none() && truthy(env)) {
    py::list lines;
    for (py::handle item : env.attr("items")()) {
      py::object key = item[py::int_(0)], value = item[py::int_(1)];
      lines.append(py::str("os.environ[{}] = {}").format(py::repr(key), py::repr(value)));
    }
    parts.append(py::str("import os\n"));
    parts.append(py::str("\n").attr("join")(lines));
    parts.append(py::str("\n"));
  }
  parts.append(py::str("import subprocess\n_r = subprocess.run("));
  parts.append(py::repr(cmd));
  parts.append(
      py::str(", shell=True, capture_output=True, text=True)\nprint(_r.stdout, end='')\n"
              "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n"));
  return py::str("").attr("join")(parts);
}

// async def execute_command(self, cmd, *, env=None, timeout=None) -> ExecutionResult
Coro execute_command(Args a) {
  py::object program = command_program(a["cmd"], a["env"]);
  py::object result = co_await a["self"].attr("execute_code")(program, py::arg("timeout") = a["timeout"]);
  co_return result;
}

// ------------------------------------------------------------------ downloads

// The readFiles request and the reading of its reply.
Coro read_file(Args a) {
  py::handle self = a["self"], file_path = a["file_path"];
  py::dict arguments;
  py::list paths;
  paths.append(file_path);
  arguments[Field.attr("PATHS")] = paths;
  py::object reply = co_await invoke(self, Operation.attr("READ_FILES"), arguments);
  OnExit closer{[reply] { close_stream(reply); }};
  py::object data = co_await self.attr("_parse_file_response")(reply);
  co_return data;
}

// async def download_file(self, file_path: str) -> bytes | None
Coro download_file(Args a) {
  py::handle self = a["self"], file_path = a["file_path"];
  if (!truthy(self.attr("_is_started"))) raise(PyExc_RuntimeError, str(ErrorMessage.attr("SESSION_NOT_STARTED")));
  py::object step = co_await run_step(self, self.attr("_runs"), read_file_fn(self, file_path), none());
  if (ended_by_terminate(step)) {
    logger.warning("Failed to download file {}: {}", file_path, py::str(TERMINATED));
    co_return none();
  }
  Outcome read = attempt_call([&] { return step.attr("result")(); });
  if (read) co_return read.value;
  logger.warning("Failed to download file {}: {}", file_path, read.text());
  co_return none();
}

// The first non-empty content of the reply: events in order, items in order.
Coro first_file_content(py::handle self, py::handle reply) {
  py::object stream = reply.attr("get")(Field.attr("STREAM"));
  if (stream.is_none()) co_return none();
  py::object events = events_of(stream);
  for (;;) {
    py::object result = co_await next_result(events);
    if (is_end(result)) break;
    if (result.is_none() || !result.contains(Field.attr("CONTENT"))) continue;
    for (py::handle item : result[Field.attr("CONTENT")]) {
      py::object data = self.attr("_extract_image_data")(item);
      if (truthy(data)) co_return data;
      data = self.attr("_extract_resource_data")(item);
      if (truthy(data)) co_return data;
    }
  }
  co_return none();
}

// async def _parse_file_response(self, response_stream) -> bytes | None
Coro parse_file_response(Args a) {
  Outcome content = co_await attempt(first_file_content(a["self"], a["response_stream"]));
  if (content) co_return content.value;
  logger.error("Error parsing file response: {}", content.text());
  co_return none();
}

py::object item_type(py::handle item) { return item.attr("get")(Field.attr("TYPE")); }

// def _extract_image_data(self, content_item) -> bytes | None
py::object extract_image_data(Args& a) {
  py::handle item = a["content_item"];
  if (!item_type(item).equal(ContentType.attr("IMAGE"))) return none();
  return item.attr("get")(Field.attr("DATA"));
}

py::object utf8(py::handle text) { return text.attr("encode")("utf-8"); }

// def _extract_resource_data(self, content_item) -> bytes | None
// Text first, the blob as fallback; neither is base64-decoded.
py::object extract_resource_data(Args& a) {
  py::handle item = a["content_item"];
  if (!item_type(item).equal(ContentType.attr("RESOURCE"))) return none();
  py::object resource = item.attr("get")(Field.attr("RESOURCE"), py::dict());
  py::object text = resource.attr("get")(Field.attr("TEXT"));
  if (truthy(text)) return py::isinstance<py::str>(text) ? utf8(text) : text;
  py::object blob = resource.attr("get")(Field.attr("BLOB"));
  if (!truthy(blob)) return none();
  if (py::isinstance<py::bytes>(blob)) return blob;
  if (py::isinstance<py::str>(blob)) return utf8(blob);
  return none();
}

}  // namespace

VT_MODULE("Bedrock AgentCore sandbox implementation.") {
  // Only a host that imports this backend needs the AWS SDK.
  m.add("asyncio", import("asyncio"));
  m.add("time", import("time"));
  m.add("Any", typing_any());
  m.add("aioboto3", import("aioboto3"));
  BotocoreConfig = import_from("botocore.config", "Config");
  ReadTimeoutError = import_from("botocore.exceptions", "ReadTimeoutError");
  m.add("LoggerManager", import_from("vorn_core.utils", "LoggerManager"));
  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  m.add("Attachment", attachment);

  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  ContentType = import_from(constants, "BedrockAgentCoreSandboxContentType");
  ErrorMessage = import_from(constants, "BedrockAgentCoreSandboxErrorMessage");
  Field = import_from(constants, "BedrockAgentCoreSandboxField");
  Operation = import_from(constants, "BedrockAgentCoreSandboxOperation");
  ClientConfig = import_from(constants, "BedrockClientConfig");
  py::object language_t = import_from(constants, "Language");
  PYTHON = language_t.attr("PYTHON");
  m.add("ContentType", ContentType.object());
  m.add("ErrorMessage", ErrorMessage.object());
  m.add("Field", Field.object());
  m.add("Operation", Operation.object());
  m.add("ClientConfig", ClientConfig.object());
  m.add("Language", language_t);

  const char* models = "vorn_tools.code_interpreter.code_sandbox.models";
  ExecutionResult = import_from(models, "ExecutionResult");
  py::object status_t = import_from(models, "ExecutionStatus");
  SUCCESS = status_t.attr("SUCCESS");
  ERROR_ = status_t.attr("ERROR");
  TIMEOUT = status_t.attr("TIMEOUT");
  m.add("ExecutionResult", ExecutionResult.object());
  m.add("ExecutionStatus", status_t);
  py::object base = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "CodeInterpreterSandbox");
  m.add("CodeInterpreterSandbox", base);
  const char* utils = "vorn_tools.code_interpreter.code_sandbox.utils";
  build_upload_path = import_from(utils, "build_upload_path");
  calculate_duration_ms = import_from(utils, "calculate_duration_ms");
  resolve_timeout = import_from(utils, "resolve_timeout");
  m.add("build_upload_path", build_upload_path.object());
  m.add("calculate_duration_ms", calculate_duration_ms.object());
  m.add("resolve_timeout", resolve_timeout.object());
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  run_and_read_fn = coroutine_function(
      {"_run_and_read", {arg("self"), arg("code")}, {}, "Send one executeCode request and read its reply."},
      run_and_read);
  read_file_fn = coroutine_function(
      {"_read_file", {arg("self"), arg("file_path")}, {}, "Send one readFiles request and read its reply."}, read_file);

  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bytes_t = builtin("bytes");
  py::object any_t = typing_any(), none_v = py::none();
  py::object dict_any = generic(builtin("dict"), {str_t, any_t});
  py::object files_t = optional(generic(builtin("list"), {attachment}));
  py::object result_t = ExecutionResult.object();

  ClassBuilder c("BedrockAgentCoreSandbox", {base});
  c.doc(
      "Sandbox implementation using AWS Bedrock AgentCore Code Interpreter.\n\n"
      "The code-interpreter session starts on the first execution and lives until terminate.\n\n"
      "Attributes:\n"
      "    language (str): Programming language of the sandbox (Python only).\n"
      "    region (str): AWS region of the service.\n"
      "    session_timeout (int): Lifetime of each session in seconds, fixed when it starts.\n"
      "    aioboto3_session (aioboto3.Session): SDK session carrying region, credentials and settings.\n");
  c.field("region", str_t)
      .field("aioboto3_session", m.get("aioboto3").attr("Session"))
      .field("session_timeout", int_t)
      .field("_client", any_t)
      .field("_client_context", any_t)
      .field("_session_id", optional(str_t))
      .field("_is_started", builtin("bool"));

  c.method("__init__",
           {arg("self"), arg("region", str_t, ClientConfig.attr("DEFAULT_REGION")),
            arg("aws_access_key_id", optional(str_t), none_v), arg("aws_secret_access_key", optional(str_t), none_v),
            arg("language", str_t, PYTHON.object()),
            arg("session_timeout", int_t, ClientConfig.attr("DEFAULT_SESSION_TIMEOUT")),
            arg("aioboto3_session_kwargs", optional(dict_any), none_v)},
           none_v,
           "Initialize the sandbox without any request to AWS.\n\n"
           "Args:\n"
           "    region: AWS region.\n"
           "    aws_access_key_id: Access key; None lets the SDK find credentials.\n"
           "    aws_secret_access_key: Secret key; None lets the SDK find credentials.\n"
           "    language: Must be Python (any letter case).\n"
           "    session_timeout: Session lifetime in seconds.\n"
           "    aioboto3_session_kwargs: Further keyword arguments for aioboto3.Session.\n\n"
           "Raises:\n"
           "    ValueError: The language is not Python.\n",
           init)
      .coroutine("_ensure_started", {arg("self")}, none_v,
                 "Start the code-interpreter session unless one is running.\n\n"
                 "Raises:\n"
                 "    RuntimeError: The session could not be started.\n",
                 ensure_started)
      .coroutine("execute_code",
                 {arg("self"), arg("code", str_t), arg("timeout", optional(float_t), none_v),
                  arg("files", files_t, none_v), arg("upload_dir", optional(str_t), none_v)},
                 result_t,
                 "Execute code in the Bedrock AgentCore session.\n\n"
                 "The attachments are written first (to their bare names unless upload_dir is given);\n"
                 "the run and the reading of its output are bounded by the timeout (None: 30 seconds,\n"
                 "0 or less: no limit).\n",
                 execute_code)
      .coroutine(
          "execute_command",
          {arg("self"), arg("cmd", str_t), kwonly("env", optional(generic(builtin("dict"), {str_t, str_t})), none_v),
           kwonly("timeout", optional(float_t), none_v)},
          result_t, "Execute a shell command through generated Python code.", execute_command)
      .coroutine("set_timeout", {arg("self"), arg("seconds", int_t)}, none_v,
                 "Has no effect: the session lifetime is fixed when it starts.", set_timeout)
      .property("sandbox_id", optional(str_t), "Return the current session identifier, or None.", sandbox_id)
      .coroutine("_parse_execution_response", {arg("self"), arg("response", dict_any)},
                 generic(builtin("tuple"), {str_t, str_t, str_t}),
                 "Read an executeCode reply: stdout, stderr and the error text.", parse_execution_response)
      .coroutine("_upload_files", {arg("self"), arg("files", files_t), arg("upload_dir", optional(str_t), none_v)},
                 none_v, "Write the attachments into the session with one writeFiles request.", upload_files)
      .coroutine("download_file", {arg("self"), arg("file_path", str_t)}, optional(bytes_t),
                 "Read one file of the running session; None when that fails or it is empty.\n\n"
                 "Raises:\n"
                 "    RuntimeError: No session is running.\n",
                 download_file)
      .method("_extract_image_data", {arg("self"), arg("content_item", dict_any)}, optional(bytes_t),
              "The data of an image content item.", extract_image_data)
      .method("_extract_resource_data", {arg("self"), arg("content_item", dict_any)}, optional(bytes_t),
              "The text (UTF-8) or else the blob of a resource content item.", extract_resource_data)
      .coroutine("_parse_file_response", {arg("self"), arg("response_stream", dict_any)}, optional(bytes_t),
                 "The first non-empty file content of a readFiles reply.", parse_file_response)
      .coroutine("terminate", {arg("self")}, none_v,
                 "Stop the session and close the client; runs and downloads in flight end as failed.", terminate);
  py::object cls = c.build();
  cls_self = cls;
  m.add("BedrockAgentCoreSandbox", cls);
}
