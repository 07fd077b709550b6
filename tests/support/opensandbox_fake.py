"""Loopback stand-in for an OpenSandbox server: lifecycle API + execd, one port.

The real ``opensandbox`` SDK (1.2.x, with the code interpreter 1.1.x) talks to two
HTTP services:

* the lifecycle API under ``{protocol}://{domain}/v1`` (``POST /sandboxes``,
  ``GET|DELETE /sandboxes/{id}``, ``GET /sandboxes/{id}/endpoints/{port}``,
  ``POST /sandboxes/{id}/snapshots``, ``GET /snapshots``,
  ``GET|DELETE /snapshots/{id}``, and in 1.x ``POST /metrics/events``);
* execd inside each sandbox, at whatever ``host:port[/path]`` the endpoint
  lookup returned: ``GET /ping``, ``POST /command`` and ``POST /code``
  (``text/event-stream``), ``DELETE /command?id=`` / ``DELETE /code?id=``
  (interrupt), ``POST /files/upload`` (multipart, chunked in 1.x) and
  ``GET /files/download?path=``.

``OpenSandboxFake`` serves both from one uvicorn server on 127.0.0.1 (a free
port, so several fakes may run at once). The endpoint lookup answers
``127.0.0.1:<port>/execd/<sandbox id>`` so that one server keeps each
sandbox's files and calls apart.

Scripts: ``queue_code`` / ``on_code`` (``CodeReply``), ``queue_command`` /
``on_command`` (``CommandReply``: output, exit code, delay, keep-alive pings,
HTTP failure),
``add_snapshot`` (pre-seeded records in any state), ``queue_snapshot`` /
``next_snapshot`` (what ``create_snapshot`` makes: polls spent in "Creating",
then "Ready" or "Failed" with a message), ``jupyter_ready`` (whether the
in-sandbox Jupyter probe ``curl -sf http://127.0.0.1:<port>/api ...`` prints OK
or FAIL when no script answers it), and injected failures, each an
``(HTTP status, message)`` pair or None: ``create_error``, ``info_error``,
``kill_error``, ``endpoint_error``, ``create_snapshot_error``,
``get_snapshot_error``, ``delete_snapshot_error``, ``list_error_on_page`` (a
page number), ``upload_error_paths`` (paths whose upload is refused). A listing that never
ends: ``endless_listing`` (every page announces a next one), with
``endless_listing_name`` (the pages past the seeded records each carry a page of new Ready
snapshots of that name, made for the answer and never stored). The SDK
retries some statuses (503 among them) with back-off: inject 500 for a prompt failure.

Recordings: ``creates`` (raw bodies), ``commands``, ``code_runs``, ``uploads``,
``downloads``, ``interrupts``, ``kills``, ``snapshot_queries``,
``snapshot_gets``, ``snapshot_deletes``, ``requests``, ``unhandled``.

Use it with ``ConnectionConfig(domain=fake.domain, protocol="http")`` (async)
or ``ConnectionConfigSync(...)`` (sync). Needs starlette, uvicorn and
python-multipart (all come with ``mcp``).
"""

from __future__ import annotations

import asyncio
import itertools
import json
import re
import socket
import threading
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta
from typing import Any, Union

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

Matcher = Union[str, "re.Pattern[str]", Callable[[str], bool]]

# The command that opensandbox-code-interpreter 1.x runs (via /command) in
# CodeInterpreter.create's default health check; the fake answers it with
# exit 0 unless a rule or queued reply says otherwise.
RUNTIME_PROBE_PREFIX = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/"

# A readiness probe of a Jupyter server inside the sandbox: answered "OK\n" while
# ``jupyter_ready`` is true and "FAIL\n" otherwise, unless a script answers it.
JUPYTER_PROBE = re.compile(r"^curl -sf http://127\.0\.0\.1:\d+/api && echo OK \|\| echo FAIL$")


# ----------------------------------------------------------------- scripts


