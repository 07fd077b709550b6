// The local sandbox backend: one MCP run-python child process per sandbox (Deno running
// jsr:@pydantic/mcp-run-python), spoken to in line-delimited JSON-RPC 2.0 over its standard
// input and output. Attachments travel inside the code, written by a generated preamble.
//
// The exchange is blocking by design (the coroutines never suspend), but never unbounded and
// never shared:
//  * one thread at a time exchanges with a sandbox's child (the sandbox's own lock), so
//    threads never read each other's replies;
//  * every wait for the child has a deadline, handed to the request that waits: a run's
//    resolved timeout plus a grace period, a start-up bound for the handshake. A wait past its
//    deadline ends the child, so a late reply can never answer a later request; the next run
//    starts a fresh child;
//  * only the reply that carries the request's id is taken: notifications, stale replies and
//    replies to no request of ours are passed over. The child's standard error is drained
//    (line_channel.hpp, on child_process.hpp);
//  * a sandbox collected without terminate() stops its child, with a ResourceWarning, and a
//    short-lived thread reaps it.
//
// Each sandbox keeps its state on itself, as private attributes: `_popen_options` (the
// constructor's launcher options, which a restarted child is started with again) and `_state`
// (what belongs to the process the sandbox runs in: the lock, the pipes of the running child).
#include "backend_shared.hpp"
#include "line_channel.hpp"

#include <cmath>
#include <memory>

#include "../attachments.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;
using vt::code_interpreter::from_inference;
using namespace vt::code_sandbox;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kNoResponseFromMCP = "No response from MCP server";
constexpr const char* kServerNotStarted = "MCP server process not started";
constexpr const char* kMCPServerNotInitialized = "MCP server not initialized";
constexpr const char* kPydanticCodeExecutorOnlySupportsPython = "PydanticCodeExecutor only supports Python language";
constexpr const char* kExecutorIsNotInitialized = "Executor is not initialized";
constexpr const char* kErrorDuringMCPShutdown = "Error during MCP shutdown: {}";
constexpr const char* kFileDownloadNotSupported = "File download not supported for Pydantic MCP sandbox: {}";
constexpr const char* kFailedToInitializeServer = "Failed to initialize MCP server: {}";
constexpr const char* kStderrNote = "MCP server standard error (last lines):\n";
constexpr const char* kMessageNotAccepted = "MCP server did not accept a message within {} seconds";
constexpr const char* kNoResponseWithin = "No response from MCP server within {} seconds";
constexpr const char* kInitializationError = "MCP initialization error: {}";
constexpr const char* kCommunicationError = "MCP communication error: {}";
constexpr const char* kUploadDirNotText = "upload_dir must be a str or None, not {}";
constexpr const char* kFileNameNotText = "file name must be a str, not {}";
constexpr const char* kFailedToProcessFile = "Failed to process file {}: {}";
constexpr const char* kExecutionFailedWithStatus = "Execution failed with status: {}";
constexpr const char* kErrorParsingResponse = "Error parsing response: {}";
constexpr const char* kUnknownError = "Unknown error";
constexpr const char* kEmptyXMLResponse = "Empty XML response from MCP server";
constexpr const char* kExecutionExceededTimeout =
    "Execution exceeded timeout of {} seconds; the MCP server was stopped and the next run starts a new one, so the "
    "interpreter's state is reset";
constexpr const char* kValidationError = "Validation error: {}";
constexpr const char* kConnectionLost = "MCP server connection lost: {}";
constexpr const char* kExecutionFailed = "Execution failed: {}";
constexpr const char* kNotTerminated =
    "PydanticExecutorSandbox was not terminated; its MCP server (pid {}) is being stopped";
constexpr const char* kCannotCopy = "cannot copy or pickle {!r} object: it owns its MCP server process";
}  // namespace texts

Bound SandboxCls, MCPRequest, MCPResponse, CodeExecutionRequest;
Bound ValidationError, Language, DEFAULT_UPLOAD_DIR;
Bound b64encode, wall_time, Popen, PIPE, RLock;
Bound get_exec_path, pathsep, which, warn, Thread, reap_child_fn;
Bound one;
Bound supports_index_type{[] { return import_from("typing", "SupportsIndex"); }};  // typing.SupportsIndex
Bound no_return_type{[] { return import_from("typing", "NoReturn"); }};            // typing.NoReturn
// Tunable bounds, looked up at each use (tests shorten them).
Late STARTUP_TIMEOUT{"_STARTUP_TIMEOUT"}, REPLY_GRACE{"_REPLY_GRACE"}, REQUEST_TIMEOUT{"_REQUEST_TIMEOUT"};

// Their values, in seconds: the handshake's bound (which also covers the server's start-up,
// downloads on a first start included), and what a reply may take beyond a run's own timeout.
// A request no step bounds (a direct call) waits for the default run timeout plus the grace.
constexpr double kStartupTimeout = 120.0;
constexpr double kReplyGrace = 10.0;

// How long a child that got SIGTERM has before it is killed.
constexpr double kShutdownWait = 5.0;
// Bound for writing a notification (the child reads its input continuously).
constexpr double kNotifyWriteBound = 5.0;

// ---------------------------------------------------------------- small helpers

