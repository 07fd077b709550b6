// The local sandbox backend: one MCP run-python child process per sandbox (Deno running
// jsr:@pydantic/mcp-run-python), spoken to in line-delimited JSON-RPC 2.0 over its standard
// input and output. Attachments travel inside the code, written by a generated preamble.
//
// The exchange is blocking by design (the coroutines never suspend, so two runs on one
// sandbox can never interleave on the pipes), but never unbounded:
//  * the child's standard error is drained by a thread of its own, so a chatty child never
//    blocks on a full pipe;
//  * every wait for the child (writing a message, reading a reply line) has a deadline: a
//    run's resolved timeout plus a grace period, a start-up bound for the handshake. A wait
//    that passes its deadline ends the child, so a late reply can never be taken as the
//    answer to a later request;
//  * notifications and stale replies (an id below the current one) are skipped while the
//    reply is awaited.
#include "vorn/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>

using namespace vt;

namespace {

constexpr const char* kModule = "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox";
Logger module_log(kModule);

// Module state: the module's own namespace (imported names are looked up there at use, as a
// Python module would) and the classes it defines.
py::handle Globals;
py::handle SandboxCls;
py::handle MCPRequestCls, MCPResponseCls, CodeExecutionRequestCls;

// How long a child that got SIGTERM has before it is killed.
constexpr double kShutdownWait = 5.0;
// Bound for writing a notification (the child reads its input continuously).
constexpr double kNotifyWriteBound = 5.0;
constexpr const char* kChannelAttr = "_vorn_channel";
constexpr const char* kCapsuleName = "vorn_tools.pydantic_executor_sandbox.channel";

py::object G(const char* name) {
  PyObject* v = PyDict_GetItemString(Globals.ptr(), name);
  if (!v) raise(PyExc_NameError, format("name '{}' is not defined", name));
  return py::reinterpret_borrow<py::object>(v);
}

double seconds_of(py::handle value) {
  double s = PyFloat_AsDouble(value.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return s;
}

double tunable_seconds(const char* name) { return seconds_of(G(name)); }

[[noreturn]] void raise_py(py::handle type, py::object msg) {
  raise_instance(py::reinterpret_borrow<py::object>(type)(msg));
}

[[noreturn]] void raise_errno(int err) {
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// Whole seconds print without a fraction ("35", not "35.0").
py::str seconds_text(double s) {
  if (std::isfinite(s) && std::floor(s) == s && std::fabs(s) < 1e15) return py::str(std::to_string((long long)s));
  return py::str(py::float_(s));
}

// What CPython says when a call repeats a keyword argument.
[[noreturn]] void raise_repeated_keyword(py::handle callee, py::handle key) {
  py::object module = py::getattr(callee, "__module__", py::none());
  py::object qualname = py::getattr(callee, "__qualname__", py::str("?"));
  py::str who = (module.is_none() || module.equal(py::str("builtins"))) ? py::str("{}()").format(qualname)
                                                                        : py::str("{}.{}()").format(module, qualname);
  raise_py(PyExc_TypeError, py::str("{} got multiple values for keyword argument '{}'").format(who, key));
}

// `callee(**fixed, **extra)`, with the repeated-keyword error of a call statement.
py::object call_with(py::handle callee, py::tuple args, py::dict fixed, py::handle extra) {
  for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
    if (fixed.contains(item.first)) raise_repeated_keyword(callee, item.first);
    fixed[item.first] = item.second;
  }
  return py::reinterpret_borrow<py::object>(callee)(*args, **fixed);
}

// ---------------------------------------------------------------- pipes

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  double s = std::max(0.0, *seconds);
  if (s > 1e9) return std::nullopt;  // far enough to be no bound at all
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Waits until `fd` is ready for `events`; false when the deadline passed first. Readiness
// includes hang-up and error: the next read or write reports them.
bool wait_fd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    pollfd p{fd, events, 0};
    int r, err;
    {
      py::gil_scoped_release nogil;
      r = ::poll(&p, 1, timeout_ms);
      err = errno;
    }
    if (r > 0) return true;
    if (r == 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    if (err == EINTR) {
      check_signals();
      continue;
    }
    raise_errno(err);
  }
}

// Writes all of `data` to a non-blocking fd; false when the deadline passed first.
bool write_all(int fd, std::string_view data, const Deadline& deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    int err = errno;
    if (err == EINTR) {
      check_signals();
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      raise_errno(err);
    }
  }
  return true;
}

