"""Loopback stand-in for the two in-sandbox servers that the E2B SDK talks to.

With ``debug=True`` the E2B SDK (both admitted lines: e2b 2.14-2.19 with
e2b-code-interpreter 2.6.0, e2b from 2.55.1 with e2b-code-interpreter from 2.11)
makes no API call at all and speaks plain HTTP to two ports on ``localhost``, fixed by the SDK:

* envd (``ConnectionConfig.envd_port``, 49983): ``GET/POST /files`` for reads,
  uploads and download URLs, ``GET /health``, and ``POST /process.Process/Start``
  (Connect server streaming, ``application/connect+json``) for ``commands.run``;
* the code-interpreter server (``JUPYTER_PORT``, 49999): ``POST /execute``, which
  answers with NDJSON lines.

``E2BFake`` serves both from one uvicorn server in a background thread, answers
from scripts the test sets up and records every request, so tests can drive the
real SDK end to end.  The fake listens on free ports of its own, so that several can run at
once (tests run in parallel); the ``e2b_fake`` fixture points the SDK's debug-mode hosts at
them (``sdk_host``).
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import itertools
import json
import re
import socket
import struct
import threading
import time
from collections import deque
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Union
from urllib.parse import parse_qsl

import uvicorn
from e2b.connection_config import ConnectionConfig
from e2b_code_interpreter.constants import JUPYTER_PORT
from starlette.requests import Request

ENVD_PORT: int = ConnectionConfig.envd_port
CODE_PORT: int = JUPYTER_PORT

# An API key that tests hand to the SDK so that they can show it never reaches
# the sandbox-side servers.
FAKE_API_KEY = "e2b_fake_api_key_do_not_send_3f9c"

# Header that the SDK's own envd client puts on every request; a bare HTTP
# client fetching a download URL does not send it.
SDK_SANDBOX_HEADER = "e2b-sandbox-id"

_END_STREAM = 0x02
Matcher = Union[str, "re.Pattern[str]", Callable[[str], bool]]


# --------------------------------------------------------------------------- scripts


@dataclass(frozen=True)
class ExecError:
    """An error raised by the code, as the code-interpreter server reports it."""

    name: str
    value: str
    traceback: str = ""


@dataclass(frozen=True)
class CodeReply:
    """How the fake answers one ``POST /execute``.

    Lines go out in this order: the execution count, ``stdout`` items, ``stderr``
    items, then ``delay`` seconds of silence, then ``results``, ``error`` and the
    end-of-execution marker.  A delay longer than the client's ``run_code``
    timeout makes the SDK raise its execution ``TimeoutException``; the wait ends
    early when the client hangs up or the fake is reset, and never lasts longer
    than ``E2BFake.hang_limit``.  With ``tick`` the delay is not silent: a stdout
    line "tick" goes out every ``tick`` seconds of it (a run that keeps printing).
    A ``status`` other than 200 answers with that HTTP status and ``body`` as plain
    text instead.
    """

    stdout: Sequence[str] = ()
    stderr: Sequence[str] = ()
    results: Sequence[str | Mapping[str, Any]] = ()
    error: ExecError | None = None
    delay: float = 0.0
    tick: float = 0.0
    status: int = 200
    body: str = ""


@dataclass(frozen=True)
class CommandReply:
    """How the fake answers one ``process.Process/Start``.

    The process writes ``stdout`` then ``stderr``, waits ``delay`` seconds (writing
    "tick" to stdout every ``tick`` seconds of it, when given) and ends with
    ``exit_code``.  ``error`` is the end event's error text; left as None it is
    "exit status N" for a non-zero code, as envd reports it.  When the
    request carries a deadline (``connect-timeout-ms``, i.e. a non-zero
    ``timeout`` on ``commands.run``) shorter than the delay, the stream ends with
    a Connect ``deadline_exceeded`` error, which the SDK raises as
    ``TimeoutException``.  ``connect_error=(code, message)`` ends the stream with
    that Connect error right after the start event; ``status`` other than 200
    refuses the request at the HTTP level with ``body`` as the message.
    """

    exit_code: int = 0
    stdout: str = ""
    stderr: str = ""
    error: str | None = None
    delay: float = 0.0
    tick: float = 0.0
    connect_error: tuple[str, str] | None = None
    status: int = 200
    body: str = ""


# ------------------------------------------------------------------------ recordings


@dataclass(frozen=True)
class RecordedRequest:
    service: str  # "envd" or "code"
    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]  # lower-case names
    body: bytes


@dataclass(frozen=True)
class CodeRun:
    code: str
    language: str | None
    context_id: str | None
    env_vars: dict[str, str] | None
    headers: dict[str, str]


@dataclass(frozen=True)
class CommandRun:
    cmd: str  # the shell text; the SDK runs it as /bin/bash -l -c <cmd>
    program: str
    args: list[str]
    envs: dict[str, str]
    cwd: str | None
    user: str | None  # from the Basic Authorization header, if any
    timeout_ms: int | None  # connect-timeout-ms; None when the SDK sent no deadline
    stdin: bool
    headers: dict[str, str]


@dataclass(frozen=True)
class Upload:
    path: str
    data: bytes
    username: str | None
    headers: dict[str, str]


@dataclass(frozen=True)
class FileRead:
    path: str
    username: str | None
    from_sdk: bool  # False for a bare GET of a download URL
    status: int
    headers: dict[str, str]


@dataclass(frozen=True)
class LifecycleCall:
    """``set_timeout``/``kill`` seen at the SDK's API layer (debug mode sends nothing)."""

    name: str
    sandbox_id: str
    timeout: int | None = None