double seconds_of(py::handle value) {
  double s = PyFloat_AsDouble(value.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return s;
}

// None: no bound.
std::optional<double> bound_of(py::handle seconds) {
  if (seconds.is_none()) return std::nullopt;
  return seconds_of(seconds);
}

// Whole seconds print without a fraction ("35", not "35.0").
py::str seconds_text(double s) {
  if (std::isfinite(s) && std::floor(s) == s && std::fabs(s) < 1e15) return py::str(py::int_((long long)s));
  return py::str(py::float_(s));
}

[[noreturn]] void raise_with(py::handle type, py::handle message) { raise_instance(call(type, message)); }

py::object type_name(py::handle value) { return attr(py::type::of(value), "__name__"_n); }

// ---------------------------------------------------------------- the sandbox's own state

// What a sandbox holds that belongs to the process it runs in, kept on it as `_state`: the
// lock its exchanges take turns by, the channel of its child, and the wait allowed to the
// exchange in progress. A process forked from the sandbox's inherits the object, but not the
// child, the drain's thread or a pipe of its own: there the state is made afresh at its first
// use and the parent's child is forgotten (never signalled, its pipes never written). A
// sandbox made without the constructor gets its state at its first use too.
struct State {
  pid_t pid = ::getpid();
  py::object lock;  // a threading.RLock
  std::shared_ptr<child::Channel> channel;
  // Set by a step that bounds the request it makes (a run, the handshake) for the time of its
  // call of `_send_mcp_request`, so that the hook keeps its signature for an override. Unset:
  // the module's default bound.
  std::optional<std::optional<double>> limit;
  // Set when an exchange waited past its deadline and stopped the child: what tells a run
  // that outlived its bound from any other TimeoutError raised during it (an override's own,
  // a wrapped call's), after which the child is still running.
  bool overran = false;
  // Inherited by a forked process: the child and its pipes are the parent's.
  bool forked() const { return pid != ::getpid(); }
};

constexpr Held<State> state_slot{"vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox.State"};

// The state in use: the attribute's value keeps it alive while the caller holds it.
struct HeldState {
  py::object holder;
  State* st;
};

// The sandbox's state when it was made in this process, else null.
State* own_state(py::handle self) {
  State* st = state_slot.in(py::getattr(self, "_state"_n, py::none()));
  if (st && st->forked()) return nullptr;
  return st;
}

// The sandbox's state in this process, made now when it has none yet, or only the one of the
// process it was forked from.
HeldState state_of(py::handle self) {
  py::object holder = py::getattr(self, "_state"_n, py::none());
  State* st = state_slot.in(holder);
  if (st && !st->forked()) return {holder, st};
  if (st && st->channel && py::getattr(self, "mcp_process"_n, py::none()).ptr() == st->channel->proc().ptr())
    set_attr(self, "mcp_process"_n, py::none());  // the parent's child: a run here starts one of its own
  auto fresh = std::make_unique<State>();
  fresh->lock = RLock();
  State* raw = fresh.get();
  holder = state_slot.wrap(std::move(fresh));
  set_attr(self, "_state"_n, holder);
  return {holder, raw};
}

// Holds the sandbox's lock for a scope. It is re-entrant, so a step may call another that
// locks (a run that restarts the child runs the handshake); a thread that has to wait for it
// releases the GIL while it waits. The release keeps the error in flight.
class Exchanging {
 public:
  explicit Exchanging(py::handle self) {
    HeldState held = state_of(self);
    holder_ = held.holder;
    st_ = held.st;
    lock_ = st_->lock;
    call_method(lock_, "acquire"_n);
  }
  Exchanging(const Exchanging&) = delete;
  Exchanging& operator=(const Exchanging&) = delete;
  // A thread ended at exit unwinds through here with no Python left to release the lock with.
  ~Exchanging() noexcept(false) {
    if (!has_thread_state()) return;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), "release"_n.ptr());
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_WriteUnraisable(lock_.ptr());
    }
    PyErr_SetRaisedException(pending);
  }
  State& state() { return *st_; }

 private:
  Local<> holder_, lock_;
  State* st_ = nullptr;
};

// Bounds the exchanges of a scope (the previous bound comes back after it). Taken while the
// lock is held, so no other thread's exchange sees it.
class ExchangeLimit {
 public:
  ExchangeLimit(Exchanging& hold, std::optional<double> seconds) : st_(hold.state()), saved_(st_.limit) {
    st_.limit = seconds;
  }
  ExchangeLimit(const ExchangeLimit&) = delete;
  ExchangeLimit& operator=(const ExchangeLimit&) = delete;
  ~ExchangeLimit() { st_.limit = saved_; }

 private:
  State& st_;
  std::optional<std::optional<double>> saved_;
};

// ---------------------------------------------------------------- the channel of the child

std::shared_ptr<child::Channel> open_channel(State& st, py::handle proc) {
  st.channel = std::make_shared<child::Channel>(proc);
  return st.channel;
}

// The channel of the child `proc`; opened now when the sandbox has none for it (a handle
// put into `mcp_process` from outside).
std::shared_ptr<child::Channel> channel_of(State& st, py::handle proc) {
  if (st.channel && st.channel->proc().ptr() == proc.ptr()) return st.channel;
  return open_channel(st, proc);
}