// Reads the child's standard error until it ends, keeping only a short tail for diagnostics.
// Works on its own duplicate of the descriptor, so closing the pipe's file object can never
// pull the descriptor from under it.
class StderrDrain {
 public:
  explicit StderrDrain(int src) {
    fd_ = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) raise_errno(errno);
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
      int err = errno;
      ::close(fd_);
      raise_errno(err);
    }
    thread_ = std::thread([this] { run(); });
  }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;
  ~StderrDrain() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string tail() {
    std::lock_guard<std::mutex> lock(mu_);
    return tail_;
  }

 private:
  static constexpr size_t kTail = 4096;

  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) {
        // Asked to stop (the child has been reaped): take what it left in the pipe, within
        // reason, so the tail is complete.
        for (size_t taken = 0; taken < (1u << 20);) {
          ssize_t n = read_some();
          if (n <= 0) break;
          taken += static_cast<size_t>(n);
        }
        return;
      }
      if (!p[0].revents) continue;
      if (read_some() == 0) return;
    }
  }

  // One read into the tail: >0 bytes read, 0 at the end, <0 nothing available or an error.
  ssize_t read_some() {
    char buf[65536];
    ssize_t n;
    do {
      n = ::read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      tail_.append(buf, static_cast<size_t>(n));
      if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return 0;  // a broken pipe ends the drain like its end does
    }
    return n;
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::string tail_;
};

// Per child: the bytes read past the last reply line, the stderr drain, the text codec of the
// pipes, and the bound of the exchange in progress. Hangs on the child-process handle, so it
// lives exactly as long as the handle.
struct Channel {
  std::string pending;
  size_t scanned = 0;
  std::unique_ptr<StderrDrain> drain;
  std::string in_encoding = "utf-8", in_errors = "strict", out_encoding = "utf-8", out_errors = "strict";
  bool bound_set = false;
  std::optional<double> bound;  // seconds; none: no bound

  // The next line from `fd` without its "\n"; at the end of the stream the rest (possibly
  // empty). None when the deadline passed first.
  std::optional<std::string> read_line(int fd, const Deadline& deadline) {
    for (;;) {
      size_t pos = pending.find('\n', scanned);
      if (pos != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        scanned = 0;
        return line;
      }
      scanned = pending.size();
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        std::string rest = std::move(pending);
        pending.clear();
        scanned = 0;
        return rest;
      }
      int err = errno;
      if (err == EINTR) {
        check_signals();
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
      } else {
        raise_errno(err);
      }
    }
  }
};

void destroy_channel(PyObject* capsule) { delete static_cast<Channel*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

int fileno_of(py::handle stream) { return stream.attr("fileno")().cast<int>(); }

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_errno(errno);
}

std::string text_attr(py::handle stream, const char* name, const char* fallback) {
  py::object v = py::getattr(stream, name, py::none());
  return py::isinstance<py::str>(v) ? v.cast<std::string>() : std::string(fallback);
}

// The channel of a child-process handle, made on first use. Returns the capsule (which keeps
// the channel alive) and the channel.
std::pair<py::object, Channel*> channel_for(py::handle proc) {
  py::object cap = py::getattr(proc, kChannelAttr, py::none());
  if (!cap.is_none() && PyCapsule_IsValid(cap.ptr(), kCapsuleName))
    return {cap, static_cast<Channel*>(PyCapsule_GetPointer(cap.ptr(), kCapsuleName))};
  auto ch = std::make_unique<Channel>();
  py::object in = proc.attr("stdin"), out = proc.attr("stdout"), err = proc.attr("stderr");
  set_nonblocking(fileno_of(in));
  set_nonblocking(fileno_of(out));
  ch->in_encoding = text_attr(in, "encoding", "utf-8");
  ch->in_errors = text_attr(in, "errors", "strict");
  ch->out_encoding = text_attr(out, "encoding", "utf-8");
  ch->out_errors = text_attr(out, "errors", "strict");
  if (!err.is_none()) ch->drain = std::make_unique<StderrDrain>(fileno_of(err));
  Channel* raw = ch.get();
  PyObject* c = PyCapsule_New(ch.release(), kCapsuleName, destroy_channel);
  if (!c) {
    delete raw;
    throw py::error_already_set();
  }
  cap = py::reinterpret_steal<py::object>(c);
  proc.attr(kChannelAttr) = cap;
  return {cap, raw};
}

// Sets the bound of the exchanges made while it lives (a run's, the handshake's).
class BoundScope {
 public:
  BoundScope(py::handle proc, std::optional<double> seconds) {
    auto [cap, ch] = channel_for(proc);
    cap_ = cap;
    ch_ = ch;
    ch_->bound_set = true;
    ch_->bound = seconds;
  }
  ~BoundScope() {
    ch_->bound_set = false;
    ch_->bound.reset();
  }

