"""Loopback fake of the Bedrock AgentCore code-interpreter data plane.

The real client (aioboto3 / aiobotocore / botocore, service "bedrock-agentcore",
protocol rest-json) reaches it when ``AWS_ENDPOINT_URL_BEDROCK_AGENTCORE`` is set to
``FakeAgentCore.url`` (plus dummy credentials and a region).  It serves the three
operations the sandbox backend uses:

* ``PUT  /code-interpreters/{id}/sessions/start``  (StartCodeInterpreterSession)
* ``PUT  /code-interpreters/{id}/sessions/stop?sessionId=``  (StopCodeInterpreterSession)
* ``POST /code-interpreters/{id}/tools/invoke``  (InvokeCodeInterpreter; session id in
  the ``x-amzn-code-interpreter-session-id`` header; the reply is an
  ``application/vnd.amazon.eventstream`` body sent with chunked transfer encoding)

Without a script the fake behaves like a small session service: start makes a
session, stop ends it, writeFiles stores files per session, readFiles returns them as
``resource`` items with a base64 ``blob`` (bytes on the client side), executeCode
answers an empty successful run, and a request naming an unknown session gets HTTP 404
``ResourceNotFoundException``.  A language outside the service enum (python,
javascript, typescript; lower case) gets HTTP 400 ``ValidationException``.  These
error choices are the fake's; the real service's exact codes are not documented.

Tests push scripted replies (``FakeAgentCore.push``) per operation name ("start",
"stop", "executeCode", "writeFiles", "readFiles", ...); each ``Reply`` is used once,
in order.  A reply can be a list of stream events, an HTTP error, a delay before the
headers, a gap between events, a connection cut in the middle of a frame, or a
corrupted frame.  Every request is recorded (``FakeAgentCore.requests``).

The same scripting is reachable over HTTP when the fake runs as its own process
(``python tests/support/agentcore_fake.py --port 8123``): ``POST /__fake__/push`` with
``{"op": ..., "reply": {...}}`` (blob values already base64, i.e. wire form),
``GET /__fake__/requests`` and ``POST /__fake__/reset``.

Standard library only.  Binds 127.0.0.1 only.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import datetime as _dt
import itertools
import json
import re
import signal
import struct
import threading
from collections import defaultdict, deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

EVENTSTREAM = "application/vnd.amazon.eventstream"
LANGUAGES = ("python", "javascript", "typescript")  # service enum ProgrammingLanguage

# --------------------------------------------------------------------- event-stream frames


def encode_frame(headers: dict[str, str], payload: bytes) -> bytes:
    """One AWS event-stream message: prelude (total length, headers length, prelude
    CRC32), string headers (type 7), payload, message CRC32; all big-endian."""
    hbytes = b""
    for name, value in headers.items():
        n, v = name.encode(), value.encode()
        hbytes += struct.pack(">B", len(n)) + n + b"\x07" + struct.pack(">H", len(v)) + v
    total = 12 + len(hbytes) + len(payload) + 4
    prelude = struct.pack(">II", total, len(hbytes))
    prelude += struct.pack(">I", binascii.crc32(prelude) & 0xFFFFFFFF)
    body = prelude + hbytes + payload
    return body + struct.pack(">I", binascii.crc32(body) & 0xFFFFFFFF)


def _wire(value: Any) -> Any:
    """Python value -> JSON wire form: bytes become base64 text (rest-json blobs)."""
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, dict):
        return {k: _wire(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_wire(v) for v in value]
    return value


def result_frame(result: dict[str, Any]) -> bytes:
    """A ``result`` event (CodeInterpreterResult: content, structuredContent, isError)."""
    return encode_frame(
        {":message-type": "event", ":event-type": "result", ":content-type": "application/json"},
        json.dumps(_wire(result)).encode(),
    )


def exception_frame(kind: str, message: str, **members: Any) -> bytes:
    """A modeled in-stream exception, e.g. kind "validationException" (the member name
    of CodeInterpreterStreamOutput, lower camel case).  botocore raises EventStreamError
    with error code == kind while the stream is iterated."""
    return encode_frame(
        {":message-type": "exception", ":exception-type": kind, ":content-type": "application/json"},
        json.dumps({"message": message, **members}).encode(),
    )


def error_frame(code: str, message: str) -> bytes:
    """An unmodeled stream error (":message-type" error)."""
    return encode_frame({":message-type": "error", ":error-code": code, ":error-message": message}, b"")


# ------------------------------------------------------------------- result builders


def exec_result(
    stdout: str = "", stderr: str = "", *, is_error: bool = False, exit_code: int | None = None, text: str | None = None
) -> dict[str, Any]:
    """The shape an executeCode result has: text content plus structuredContent."""
    return {
        "content": [{"type": "text", "text": text if text is not None else (stdout or stderr)}],
        "structuredContent": {
            "stdout": stdout,
            "stderr": stderr,
            "exitCode": exit_code if exit_code is not None else (1 if is_error else 0),
            "executionTime": 1.5,
        },
        "isError": is_error,
    }


def resource_blob(path: str, data: bytes) -> dict[str, Any]:
    return {"type": "resource", "resource": {"type": "blob", "uri": f"file://{path}", "blob": data}}


def resource_text(path: str, text: str) -> dict[str, Any]:
    return {"type": "resource", "resource": {"type": "text", "uri": f"file://{path}", "text": text}}


def image_item(data: bytes, mime: str = "image/png") -> dict[str, Any]:
    return {"type": "image", "data": data, "mimeType": mime}


# ---------------------------------------------------------------------------- replies


@dataclass
class Reply:
    """One scripted answer.

    * ``events``: frames (bytes from the *_frame helpers) or result dicts; sent in order
      with ``gap`` seconds between them, chunked, one chunk per frame.
    * ``json_body``: for start/stop, the JSON reply instead of the default one.
    * ``status`` / ``error_type`` / ``message``: a non-200 rest-json error
      (``x-amzn-errortype`` header and ``{"message": ...}`` body) instead of a stream.
    * ``delay``: seconds before the response headers (for client-side time limits).
    * ``cut_after``: after the events, send this many bytes of one more result frame
      and drop the connection without the final chunk (a stream that dies mid-frame).
    * ``drop``: after the events, drop the connection without the final chunk.
    * ``corrupt``: flip one payload byte of the last event (message CRC mismatch).
    * ``endless``: after the events, send the last one again and again, ``gap`` seconds
      apart, until the client closes the stream (recorded in ``FakeAgentCore.closed_by_client``)
      or the fake closes: a stream that never ends.
    """

    events: list[Any] = field(default_factory=list)
    json_body: dict[str, Any] | None = None
    status: int = 200
    error_type: str = ""
    message: str = ""
    delay: float = 0.0
    gap: float = 0.0
    cut_after: int | None = None
    drop: bool = False
    corrupt: bool = False
    endless: bool = False

    @classmethod
    def from_wire(cls, shape: dict[str, Any]) -> Reply:
        """Build from the JSON of ``POST /__fake__/push``.  Events are
        ``{"result": {...}}``, ``{"exception": kind, "message": m, ...}`` or
        ``{"error": code, "message": m}``; blob values already base64."""
        events: list[Any] = []
        for ev in shape.get("events", []):
            if "result" in ev:
                events.append(result_frame(ev["result"]))
            elif "exception" in ev:
                extra = {k: v for k, v in ev.items() if k not in ("exception", "message")}
                events.append(exception_frame(ev["exception"], ev.get("message", ""), **extra))
            else:
                events.append(error_frame(ev["error"], ev.get("message", "")))
        kw = {
            k: shape[k]
            for k in (
                "json_body",
                "status",
                "error_type",
                "message",
                "delay",
                "gap",
                "cut_after",
                "drop",
                "corrupt",
                "endless",
            )
            if k in shape
        }
        return cls(events=events, **kw)


_ROUTE = re.compile(r"^/code-interpreters/(?P<ci>[^/]+)/(?P<rest>sessions/start|sessions/stop|tools/invoke)$")


class FakeAgentCore:
    """The fake service; ``start()`` serves it from a daemon thread."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self._lock = threading.Lock()
        self._scripts: dict[str, deque[Reply]] = defaultdict(deque)
        self._ids = itertools.count(1)
        self._stop_waits = threading.Event()
        self.sessions: dict[str, dict[str, Any]] = {}  # id -> {"name", "timeout", "files"}
        self.requests: list[dict[str, Any]] = []
        self.closed_by_client: list[str] = []  # operations whose endless stream the client closed
        fake = self

        class Handler(_Handler):
            owner = fake

        self._server = ThreadingHTTPServer((host, port), Handler)
        self._server.daemon_threads = True
        self._thread: threading.Thread | None = None

    # ---- lifecycle
    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> FakeAgentCore:
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        self._stop_waits.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> FakeAgentCore:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # ---- scripting
    def push(self, op: str, *replies: Reply) -> None:
        with self._lock:
            self._scripts[op].extend(replies)

    def reset(self) -> None:
        with self._lock:
            self._scripts.clear()
            self.sessions.clear()
            self.requests.clear()
            self.closed_by_client.clear()

    def _next(self, op: str) -> Reply | None:
        with self._lock:
            q = self._scripts.get(op)
            return q.popleft() if q else None

    def calls(self, op: str) -> list[dict[str, Any]]:
        """Recorded requests of one operation ("start", "stop" or a tool name)."""
        return [r for r in self.requests if r["op"] == op]

    def _new_session_id(self) -> str:  # service pattern [0-9a-zA-Z]{1,40}
        return f"01FAKE{next(self._ids):020d}"