// Closes the channel of the child `proc`: stops the drain and closes the three pipes.
// Returns the end of what the child wrote to its standard error.
std::string close_channel(py::handle self, py::handle proc) {
  std::string tail;
  State* st = own_state(self);
  if (st && st->channel && st->channel->proc().ptr() == proc.ptr()) {
    std::shared_ptr<child::Channel> ch = std::move(st->channel);
    tail = ch->stop_drain();
  }
  child::close_pipes(proc);
  return tail;
}

// ---------------------------------------------------------------- stopping the child

// SIGTERM, up to kShutdownWait seconds for the child to go, then SIGKILL; reaps it and closes
// its channel. Returns the end of what it wrote to its standard error.
std::string stop_process(py::handle self, py::handle proc) {
  child::stop_child(proc, kShutdownWait);
  return close_channel(self, proc);
}

// Ends the sandbox's child `proc` and forgets it. Used after an exchange that cannot be
// completed (a wait past its bound, an interruption: the reply may still come and must never
// answer a later request) and after a failed start. Returns the end of its standard error;
// an ordinary error while stopping leaves it empty.
std::string end_child(py::handle self, py::handle proc) {
  std::string tail;
  try {
    tail = stop_process(self, proc);
  } VT_CATCH_ALL {
    caught_exception();  // anything but an ordinary error goes on
  }
  if (attr(self, "mcp_process"_n).ptr() == proc.ptr()) set_attr(self, "mcp_process"_n, py::none());
  return tail;
}

// The child's last words travel with the error as a note.
void add_stderr_note(py::handle exc, const std::string& tail) { child::add_tail_note(exc, tail, texts::kStderrNote); }

[[noreturn]] void raise_timeout(py::handle message, const std::string& tail) {
  py::object exc = call(PyExc_TimeoutError, message);
  add_stderr_note(exc, tail);
  raise_instance(exc);
}

// ---------------------------------------------------------------- lines to the child

// Writes one notification to the child. A write that cannot finish within its bound leaves a
// partial message in the pipe: the child is ended and TimeoutError raised.
void send_notification(py::handle self, py::handle proc, const char* method) {
  Exchanging hold(self);
  std::shared_ptr<child::Channel> ch = channel_of(hold.state(), proc);
  bool done;
  try {
    done = ch->write(child::notification_line(method), child::deadline_after(kNotifyWriteBound));
  } catch (py::error_already_set& e) {
    Handled error(e);
    if (!error.is_exception()) end_child(self, proc);  // interrupted part-way through a message
    throw;
  }
  if (!done) {
    std::string tail = end_child(self, proc);
    raise_timeout(py::str(texts::kMessageNotAccepted).format(seconds_text(kNotifyWriteBound)), tail);
  }
}

// ---------------------------------------------------------------- the request exchange

constexpr Def send_mcp_request_def{
    "_send_mcp_request",
    {arg("self"), arg("method", str_type), arg("params", str_any_dict_type),
     arg("bypass_init_check", bool_type, false)},
    str_any_dict_type,
    "Send one JSON-RPC request to the child and return the result of its reply.\n\n"
    "Only the reply that carries the request's id is taken. The wait for it is bounded: by a\n"
    "run's timeout plus a grace period, by the start-up bound for the handshake, else by\n"
    "_REQUEST_TIMEOUT seconds; a wait past it stops the child and raises TimeoutError.\n"};
py::object send_mcp_request(Binds<send_mcp_request_def>, py::handle self, py::handle method, py::handle params,
                            py::handle bypass_init_check) {
  Exchanging hold(self);
  py::object proc = attr(self, "mcp_process"_n);
  if (!truthy(proc)) raise(PyExc_RuntimeError, texts::kServerNotStarted);
  if (!truthy(bypass_init_check) && !truthy(attr(self, "initialized"_n)))
    raise(PyExc_RuntimeError, texts::kMCPServerNotInitialized);
  py::object id = call_method(self, "_get_next_request_id"_n);
  py::object request = MCPRequest("id"_kw = id, "method"_kw = method, "params"_kw = params);

  const auto& limit = hold.state().limit;
  std::optional<double> bound = limit ? *limit : bound_of(REQUEST_TIMEOUT.get());
  child::Deadline deadline = child::deadline_after(bound);
  std::shared_ptr<child::Channel> ch = channel_of(hold.state(), proc);
  std::string line = ch->encode_line(call_method(request, "model_dump_json"_n));

  std::optional<py::object> response;
  try {
    response = child::exchange(*ch, line, id, deadline, MCPResponse, texts::kNoResponseFromMCP);
  } VT_CATCH_ALL {
    Handled error = caught_error();
    if (!error.is_exception()) end_child(self, proc);  // interrupted: the reply would come late
    error.rethrow();
  }
  if (!response) {
    hold.state().overran = true;
    std::string tail = end_child(self, proc);
    raise_timeout(py::str(texts::kNoResponseWithin).format(seconds_text(*bound)), tail);
  }

  py::object error = attr(*response, "error"_n);
  if (truthy(error)) {
    const char* text = method.equal(py::str("initialize")) ? texts::kInitializationError : texts::kCommunicationError;
    raise_with(PyExc_RuntimeError, py::str(text).format(error));
  }
  py::object result = attr(*response, "result"_n);
  if (truthy(result)) return result;
  return py::dict();
}