 private:
  py::object cap_;
  Channel* ch_;
};

// Stops the drain and closes the three pipes of a child that has been reaped.
void release_pipes(py::handle proc) {
  py::object cap = py::getattr(proc, kChannelAttr, py::none());
  if (!cap.is_none() && PyCapsule_IsValid(cap.ptr(), kCapsuleName)) {
    auto* ch = static_cast<Channel*>(PyCapsule_GetPointer(cap.ptr(), kCapsuleName));
    if (ch->drain) ch->drain->stop();
    py::delattr(proc, kChannelAttr);
  }
  for (const char* name : {"stdin", "stdout", "stderr"}) {
    try {
      py::object stream = py::getattr(proc, name, py::none());
      if (!stream.is_none()) stream.attr("close")();
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
    }
  }
}

// SIGTERM, up to five seconds for the child to go, then SIGKILL; reaps it and frees the pipes.
// Returns the end of what the child wrote to its standard error.
std::string stop_process(py::handle proc) {
  py::object cap = py::getattr(proc, kChannelAttr, py::none());
  proc.attr("terminate")();
  try {
    proc.attr("wait")(py::arg("timeout") = kShutdownWait);
  } catch (py::error_already_set& e) {
    if (!e.matches(G("subprocess").attr("TimeoutExpired"))) throw;
    proc.attr("kill")();
    proc.attr("wait")();
  }
  release_pipes(proc);
  if (cap.is_none() || !PyCapsule_IsValid(cap.ptr(), kCapsuleName)) return {};
  auto* ch = static_cast<Channel*>(PyCapsule_GetPointer(cap.ptr(), kCapsuleName));
  return ch->drain ? ch->drain->tail() : std::string();
}

// Ends the child after an exchange that cannot be completed (a wait past its bound, an
// interruption): its reply may still come, and must never answer a later request. The sandbox
// then reports itself not initialised. Returns the end of the child's standard error.
std::string abandon_child(py::handle self, py::handle proc) {
  std::string tail;
  try {
    tail = stop_process(proc);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  if (self.attr("mcp_process").ptr() == proc.ptr()) self.attr("mcp_process") = py::none();
  self.attr("initialized") = py::bool_(false);
  return tail;
}

// The child's last words travel with the error as a note (shown with the traceback, not part
// of the message text).
void add_stderr_note(py::handle exc, const std::string& tail) {
  if (tail.empty()) return;
  py::object text = py::bytes(tail).attr("decode")("utf-8", "replace");
  exc.attr("add_note")(py::str("MCP server standard error (last lines):\n") + text);
}

[[noreturn]] void raise_timeout(py::object msg, const std::string& tail) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(msg);
  add_stderr_note(exc, tail);
  raise_instance(exc);
}

std::string encode_for(py::handle text, const std::string& encoding, const std::string& errors) {
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), encoding.c_str(), errors.c_str());
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
}

std::string notification_line(const char* method) {
  return std::string("{\"jsonrpc\": \"2.0\", \"method\": \"") + method + "\", \"params\": {}}\n";
}

// Writes one line to the child. A write that cannot finish within its bound leaves a partial
// message in the pipe: the child is ended and TimeoutError raised.
void send_line(py::handle self, py::handle proc, std::string_view line, std::optional<double> bound) {
  int fd = fileno_of(proc.attr("stdin"));
  bool done;
  try {
    done = write_all(fd, line, deadline_after(bound));
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) abandon_child(self, proc);  // interrupted part-way through a message
    throw;
  }
  if (!done) {
    std::string tail = abandon_child(self, proc);
    raise_timeout(py::str("MCP server did not accept a message within {} seconds").format(seconds_text(*bound)), tail);
  }
}

// ---------------------------------------------------------------- the exchange