@dataclass(frozen=True)
class CodeError:
    name: str
    value: str
    traceback: tuple[str, ...] = ()


@dataclass(frozen=True)
class CodeReply:
    """One answer to ``POST /code``: events in this order -- init (id),
    execution_count, stdout items, stderr items, ``delay`` seconds of silence
    (ended early by an interrupt of this id or the client hanging up),
    results, then error or execution_complete. ``status`` != 200 answers
    with that status and ``body`` instead of a stream."""

    stdout: tuple[str, ...] = ()
    stderr: tuple[str, ...] = ()
    results: tuple[str, ...] = ()
    error: CodeError | None = None
    delay: float = 0.0
    execution_id: str | None = None
    status: int = 200
    body: str = ""


@dataclass(frozen=True)
class CommandReply:
    """One answer to ``POST /command``. A non-zero ``exit_code`` is sent as
    execd does: an ``error`` event with ename ``CommandExecError``, evalue the
    exit status as text and ``exit_code`` (no execution_complete). With
    ``keepalive`` the ``delay`` is filled with a ``ping`` event every that many
    seconds, as execd keeps a quiet command's stream open (the client's read
    timeout then never fires)."""

    stdout: tuple[str, ...] = ()
    stderr: tuple[str, ...] = ()
    exit_code: int = 0
    delay: float = 0.0
    keepalive: float | None = None
    status: int = 200
    body: str = ""


@dataclass
class FakeSandbox:
    id: str
    image: str | None
    image_auth: dict | None
    snapshot_id: str | None
    entrypoint: list
    env: dict
    created_at: datetime
    state: str = "Running"
    files: dict = field(default_factory=dict)


@dataclass
class FakeSnapshot:
    id: str
    name: str | None
    sandbox_id: str
    created_at: datetime
    state: str = "Creating"
    message: str | None = None
    polls_left: int = 1  # GET /snapshots/{id} calls before final_state
    final_state: str = "Ready"
    final_message: str | None = None


def _iso(t: datetime) -> str:
    return t.astimezone(UTC).isoformat().replace("+00:00", "Z")


def _matches(m: Matcher, text: str) -> bool:
    if isinstance(m, str):
        return m == text
    if isinstance(m, re.Pattern):
        return m.search(text) is not None
    return bool(m(text))


def _sse(event: dict) -> bytes:
    event.setdefault("timestamp", int(time.time() * 1000))
    return b"data: " + json.dumps(event).encode() + b"\n\n"