constexpr Def get_next_request_id_def{
    "_get_next_request_id", {arg("self")}, int_type, "Hand out the next JSON-RPC request id."};
py::object get_next_request_id(Binds<get_next_request_id_def>, py::handle self) {
  py::object next = attr(self, "request_id"_n) + one;
  set_attr(self, "request_id"_n, next);
  return next;
}

// The wait for the first reply also covers the server's start-up.
constexpr Def send_initialize_request_def{
    "_send_initialize_request", {arg("self")}, None, "The MCP handshake: initialize, then initialized."};
py::object send_initialize_request(Binds<send_initialize_request_def>, py::handle self) {
  py::dict capabilities;
  capabilities["tools"] = py::dict();
  py::dict client;
  client["name"] = "pydantic-code-executor";
  client["version"] = "1.0.0";
  py::dict params;
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = capabilities;
  params["clientInfo"] = client;
  Exchanging hold(self);
  ExchangeLimit bounded(hold, bound_of(STARTUP_TIMEOUT.get()));
  call_method(self, "_send_mcp_request"_n, "initialize", params, "bypass_init_check"_kw = true);
  send_notification(self, attr(self, "mcp_process"_n), "notifications/initialized");
  return py::none();
}

// ---------------------------------------------------------------- starting the child

// The `deno` distribution on PyPI puts Deno in the environment's scripts folder, which is on
// the search path only in an activated environment. The default program "deno" is looked up
// as the launcher would look it up; when it is not found there, the distribution's own binary
// is started instead (when it is installed). A program found on the path is used unchanged.
py::object program_to_start(py::handle program, py::handle options) {
  py::object given = py::reinterpret_borrow<py::object>(program);
  if (!PyUnicode_Check(program.ptr()) || !program.equal(py::str("deno"))) return given;
  if (options.contains("executable"_n)) return given;
  py::object search = call_method(pathsep, "join"_n, get_exec_path(call_method(options, "get"_n, "env")));
  if (!which(program, "path"_kw = search).is_none()) return given;
  Outcome bundled = attempt_call([] { return call_method(import("deno"), "find_deno_bin"_n); });
  if (bundled) return bundled.value;
  return given;
}

// The launcher's own options come after the pipes and text mode; one that repeats them is
// refused as a call statement refuses it.
py::object start_child(py::handle self, py::handle options) {
  py::list argv;
  argv.append(program_to_start(attr(self, "mcp_server_path"_n), options));
  for (py::handle item : attr(self, "mcp_args"_n)) argv.append(item);
  return call(Popen, argv, "stdin"_kw = PIPE, "stdout"_kw = PIPE, "stderr"_kw = PIPE, "text"_kw = true,
              "bufsize"_kw = 0, **options);
}

// Starts the child with the sandbox's launcher options and completes the handshake. No child
// is left behind, whatever ends the start (an interruption included); an ordinary error
// becomes the start's RuntimeError.
void start_server(py::handle self) {
  Caught err;
  try {
    py::object proc = start_child(self, py::getattr(self, "_popen_options"_n, py::dict()));
    set_attr(self, "mcp_process"_n, proc);
    Exchanging hold(self);
    open_channel(hold.state(), proc);  // drain standard error from the start
    call_method(self, "_send_initialize_request"_n);
    set_attr(self, "initialized"_n, py::bool_(true));
  } VT_CATCH_ALL {
    err = caught_error();
  }
  if (!err) return;
  std::string tail;
  py::object proc = attr(self, "mcp_process"_n);
  if (truthy(proc)) tail = end_child(self, proc);
  if (!err.is_exception()) err.rethrow();
  py::object exc = call(PyExc_RuntimeError, py::str(texts::kFailedToInitializeServer).format(err.value()));
  add_stderr_note(exc, tail);
  raise_instance_from(exc, *err);
}

constexpr Def init_def{"__init__",
                       {arg("self"), arg("mcp_server_path", or_none(str_type), None),
                        arg("language", str_type, python_language), varkw("kwargs", any_type)},
                       None,
                       "Start the run-python server and complete the MCP handshake.\n\n"
                       "Further keyword arguments go to subprocess.Popen (cwd, env, ...).\n\n"
                       "Raises:\n"
                       "    ValueError: The language is not Python.\n"
                       "    RuntimeError: The server could not be started or did not complete the handshake.\n"};
py::object init(Binds<init_def>, py::handle self, py::handle mcp_server_path, py::handle language, py::handle kwargs) {
  call(super_attr(SandboxCls, self, "__init__"), "language"_kw = language);
  set_attr(self, "initialized"_n, py::bool_(false));
  set_attr(self, "mcp_process"_n, py::none());
  set_attr(self, "request_id"_n, py::int_(0));
  if (truthy(mcp_server_path)) {
    set_attr(self, "mcp_server_path"_n, mcp_server_path);
  } else {
    set_attr(self, "mcp_server_path"_n, py::str("deno"));
  }
  py::list args;
  for (const char* arg : {"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
                          "jsr:@pydantic/mcp-run-python", "stdio"})
    args.append(arg);
  set_attr(self, "mcp_args"_n, args);
  set_attr(self, "_popen_options"_n, py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr())));
  state_of(self);
  if (call_method(language, "lower"_n).not_equal(python_language.made()))
    raise(PyExc_ValueError, texts::kPydanticCodeExecutorOnlySupportsPython);
  start_server(self);
  return py::none();
}