class _Handler(BaseHTTPRequestHandler):
    owner: FakeAgentCore
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:  # quiet
        pass

    # ---- plumbing
    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send_json(self, status: int, obj: dict[str, Any], error_type: str = "") -> None:
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if error_type:
            self.send_header("x-amzn-errortype", error_type)
        self.send_header("x-amzn-requestid", "fake-request-id")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status: int, error_type: str, message: str) -> None:
        self._send_json(status, {"message": message}, error_type)

    def _chunk(self, data: bytes) -> None:
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def _wait(self, seconds: float) -> bool:
        """Sleep; False when the fake is closing."""
        return not self.owner._stop_waits.wait(seconds) if seconds > 0 else True

    # ---- routing
    def do_GET(self) -> None:
        if self.path == "/__fake__/requests":
            with self.owner._lock:
                self._send_json(200, {"requests": list(self.owner.requests)})
        else:
            self._error(404, "UnknownOperationException", self.path)

    def do_POST(self) -> None:
        self._dispatch("POST")

    def do_PUT(self) -> None:
        self._dispatch("PUT")

    def _dispatch(self, method: str) -> None:
        url = urlsplit(self.path)
        raw = self._body()
        if url.path.startswith("/__fake__/"):
            return self._control(url.path, raw)
        m = _ROUTE.match(url.path)
        if not m:
            return self._error(404, "UnknownOperationException", url.path)
        ci, rest = unquote(m["ci"]), m["rest"]
        body = json.loads(raw) if raw else {}
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        sid_header = self.headers.get("x-amzn-code-interpreter-session-id")
        if rest == "tools/invoke":
            op = body.get("name", "")
        else:
            op = rest.split("/")[1]
        record = {
            "op": op,
            "method": method,
            "path": url.path,
            "codeInterpreterIdentifier": ci,
            "query": query,
            "sessionHeader": sid_header,
            "body": body,
            "contentType": self.headers.get("Content-Type"),
            "signed": (self.headers.get("Authorization") or "").startswith("AWS4-HMAC-SHA256"),
        }
        with self.owner._lock:
            self.owner.requests.append(record)
        reply = self.owner._next(op)
        try:
            if reply is not None and not self._wait(reply.delay):
                return
            if reply is not None and reply.status != 200:
                return self._error(reply.status, reply.error_type or "InternalServerException", reply.message)
            if op == "start":
                return self._start(ci, body, reply)
            if op == "stop":
                return self._stop(ci, query.get("sessionId"), reply)
            return self._invoke(ci, sid_header, op, body.get("arguments") or {}, reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (e.g. its time limit cancelled the request)

    def _control(self, path: str, raw: bytes) -> None:
        if path == "/__fake__/push":
            shape = json.loads(raw)
            self.owner.push(shape["op"], Reply.from_wire(shape.get("reply", {})))
        elif path == "/__fake__/reset":
            self.owner.reset()
        else:
            return self._error(404, "UnknownOperationException", path)
        self._send_json(200, {"ok": True})

    # ---- operations
    def _start(self, ci: str, body: dict[str, Any], reply: Reply | None) -> None:
        sid = self.owner._new_session_id()
        with self.owner._lock:
            self.owner.sessions[sid] = {
                "name": body.get("name"),
                "timeout": body.get("sessionTimeoutSeconds"),
                "files": {},
            }
        out = {
            "codeInterpreterIdentifier": ci,
            "sessionId": sid,
            "createdAt": _dt.datetime.now(_dt.UTC).isoformat(),
        }
        self._send_json(200, reply.json_body if reply and reply.json_body is not None else out)

    def _stop(self, ci: str, sid: str | None, reply: Reply | None) -> None:
        with self.owner._lock:
            known = self.owner.sessions.pop(sid or "", None) is not None
        if not known and reply is None:
            return self._error(404, "ResourceNotFoundException", f"Session {sid} not found")
        out = {
            "codeInterpreterIdentifier": ci,
            "sessionId": sid,
            "lastUpdatedAt": _dt.datetime.now(_dt.UTC).isoformat(),
        }
        self._send_json(200, reply.json_body if reply and reply.json_body is not None else out)

    def _invoke(self, ci: str, sid: str | None, op: str, args: dict[str, Any], reply: Reply | None) -> None:
        if reply is None:
            with self.owner._lock:
                session = self.owner.sessions.get(sid or "")
            if session is None:
                return self._error(404, "ResourceNotFoundException", f"Session {sid} not found")
            if "language" in args and args["language"] not in LANGUAGES:
                return self._error(
                    400,
                    "ValidationException",
                    f"1 validation error detected: Value '{args['language']}' at "
                    f"'arguments.language' failed to satisfy constraint: Member must "
                    f"satisfy enum value set: {list(LANGUAGES)}",
                )
            reply = Reply(events=[self._default_result(session, op, args)])
        frames = [e if isinstance(e, (bytes, bytearray)) else result_frame(e) for e in reply.events]
        if reply.corrupt and frames:
            last = bytearray(frames[-1])
            last[-5] ^= 0xFF  # inside the payload: the message CRC no longer matches
            frames[-1] = bytes(last)
        self.send_response(200)
        self.send_header("Content-Type", EVENTSTREAM)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("x-amzn-code-interpreter-session-id", sid or "")
        self.send_header("x-amzn-requestid", "fake-request-id")
        self.end_headers()
        for i, frame in enumerate(frames):
            if i and not self._wait(reply.gap):
                return
            self._chunk(frame)
        if reply.endless and frames:
            try:
                while self._wait(reply.gap):
                    self._chunk(frames[-1])
            except (BrokenPipeError, ConnectionResetError):
                with self.owner._lock:
                    self.owner.closed_by_client.append(op)
            return
        if reply.cut_after is not None:
            self._chunk(result_frame(exec_result("never completed"))[: reply.cut_after])
        if reply.cut_after is not None or reply.drop:
            self.close_connection = True
            return  # no terminating zero-length chunk: the client sees a broken body
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    @staticmethod
    def _default_result(session: dict[str, Any], op: str, args: dict[str, Any]) -> dict[str, Any]:
        files = session["files"]
        if op == "writeFiles":
            for item in args.get("content", []):
                if "blob" in item:
                    files[item["path"]] = base64.b64decode(item["blob"])
                else:
                    files[item["path"]] = item.get("text", "")
            n = len(args.get("content", []))
            return {"content": [{"type": "text", "text": f"Successfully wrote {n} file(s)"}], "isError": False}
        if op == "readFiles":
            items, missing = [], []
            for path in args.get("paths", []):
                if path not in files:
                    missing.append(path)
                elif isinstance(files[path], bytes):
                    items.append(resource_blob(path, files[path]))
                else:
                    items.append(resource_text(path, files[path]))
            if missing:
                return {"content": [{"type": "text", "text": f"File not found: {', '.join(missing)}"}], "isError": True}
            return {"content": items, "isError": False}
        if op == "executeCode":
            return exec_result()
        return {"content": [{"type": "text", "text": f"{op}: not simulated by the fake"}], "isError": True}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 = any free port)")
    args = ap.parse_args()
    fake = FakeAgentCore(port=args.port)
    print(f"fake bedrock-agentcore listening on {fake.url}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=fake.close).start())
    try:
        fake._server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        fake._server.server_close()


if __name__ == "__main__":
    main()
