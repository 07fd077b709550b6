"""The stdio JSON-RPC loop of the stand-in (NOT a sandbox: code runs in plain CPython).

Framing follows the TypeScript MCP SDK's stdio transport that the real server uses: one JSON
message per line; a trailing ``\\r`` is dropped; a line that is not a valid JSON-RPC 2.0 message
(blank, not JSON, no ``"jsonrpc": "2.0"``, a bad id or params) is ignored without any reply;
replies are compact JSON with non-ASCII characters written as they are, requests answered one at
a time in order. Reply objects keep the SDK's member order: ``{"result": ..., "jsonrpc": "2.0",
"id": ...}`` and ``{"jsonrpc": "2.0", "id": ..., "error": {"code": ..., "message": ...}}``.

Methods: ``initialize``, ``ping``, ``tools/list``, ``tools/call`` (tool ``run_python_code`` with
the argument ``python_code``), ``logging/setLevel``; any other method gets error -32601. Code runs
never set ``isError``: failures of the code are told by the reply text (see
:mod:`fake_run_python.reply`). Output lines are sent as ``notifications/message`` before the
reply only once the client has lowered the log level with ``logging/setLevel`` (stdout lines at
"info", stderr lines at "warning"), as the real server does.

SIGTERM and SIGINT end the process by that signal, after the code run in progress (if any) has
been killed and whatever was still waiting on standard input has been logged. End of input ends
the process with status 0.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path
from typing import Any

from fake_run_python import __version__
from fake_run_python.launcher import write_launcher
from fake_run_python.options import DEFAULT_RAW_LINE, Fault, OptionError, Options, parse_options, parse_size
from fake_run_python.reply import STATUS_RUN_ERROR, as_xml

TOOL_NAME = "run_python_code"
TOOL_ARGUMENT = "python_code"
SUPPORTED_PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07")
LATEST_PROTOCOL_VERSION = SUPPORTED_PROTOCOL_VERSIONS[0]
LOG_LEVELS = ("debug", "info", "notice", "warning", "error", "critical", "alert", "emergency")
SERVER_INFO = {"name": "fake_run_python", "version": __version__}
INSTRUCTIONS = (
    'Call the "run_python_code" tool with the Python code to run. '
    "(fake_run_python stand-in: the code runs in plain CPython on the host, not in a sandbox.)"
)
TOOL = {
    "name": TOOL_NAME,
    "description": (
        "Tool to execute Python code and return stdout, stderr, and return value.\n\n"
        "The code is run in a fresh Python process for every call (fake_run_python stand-in: "
        "plain CPython on the host, NOT a sandbox). The value of the last expression is "
        "returned. Output is returned inside <output> tags, the return value inside "
        "<return_value> tags and errors inside <error> tags."
    ),
    "inputSchema": {
        "type": "object",
        "properties": {TOOL_ARGUMENT: {"type": "string", "description": "Python code to run"}},
        "required": [TOOL_ARGUMENT],
        "additionalProperties": False,
        "$schema": "http://json-schema.org/draft-07/schema#",
    },
}
_RUNNER = str(Path(__file__).with_name("_runner.py"))
_DEFAULT_TOOL_ERROR = "fake_run_python: injected tool error"
_FLOOD_LINE = b"fake_run_python: stderr flood " + b"." * 69 + b"\n"  # 100 bytes


class _Terminate(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _StdoutClosed(Exception):
    pass


def _dumps(message: dict[str, Any]) -> bytes:
    # Lone surrogates (from undecodable bytes) come out as \udcXX escapes, as JSON.stringify does.
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    return text.encode("utf-8", "backslashreplace") + b"\n"


def _valid_id(value: Any) -> bool:
    if isinstance(value, bool):
        return False
    return isinstance(value, (str, int)) or (isinstance(value, float) and value.is_integer())


class Server:
    def __init__(self, opts: Options) -> None:
        self.opts = opts
        self.log_fd = os.open(opts.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644) if opts.log else None
        self.request_count = 0
        self.method_counts: Counter[str] = Counter()
        self.log_level = "emergency"
        self.runner: subprocess.Popen[bytes] | None = None
        self.run_dir: str | None = None
        self.run_seq = 0
        self._defer_signals = False
        self._pending_signal: int | None = None
        self._wake_r, self._wake_w = os.pipe()

    # -- process plumbing -------------------------------------------------------------------

    def _install_signals(self) -> None:
        for fd in (self._wake_r, self._wake_w):
            os.set_blocking(fd, False)
        signal.set_wakeup_fd(self._wake_w, warn_on_full_buffer=False)
        signal.signal(signal.SIGINT, self._on_signal)
        if self.opts.ignore_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        else:
            signal.signal(signal.SIGTERM, self._on_signal)

    def _on_signal(self, signum: int, _frame: object) -> None:
        # While input is being read and logged the signal only wakes the select; elsewhere it
        # interrupts whatever blocks (a code run, a delay, a stderr flood into a full pipe).
        if self._defer_signals:
            self._pending_signal = signum
            return
        raise _Terminate(signum)

    def _diag(self, message: str) -> None:
        if self.opts.verbose:
            try:
                os.write(2, f"fake_run_python: {message}\n".encode("utf-8", "backslashreplace"))
            except OSError:
                pass

    def _log(self, data: bytes) -> None:
        if self.log_fd is not None:
            view = memoryview(data)
            while view:
                view = view[os.write(self.log_fd, view) :]

    def _read_input(self) -> bytes | None:
        """Next chunk of standard input (logged already), b"" at its end, None on a signal."""
        self._defer_signals = True
        try:
            while self._pending_signal is None:
                ready, _, _ = select.select([0, self._wake_r], [], [])
                if self._wake_r in ready:
                    try:
                        os.read(self._wake_r, 512)
                    except BlockingIOError:
                        pass
                    continue
                data = os.read(0, 65536)
                self._log(data)
                return data
            return None
        finally:
            self._defer_signals = False

    def _drain_input(self) -> None:
        try:
            os.set_blocking(0, False)
            while data := os.read(0, 65536):
                self._log(data)
        except (BlockingIOError, OSError):
            pass

    def _write_out(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(1, view) :]
        except BrokenPipeError:
            raise _StdoutClosed from None

    def _stop_runner(self) -> None:
        runner, self.runner = self.runner, None
        if runner is not None and runner.poll() is None:
            runner.kill()
            runner.wait()
        if self.run_dir is not None and not self.opts.keep_workdirs:
            shutil.rmtree(self.run_dir, ignore_errors=True)
        self.run_dir = None

    def _die(self, signum: int) -> None:
        self._defer_signals = True
        self._stop_runner()
        self._drain_input()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        os._exit(128 + signum)

    def _close_and_exit(self) -> None:
        # Input first: once the reader sees the end of our output, its writes already fail.
        os.close(0)
        os.close(1)
        self._stop_runner()
        os._exit(0)

    def _write_info(self) -> None:
        if not self.opts.info_file:
            return
        info = {
            "pid": os.getpid(),
            "argv": self.opts.argv,
            "passthrough": self.opts.passthrough,
            "env_options": self.opts.env_options,
            "cwd": os.getcwd(),
        }
        # A name of this process's own: servers sharing one info file must not move each other's.
        tmp = f"{self.opts.info_file}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(info, f)
        os.replace(tmp, self.opts.info_file)

    # -- message loop ----------------------------------------------------------------------

    def serve(self) -> int:
        self._install_signals()
        self._write_info()
        try:
            # The pieces of the line still open; each read is searched once, from its own start,
            # so a long line costs time in proportion to its length.
            partial: list[bytes] = []
            while True:
                data = self._read_input()
                if data is None:
                    raise _Terminate(self._pending_signal or signal.SIGTERM)
                if not data:
                    break
                start = 0
                while (end := data.find(b"\n", start)) >= 0:
                    partial.append(data[start:end])
                    line = b"".join(partial)
                    partial.clear()
                    start = end + 1
                    self._handle_line(line)
                if start < len(data):
                    partial.append(data[start:])
            if partial:
                self._diag("end of input inside a line; that line is ignored")
            return 0
        except _Terminate as stop:
            self._die(stop.signum)
        except _StdoutClosed:
            self._diag("standard output closed by the reader")
        finally:
            self._stop_runner()
        return 0

    def _handle_line(self, line: bytes) -> None:
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            self._diag(f"ignoring a line that is not UTF-8: {line!r}")
            return
        if text.endswith("\r"):
            text = text[:-1]
        try:
            message = json.loads(text)
        except ValueError:
            self._diag(f"ignoring a line that is not JSON: {text!r}")
            return
        if (
            not isinstance(message, dict)
            or message.get("jsonrpc") != "2.0"
            or not isinstance(message.get("method"), str)
            or not isinstance(message.get("params", {}), dict)
        ):
            self._diag(f"ignoring a message that is no request or notification: {text!r}")
            return
        params = message.get("params") or {}
        if "id" not in message:
            self._handle_notification(message["method"], params)
        elif _valid_id(message["id"]):
            self._handle_request(message["id"], message["method"], params)
        else:
            self._diag(f"ignoring a request with an invalid id: {text!r}")

    def _handle_notification(self, method: str, params: dict[str, Any]) -> None:
        faults = [f for f in self.opts.faults if f.matches_notification(method)]
        if any(f.action == "close" for f in faults):
            self._close_and_exit()
        for fault in faults:
            self._apply_extra(fault)
        # "notifications/initialized" and "notifications/cancelled" need no action here: requests
        # are answered one at a time, so by the time a cancellation is read its request is done.

    def _handle_request(self, request_id: Any, method: str, params: dict[str, Any]) -> None:
        self.request_count += 1
        self.method_counts[method] += 1
        faults = [
            f for f in self.opts.faults if f.matches_request(method, self.method_counts[method], self.request_count)
        ]
        reply_fault = next((f for f in faults if f.is_reply), None)
        if reply_fault is not None and reply_fault.action == "close":
            self._close_and_exit()
        outcome = self._dispatch(method, params)
        for fault in faults:
            if not fault.is_reply:
                self._apply_extra(fault)
        self._reply(request_id, outcome, reply_fault)

    def _apply_extra(self, fault: Fault) -> None:
        if fault.action == "delay":
            time.sleep(float(fault.arg or 0))
        elif fault.action == "stderr":
            remaining = parse_size(fault.arg or "0")
            chunk = _FLOOD_LINE * 655
            while remaining > 0:
                piece = chunk[:remaining]
                try:
                    written = os.write(2, piece)
                except BrokenPipeError:
                    return
                remaining -= written
        elif fault.action == "notify":
            for _ in range(int(fault.arg or 1)):
                self._notify("info", "fake_run_python: unsolicited notification")
        elif fault.action == "line":
            self._write_out((fault.arg or "").encode("utf-8", "backslashreplace") + b"\n")

    def _notify(self, level: str, data: str) -> None:
        message = {"method": "notifications/message", "params": {"level": level, "data": data}, "jsonrpc": "2.0"}
        self._write_out(_dumps(message))

    def _reply(self, request_id: Any, outcome: dict[str, Any], fault: Fault | None) -> None:
        if "error" in outcome:
            message = {"jsonrpc": "2.0", "id": request_id, "error": outcome["error"]}
        else:
            message = {"result": outcome["result"], "jsonrpc": "2.0", "id": request_id}
        action = fault.action if fault is not None else None
        if action == "drop":
            return
        if action == "blank":
            self._write_out(b"\n")
            return
        if action == "raw":
            text = DEFAULT_RAW_LINE if fault.arg is None else fault.arg
            self._write_out(text.encode("utf-8", "backslashreplace") + b"\n")
            return
        if action == "null-id":
            message["id"] = None
        elif action == "no-id":
            del message["id"]
        elif action == "error":
            code, _, text = (fault.arg or "").partition(",")
            error = {"code": int(code) if code else -32603, "message": text or "Internal error"}
            message = {"jsonrpc": "2.0", "id": request_id, "error": error}
        elif action == "tool-error":
            text = _DEFAULT_TOOL_ERROR if fault.arg is None else fault.arg
            result = {"content": [{"type": "text", "text": text}], "isError": True}
            message = {"result": result, "jsonrpc": "2.0", "id": request_id}
        elif action == "result":
            message = {"result": json.loads(fault.arg or "null"), "jsonrpc": "2.0", "id": request_id}
        self._write_out(_dumps(message))

    # -- methods ---------------------------------------------------------------------------

    def _dispatch(self, method: str, params: dict[str, Any]) -> dict[str, Any]:
        if method == "initialize":
            requested = params.get("protocolVersion")
            version = requested if requested in SUPPORTED_PROTOCOL_VERSIONS else LATEST_PROTOCOL_VERSION
            return {
                "result": {
                    "protocolVersion": version,
                    "capabilities": {"logging": {}, "tools": {"listChanged": True}},
                    "serverInfo": dict(SERVER_INFO),
                    "instructions": INSTRUCTIONS,
                }
            }
        if method == "ping":
            return {"result": {}}
        if method == "tools/list":
            return {"result": {"tools": [TOOL]}}
        if method == "logging/setLevel":
            level = params.get("level")
            if level not in LOG_LEVELS:
                return {"error": {"code": -32602, "message": f"Invalid log level: {level!r}"}}
            self.log_level = level
            return {"result": {}}
        if method == "tools/call":
            name = params.get("name")
            if name != TOOL_NAME:
                return {"error": {"code": -32602, "message": f"Tool {name} not found"}}
            arguments = params.get("arguments")
            code = arguments.get(TOOL_ARGUMENT) if isinstance(arguments, dict) else None
            if not isinstance(code, str):
                message = f"Invalid arguments for tool {TOOL_NAME}: {TOOL_ARGUMENT} must be a string"
                return {"error": {"code": -32602, "message": message}}
            return {"result": {"content": [{"type": "text", "text": self._run_code(code)}]}}
        return {"error": {"code": -32601, "message": "Method not found"}}

    def _run_code(self, code: str) -> str:
        self.run_seq += 1
        base = tempfile.mkdtemp(prefix=f"run-{self.run_seq:04d}-", dir=self.opts.work_root)
        self.run_dir = base
        work_dir = os.path.join(base, "work")
        os.mkdir(work_dir)
        path_map = [
            [prefix, target if os.path.isabs(target) else os.path.join(work_dir, target)]
            for prefix, target in self.opts.path_map
        ]
        job_path = os.path.join(base, "job.json")
        result_path = os.path.join(base, "result.json")
        fd_output_path = os.path.join(base, "fd-output")
        job = {
            "code": code,
            "work_dir": work_dir,
            "result_path": result_path,
            "path_map": path_map,
            "parent_pid": os.getpid(),
        }
        with open(job_path, "w", encoding="utf-8") as f:
            json.dump(job, f)
        with open(fd_output_path, "wb") as fd_output:
            self.runner = subprocess.Popen(
                [sys.executable, "-I", _RUNNER, job_path],
                cwd=work_dir,
                stdin=subprocess.DEVNULL,
                stdout=fd_output,
                stderr=fd_output,
            )
        returncode = self.runner.wait()
        self.runner = None
        try:
            with open(result_path, encoding="utf-8") as f:
                result = json.load(f)
        except (OSError, ValueError):
            result = {
                "status": STATUS_RUN_ERROR,
                "output": [],
                "return_value": None,
                "error": f"Python process exited with code {returncode} before reporting a result",
            }
        # What the code wrote to the file descriptors themselves (subprocesses, C code) comes after
        # the lines written through sys.stdout and sys.stderr.
        with open(fd_output_path, "rb") as f:
            raw = f.read().decode("utf-8", "replace")
        if raw:
            result["output"].extend(["stdout", line] for line in raw.removesuffix("\n").split("\n"))
        self._stop_runner()
        threshold = LOG_LEVELS.index(self.log_level)
        for stream, line in result["output"]:
            level = "info" if stream == "stdout" else "warning"
            if LOG_LEVELS.index(level) >= threshold:
                self._notify(level, line)
        return as_xml(
            result["status"],
            [line for _, line in result["output"]],
            return_value_json=result.get("return_value"),
            error=result.get("error"),
        )


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        opts = parse_options(argv)
    except OptionError as exc:
        print(f"fake_run_python: {exc}", file=sys.stderr)
        return 2
    if opts.write_launcher:
        print(write_launcher(opts.write_launcher, opts.own_args))
        return 0
    return Server(opts).serve()