// ---------------------------------------------------------------- code execution

// The six preamble lines that write one attachment.
py::list upload_block(py::handle file, size_t i, py::handle upload_dir) {
  if (!upload_dir.is_none() && !PyUnicode_Check(upload_dir.ptr()))
    raise_with(PyExc_TypeError, py::str(texts::kUploadDirNotText).format(type_name(upload_dir)));
  py::object path = build_upload_path(attr(file, "filename"_n), upload_dir, DEFAULT_UPLOAD_DIR);
  if (!PyUnicode_Check(path.ptr()))
    raise_with(PyExc_TypeError, py::str(texts::kFileNameNotText).format(type_name(path)));
  py::object b64 = call_method(b64encode(attr(file, "data"_n)), "decode"_n, "ascii");
  // The path enters generated code as a literal of its text, so no name (and no str subclass
  // with its own __repr__) can become code.
  py::object p = text_literal(path);
  py::str v = py::str("content_{}").format(i);
  py::list lines;
  lines.append(py::str("{} = base64.b64decode('{}')").format(v, b64));
  lines.append(py::str("os.makedirs(os.path.dirname({}) or '.', exist_ok=True)").format(p));
  lines.append(py::str("with open({}, 'wb') as f:").format(p));
  lines.append(py::str("    f.write({})").format(v));
  lines.append(py::str("print('File uploaded: ' + {} + f' ({{len({})}} bytes)')").format(p, v));
  lines.append("");
  return lines;
}

constexpr Def prepare_code_with_files_def{
    "_prepare_code_with_files",
    {arg("self"), arg("code", str_type), arg("files", or_none(attachments_type)),
     arg("start_time", or_none(float_type), None), arg("upload_dir", or_none(str_type), None)},
    str_type,
    "The code to send: the attachment preamble, if any, then the caller's code."};
py::object prepare_code_with_files(Binds<prepare_code_with_files_def>, py::handle self, py::handle code,
                                   py::handle files, py::handle start_time, py::handle upload_dir) {
  if (!truthy(files)) return owned(code);
  py::list lines;
  lines.append("import base64");
  lines.append("import os");
  size_t i = 0;
  for (py::handle file : files) {
    Outcome block = attempt_call([&] { return upload_block(file, i, upload_dir); });
    if (!block) {
      py::object message = py::str(texts::kFailedToProcessFile).format(attr(file, "filename"_n), block.error.value());
      raise_instance_from(call(PyExc_RuntimeError, message), *block.error);
    }
    call_method(lines, "extend"_n, block.value);
    ++i;
  }
  return call_method(py::str("\n"), "join"_n, lines) + py::str("\n") + code;
}

constexpr Def extract_xml_tag_content_def{"_extract_xml_tag_content",
                                          {arg("self"), arg("xml_text", str_type), arg("tag", str_type)},
                                          str_type,
                                          "The text between the first <tag> and the following </tag>, or \"\"."};
py::object extract_xml_tag_content(Binds<extract_xml_tag_content_def>, py::handle self, py::handle xml_text,
                                   py::handle tag) {
  py::object open_tag = py::str("<{}>").format(tag);
  py::object close_tag = py::str("</{}>").format(tag);
  py::object start = call_method(xml_text, "find"_n, open_tag);
  if (start.equal(py::int_(-1))) return py::str("");
  start = start + py::int_(py::len(open_tag));
  py::object end = call_method(xml_text, "find"_n, close_tag, start);
  if (end.equal(py::int_(-1))) return py::str("");
  return xml_text[py::slice(start, end, py::none())];
}

py::object map_reply(py::handle self, py::handle xml_text, py::handle code, py::handle duration_ms) {
  py::object extract = attr(self, "_extract_xml_tag_content"_n);
  py::object status = extract(xml_text, "status");
  py::object output = extract(xml_text, "output");
  py::object return_value = extract(xml_text, "return_value");
  py::object error = extract(xml_text, "error");
  if (status.equal(py::str("success"))) {
    py::object stdout_text = output;
    if (truthy(return_value) && !return_value.equal(py::str("None"))) {
      if (truthy(stdout_text)) {
        stdout_text = stdout_text + py::str("\n") + return_value;
      } else {
        stdout_text = return_value;
      }
    }
    return call_method(ExecutionResult, "create"_n, "status"_kw = SUCCESS, "code"_kw = code, "stdout"_kw = stdout_text,
                       "duration_ms"_kw = duration_ms);
  }
  py::object message = error;
  if (!truthy(error)) message = py::str(texts::kExecutionFailedWithStatus).format(status);
  return call_method(ExecutionResult, "create"_n, "status"_kw = ERROR, "code"_kw = code, "stdout"_kw = output,
                     "stderr"_kw = message, "error"_kw = message, "duration_ms"_kw = duration_ms);
}

constexpr Def parse_xml_response_def{
    "_parse_xml_response",
    {arg("self"), arg("xml_text", str_type), arg("code", str_type), arg("duration_ms", int_type)},
    ExecutionResult,
    "Map the tool's tagged reply text to an ExecutionResult."};