py::object send_mcp_request(py::handle self, py::object method, py::object params, py::object bypass) {
  py::object proc = self.attr("mcp_process");
  if (!truthy(proc)) raise(PyExc_RuntimeError, "MCP server process not started");
  if (!truthy(bypass) && !truthy(self.attr("initialized"))) raise(PyExc_RuntimeError, "MCP server not initialized");
  py::object id = self.attr("_get_next_request_id")();
  py::object request = MCPRequestCls(py::arg("id") = id, py::arg("method") = method, py::arg("params") = params);

  auto [cap, ch] = channel_for(proc);
  std::optional<double> bound =
      ch->bound_set
          ? ch->bound
          : std::optional<double>(tunable_seconds("DEFAULT_EXECUTION_TIMEOUT") + tunable_seconds("_REPLY_GRACE"));
  Deadline deadline = deadline_after(bound);
  std::string line = encode_for(request.attr("model_dump_json")(), ch->in_encoding, ch->in_errors);
  line.push_back('\n');
  int in_fd = fileno_of(proc.attr("stdin"));
  int out_fd = fileno_of(proc.attr("stdout"));

  std::optional<std::string> raw;
  py::object value;
  bool timed_out = false;
  try {
    if (!write_all(in_fd, line, deadline)) {
      timed_out = true;
    } else {
      for (;;) {
        raw = ch->read_line(out_fd, deadline);
        if (!raw) {
          timed_out = true;
          break;
        }
        PyObject* decoded = PyUnicode_Decode(raw->data(), static_cast<Py_ssize_t>(raw->size()),
                                             ch->out_encoding.c_str(), ch->out_errors.c_str());
        if (!decoded) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(decoded).attr("strip")();
        if (!truthy(text)) raise(PyExc_RuntimeError, "No response from MCP server");
        value = G("json").attr("loads")(text);
        if (PyDict_Check(value.ptr())) {
          py::dict message = py::reinterpret_borrow<py::dict>(value);
          // A message of the server's own (a notification, a request) is no reply.
          if (message.contains("method")) continue;
          // A reply to an earlier request (ids only grow) is stale.
          if (message.contains("id")) {
            py::object rid = message["id"];
            if (PyLong_CheckExact(rid.ptr()) && rid < id) continue;
          }
        }
        break;
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) abandon_child(self, proc);  // interrupted: the reply would come late
    throw;
  }
  if (timed_out) {
    std::string tail = abandon_child(self, proc);
    raise_timeout(py::str("No response from MCP server within {} seconds").format(seconds_text(*bound)), tail);
  }

  py::object response = MCPResponseCls.attr("model_validate")(value);
  py::object error = response.attr("error");
  if (truthy(error)) {
    const char* kind = method.equal(py::str("initialize")) ? "initialization" : "communication";
    raise_py(PyExc_RuntimeError, py::str("MCP {} error: {}").format(kind, error));
  }
  py::object result = response.attr("result");
  return truthy(result) ? result : py::dict();
}

void send_initialize_request(py::handle self) {
  py::dict capabilities;
  capabilities["tools"] = py::dict();
  py::dict client;
  client["name"] = "pydantic-code-executor";
  client["version"] = "1.0.0";
  py::dict params;
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = capabilities;
  params["clientInfo"] = client;
  py::object proc = self.attr("mcp_process");
  {
    // The wait for the first reply also covers the server's start-up.
    std::optional<BoundScope> scope;
    if (truthy(proc)) scope.emplace(proc, tunable_seconds("_STARTUP_TIMEOUT"));
    self.attr("_send_mcp_request")("initialize", params, py::arg("bypass_init_check") = true);
  }
  send_line(self, self.attr("mcp_process"), notification_line("notifications/initialized"), kNotifyWriteBound);
}

// ---------------------------------------------------------------- code execution

py::object prepare_code_with_files(py::handle self, py::object code, py::object files, py::object upload_dir) {
  if (!truthy(files)) return code;
  py::list lines;
  lines.append("import base64");
  lines.append("import os");
  size_t i = 0;
  for (py::handle file : files) {
    std::optional<py::error_already_set> err;
    try {
      py::object path = G("build_upload_path")(file.attr("filename"), upload_dir, G("DEFAULT_UPLOAD_DIR"));
      if (!PyUnicode_Check(path.ptr()))
        raise_py(PyExc_TypeError,
                 py::str("file name must be a str, not {}").format(py::type::of(path).attr("__name__")));
      py::object b64 = G("base64").attr("b64encode")(file.attr("data")).attr("decode")("ascii");
      // The path enters generated code: it is written as a literal of an exact str, so no
      // name (and no str subclass with its own __repr__) can become code.
      PyObject* exact = PyUnicode_FromObject(path.ptr());
      if (!exact) throw py::error_already_set();
      py::object p = py::repr(py::reinterpret_steal<py::str>(exact));
      py::str v(std::string("content_") + std::to_string(i));
      lines.append(py::str("{} = base64.b64decode('{}')").format(v, b64));
      lines.append(py::str("os.makedirs(os.path.dirname({}) or '.', exist_ok=True)").format(p));
      lines.append(py::str("with open({}, 'wb') as f:").format(p));
      lines.append(py::str("    f.write({})").format(v));
      lines.append(py::str("print('File uploaded: ' + {} + f' ({{len({})}} bytes)')").format(p, v));
      lines.append("");
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      err = e;
    }
    if (err) {
      py::object msg = py::str("Failed to process file {}: {}").format(file.attr("filename"), err->value());
      raise_instance_from(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(msg), *err);
    }
    ++i;
  }
  return py::str("\n").attr("join")(lines) + py::str("\n") + code;
}

py::object extract_xml_tag_content(py::object xml_text, py::object tag) {
  py::object open_tag = py::str("<{}>").format(tag);
  py::object close_tag = py::str("</{}>").format(tag);
  py::object start = xml_text.attr("find")(open_tag);
  if (start.equal(py::int_(-1))) return py::str("");
  start = start + py::int_(py::len(open_tag));
  py::object end = xml_text.attr("find")(close_tag, start);
  if (end.equal(py::int_(-1))) return py::str("");
  return xml_text[py::slice(start, end, py::none())];
}

py::object parse_xml_response(py::handle self, py::object xml_text, py::object code, py::object duration_ms) {
  py::object Result = G("ExecutionResult");
  py::object Status = G("ExecutionStatus");
  try {
    py::object extract = self.attr("_extract_xml_tag_content");
    py::object status = extract(xml_text, "status");
    py::object output = extract(xml_text, "output");
    py::object return_value = extract(xml_text, "return_value");
    py::object error = extract(xml_text, "error");
    if (status.equal(py::str("success"))) {
      py::object stdout_ = output;
      if (truthy(return_value) && !return_value.equal(py::str("None")))
        stdout_ = truthy(stdout_) ? py::object(stdout_ + py::str("\n") + return_value) : return_value;
      return Result.attr("create")(py::arg("status") = Status.attr("SUCCESS"), py::arg("code") = code,
                                   py::arg("stdout") = stdout_, py::arg("duration_ms") = duration_ms);
    }
    py::object message = truthy(error) ? error : py::object(py::str("Execution failed with status: {}").format(status));
    return Result.attr("create")(py::arg("status") = Status.attr("ERROR"), py::arg("code") = code,
                                 py::arg("stdout") = output, py::arg("stderr") = message, py::arg("error") = message,
                                 py::arg("duration_ms") = duration_ms);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    py::object message = py::str("Error parsing response: {}").format(e.value());
    return Result.attr("create")(py::arg("status") = Status.attr("ERROR"), py::arg("code") = code,
                                 py::arg("stderr") = message, py::arg("error") = message,
                                 py::arg("duration_ms") = duration_ms);
  }
}

Coro execute_code(Args a) {
  py::object self = a["self"], code = a["code"], timeout = a["timeout"], files = a["files"],
             upload_dir = a["upload_dir"], kwargs = a["kwargs"];
  if (!truthy(self.attr("initialized"))) raise(PyExc_RuntimeError, "Executor is not initialized");
  py::object start_time = G("time").attr("time")();
  py::object status = G("ExecutionStatus").attr("ERROR");
  py::object resolved = G("resolve_timeout")(timeout);
  py::object message;
  try {
    py::object to_send = self.attr("_prepare_code_with_files")(code, files, start_time, upload_dir);
    // The request model accepts only "python"; the constructor accepts any letter case.
    py::object language = self.attr("language");
    if (PyUnicode_Check(language.ptr())) language = language.attr("lower")();
    py::dict fixed;
    fixed["code"] = to_send;
    fixed["language"] = language;
    fixed["timeout"] = resolved.is_none() ? py::object(py::int_(0)) : resolved;
    py::object request = call_with(CodeExecutionRequestCls, py::tuple(), fixed, kwargs);

    py::dict arguments;
    arguments["python_code"] = request.attr("code");
    py::dict params;
    params["name"] = "run_python_code";
    params["arguments"] = arguments;

    py::object result;
    {
      // The server bounds no run itself: the wait for the reply is the bound.
      std::optional<BoundScope> scope;
      py::object proc = self.attr("mcp_process");
      if (truthy(proc)) {
        std::optional<double> bound;
        if (!resolved.is_none()) bound = seconds_of(resolved) + tunable_seconds("_REPLY_GRACE");
        scope.emplace(proc, bound);
      }
      result = self.attr("_send_mcp_request")("tools/call", params);
    }
    py::object duration = G("calculate_duration_ms")(start_time);

    if (truthy(result.attr("get")("isError", false))) {
      py::list no_content;
      no_content.append(py::dict());
      py::object first = result.attr("get")("content", no_content)[py::int_(0)];
      py::object text = first.attr("get")("text", "Unknown error");
      if (text.is_none()) text = py::str("Unknown error");
      message = PyUnicode_Check(text.ptr()) ? text : py::object(py::str(text));
    } else {
      py::list parts;
      for (py::handle item : result.attr("get")("content", py::list())) {
        if (item.attr("get")("type").equal(py::str("text"))) parts.append(item.attr("get")("text", ""));
      }
      py::object reply = py::str("").attr("join")(parts);
      if (!truthy(reply.attr("strip")())) {
        message = py::str("Empty XML response from MCP server");
      } else {
        co_return self.attr("_parse_xml_response")(reply, code, duration);
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    if (e.matches(PyExc_TimeoutError)) {
      status = G("ExecutionStatus").attr("TIMEOUT");
      message = py::str("Execution exceeded timeout of {} seconds; the MCP server was stopped").format(resolved);
    } else if (e.matches(PyExc_RuntimeError)) {
      message = py::str(e.value());
    } else if (e.matches(G("ValidationError"))) {
      message = py::str("Validation error: {}").format(e.value());
    } else if (e.matches(PyExc_BrokenPipeError) || e.matches(PyExc_EOFError) || e.matches(PyExc_ConnectionResetError)) {
      message = py::str("MCP server connection lost: {}").format(e.value());
    } else {
      message = py::str("Execution failed: {}").format(e.value());
    }
  }
  co_return G("ExecutionResult")(py::arg("status") = status, py::arg("code") = code, py::arg("error") = message,
                                 py::arg("text") = message, py::arg("exit_code") = 1,
                                 py::arg("duration_ms") = G("calculate_duration_ms")(start_time));
}

// ---------------------------------------------------------------- construction and shutdown

py::object start_child(py::handle self, py::handle extra) {
  py::list argv;
  argv.append(self.attr("mcp_server_path"));
  for (py::handle item : self.attr("mcp_args")) argv.append(item);
  py::object subprocess = G("subprocess");
  py::object pipe = subprocess.attr("PIPE");
  py::dict fixed;
  fixed["stdin"] = pipe;
  fixed["stdout"] = pipe;
  fixed["stderr"] = pipe;
  fixed["text"] = true;
  fixed["bufsize"] = 0;
  return call_with(subprocess.attr("Popen"), py::make_tuple(argv), fixed, extra);
}

void init(py::handle self, py::object mcp_server_path, py::object language, py::object kwargs) {
  super_attr(SandboxCls, self, "__init__")(py::arg("language") = language);
  self.attr("initialized") = false;
  self.attr("mcp_process") = py::none();
  self.attr("request_id") = 0;
  self.attr("mcp_server_path") = truthy(mcp_server_path) ? mcp_server_path : py::str("deno");
  py::list args;
  for (const char* a : {"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
                        "jsr:@pydantic/mcp-run-python", "stdio"})
    args.append(a);
  self.attr("mcp_args") = args;
  if (language.attr("lower")().not_equal(G("Language").attr("PYTHON")))
    raise(PyExc_ValueError, "PydanticCodeExecutor only supports Python language");

  std::optional<py::error_already_set> err;
  try {
    py::object proc = start_child(self, kwargs);
    self.attr("mcp_process") = proc;
    channel_for(proc);  // drain standard error from the start
    self.attr("_send_initialize_request")();
    self.attr("initialized") = true;
  } catch (py::error_already_set& e) {
    err = e;
  }
  if (!err) return;
  // No child is left behind, whatever ended the start (an interruption included).
  std::string tail;
  py::object proc = self.attr("mcp_process");
  if (truthy(proc)) {
    try {
      tail = stop_process(proc);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
    }
    self.attr("mcp_process") = py::none();
  }
  if (!is_exception(*err)) throw *err;
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
      py::str("Failed to initialize MCP server: {}").format(err->value()));
  add_stderr_note(exc, tail);
  raise_instance_from(exc, *err);
}

void terminate(py::handle self) {
  py::object proc = self.attr("mcp_process");
  if (truthy(proc)) {
    try {
      if (truthy(self.attr("initialized")))
        send_line(self, proc, notification_line("notifications/cancelled"), kNotifyWriteBound);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      module_log.get().attr("warning")(py::str("Error during MCP shutdown: {}").format(e.value()));
    }
    if (self.attr("mcp_process").ptr() == proc.ptr()) {  // still ours: the notification did not end it
      stop_process(proc);
      self.attr("mcp_process") = py::none();
    }
  }
  self.attr("initialized") = false;
}

}  // namespace

VT_MODULE("Local sandbox that runs Python code in an MCP run-python child process.") {
  Globals = keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.obj().ptr())));
  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
  py::object any_t = typing_any();
  py::object mapping_t = generic(builtin("dict"), {str_t, any_t});

  // The names this module works with, bound in its namespace and looked up there when used.
  for (const char* name : {"base64", "json", "logging", "subprocess", "time"}) m.add(name, import(name));
  m.add("Any", any_t);
  py::object attachment = import_from("vorn_inference.schema", "Attachment");
  m.add("Attachment", attachment);
  py::object BaseModel = import_from("pydantic", "BaseModel");
  py::object Field = import_from("pydantic", "Field");
  m.add("BaseModel", BaseModel);
  m.add("Field", Field);
  m.add("ValidationError", import_from("pydantic", "ValidationError"));
  const char* constants = "vorn_tools.code_interpreter.code_sandbox.constants";
  m.add("DEFAULT_UPLOAD_DIR", import_from(constants, "DEFAULT_UPLOAD_DIR"));
  py::object Language = import_from(constants, "Language");
  m.add("Language", Language);
  py::object result_t = import_from("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionResult");
  m.add("ExecutionResult", result_t);
  m.add("ExecutionStatus", import_from("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionStatus"));
  py::object BaseSandbox = import_from("vorn_tools.code_interpreter.code_sandbox.sandbox", "BaseSandbox");
  m.add("BaseSandbox", BaseSandbox);
  for (const char* name : {"build_upload_path", "calculate_duration_ms", "resolve_timeout"})
    m.add(name, import_from("vorn_tools.code_interpreter.code_sandbox.utils", name));
  m.add("DEFAULT_EXECUTION_TIMEOUT",
        import_from("vorn_tools.code_interpreter.code_sandbox.constants", "DEFAULT_EXECUTION_TIMEOUT"));
  m.add("logger", py::reinterpret_borrow<py::object>(module_log.get()));

  // Bounds of the waits on the child, in seconds: the handshake (which also covers the
  // server's start-up, downloads on a first start included), and what a reply may take
  // beyond a run's own timeout.
  m.add("_STARTUP_TIMEOUT", py::float_(120.0));
  m.add("_REPLY_GRACE", py::float_(10.0));

  py::object none = py::none();

  CodeExecutionRequestCls = keep(
      ClassBuilder("CodeExecutionRequest", {BaseModel})
          .doc("Pydantic model for validating code execution requests.")
          .field("code", str_t,
                 Field(py::ellipsis(), py::arg("min_length") = 1, py::arg("description") = "Python code to execute"))
          .field("language", str_t,
                 Field(py::arg("default") = "python", py::arg("pattern") = "^python$",
                       py::arg("description") = "Programming language"))
          .field("timeout", float_t,
                 Field(py::arg("default") = 30, py::arg("ge") = 0, py::arg("le") = 300,
                       py::arg("description") = "Execution timeout in seconds (advisory)"))
          .field("max_output_length", int_t,
                 Field(py::arg("default") = 10000, py::arg("ge") = 1, py::arg("description") = "Maximum output length"))
          .build());
  m.add("CodeExecutionRequest", py::reinterpret_borrow<py::object>(CodeExecutionRequestCls));

  MCPRequestCls = keep(ClassBuilder("MCPRequest", {BaseModel})
                           .doc("Model for MCP server requests.")
                           .field("jsonrpc", str_t, py::str("2.0"))
                           .field("id", int_t)
                           .field("method", str_t)
                           .field("params", mapping_t)
                           .build());
  m.add("MCPRequest", py::reinterpret_borrow<py::object>(MCPRequestCls));

  MCPResponseCls = keep(ClassBuilder("MCPResponse", {BaseModel})
                            .doc("Model for MCP server responses.")
                            .field("jsonrpc", str_t)
                            .field("id", int_t)
                            .field("result", optional(mapping_t), none)
                            .field("error", optional(mapping_t), none)
                            .build());
  m.add("MCPResponse", py::reinterpret_borrow<py::object>(MCPResponseCls));

  py::object files_t = optional(generic(builtin("list"), {attachment}));
  ClassBuilder c("PydanticExecutorSandbox", {BaseSandbox});
  c.doc(
       "Pydantic MCP Code Executor.\n\n"
       "Runs Python code on this machine in an MCP run-python server (Deno running\n"
       "jsr:@pydantic/mcp-run-python, Python in Pyodide), started as a child process when the\n"
       "sandbox is constructed and spoken to in line-delimited JSON-RPC over its standard input\n"
       "and output. Attachments are written into each run by generated code.\n\n"
       "Attributes:\n"
       "    language (str): The sandbox language, as given (any letter case of \"python\").\n"
       "    initialized (bool): True once the handshake has completed, until terminate().\n"
       "    mcp_process (subprocess.Popen | None): The child process while it runs.\n"
       "    request_id (int): The last JSON-RPC request id handed out.\n"
       "    mcp_server_path (str): The program started as the child (default \"deno\").\n"
       "    mcp_args (list[str]): The arguments after the program.\n")
      .method("__init__",
              {arg("self"), arg("mcp_server_path", optional(str_t), none),
               arg("language", str_t, Language.attr("PYTHON")), varkw("kwargs", any_t)},
              none,
              "Start the run-python server and complete the MCP handshake.\n\n"
              "Further keyword arguments go to subprocess.Popen (cwd, env, ...).\n\n"
              "Raises:\n"
              "    ValueError: The language is not Python.\n"
              "    RuntimeError: The server could not be started or did not complete the handshake.\n",
              [](Args& a) -> py::object {
                init(a["self"], a["mcp_server_path"], a["language"], a["kwargs"]);
                return py::none();
              })
      .coroutine("execute_code",
                 {arg("self"), arg("code", str_t), arg("timeout", optional(int_t), none), arg("files", files_t, none),
                  arg("upload_dir", optional(str_t), none), varkw("kwargs", any_t)},
                 result_t,
                 "Run Python code in the child, with the attachments written under upload_dir first.\n\n"
                 "Failures of the run are results (status ERROR, or TIMEOUT when the reply does not come\n"
                 "within the timeout plus a grace period; the server is then stopped).\n\n"
                 "Raises:\n"
                 "    RuntimeError: The sandbox is not initialized.\n",
                 execute_code)
      .coroutine("terminate", {arg("self")}, none, "Stop the child process (SIGTERM, SIGKILL after 5 seconds).",
                 [](Args a) -> Coro {
                   terminate(a["self"]);
                   co_return py::none();
                 })
      .coroutine("download_file", {arg("self"), arg("file_path", str_t)}, optional(builtin("bytes")),
                 "Files cannot be read back from this sandbox: logs a warning and returns None.",
                 [](Args a) -> Coro {
                   module_log.get().attr("warning")(
                       py::str("File download not supported for Pydantic MCP sandbox: {}").format(a["file_path"]));
                   co_return py::none();
                 })
      .method("_extract_xml_tag_content", {arg("self"), arg("xml_text", str_t), arg("tag", str_t)}, str_t,
              "The text between the first <tag> and the following </tag>, or \"\".",
              [](Args& a) -> py::object { return extract_xml_tag_content(a["xml_text"], a["tag"]); })
      .method("_parse_xml_response",
              {arg("self"), arg("xml_text", str_t), arg("code", str_t), arg("duration_ms", int_t)}, result_t,
              "Map the tool's tagged reply text to an ExecutionResult.",
              [](Args& a) -> py::object {
                return parse_xml_response(a["self"], a["xml_text"], a["code"], a["duration_ms"]);
              })
      .method("_get_next_request_id", {arg("self")}, int_t, "Hand out the next JSON-RPC request id.",
              [](Args& a) -> py::object {
                py::object next = py::object(a["self"].attr("request_id")) + py::int_(1);
                a["self"].attr("request_id") = next;
                return next;
              })
      .method("_send_mcp_request",
              {arg("self"), arg("method", str_t), arg("params", mapping_t),
               arg("bypass_init_check", bool_t, py::bool_(false))},
              mapping_t, "Send one JSON-RPC request to the child and return the result of its reply.",
              [](Args& a) -> py::object {
                return send_mcp_request(a["self"], a["method"], a["params"], a["bypass_init_check"]);
              })
      .method("_send_initialize_request", {arg("self")}, none, "The MCP handshake: initialize, then initialized.",
              [](Args& a) -> py::object {
                send_initialize_request(a["self"]);
                return py::none();
              })
      .method("_prepare_code_with_files",
              {arg("self"), arg("code", str_t), arg("files", files_t), arg("start_time", optional(float_t), none),
               arg("upload_dir", optional(str_t), none)},
              str_t, "The code to send: the attachment preamble, if any, then the caller's code.",
              [](Args& a) -> py::object {
                return prepare_code_with_files(a["self"], a["code"], a["files"], a["upload_dir"]);
              });
  py::object cls = c.build();
  SandboxCls = keep(cls);
  m.add("PydanticExecutorSandbox", cls);
}
