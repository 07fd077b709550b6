// The pipe layer of the local run-python sandbox: non-blocking line reads and writes on a
// child's standard input and output with deadlines, and a thread that drains the child's
// standard error.
//
// Every wait releases the GIL; an interruption (EINTR) runs Python's signal handlers, so a
// KeyboardInterrupt ends a wait like any blocking call of the host. Header-only: it is
// compiled into the sandbox module (and into the runtime's test module, which tests it alone).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/runtime.hpp"

namespace vt::child {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: no bound

// `seconds` from now; none (or a bound too far to matter) is no deadline.
inline Deadline deadline_after(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  double s = std::max(0.0, *seconds);
  if (s > 1e9) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

[[noreturn]] inline void raise_errno(int err) {
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

inline void check_signals() {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

inline void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_errno(errno);
}

// Waits until `fd` is ready for `events`; false when the deadline passed first. Readiness
// includes hang-up and error: the next read or write reports them.
inline bool wait_fd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    pollfd p{fd, events, 0};
    int r, err;
    {
      WithoutGil nogil;
      r = ::poll(&p, 1, timeout_ms);
      err = errno;
    }
    if (r > 0) return true;
    if (r == 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    if (err != EINTR) raise_errno(err);
    check_signals();
  }
}

// Writes all of `data` to a non-blocking fd; false when the deadline passed first (part of
// the data may then have been written).
inline bool write_all(int fd, std::string_view data, const Deadline& deadline) {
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

// Lines of a non-blocking fd. Bytes read past a line are kept for the next call.
class LineReader {
 public:
  // The next line without its "\n"; at the end of the stream the rest (possibly empty).
  // None when the deadline passed first.
  std::optional<std::string> read_line(int fd, const Deadline& deadline) {
    for (;;) {
      size_t pos = pending_.find('\n', scanned_);
      if (pos != std::string::npos) {
        std::string line = pending_.substr(0, pos);
        pending_.erase(0, pos + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        std::string rest = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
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

 private:
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
};

// Reads a child's standard error until it ends, keeping only a short tail for diagnostics.
// Works on its own duplicate of the descriptor, so closing the pipe's file object can never
// pull the descriptor from under it.
//
// The thread and the wake pipe belong to the process that made the drain. A process forked
// from it inherits a copy of this object but neither the thread nor a pipe of its own: the
// wake pipe is shared with the parent, so a wake-up written there would end the parent's
// drain. There, stopping only closes the descriptors this process holds.
class StderrDrain {
 public:
  static constexpr size_t kTail = 4096;

  explicit StderrDrain(int src) : pid_(::getpid()) {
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

  // Ends the thread (taking what is still in the pipe, within reason) and closes its fds.
  void stop() {
    if (!thread_.joinable()) return;
    if (forked()) {
      // No thread of that id runs here, and joining or detaching it would act on the
      // parent's: the handle is let go of (never destroyed, as a joinable one would abort).
      [[maybe_unused]] auto* let_go = new std::thread(std::move(thread_));
    } else {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
      thread_.join();
    }
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // What was read; nothing in a forked process (the lock may have been held at the fork).
  std::string tail() {
    if (forked()) return {};
    std::lock_guard<std::mutex> lock(mu_);
    return tail_;
  }

  // True in a process forked from the one that made the drain.
  bool forked() const { return ::getpid() != pid_; }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) {
        for (size_t taken = 0; taken < (1u << 20);) {
          ssize_t n = read_some();
          if (n <= 0) break;
          taken += static_cast<size_t>(n);
        }
        return;
      }
      if (p[0].revents && read_some() == 0) return;
    }
  }

  // One read into the tail: >0 bytes read, 0 at the end, <0 nothing available.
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

  pid_t pid_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::string tail_;
};

}  // namespace vt::child