py::object parse_xml_response(Binds<parse_xml_response_def>, py::handle self, py::handle xml_text, py::handle code,
                              py::handle duration_ms) {
  Outcome mapped = attempt_call([&] { return map_reply(self, xml_text, code, duration_ms); });
  if (mapped) return mapped.value;
  py::object message = py::str(texts::kErrorParsingResponse).format(mapped.error.value());
  return call_method(ExecutionResult, "create"_n, "status"_kw = ERROR, "code"_kw = code, "stderr"_kw = message,
                     "error"_kw = message, "duration_ms"_kw = duration_ms);
}

// The text of a tool result: the failure message when it is one.
py::object tool_error_text(py::handle result) {
  py::list no_content;
  no_content.append(py::dict());
  py::object first = call_method(result, "get"_n, "content", no_content)[py::int_(0)];
  py::object text = call_method(first, "get"_n, "text", texts::kUnknownError);
  if (text.is_none()) return py::str(texts::kUnknownError);
  if (PyUnicode_Check(text.ptr())) return text;
  return py::str(text);
}

// The guarded part of a run: the mapped result, or the failure message (a str) of a reply that
// carries no result.
py::object run_once(Exchanging& hold, py::handle self, py::handle code, py::handle files, py::handle upload_dir,
                    py::handle options, py::handle resolved, py::handle start_time) {
  py::object to_send = call_method(self, "_prepare_code_with_files"_n, code, files, start_time, upload_dir);
  // The request model accepts only "python"; the constructor accepts any letter case.
  py::object language = attr(self, "language"_n);
  if (PyUnicode_Check(language.ptr())) language = call_method(language, "lower"_n);
  py::object timeout = py::reinterpret_borrow<py::object>(resolved);
  if (resolved.is_none()) timeout = py::int_(0);
  // The caller's extra options come last; one that repeats a field is refused as a call
  // statement refuses it.
  py::object request =
      call(CodeExecutionRequest, "code"_kw = to_send, "language"_kw = language, "timeout"_kw = timeout, **options);

  py::dict arguments;
  arguments["python_code"] = attr(request, "code"_n);
  py::dict params;
  params["name"] = "run_python_code";
  params["arguments"] = arguments;

  // A run that outlived its timeout ended the child: this run starts a fresh one.
  if (!truthy(attr(self, "mcp_process"_n))) start_server(self);
  // The server bounds no run itself: the wait for the reply is the bound.
  std::optional<double> reply_bound;
  if (!resolved.is_none()) reply_bound = seconds_of(resolved) + seconds_of(REPLY_GRACE.get());
  py::object result;
  {
    ExchangeLimit bounded(hold, reply_bound);
    result = call_method(self, "_send_mcp_request"_n, "tools/call", params);
  }
  py::object duration = calculate_duration_ms(start_time);

  if (truthy(call_method(result, "get"_n, "isError", false))) return tool_error_text(result);
  py::list parts;
  for (py::handle item : call_method(result, "get"_n, "content", py::list())) {
    if (call_method(item, "get"_n, "type").equal(py::str("text"))) parts.append(call_method(item, "get"_n, "text", ""));
  }
  py::object reply = call_method(py::str(""), "join"_n, parts);
  if (!truthy(call_method(reply, "strip"_n))) return py::str(texts::kEmptyXMLResponse);
  return call_method(self, "_parse_xml_response"_n, reply, code, duration);
}

// `overran`: the run waited past its bound and its child was stopped.
py::str failure_message(const Caught& e, py::handle resolved, bool overran) {
  if (overran) return py::str(texts::kExecutionExceededTimeout).format(resolved);
  if (e.matches(PyExc_RuntimeError)) return py::str(e.value());
  if (e.matches(ValidationError)) return py::str(texts::kValidationError).format(e.value());
  if (e.matches(PyExc_BrokenPipeError) || e.matches(PyExc_EOFError) || e.matches(PyExc_ConnectionResetError))
    return py::str(texts::kConnectionLost).format(e.value());
  return py::str(texts::kExecutionFailed).format(e.value());
}

constexpr Def execute_code_def{
    "execute_code",
    {arg("self"), arg("code", str_type), arg("timeout", or_none(int_type), None),
     arg("files", or_none(attachments_type), None), arg("upload_dir", or_none(str_type), None),
     varkw("kwargs", any_type)},
    ExecutionResult,
    "Run Python code in the child, with the attachments written under upload_dir first.\n\n"
    "Failures of the run are results (status ERROR, or TIMEOUT when the reply does not come\n"
    "within the timeout plus a grace period; the server is then stopped, and the next run\n"
    "starts a new one).\n\n"
    "Raises:\n"
    "    RuntimeError: The sandbox is not initialized.\n"};
