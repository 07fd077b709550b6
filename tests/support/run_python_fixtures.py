"""Fixtures for the fake_run_python stand-in of the MCP run-python server.

The stand-in runs code with a real CPython on this machine: it is NOT a sandbox. It stands where
``deno`` would be started (``mcp_server_path``), accepts and ignores the Deno arguments, answers
the JSON-RPC exchange of the real server and records every byte it receives.

- ``make_fake_run_python(*options)`` writes a launcher in a fresh directory and returns a
  :class:`FakeRunPython` (``launcher`` to pass as the program, ``received_lines()`` to compare the
  exact request and notification lines, ``info()`` for the argv it was started with).
  ``options`` are the stand-in's own, e.g. ``"--fault", "tools/call:close"``.
- ``fake_run_python_child`` is one made without options.
- ``raw_run_python(fake=None, **popen)`` starts the stand-in on raw pipes and returns a
  :class:`RawRunPython` that writes lines and reads reply lines; its standard error is drained in a
  thread. Every process started this way is killed and reaped at teardown.

- ``make_executor_sandbox(fake=None, **kwargs)`` constructs a ``PydanticExecutorSandbox`` on the
  stand-in (``fake`` or ``fake_run_python_child``); each one is terminated at teardown.

``INITIALIZE_LINE``, ``INITIALIZED_LINE`` and ``CANCELLED_LINE`` are the exact lines the executor
sandbox writes for its handshake and shutdown; ``tools_call_line(id, code)`` builds its run
request line.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

try:
    import fake_run_python
except ImportError:  # not installed into the venv yet: use the source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "standins"))
    import fake_run_python

DENO_ARGS: tuple[str, ...] = fake_run_python.DENO_ARGS
ENV_OPTIONS: str = fake_run_python.ENV_OPTIONS

INITIALIZE_LINE = (
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
    b'"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}\n'
)
INITIALIZED_LINE = b'{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}\n'
CANCELLED_LINE = b'{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}}\n'


def tools_call_line(request_id: int, code: str) -> bytes:
    """The executor sandbox's compact ``tools/call`` request line for ``code``."""
    message = {
        "jsonrpc": "2.0",
        "id": request_id,
        "method": "tools/call",
        "params": {"name": "run_python_code", "arguments": {"python_code": code}},
    }
    return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def split_lines(data: bytes) -> list[bytes]:
    """Lines of ``data``, each keeping its ``\\n`` (a last unterminated piece is kept as is)."""
    return re.findall(rb"[^\n]*\n|[^\n]+\Z", data)


@dataclass(frozen=True)
class FakeRunPython:
    launcher: Path
    log_path: Path
    info_path: Path
    work_root: Path

    @property
    def command(self) -> list[str]:
        """The argument vector the executor sandbox uses, with the launcher as the program."""
        return [str(self.launcher), *DENO_ARGS]

    def received(self) -> bytes:
        return self.log_path.read_bytes() if self.log_path.exists() else b""

    def received_lines(self, at_least: int = 0) -> list[bytes]:
        """The lines received so far; with ``at_least``, first wait (10 s at most) until the
        stand-in has read that many: a notification gets no reply, so nothing else tells."""
        deadline = time.monotonic() + 10
        lines = split_lines(self.received())
        while len(lines) < at_least and time.monotonic() < deadline:
            time.sleep(0.01)
            lines = split_lines(self.received())
        return lines

    def received_messages(self) -> list[Any]:
        return [json.loads(line) for line in self.received_lines()]

    def info(self) -> dict[str, Any]:
        return json.loads(self.info_path.read_text(encoding="utf-8"))

    def work_dirs(self) -> list[Path]:
        """The per-run directories left behind (only with ``--keep-workdirs``)."""
        return sorted(self.work_root.iterdir())