class OpenSandboxFake:
    def __init__(self, *, result_format: str = "both", hang_limit: float = 30.0):
        # result_format: how a code result goes out -- "mime" ({"text/plain": v},
        # the API doc's example), "text" ({"text": v}, the key the SDK reads) or
        # "both". Which one the real execd sends is not verified.
        self.result_format = result_format
        self.hang_limit = hang_limit
        self._lock = threading.RLock()
        self._ids = itertools.count(1)
        self._server: uvicorn.Server | None = None
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self.port = 0
        self.reset()

    # ------------------------------------------------------------ control
    def reset(self) -> None:
        with self._lock:
            self.sandboxes: dict[str, FakeSandbox] = {}
            self.snapshots: dict[str, FakeSnapshot] = {}
            self.requests: list[dict] = []
            self.creates: list[dict] = []
            self.commands: list[dict] = []
            self.code_runs: list[dict] = []
            self.uploads: list[tuple[str, str, bytes]] = []
            self.downloads: list[tuple[str, str, int]] = []
            self.interrupts: list[tuple[str, str, str]] = []
            self.kills: list[str] = []
            self.snapshot_queries: list[dict] = []
            self.snapshot_gets: list[str] = []
            self.snapshot_deletes: list[str] = []
            self.unhandled: list[str] = []
            self._code_queue: deque = deque()
            self._code_rules: list = []
            self._cmd_queue: deque = deque()
            self._cmd_rules: list = []
            self.create_error: tuple[int, str] | None = None
            self.info_error: tuple[int, str] | None = None
            self.kill_error: tuple[int, str] | None = None
            self.endpoint_error: tuple[int, str] | None = None
            self.create_snapshot_error: tuple[int, str] | None = None
            self.get_snapshot_error: tuple[int, str] | None = None
            self.delete_snapshot_error: tuple[int, str] | None = None
            # Per snapshot id: the deletion of these fails, the others go through.
            self.delete_snapshot_error_ids: set[str] = set()
            # execd answers this many pings with 503 before it is ready (a large number: never).
            self.ping_failures = 0
            self.list_error_on_page: int | None = None
            self.endless_listing = False
            self.endless_listing_name: str | None = None
            self.upload_error_paths: set[str] = set()
            self.jupyter_ready = True
            self.next_snapshot = {"polls": 1, "state": "Ready", "message": None}
            self._snapshot_plans: deque = deque()
            self._events: dict[str, asyncio.Event] = {}

    def queue_code(self, *replies: CodeReply) -> None:
        with self._lock:
            self._code_queue.extend(replies)

    def on_code(self, matcher: Matcher, reply: CodeReply) -> None:
        with self._lock:
            self._code_rules.insert(0, (matcher, reply))

    def queue_command(self, *replies: CommandReply) -> None:
        with self._lock:
            self._cmd_queue.extend(replies)

    def on_command(self, matcher: Matcher, reply: CommandReply) -> None:
        with self._lock:
            self._cmd_rules.insert(0, (matcher, reply))

    def queue_snapshot(self, *, polls: int = 1, state: str = "Ready", message: str | None = None) -> None:
        """The plan of the next ``create_snapshot`` (before ``next_snapshot``): ``polls``
        reads of ``GET /snapshots/{id}`` answer "Creating", later ones ``state``."""
        with self._lock:
            self._snapshot_plans.append({"polls": polls, "state": state, "message": message})

    def add_snapshot(
        self,
        name: str | None,
        *,
        state: str = "Ready",
        created_at: datetime | None = None,
        snapshot_id: str | None = None,
        message: str | None = None,
    ) -> str:
        with self._lock:
            sid = snapshot_id or f"snap-{next(self._ids)}"
            t = created_at or datetime.now(UTC)
            self.snapshots[sid] = FakeSnapshot(
                sid, name, "sbx-seed", t, state, message, polls_left=0, final_state=state, final_message=message
            )
            return sid

    @property
    def domain(self) -> str:
        return f"127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        return f"http://{self.domain}"

    # ------------------------------------------------------------ server
    def start(self) -> OpenSandboxFake:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        config = uvicorn.Config(self._app(), log_level="warning", lifespan="off", timeout_graceful_shutdown=1)
        self._server = uvicorn.Server(config)

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            loop.run_until_complete(self._server.serve(sockets=[sock]))
            loop.close()

        self._thread = threading.Thread(target=run, name="opensandbox-fake", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 10
        while not self._server.started:
            if time.monotonic() > deadline or not self._thread.is_alive():
                raise RuntimeError("OpenSandboxFake did not start")
            time.sleep(0.01)
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.should_exit = True
            self._wake_all()
            if self._thread is not None:
                self._thread.join(timeout=5)
        self._server = None

    def __enter__(self) -> OpenSandboxFake:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _wake_all(self) -> None:
        if self._loop is not None and not self._loop.is_closed():
            for ev in list(self._events.values()):
                try:
                    self._loop.call_soon_threadsafe(ev.set)
                except RuntimeError:
                    pass

    # ------------------------------------------------------------ helpers
    def _pick(self, queue: deque, rules: list, text: str, default: Any) -> Any:
        with self._lock:
            if queue:
                return queue.popleft()
            for matcher, reply in rules:
                if _matches(matcher, text):
                    return reply
        return default

    async def _record(self, request: Request, body: Any = None) -> None:
        with self._lock:
            self.requests.append(
                {
                    "method": request.method,
                    "path": request.url.path,
                    "query": list(request.query_params.multi_items()),
                    "headers": dict(request.headers),
                    "json": body,
                }
            )

    @staticmethod
    def _error(status: int, message: str, code: str = "FAKE::ERROR") -> JSONResponse:
        return JSONResponse({"code": code, "message": message}, status_code=status)

    def _sandbox_json(self, sb: FakeSandbox) -> dict:
        out: dict[str, Any] = {
            "id": sb.id,
            "status": {"state": sb.state},
            "entrypoint": sb.entrypoint,
            "createdAt": _iso(sb.created_at),
            "metadata": {},
        }
        if sb.image is not None:
            out["image"] = {"uri": sb.image}
        if sb.snapshot_id is not None:
            out["snapshotId"] = sb.snapshot_id
        return out

    @staticmethod
    def _snapshot_json(sn: FakeSnapshot) -> dict:
        status: dict[str, Any] = {"state": sn.state}
        if sn.message is not None:
            status["message"] = sn.message
        out: dict[str, Any] = {
            "id": sn.id,
            "sandboxId": sn.sandbox_id,
            "status": status,
            "createdAt": _iso(sn.created_at),
        }
        if sn.name is not None:
            out["name"] = sn.name
        return out

    # ------------------------------------------------------------ lifecycle API
    async def create_sandbox(self, request: Request) -> Response:
        body = await request.json()
        await self._record(request, body)
        with self._lock:
            self.creates.append(body)
            if self.create_error:
                return self._error(*self.create_error)
            snap = body.get("snapshotId")
            if snap is not None and snap not in self.snapshots:
                return self._error(404, f"snapshot {snap} not found", "SNAPSHOT::NOT_FOUND")
            image = body.get("image") or None
            sid = f"sbx-{next(self._ids)}"
            sb = FakeSandbox(
                sid,
                image and image.get("uri"),
                image and image.get("auth"),
                snap,
                body.get("entrypoint") or [],
                body.get("env") or {},
                datetime.now(UTC),
            )
            self.sandboxes[sid] = sb
        return JSONResponse(
            {"id": sid, "status": {"state": "Running"}, "createdAt": _iso(sb.created_at), "entrypoint": sb.entrypoint},
            status_code=202,
        )

    async def sandbox(self, request: Request) -> Response:
        await self._record(request)
        sid = request.path_params["sid"]
        with self._lock:
            sb = self.sandboxes.get(sid)
            if sb is None or sb.state == "Terminated":
                return self._error(404, f"sandbox {sid} not found", "SANDBOX::NOT_FOUND")
            if request.method == "GET" and self.info_error:
                return self._error(*self.info_error)
            if request.method == "DELETE":
                self.kills.append(sid)
                if self.kill_error:
                    return self._error(*self.kill_error)
                sb.state = "Terminated"
                return Response(status_code=204)
            return JSONResponse(self._sandbox_json(sb))

    async def endpoint(self, request: Request) -> Response:
        await self._record(request)
        sid = request.path_params["sid"]
        with self._lock:
            if sid not in self.sandboxes:
                return self._error(404, f"sandbox {sid} not found", "SANDBOX::NOT_FOUND")
            if self.endpoint_error:
                return self._error(*self.endpoint_error)
        return JSONResponse({"endpoint": f"{self.domain}/execd/{sid}"})

    async def create_snapshot(self, request: Request) -> Response:
        body = await request.json() if await request.body() else {}
        await self._record(request, body)
        sid = request.path_params["sid"]
        with self._lock:
            if sid not in self.sandboxes:
                return self._error(404, f"sandbox {sid} not found", "SANDBOX::NOT_FOUND")
            if self.create_snapshot_error:
                return self._error(*self.create_snapshot_error)
            snid = f"snap-{next(self._ids)}"
            ns = self._snapshot_plans.popleft() if self._snapshot_plans else self.next_snapshot
            sn = FakeSnapshot(
                snid,
                body.get("name"),
                sid,
                datetime.now(UTC),
                polls_left=ns["polls"],
                final_state=ns["state"],
                final_message=ns["message"],
            )
            if sn.polls_left <= 0:
                sn.state, sn.message = sn.final_state, sn.final_message
            self.snapshots[snid] = sn
        return JSONResponse(self._snapshot_json(sn), status_code=202)

    async def list_snapshots(self, request: Request) -> Response:
        await self._record(request)
        q = request.query_params
        states = q.getlist("state")
        page = int(q.get("page", "1"))
        size = int(q.get("pageSize", "20"))
        with self._lock:
            self.snapshot_queries.append({"states": states, "name": q.get("name"), "page": page, "page_size": size})
            if self.list_error_on_page == page:
                return self._error(500, "listing failed")
            items = [
                s
                for s in self.snapshots.values()
                if (not states or s.state in states) and (q.get("name") is None or s.name == q.get("name"))
            ]
            items.sort(key=lambda s: s.created_at)
            total = len(items)
            chunk = items[(page - 1) * size : page * size]
            pages = (total + size - 1) // size if size else 0
            has_next = page < pages
            if self.endless_listing:
                has_next, pages = True, page + 1
                if not chunk and self.endless_listing_name is not None:
                    at = datetime(2026, 1, 1, tzinfo=UTC)
                    chunk = [
                        FakeSnapshot(
                            f"snap-p{page}-{i}",
                            self.endless_listing_name,
                            "sbx-seed",
                            at + timedelta(seconds=page * size + i),
                            "Ready",
                        )
                        for i in range(size)
                    ]
            body = {
                "items": [self._snapshot_json(s) for s in chunk],
                "pagination": {
                    "page": page,
                    "pageSize": size,
                    "totalItems": total,
                    "totalPages": pages,
                    "hasNextPage": has_next,
                },
            }
        return JSONResponse(body)

    async def snapshot(self, request: Request) -> Response:
        await self._record(request)
        snid = request.path_params["snid"]
        with self._lock:
            if request.method == "DELETE":
                self.snapshot_deletes.append(snid)
                if self.delete_snapshot_error:
                    return self._error(*self.delete_snapshot_error)
                if snid in self.delete_snapshot_error_ids:
                    return self._error(500, f"snapshot {snid} could not be deleted")
            else:
                self.snapshot_gets.append(snid)
                if self.get_snapshot_error:
                    return self._error(*self.get_snapshot_error)
            sn = self.snapshots.get(snid)
            if sn is None:
                return self._error(404, f"snapshot {snid} not found", "SNAPSHOT::NOT_FOUND")
            if request.method == "DELETE":
                del self.snapshots[snid]
                return Response(status_code=204)
            out = self._snapshot_json(sn)  # the state as it is now ...
            if sn.state not in ("Ready", "Failed"):  # ... then one step on
                sn.polls_left -= 1
                if sn.polls_left <= 0:
                    sn.state, sn.message = sn.final_state, sn.final_message
        return JSONResponse(out)

    async def metrics_event(self, request: Request) -> Response:
        await self._record(request)
        return Response(status_code=204)

    # ------------------------------------------------------------ execd
    def _sb(self, request: Request) -> FakeSandbox | None:
        with self._lock:
            sb = self.sandboxes.get(request.path_params["sid"])
        return sb if sb is not None and sb.state == "Running" else None

    async def ping(self, request: Request) -> Response:
        await self._record(request)
        with self._lock:
            if self.ping_failures > 0:
                self.ping_failures -= 1
                return Response(status_code=503)
        return Response(status_code=200 if self._sb(request) else 404)

    async def _wait(self, request: Request, key: str, seconds: float) -> bool:
        """Sleep up to ``seconds``; True when interrupted or the client left."""
        ev = self._events.setdefault(key, asyncio.Event())
        end = time.monotonic() + min(seconds, self.hang_limit)
        while time.monotonic() < end:
            if ev.is_set():
                return True
            try:
                await asyncio.wait_for(ev.wait(), timeout=min(0.1, max(0.0, end - time.monotonic())))
                return True
            except TimeoutError:
                pass
            if await request.is_disconnected():
                return True
        return False

    async def command(self, request: Request) -> Response:
        sb = self._sb(request)
        if request.method == "DELETE":
            await self._record(request)
            with self._lock:
                self.interrupts.append(("command", request.path_params["sid"], request.query_params.get("id", "")))
                ev = self._events.get("cmd:" + request.query_params.get("id", ""))
            if ev:
                ev.set()
            return Response(status_code=200)
        body = await request.json()
        await self._record(request, body)
        if sb is None:
            return self._error(404, "sandbox not running")
        cmd = body.get("command") or " ".join(body.get("argv") or [])
        default = CommandReply()
        if JUPYTER_PROBE.match(cmd):
            default = CommandReply(stdout=("OK\n" if self.jupyter_ready else "FAIL\n",))
        reply = self._pick(self._cmd_queue, self._cmd_rules, cmd, default)
        with self._lock:
            self.commands.append(
                {
                    "sandbox": sb.id,
                    "command": cmd,
                    "envs": body.get("envs"),
                    "cwd": body.get("cwd"),
                    "timeout": body.get("timeout"),
                    "background": body.get("background"),
                    "body": body,
                }
            )
        if reply.status != 200:
            return Response(reply.body, status_code=reply.status)
        exec_id = f"cmd-{next(self._ids)}"

        async def stream():
            yield _sse({"type": "init", "text": exec_id})
            for t in reply.stdout:
                yield _sse({"type": "stdout", "text": t})
            for t in reply.stderr:
                yield _sse({"type": "stderr", "text": t})
            end = time.monotonic() + min(reply.delay, self.hang_limit)
            while (left := end - time.monotonic()) > 0:
                if await self._wait(request, "cmd:" + exec_id, min(left, reply.keepalive or left)):
                    yield _sse(
                        {
                            "type": "error",
                            "error": {"ename": "CommandExecError", "evalue": "-1", "traceback": [], "exit_code": -1},
                        }
                    )
                    return
                if reply.keepalive:
                    yield _sse({"type": "ping"})
            if reply.exit_code:
                yield _sse(
                    {
                        "type": "error",
                        "error": {
                            "ename": "CommandExecError",
                            "evalue": str(reply.exit_code),
                            "traceback": [],
                            "exit_code": reply.exit_code,
                        },
                    }
                )
            else:
                yield _sse({"type": "execution_complete", "execution_time": 1})

        return StreamingResponse(stream(), media_type="text/event-stream")

    async def code(self, request: Request) -> Response:
        sb = self._sb(request)
        if request.method == "DELETE":
            await self._record(request)
            eid = request.query_params.get("id", "")
            with self._lock:
                self.interrupts.append(("code", request.path_params["sid"], eid))
                ev = self._events.get("code:" + eid)
            if ev:
                ev.set()
            return Response(status_code=200)
        body = await request.json()
        await self._record(request, body)
        if sb is None:
            return self._error(404, "sandbox not running")
        code = body.get("code", "")
        language = (body.get("context") or {}).get("language")
        reply = self._pick(self._code_queue, self._code_rules, code, CodeReply())
        with self._lock:
            self.code_runs.append(
                {"sandbox": sb.id, "code": code, "language": language, "context": body.get("context")}
            )
        if reply.status != 200:
            return Response(reply.body, status_code=reply.status)
        exec_id = reply.execution_id or f"exec-{next(self._ids)}"
        self._events.setdefault("code:" + exec_id, asyncio.Event())
        fmt = self.result_format

        async def stream():
            yield _sse({"type": "init", "text": exec_id})
            yield _sse({"type": "execution_count", "execution_count": 1})
            for t in reply.stdout:
                yield _sse({"type": "stdout", "text": t})
            for t in reply.stderr:
                yield _sse({"type": "stderr", "text": t})
            if reply.delay and await self._wait(request, "code:" + exec_id, reply.delay):
                yield _sse({"type": "error", "error": {"ename": "KeyboardInterrupt", "evalue": "", "traceback": []}})
                return
            for r in reply.results:
                res = {"mime": {"text/plain": r}, "text": {"text": r}}.get(fmt, {"text/plain": r, "text": r})
                yield _sse({"type": "result", "results": res})
            if reply.error is not None:
                yield _sse(
                    {
                        "type": "error",
                        "error": {
                            "ename": reply.error.name,
                            "evalue": reply.error.value,
                            "traceback": list(reply.error.traceback),
                        },
                    }
                )
            yield _sse({"type": "execution_complete", "execution_time": 1})

        return StreamingResponse(stream(), media_type="text/event-stream")

    async def upload(self, request: Request) -> Response:
        sb = self._sb(request)
        form = await request.form()
        try:
            metas = [m if isinstance(m, str) else (await m.read()).decode() for m in form.getlist("metadata")]
            blobs = [
                f if isinstance(f, bytes) else (f.encode() if isinstance(f, str) else await f.read())
                for f in form.getlist("file")
            ]
        finally:
            await form.close()
        await self._record(request, metas)
        if sb is None:
            return self._error(404, "sandbox not running")
        for meta, data in zip(metas, blobs, strict=False):
            path = json.loads(meta)["path"]
            if path in self.upload_error_paths:
                return self._error(500, f"cannot write {path}", "FILE::WRITE_FAILED")
            with self._lock:
                sb.files[path] = data
                self.uploads.append((sb.id, path, data))
        return Response(status_code=200)

    async def download(self, request: Request) -> Response:
        await self._record(request)
        sb = self._sb(request)
        path = request.query_params.get("path", "")
        data = sb.files.get(path) if sb else None
        with self._lock:
            self.downloads.append((request.path_params["sid"], path, 200 if data is not None else 404))
        if data is None:
            return self._error(404, f"file {path} not found", "FILE::NOT_FOUND")
        return Response(data, media_type="application/octet-stream")

    async def fallback(self, request: Request) -> Response:
        await self._record(request)
        with self._lock:
            self.unhandled.append(f"{request.method} {request.url.path}")
        return self._error(404, "not served by the fake")

    def _app(self) -> Starlette:
        X = "/execd/{sid}"
        routes = [
            Route("/v1/sandboxes", self.create_sandbox, methods=["POST"]),
            Route("/v1/sandboxes/{sid}", self.sandbox, methods=["GET", "DELETE"]),
            Route("/v1/sandboxes/{sid}/endpoints/{port:int}", self.endpoint, methods=["GET"]),
            Route("/v1/sandboxes/{sid}/snapshots", self.create_snapshot, methods=["POST"]),
            Route("/v1/snapshots", self.list_snapshots, methods=["GET"]),
            Route("/v1/snapshots/{snid}", self.snapshot, methods=["GET", "DELETE"]),
            Route("/v1/metrics/events", self.metrics_event, methods=["POST"]),
            Route(X + "/ping", self.ping, methods=["GET"]),
            Route(X + "/command", self.command, methods=["POST", "DELETE"]),
            Route(X + "/code", self.code, methods=["POST", "DELETE"]),
            Route(X + "/files/upload", self.upload, methods=["POST"]),
            Route(X + "/files/download", self.download, methods=["GET"]),
            Route("/{rest:path}", self.fallback, methods=["GET", "POST", "PUT", "PATCH", "DELETE"]),
        ]
        return Starlette(routes=routes)