Coro execute_code(Binds<execute_code_def>, py::handle self, py::handle code, py::handle timeout, py::handle files,
                  py::handle upload_dir, py::handle kwargs) {
  Exchanging hold(self);
  if (!truthy(attr(self, "initialized"_n))) raise(PyExc_RuntimeError, texts::kExecutorIsNotInitialized);
  Local start_time = wall_time();
  Local resolved = resolve_timeout(timeout);
  hold.state().overran = false;
  Outcome run =
      attempt_call([&] { return run_once(hold, self, code, files, upload_dir, kwargs, resolved, start_time); });
  if (run && !PyUnicode_Check(run.value.ptr())) co_return run.value;
  Local status = ERROR.object(), message = run.value;
  if (!run) {
    // Only this run's own overrun is a TIMEOUT; any other TimeoutError is an ordinary failure.
    bool overran = hold.state().overran && run.error->matches(PyExc_TimeoutError);
    if (overran) status = TIMEOUT.object();
    message = failure_message(run.error, resolved, overran);
  }
  co_return ExecutionResult("status"_kw = status, "code"_kw = code, "error"_kw = message, "text"_kw = message,
                            "exit_code"_kw = 1, "duration_ms"_kw = calculate_duration_ms(start_time));
}

// ---------------------------------------------------------------- shutdown

constexpr Def terminate_def{
    "terminate", {arg("self")}, None, "Stop the child process (SIGTERM, SIGKILL after 5 seconds)."};
Coro terminate(Binds<terminate_def>, py::handle self) {
  Exchanging hold(self);
  Local proc = attr(self, "mcp_process"_n);
  if (truthy(proc)) {
    Outcome said = attempt_call([&] {
      if (truthy(attr(self, "initialized"_n))) send_notification(self, proc, "notifications/cancelled");
      return py::none();
    });
    if (!said) logger.warning(texts::kErrorDuringMCPShutdown, said.text());
    if (attr(self, "mcp_process"_n).ptr() == proc.ptr()) {  // still ours: the notification did not end it
      stop_process(self, proc);
      set_attr(self, "mcp_process"_n, py::none());
    }
  }
  set_attr(self, "initialized"_n, py::bool_(false));
  co_return py::none();
}

constexpr Def download_file_def{"download_file",
                                {arg("self"), arg("file_path", str_type)},
                                or_none(bytes_type),
                                "Files cannot be read back from this sandbox: logs a warning and returns None."};
Coro download_file(Binds<download_file_def>, py::handle self, py::handle file_path) {
  logger.warning(texts::kFileDownloadNotSupported, file_path);
  co_return py::none();
}

// The body of the thread that reaps a child stopped by the finaliser: the wait of terminate(),
// off the collector's path.
constexpr Def reap_child_def{"_reap_child", {arg("proc")}, None, "Wait for a stopped child; kill it if it stays."};
py::object reap_child(Binds<reap_child_def>, py::handle proc) {
  Outcome waited = attempt_call([&] { return call_method(proc, "wait"_n, "timeout"_kw = kShutdownWait); });
  if (!waited) {
    call_method(proc, "kill"_n);
    call_method(proc, "wait"_n);
  }
  return py::none();
}

// A sandbox collected without terminate(): its child is sent SIGTERM, its channel is closed
// at once, and a short-lived thread waits for it (SIGKILL after the same grace as
// terminate()). Like an unwaited subprocess, it says so with a ResourceWarning.
void finalize(py::handle self) {
  State* st = state_slot.in(py::getattr(self, "_state"_n, py::none()));
  if (st && st->forked()) return;
  py::object proc = py::getattr(self, "mcp_process"_n, py::none());
  if (proc.is_none() || !py::hasattr(proc, "poll"_n)) return;
  bool running = call_method(proc, "poll"_n).is_none();
  if (running) call_method(proc, "terminate"_n);
  close_channel(self, proc);
  if (!running) return;
  Outcome reaping = attempt_call([&] {
    py::object thread = Thread("target"_kw = reap_child_fn, "args"_kw = py::make_tuple(proc),
                               "name"_kw = "vorn-run-python-reaper", "daemon"_kw = true);
    return call_method(thread, "start"_n);
  });
  if (!reaping) call_method(proc, "kill"_n);  // no thread (interpreter shutdown): do not let it linger
  warn(py::str(texts::kNotTerminated).format(attr(proc, "pid"_n)), py::handle(PyExc_ResourceWarning),
       "source"_kw = self);
}

// A copy would share the child and its channel, and dropping the copy would stop the child
// and close the pipes under the original: a sandbox is neither copied nor pickled.
constexpr Def reduce_ex_def{"__reduce_ex__",
                            {posonly("self"), posonly("protocol", supports_index_type)},
                            no_return_type,
                            "Refused: a sandbox owns its child process, which a copy would share."};
py::object reduce_ex(Binds<reduce_ex_def>, py::handle self, py::handle protocol) {
  raise_with(PyExc_TypeError, py::str(texts::kCannotCopy).format(type_name(self)));
}

constexpr Def del_def{"__del__", {arg("self")}, None, "Stop the child of a sandbox dropped without terminate()."};
py::object del(Binds<del_def>, py::handle self) {
  try {
    finalize(self);
  } VT_CATCH_ALL {
    caught_error().discard_as_unraisable(owned(self));
  }
  return py::none();
}

}  // namespace