@dataclass(frozen=True)
class CreateCall:
    """One ``AsyncSandbox.create`` call as the caller made it (before SDK defaults)."""

    cls: type
    args: tuple
    kwargs: dict[str, Any]


@dataclass
class _FileFailure:
    status: int
    message: str
    via: str  # "any", "sdk" or "url"


def _matches(matcher: Matcher, text: str) -> bool:
    if isinstance(matcher, str):
        return matcher == text
    if isinstance(matcher, re.Pattern):
        return matcher.search(text) is not None
    return bool(matcher(text))


def _envelope(flags: int, payload: Mapping[str, Any]) -> bytes:
    data = json.dumps(payload, separators=(",", ":")).encode()
    return struct.pack(">BI", flags, len(data)) + data


def _b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def _user_from_basic(header: str | None) -> str | None:
    if not header or not header.lower().startswith("basic "):
        return None
    try:
        decoded = base64.b64decode(header[6:]).decode()
    except (binascii.Error, UnicodeDecodeError):
        return None
    return decoded.split(":", 1)[0]


# ------------------------------------------------------------------------ the server


class E2BFake:
    """Fake envd + code-interpreter server for the E2B SDK in debug mode.

    Scripting (all methods are thread-safe; the server runs in its own thread):

    * ``queue_code(*replies)`` / ``queue_command(*replies)``: answers for the next
      runs, first in first out, whatever their text;
    * ``on_code(matcher, reply)`` / ``on_command(matcher, reply)``: answer for runs
      whose code / shell text matches (a str matches exactly, a compiled regex by
      search, a callable by its truth); later rules win over earlier ones;
    * ``default_code_reply`` / ``default_command_reply``: everything else
      (an empty successful run / exit 0 with no output);
    * ``files``: the sandbox filesystem, path -> bytes; uploads land here and
      reads are served from here (a missing path answers 404);
    * ``fail_file(path, status, via=...)``: make reads of a path fail, only for
      the SDK's own client (``via="sdk"``), only for bare download-URL GETs
      (``via="url"``) or for both; an upload of the path fails too unless
      ``via="url"``;
    * ``create_error`` / ``set_timeout_error`` / ``kill_error``: an exception that
      ``AsyncSandbox.create`` / ``set_timeout`` / ``kill`` raise instead of
      succeeding (needs the SDK spies that the ``e2b_fake`` fixture installs).

    Recordings: ``requests`` (every HTTP request), ``code_runs``, ``commands``,
    ``uploads``, ``reads``, ``creates`` and ``lifecycle`` (SDK spies),
    ``unhandled`` (requests that no route took).
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        envd_port: int = 0,
        code_port: int = 0,
        hang_limit: float = 30.0,
    ) -> None:
        self.host = host
        self.envd_port = envd_port
        self.code_port = code_port
        self.hang_limit = hang_limit
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None
        self._server: uvicorn.Server | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._release: asyncio.Event | None = None
        self.reset()

    # -- lifecycle of the fake itself -------------------------------------------------

    @property
    def envd_url(self) -> str:
        return f"http://localhost:{self.envd_port}"

    @property
    def code_url(self) -> str:
        return f"http://localhost:{self.code_port}"

    def start(self) -> E2BFake:
        if self._thread is not None:
            raise RuntimeError("E2BFake already started")
        sockets = [self._bind(self.envd_port), self._bind(self.code_port)]
        # Port 0 asks the system for a free one: the fake answers on what it got.
        self.envd_port, self.code_port = (sock.getsockname()[1] for sock in sockets)
        config = uvicorn.Config(
            self._asgi,
            interface="asgi3",
            lifespan="off",
            proxy_headers=False,
            server_header=False,
            date_header=False,
            log_level="warning",
            access_log=False,
            loop="asyncio",
            http="h11",
            timeout_graceful_shutdown=5,
        )
        self._server = uvicorn.Server(config)
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            async def main() -> None:
                self._loop = asyncio.get_running_loop()
                self._release = asyncio.Event()
                serve = asyncio.create_task(self._server.serve(sockets=sockets))
                while not self._server.started and not serve.done():
                    await asyncio.sleep(0.01)
                started.set()
                await serve

            try:
                asyncio.run(main())
            except BaseException as exc:  # reported to start() when it happens early
                failure.append(exc)
            finally:
                started.set()
                for sock in sockets:
                    sock.close()

        self._thread = threading.Thread(target=run, name="e2b-fake", daemon=True)
        self._thread.start()
        if not started.wait(10) or failure or not self._server.started:
            self.stop()
            raise RuntimeError(f"E2BFake failed to start: {failure!r}")
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._wake_waiters()
        if self._server is not None:
            self._server.should_exit = True
        self._thread.join(15)
        if self._thread.is_alive():
            raise RuntimeError("E2BFake server thread did not stop")
        self._thread = None
        self._server = None
        self._loop = None

    def __enter__(self) -> E2BFake:
        return self.start()

    def sdk_host(self, port: int) -> str:
        """Where the fake serves what the SDK in debug mode looks for at ``localhost:port``."""
        mapped = {ENVD_PORT: self.envd_port, CODE_PORT: self.code_port}.get(port, port)
        return f"localhost:{mapped}"

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _bind(self, port: int) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((self.host, port))
        except OSError as exc:
            sock.close()
            raise RuntimeError(f"E2BFake cannot bind {self.host}:{port}: {exc}") from exc
        sock.listen(64)
        sock.setblocking(False)
        return sock

    def reset(self) -> None:
        """Forget scripts and recordings, and end any run that is still waiting."""
        self._wake_waiters()
        with self._lock:
            self._code_queue: deque[CodeReply] = deque()
            self._code_rules: list[tuple[Matcher, CodeReply]] = []
            self._command_queue: deque[CommandReply] = deque()
            self._command_rules: list[tuple[Matcher, CommandReply]] = []
            self._file_failures: dict[str, _FileFailure] = {}
            self._pids = itertools.count(1000)
            self._execution_count = itertools.count(1)
            self.default_code_reply = CodeReply()
            self.default_command_reply = CommandReply()
            self.files: dict[str, bytes] = {}
            self.requests: list[RecordedRequest] = []
            self.code_runs: list[CodeRun] = []
            self.commands: list[CommandRun] = []
            self.uploads: list[Upload] = []
            self.reads: list[FileRead] = []
            self.creates: list[CreateCall] = []
            self.lifecycle: list[LifecycleCall] = []
            self.unhandled: list[RecordedRequest] = []
            self.create_error: BaseException | None = None
            self.set_timeout_error: BaseException | None = None
            self.kill_error: BaseException | None = None

    def _wake_waiters(self) -> None:
        loop, release = self._loop, self._release
        if loop is None or release is None or loop.is_closed():
            return

        def swap() -> None:
            release.set()
            self._release = asyncio.Event()

        try:
            loop.call_soon_threadsafe(swap)
        except RuntimeError:  # loop closed between the check and the call
            pass

    # -- scripting --------------------------------------------------------------------

    def queue_code(self, *replies: CodeReply) -> None:
        with self._lock:
            self._code_queue.extend(replies)

    def on_code(self, matcher: Matcher, reply: CodeReply) -> None:
        with self._lock:
            self._code_rules.append((matcher, reply))

    def queue_command(self, *replies: CommandReply) -> None:
        with self._lock:
            self._command_queue.extend(replies)

    def on_command(self, matcher: Matcher, reply: CommandReply) -> None:
        with self._lock:
            self._command_rules.append((matcher, reply))

    def fail_file(self, path: str, status: int = 500, message: str | None = None, via: str = "any") -> None:
        if via not in ("any", "sdk", "url"):
            raise ValueError(f"via must be 'any', 'sdk' or 'url', not {via!r}")
        with self._lock:
            self._file_failures[path] = _FileFailure(status, message or f"fake failure for {path}", via)

    def _pick(self, queue: deque, rules: list, default: Any, text: str) -> Any:
        with self._lock:
            if queue:
                return queue.popleft()
            for matcher, reply in reversed(rules):
                if _matches(matcher, text):
                    return reply
            return default

    # -- queries on the recordings ----------------------------------------------------

    def requests_containing(self, text: str) -> list[RecordedRequest]:
        """Requests whose URL, headers or body hold ``text`` (e.g. a secret)."""
        needle = text.encode()
        found = []
        with self._lock:
            for req in self.requests:
                blob = " ".join(
                    [req.path, *req.query.keys(), *req.query.values(), *req.headers.keys(), *req.headers.values()]
                ).encode()
                if needle in blob or needle in req.body:
                    found.append(req)
        return found

    def record_create(self, call: CreateCall) -> None:
        with self._lock:
            self.creates.append(call)

    def record_lifecycle(self, call: LifecycleCall) -> None:
        with self._lock:
            self.lifecycle.append(call)

    # -- ASGI ---------------------------------------------------------------------------

    async def _asgi(self, scope: dict, receive: Callable, send: Callable) -> None:
        if scope["type"] != "http":
            return
        body = bytearray()
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        headers: dict[str, str] = {}
        for raw_name, raw_value in scope["headers"]:
            name, value = raw_name.decode("latin-1").lower(), raw_value.decode("latin-1")
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        port = scope["server"][1] if scope.get("server") else None
        service = "envd" if port == self.envd_port else "code"
        query = dict(parse_qsl(scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True))
        req = RecordedRequest(service, scope["method"], scope["path"], query, headers, bytes(body))
        with self._lock:
            self.requests.append(req)

        route = (service, req.method, req.path)
        if route == ("code", "POST", "/execute"):
            await self._execute(req, receive, send)
        elif route == ("envd", "POST", "/process.Process/Start"):
            await self._process_start(req, receive, send)
        elif route == ("envd", "GET", "/files"):
            await self._read_file(req, send)
        elif route == ("envd", "POST", "/files"):
            await self._write_files(scope, req, send)
        elif req.path == "/health" and req.method == "GET":
            await self._respond(send, 204, b"")
        else:
            with self._lock:
                self.unhandled.append(req)
            if req.path.startswith(("/process.", "/filesystem.")):
                await self._respond_json(send, 501, {"code": "unimplemented", "message": f"E2BFake: {req.path}"})
            else:
                await self._respond_json(
                    send, 404, {"code": 404, "message": f"E2BFake has no route {req.method} {req.path}"}
                )

    async def _respond(self, send: Callable, status: int, body: bytes, content_type: str = "text/plain") -> None:
        await send(
            {
                "type": "http.response.start",
                "status": status,
                "headers": [(b"content-type", content_type.encode())],
            }
        )
        await send({"type": "http.response.body", "body": body, "more_body": False})

    async def _respond_json(self, send: Callable, status: int, payload: Any) -> None:
        await self._respond(send, status, json.dumps(payload).encode(), "application/json")

    async def _start_stream(self, send: Callable, content_type: str) -> None:
        await send(
            {
                "type": "http.response.start",
                "status": 200,
                "headers": [(b"content-type", content_type.encode())],
            }
        )

    async def _chunk(self, send: Callable, data: bytes, more: bool = True) -> None:
        await send({"type": "http.response.body", "body": data, "more_body": more})

    async def _wait(self, receive: Callable, seconds: float) -> str:
        """Sleep up to ``seconds``; returns "elapsed", "disconnected" or "released"."""
        seconds = min(seconds, self.hang_limit)
        if seconds <= 0:
            return "elapsed"
        assert self._release is not None
        release = self._release

        async def disconnected() -> None:
            while (await receive())["type"] != "http.disconnect":
                pass

        tasks = {
            asyncio.ensure_future(asyncio.sleep(seconds)): "elapsed",
            asyncio.ensure_future(disconnected()): "disconnected",
            asyncio.ensure_future(release.wait()): "released",
        }
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        return tasks[next(iter(done))]

    async def _wait_ticking(self, receive: Callable, send: Callable, seconds: float, tick: float, chunk: bytes) -> str:
        """``_wait``, sending ``chunk`` every ``tick`` seconds of it when ``tick`` is set."""
        if tick <= 0:
            return await self._wait(receive, seconds)
        deadline = time.monotonic() + min(seconds, self.hang_limit)
        while (left := deadline - time.monotonic()) > 0:
            outcome = await self._wait(receive, min(tick, left))
            if outcome != "elapsed":
                return outcome
            if deadline - time.monotonic() > 0:
                await self._chunk(send, chunk)
        return "elapsed"

    # -- code interpreter -------------------------------------------------------------

    async def _execute(self, req: RecordedRequest, receive: Callable, send: Callable) -> None:
        try:
            data = json.loads(req.body or b"{}")
        except json.JSONDecodeError:
            await self._respond(send, 400, b"invalid JSON body")
            return
        run = CodeRun(
            code=data.get("code", ""),
            language=data.get("language"),
            context_id=data.get("context_id"),
            env_vars=data.get("env_vars"),
            headers=req.headers,
        )
        with self._lock:
            self.code_runs.append(run)
            count = next(self._execution_count)
        reply: CodeReply = self._pick(self._code_queue, self._code_rules, self.default_code_reply, run.code)
        if reply.status != 200:
            await self._respond(send, reply.status, reply.body.encode())
            return

        def line(payload: Mapping[str, Any]) -> bytes:
            return json.dumps(payload).encode() + b"\n"

        await self._start_stream(send, "application/x-ndjson")
        head = [line({"type": "number_of_executions", "execution_count": count})]
        for text in reply.stdout:
            head.append(line({"type": "stdout", "text": text, "timestamp": time.time_ns()}))
        for text in reply.stderr:
            head.append(line({"type": "stderr", "text": text, "timestamp": time.time_ns()}))
        # One chunk per line, so that the client sees (and calls back for) each as it comes.
        for chunk in head:
            await self._chunk(send, chunk)
        tick = line({"type": "stdout", "text": "tick\n", "timestamp": 0})
        if reply.delay and await self._wait_ticking(receive, send, reply.delay, reply.tick, tick) != "elapsed":
            await self._chunk(send, b"", more=False)
            return
        tail = []
        for result in reply.results:
            payload = {"text": result, "is_main_result": True} if isinstance(result, str) else dict(result)
            tail.append(line({"type": "result", **payload}))
        if reply.error is not None:
            tail.append(
                line(
                    {
                        "type": "error",
                        "name": reply.error.name,
                        "value": reply.error.value,
                        "traceback": reply.error.traceback,
                    }
                )
            )
        tail.append(line({"type": "end_of_execution"}))
        for chunk in tail:
            await self._chunk(send, chunk)
        await self._chunk(send, b"", more=False)

    # -- envd: processes --------------------------------------------------------------

    async def _process_start(self, req: RecordedRequest, receive: Callable, send: Callable) -> None:
        body = req.body
        if len(body) < 5:
            await self._respond_json(send, 400, {"code": "invalid_argument", "message": "short envelope"})
            return
        flags, length = struct.unpack(">BI", body[:5])
        if flags != 0 or length != len(body) - 5:
            await self._respond_json(send, 400, {"code": "invalid_argument", "message": "unexpected envelope"})
            return
        start = json.loads(body[5:])
        process = start.get("process", {})
        args = list(process.get("args", []))
        cmd = args[-1] if args else process.get("cmd", "")
        timeout_header = req.headers.get("connect-timeout-ms")
        run = CommandRun(
            cmd=cmd,
            program=process.get("cmd", ""),
            args=args,
            envs=dict(process.get("envs", {})),
            cwd=process.get("cwd"),
            user=_user_from_basic(req.headers.get("authorization")),
            timeout_ms=int(timeout_header) if timeout_header else None,
            stdin=bool(start.get("stdin", False)),
            headers=req.headers,
        )
        with self._lock:
            self.commands.append(run)
            pid = next(self._pids)
        reply: CommandReply = self._pick(self._command_queue, self._command_rules, self.default_command_reply, cmd)
        if reply.status != 200:
            await self._respond_json(send, reply.status, {"code": reply.status, "message": reply.body})
            return

        await self._start_stream(send, "application/connect+json")
        await self._chunk(send, _envelope(0, {"event": {"start": {"pid": pid}}}))
        if reply.connect_error is not None:
            code, message = reply.connect_error
            await self._chunk(send, _envelope(_END_STREAM, {"error": {"code": code, "message": message}}), more=False)
            return
        if reply.stdout:
            await self._chunk(send, _envelope(0, {"event": {"data": {"stdout": _b64(reply.stdout)}}}))
        if reply.stderr:
            await self._chunk(send, _envelope(0, {"event": {"data": {"stderr": _b64(reply.stderr)}}}))
        if reply.delay:
            deadline = run.timeout_ms / 1000 if run.timeout_ms else None
            wait_for = reply.delay if deadline is None else min(reply.delay, deadline)
            tick = _envelope(0, {"event": {"data": {"stdout": _b64("tick\n")}}})
            outcome = await self._wait_ticking(receive, send, wait_for, reply.tick, tick)
            if outcome != "elapsed":
                await self._chunk(send, b"", more=False)
                return
            if deadline is not None and deadline < reply.delay:
                await self._chunk(
                    send,
                    _envelope(
                        _END_STREAM, {"error": {"code": "deadline_exceeded", "message": "context deadline exceeded"}}
                    ),
                    more=False,
                )
                return
        end: dict[str, Any] = {"exited": True, "status": f"exit status {reply.exit_code}"}
        if reply.exit_code:
            end["exitCode"] = reply.exit_code
        error = (
            reply.error if reply.error is not None else (f"exit status {reply.exit_code}" if reply.exit_code else None)
        )
        if error:
            end["error"] = error
        await self._chunk(send, _envelope(0, {"event": {"end": end}}))
        await self._chunk(send, _envelope(_END_STREAM, {}), more=False)

    # -- envd: files ------------------------------------------------------------------

    def _failure_for(self, path: str, from_sdk: bool) -> _FileFailure | None:
        with self._lock:
            failure = self._file_failures.get(path)
        if failure is None or failure.via == "any":
            return failure
        return failure if (failure.via == "sdk") == from_sdk else None

    async def _read_file(self, req: RecordedRequest, send: Callable) -> None:
        path = req.query.get("path", "")
        from_sdk = SDK_SANDBOX_HEADER in req.headers
        failure = self._failure_for(path, from_sdk)
        with self._lock:
            data = self.files.get(path)
        if failure is not None:
            status, payload = failure.status, {"code": failure.status, "message": failure.message}
        elif data is None:
            status, payload = 404, {"code": 404, "message": f"path '{path}' does not exist"}
        else:
            status, payload = 200, None
        with self._lock:
            self.reads.append(FileRead(path, req.query.get("username"), from_sdk, status, req.headers))
        if payload is not None:
            await self._respond_json(send, status, payload)
        else:
            await self._respond(send, 200, data, "application/octet-stream")

    async def _write_files(self, scope: dict, req: RecordedRequest, send: Callable) -> None:
        delivered = False

        async def replay() -> dict:
            nonlocal delivered
            if delivered:
                return {"type": "http.disconnect"}
            delivered = True
            return {"type": "http.request", "body": req.body, "more_body": False}

        request = Request(scope, replay)
        parts: list[tuple[str, bytes]] = []
        async with request.form(max_part_size=1 << 30) as form:
            for _name, value in form.multi_items():
                if hasattr(value, "read"):
                    parts.append((value.filename or "", await value.read()))
        query_path = req.query.get("path")
        username = req.query.get("username")
        written = []
        for filename, data in parts:
            path = query_path if (query_path and len(parts) == 1) else filename
            failure = self._failure_for(path, from_sdk=True)
            if failure is not None:
                await self._respond_json(send, failure.status, {"code": failure.status, "message": failure.message})
                return
            with self._lock:
                self.uploads.append(Upload(path, data, username, req.headers))
                self.files[path] = data
            written.append({"name": path.rsplit("/", 1)[-1], "type": "file", "path": path})
        await self._respond_json(send, 200, written)