@pytest.fixture
def make_fake_run_python(tmp_path_factory: pytest.TempPathFactory) -> Callable[..., FakeRunPython]:
    def make(*options: str) -> FakeRunPython:
        base = tmp_path_factory.mktemp("fake-run-python")
        work_root = base / "runs"
        work_root.mkdir()
        fake = FakeRunPython(
            launcher=base / "fake-deno",
            log_path=base / "received.log",
            info_path=base / "info.json",
            work_root=work_root,
        )
        own = ["--log", str(fake.log_path), "--info-file", str(fake.info_path), "--work-root", str(work_root)]
        fake_run_python.write_launcher(fake.launcher, [*own, *options])
        return fake

    return make


@pytest.fixture
def fake_run_python_child(make_fake_run_python: Callable[..., FakeRunPython]) -> FakeRunPython:
    return make_fake_run_python()


class RawRunPython:
    """The stand-in on raw byte pipes, as the executor sandbox starts it."""

    def __init__(self, command: list[str], **popen: Any) -> None:
        self.proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,
            **popen,
        )
        self.stderr_bytes = 0
        self._next_id = 1
        self._drain = threading.Thread(target=self._drain_stderr, daemon=True)
        self._drain.start()

    def _drain_stderr(self) -> None:
        assert self.proc.stderr is not None
        while chunk := self.proc.stderr.read(65536):
            self.stderr_bytes += len(chunk)

    def send(self, line: bytes) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line)
        self.proc.stdin.flush()

    def send_message(self, message: dict[str, Any]) -> None:
        self.send(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def read_line(self) -> bytes:
        assert self.proc.stdout is not None
        return self.proc.stdout.readline()

    def read_message(self) -> Any:
        line = self.read_line()
        assert line, "the stand-in closed its output"
        return json.loads(line)

    def take_id(self) -> int:
        request_id, self._next_id = self._next_id, self._next_id + 1
        return request_id

    def request(self, method: str, params: dict[str, Any] | None = None) -> Any:
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": self.take_id(), "method": method}
        if params is not None:
            message["params"] = params
        self.send_message(message)
        return self.read_message()

    def handshake(self) -> Any:
        """The executor sandbox's handshake: ``initialize`` as id 1, then the notification."""
        assert self._next_id == 1
        self.take_id()
        self.send(INITIALIZE_LINE)
        reply = self.read_message()
        self.send(INITIALIZED_LINE)
        return reply

    def run(self, code: str) -> Any:
        self.send(tools_call_line(self.take_id(), code))
        return self.read_message()

    def run_text(self, code: str) -> str:
        reply = self.run(code)
        content = reply["result"]["content"]
        assert [item["type"] for item in content] == ["text"]
        return content[0]["text"]

    def close_input(self) -> None:
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.close_input()
        self._drain.join()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture
def raw_run_python(
    fake_run_python_child: FakeRunPython,
) -> Iterator[Callable[..., RawRunPython]]:
    started: list[RawRunPython] = []

    def start(fake: FakeRunPython | None = None, **popen: Any) -> RawRunPython:
        child = RawRunPython((fake or fake_run_python_child).command, **popen)
        started.append(child)
        return child

    yield start
    for child in started:
        child.close()


@pytest.fixture
def make_executor_sandbox(fake_run_python_child: FakeRunPython) -> Iterator[Callable[..., Any]]:
    from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

    started: list[Any] = []

    def make(fake: FakeRunPython | None = None, **kwargs: Any) -> Any:
        sandbox = PydanticExecutorSandbox(str((fake or fake_run_python_child).launcher), **kwargs)
        started.append(sandbox)
        return sandbox

    yield make
    for sandbox in started:
        _finish(sandbox.terminate())


def _finish(coro: Any) -> Any:
    """Runs a coroutine that completes without suspending (the sandbox's own never suspend),
    without touching the event loop of the test that may still be set."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the coroutine suspended")


@pytest.fixture
def run_python_contract_backend(make_executor_sandbox: Callable[..., Any]) -> Any:
    """The local run-python backend for the shared sandbox-backend suite, on the stand-in."""
    from support.backend_contract import ContractBackend

    async def start() -> Any:
        return make_executor_sandbox()

    return ContractBackend(start=start, arrange_failure=lambda sandbox: "1 / 0")
