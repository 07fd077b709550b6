// The line channel of a child process: its standard input and output as text lines in the
// codec of its text pipes, written and read with deadlines; the reply to one JSON-RPC request
// picked out of what it writes; its standard error kept as a tail to show a person; and the
// child stopped. The local run-python sandbox speaks to its child through it.
//
// Built on the pipe layer (child_process.hpp). Header-only: it is compiled into the sandbox
// module (and into the runtime's test module, which tests it alone).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "vorn/runtime.hpp"

namespace vt::child {

namespace {

Bound json_loads{[] { return import_from("json", "loads"); }};
Bound timeout_expired{[] { return import_from("subprocess", "TimeoutExpired"); }};

}  // namespace

inline int fileno_of(py::handle stream) {
  long fd = PyLong_AsLong(call_method(stream, "fileno"_n).ptr());
  if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int>(fd);
}

inline const char* utf8_of(py::handle text) {
  const char* s = PyUnicode_AsUTF8(text.ptr());
  if (!s) throw py::error_already_set();
  return s;
}

// The channel of a child: its pipes as this side uses them (descriptors of its own, the line
// reader of the output, the drain of standard error, the codec of the text pipes). Opened when
// the child starts, closed when it is stopped. The descriptors are duplicates owned by the
// channel: closing the pipes' file objects (by whoever holds the handle) never leaves the
// channel a number the host may since have given to another file.
class Channel {
 public:
  // The channel of `proc`, a subprocess.Popen with piped standard input and output (and
  // standard error, drained from now on, when it is piped too).
  explicit Channel(py::handle proc) : proc_(py::reinterpret_borrow<py::object>(proc)) {
    py::object in = attr(proc, "stdin"_n), out = attr(proc, "stdout"_n), err = attr(proc, "stderr"_n);
    in_fd_.fd = own_fd(in);
    out_fd_.fd = own_fd(out);
    set_nonblocking(in_fd_.fd);
    set_nonblocking(out_fd_.fd);
    in_encoding_ = text_attr(in, "encoding"_n, "utf-8");
    in_errors_ = text_attr(in, "errors"_n, "strict");
    out_encoding_ = text_attr(out, "encoding"_n, "utf-8");
    out_errors_ = text_attr(out, "errors"_n, "strict");
    if (!err.is_none()) drain_ = std::make_unique<StderrDrain>(fileno_of(err));
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The child these pipes belong to.
  py::handle proc() const { return proc_; }

  // `text` and "\n" in the codec of the child's input.
  std::string encode_line(py::handle text) const {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), utf8_of(in_encoding_), utf8_of(in_errors_));
    if (!b) throw py::error_already_set();
    std::string line = py::reinterpret_steal<py::bytes>(b);
    line.push_back('\n');
    return line;
  }

  // Writes all of `data`; false when the deadline passed first (part of it may be written).
  bool write(std::string_view data, const Deadline& deadline) { return write_all(in_fd_.fd, data, deadline); }

  // The next line the child wrote, decoded in the codec of its output, without its "\n"; at
  // the end of the output the rest (possibly ""). None when the deadline passed first.
  std::optional<py::object> read_line(const Deadline& deadline) {
    std::optional<std::string> raw = reader_.read_line(out_fd_.fd, deadline);
    if (!raw) return std::nullopt;
    PyObject* decoded = PyUnicode_Decode(raw->data(), static_cast<Py_ssize_t>(raw->size()), utf8_of(out_encoding_),
                                         utf8_of(out_errors_));
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
  }

  // Stops draining standard error: the end of what the child wrote there.
  std::string stop_drain() {
    if (!drain_) return {};
    drain_->stop();
    return drain_->tail();
  }

 private:
  // A descriptor of the channel's own for the pipe `stream`.
  static int own_fd(py::handle stream) {
    int fd = ::fcntl(fileno_of(stream), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) raise_errno(errno);
    return fd;
  }

  static py::object text_attr(py::handle stream, py::handle name, const char* fallback) {
    py::object v = py::getattr(stream, name, py::none());
    if (PyUnicode_Check(v.ptr())) return v;
    return py::str(fallback);
  }