VT_MODULE("Local sandbox that runs Python code in an MCP run-python child process.") {
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";

  // The module's names, as its top-level imports would bind them.
  for (const char* name : {"base64", "json", "logging", "subprocess", "time"}) m.add(name, import(name));
  m.add("Any", any_type.object());
  py::object attachment = from_inference("vorn_inference.schema", "Attachment");
  m.add("Attachment", attachment);
  py::object BaseModel = import_from("pydantic", "BaseModel");
  py::object Field = import_from("pydantic", "Field");
  m.add("BaseModel", BaseModel);
  m.add("Field", Field);
  ValidationError = import_from("pydantic", "ValidationError");
  m.add("ValidationError", ValidationError.object());
  DEFAULT_UPLOAD_DIR = import_from(constants, "DEFAULT_UPLOAD_DIR");
  m.add("DEFAULT_UPLOAD_DIR", DEFAULT_UPLOAD_DIR.object());
  Language = import_from(constants, "Language");
  m.add("Language", Language.object());
  bind_shared(m, Reexport::yes);
  py::object BaseSandbox = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  m.add("BaseSandbox", BaseSandbox);
  py::object default_timeout = import_from(constants, "DEFAULT_EXECUTION_TIMEOUT");
  m.add("DEFAULT_EXECUTION_TIMEOUT", default_timeout);
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  b64encode = import_from("base64", "b64encode");
  wall_time = import_from("time", "time");
  Popen = import_from("subprocess", "Popen");
  PIPE = import_from("subprocess", "PIPE");
  get_exec_path = import_from("os", "get_exec_path");
  pathsep = import_from("os", "pathsep");
  which = import_from("shutil", "which");
  warn = import_from("warnings", "warn");
  Thread = import_from("threading", "Thread");
  RLock = import_from("threading", "RLock");
  one = py::int_(1);
  reap_child_fn = function<reap_child>();

  m.add("_STARTUP_TIMEOUT", py::float_(kStartupTimeout));
  m.add("_REPLY_GRACE", py::float_(kReplyGrace));
  // The default run timeout is the constants module's own figure, taken from there.
  m.add("_REQUEST_TIMEOUT", py::float_(seconds_of(default_timeout) + kReplyGrace));

  CodeExecutionRequest =
      ClassBuilder("CodeExecutionRequest", {BaseModel})
          .doc("Pydantic model for validating code execution requests.")
          .field("code", str_type.object(),
                 call(Field, py::ellipsis(), "min_length"_kw = 1, "description"_kw = "Python code to execute"))
          .field("language", str_type.object(),
                 call(Field, "default"_kw = "python", "pattern"_kw = "^python$",
                      "description"_kw = "Programming language"))
          .field("timeout", float_type.object(),
                 call(Field, "default"_kw = default_timeout, "ge"_kw = 0, "le"_kw = 300,
                      "description"_kw = "Execution timeout in seconds (advisory)"))
          .field("max_output_length", int_type.object(),
                 call(Field, "default"_kw = 10000, "ge"_kw = 1, "description"_kw = "Maximum output length"))
          .build();
  m.add("CodeExecutionRequest", CodeExecutionRequest.object());

  MCPRequest = ClassBuilder("MCPRequest", {BaseModel})
                   .doc("Model for MCP server requests.")
                   .field("jsonrpc", str_type.object(), py::str("2.0"))
                   .field("id", int_type.object())
                   .field("method", str_type.object())
                   .field("params", str_any_dict_type.object())
                   .build();
  m.add("MCPRequest", MCPRequest.object());

  MCPResponse = ClassBuilder("MCPResponse", {BaseModel})
                    .doc("Model for MCP server responses.")
                    .field("jsonrpc", str_type.object())
                    .field("id", int_type.object())
                    .field("result", optional(str_any_dict_type.made()), py::none())
                    .field("error", optional(str_any_dict_type.made()), py::none())
                    .build();
  m.add("MCPResponse", MCPResponse.object());

  ClassBuilder c("PydanticExecutorSandbox", {BaseSandbox});
  c.doc(
       "Pydantic MCP Code Executor.\n\n"
       "Runs Python code on this machine in an MCP run-python server (Deno running\n"
       "jsr:@pydantic/mcp-run-python, Python in Pyodide), started as a child process when the\n"
       "sandbox is constructed and spoken to in line-delimited JSON-RPC over its standard input\n"
       "and output. Attachments are written into each run by generated code. One thread at a\n"
       "time exchanges with the child; a run that outlives its timeout stops the child and the\n"
       "next run starts a new one. A sandbox collected without terminate() stops its child\n"
       "(with a ResourceWarning).\n\n"
       "Attributes:\n"
       "    language (str): The sandbox language, as given (any letter case of \"python\").\n"
       "    initialized (bool): True once the handshake has completed, until terminate().\n"
       "    mcp_process (subprocess.Popen | None): The child process while it runs.\n"
       "    request_id (int): The last JSON-RPC request id handed out.\n"
       "    mcp_server_path (str): The program started as the child (default \"deno\", found on\n"
       "        the search path, else the binary of the installed `deno` distribution).\n"
       "    mcp_args (list[str]): The arguments after the program.\n")
      .method<init>()
      .method<execute_code>()
      .method<terminate>()
      .method<download_file>()
      .method<extract_xml_tag_content>()
      .method<parse_xml_response>()
      .method<get_next_request_id>()
      .method<send_mcp_request>()
      .method<send_initialize_request>()
      .method<prepare_code_with_files>()
      .method<reduce_ex>()
      .method<del>();
  SandboxCls = c.build();
  m.add("PydanticExecutorSandbox", SandboxCls.object());
}