  // A descriptor the channel owns: closed with it, also when its opening fails part-way.
  struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  };

  py::object proc_;
  LineReader reader_;
  OwnedFd in_fd_, out_fd_;
  std::unique_ptr<StderrDrain> drain_;                              // stopped before the descriptors close
  py::object in_encoding_, in_errors_, out_encoding_, out_errors_;  // str, from the pipes
};

// Closes the child's three pipes (its file objects), whatever each close raises.
inline void close_pipes(py::handle proc) {
  for (py::handle name : {"stdin"_n, "stdout"_n, "stderr"_n}) {
    attempt_call([&] {
      py::object stream = py::getattr(proc, name, py::none());
      if (!stream.is_none()) call_method(stream, "close"_n);
      return py::none();
    });
  }
}

// SIGTERM, up to `grace` seconds for the child to go, then SIGKILL; reaps it.
inline void stop_child(py::handle proc, double grace) {
  call_method(proc, "terminate"_n);
  Outcome waited = attempt_call([&] { return call_method(proc, "wait"_n, "timeout"_kw = grace); });
  if (!waited) {
    if (!waited.error->matches(timeout_expired.made())) waited.rethrow();
    call_method(proc, "kill"_n);
    call_method(proc, "wait"_n);
  }
}

// The child's standard error as text to show a person: Deno colours its progress lines, and
// the terminal codes (ESC [ ... letter, ESC ] ... BEL or ESC \, ESC and one character) are
// noise in an error.
inline std::string without_terminal_codes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    char kind = text[i++];
    if (kind == '[') {  // CSI: parameters and intermediates, then one final byte
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    }
  }
  return out;
}

// The child's last words travel with the error as a note under `heading` (shown with the
// traceback, not part of the message text); none when it wrote nothing to show.
inline void add_tail_note(py::handle exc, const std::string& tail, const char* heading) {
  std::string shown = without_terminal_codes(tail);
  if (shown.empty()) return;
  py::object text = call_method(py::bytes(shown), "decode"_n, "utf-8", "replace");
  call_method(exc, "add_note"_n, py::str(heading) + text);
}

// ---------------------------------------------------------------- JSON-RPC 2.0 over the lines

// A notification without parameters, as the line that carries it.
inline std::string notification_line(const char* method) {
  return std::string("{\"jsonrpc\": \"2.0\", \"method\": \"") + method + "\", \"params\": {}}\n";
}

// Writes the request line and reads lines until the reply to request `id`: the reply as
// `reply_model` (a pydantic model with an `id` field) validates it, or none when the deadline
// passed first. The child's own messages (notifications, requests) and replies to other
// requests (a stale one, or one to no request of ours) are passed over; a blank line fails the
// request with RuntimeError(`blank_reply`), raised where the exchange is called, and a line that
// is no JSON or no valid reply with the error of its parsing.
inline std::optional<py::object> exchange(Channel& ch, const std::string& line, py::handle id, const Deadline& deadline,
                                          py::handle reply_model, const char* blank_reply,
                                          Where where = Where::current()) {
  if (!ch.write(line, deadline)) return std::nullopt;
  for (;;) {
    std::optional<py::object> read = ch.read_line(deadline);
    if (!read) return std::nullopt;
    py::object text = call_method(*read, "strip"_n);
    if (!truthy(text)) raise(PyExc_RuntimeError, blank_reply, where);
    py::object value = call(json_loads.made(), text);
    if (PyDict_Check(value.ptr())) {
      py::dict message = py::reinterpret_borrow<py::dict>(value);
      if (message.contains("method"_n)) continue;
      if (message.contains("id"_n)) {
        py::object rid = message["id"_n];
        if (PyLong_CheckExact(rid.ptr()) && rid.not_equal(id)) continue;
      }
    }
    py::object response = call_method(reply_model, "model_validate"_n, value);
    if (attr(response, "id"_n).not_equal(id)) continue;  // an id validation converted ("7" is 7)
    return response;
  }
}

}  // namespace vt::child
