"""A hostile MCP server on 127.0.0.1: plain HTTP/1.1 on asyncio, answering as each case asks.

The real test servers (``mcp_servers.py``) answer as the protocol says; this one answers as
broken servers and proxies do, so that the client's bounds can be tried against them:

``sse-no-endpoint``          the SSE stream sends keep-alive comments and never the endpoint
``sse-foreign-endpoint``     the SSE stream names an endpoint of another origin
``sse-refused-<status>``     every POST of a request other than ``initialize`` is answered with
                             that HTTP status, while the SSE stream sends keep-alives
``sse-not-json``             a request other than ``initialize`` is accepted and answered on the
``sse-id-float``             SSE stream with a message that is not JSON, with a reply whose id is
``sse-id-null``              the request's as a float (1.0), null, absent, or another request's;
``sse-id-absent``            the stream then sends keep-alives only
``sse-other-id``
``sse-late-good``            ... answered properly, after keep-alives only for ``delay`` seconds
``sse-garbage-then-good``    ... with a message that is not JSON, then properly after ``delay``
                             seconds of keep-alives
``sse-garbage-then-trickle`` ... with a message that is not JSON, then properly in ten pieces sent
                             ``delay`` / 10 seconds apart
``malformed-json``           a Streamable HTTP request (other than ``initialize``) is answered
                             with a body that is not JSON,
``text-html``                with an HTML page,
``other-id``                 with the JSON-RPC reply to another request id;
                             after that the server sends nothing more.
``event-<sse case>``         a Streamable HTTP request is answered with an event stream that
                             sends what the SSE case of that name sends (``event-sse-not-json``,
                             ``event-sse-garbage-then-good``, ...), keep-alives included

``initialize`` and notifications are answered properly, so a session gets as far as its first
request. A proper answer lists one tool, named ``handover``. SSE is served at ``/sse`` (messages
posted to ``/messages/``), Streamable HTTP at ``/mcp``. ``wait_disconnected()`` waits until the
client has closed every connection.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
from http import HTTPStatus
from typing import Any

KEEP_ALIVE_INTERVAL = 0.2


# What an SSE case sends for a request, before any proper answer.
UNUSABLE: dict[str, Any] = {
    "sse-not-json": lambda request_id: "not json",
    "sse-id-float": lambda request_id: {"jsonrpc": "2.0", "id": float(request_id), "result": {"tools": []}},
    "sse-id-null": lambda request_id: {"jsonrpc": "2.0", "id": None, "result": {"tools": []}},
    "sse-id-absent": lambda request_id: {"jsonrpc": "2.0", "result": {"tools": []}},
    "sse-other-id": lambda request_id: {"jsonrpc": "2.0", "id": request_id + 1000, "result": {"tools": []}},
    "sse-garbage-then-good": lambda request_id: "not json",
    "sse-garbage-then-trickle": lambda request_id: "not json",
}


class HostileServer:
    def __init__(self, case: str, delay: float = 0.0) -> None:
        self.case = case
        self.delay = delay
        self.port = 0
        self._server: asyncio.Server | None = None
        self._handlers: set[asyncio.Task[None]] = set()
        self._pushed: asyncio.Queue[bytes] = asyncio.Queue()
        self._trickling = False

    @property
    def sse_case(self) -> str:
        """The case whose messages the event stream sends (SSE, or a Streamable HTTP answer)."""
        return self.case.removeprefix("event-")

    def config(self, **keys: Any) -> dict[str, Any]:
        if self.case.startswith("sse-"):
            return {"url": f"http://127.0.0.1:{self.port}/sse", "transport": "sse", **keys}
        return {"url": f"http://127.0.0.1:{self.port}/mcp", "transport": "streamable_http", **keys}

    async def __aenter__(self) -> HostileServer:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        assert self._server is not None
        self._server.close()
        for task in list(self._handlers):
            task.cancel()
        await asyncio.gather(*self._handlers, return_exceptions=True)
        await self._server.wait_closed()

    async def wait_disconnected(self, timeout: float = 10.0) -> bool:
        """Wait until the client holds no connection (a dropped SSE stream is seen at the next keep-alive)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self._handlers:
            if loop.time() >= deadline:
                return False
            await asyncio.sleep(0.02)
        return True

    # ------------------------------------------------------------------ HTTP

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._handlers.add(task)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                request_line, *header_lines = head.decode("latin-1").split("\r\n")
                method, path, _ = request_line.split(" ", 2)
                headers = {}
                for line in header_lines:
                    if line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                await self._answer(writer, method, path.split("?")[0], body)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()
            self._handlers.discard(task)

    async def _respond(
        self, writer: asyncio.StreamWriter, status: int, body: bytes = b"", content_type: str = "", **extra: str
    ) -> None:
        lines = [f"HTTP/1.1 {status} {HTTPStatus(status).phrase}", f"Content-Length: {len(body)}"]
        if content_type:
            lines.append(f"Content-Type: {content_type}")
        lines += [f"{name}: {value}" for name, value in extra.items()]
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        await writer.drain()

    async def _answer(self, writer: asyncio.StreamWriter, method: str, path: str, body: bytes) -> None:
        if method == "GET" and path == "/sse":
            await self._sse_stream(writer)
        elif method == "POST" and path in ("/messages/", "/mcp"):
            message = json.loads(body)
            if path == "/mcp":
                await self._streamable_post(writer, message)
            else:
                await self._sse_post(writer, message)
        elif method == "GET" and path == "/mcp":
            await self._respond(writer, 405)
        else:
            await self._respond(writer, 200 if method == "DELETE" else 404)

    # ------------------------------------------------------------------ SSE

    async def _sse_stream(self, writer: asyncio.StreamWriter) -> None:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n")
        if self.case == "sse-foreign-endpoint":
            writer.write(b"event: endpoint\r\ndata: http://127.0.0.1:1/messages/?session_id=x\r\n\r\n")
        elif self.case != "sse-no-endpoint":
            writer.write(b"event: endpoint\r\ndata: /messages/?session_id=x\r\n\r\n")
        await writer.drain()
        await self._send_events(writer, self._pushed)

    async def _send_events(self, writer: asyncio.StreamWriter, pushed: asyncio.Queue[bytes]) -> None:
        """Writes what is pushed, and a keep-alive whenever nothing is, until the client goes."""
        while True:
            try:
                piece = await asyncio.wait_for(pushed.get(), KEEP_ALIVE_INTERVAL)
            except TimeoutError:
                if not self._trickling:
                    writer.write(b": keep-alive\r\n\r\n")
            else:
                writer.write(piece)
            await writer.drain()

    @staticmethod
    async def _push_to(pushed: asyncio.Queue[bytes], message: Any) -> None:
        data = message if isinstance(message, str) else json.dumps(message)
        await pushed.put(f"event: message\r\ndata: {data}\r\n\r\n".encode())

    async def _push(self, message: Any) -> None:
        await self._push_to(self._pushed, message)

    async def _sse_post(self, writer: asyncio.StreamWriter, message: dict[str, Any]) -> None:
        if message.get("method") == "initialize" or "id" not in message:
            await self._respond(writer, 202)
            if "id" in message:
                await self._push(initialize_result(message))
            return
        if self.case.startswith("sse-refused-"):
            await self._respond(writer, int(self.case.rsplit("-", 1)[1]), b"refused", "text/plain")
            return
        await self._respond(writer, 202)
        await self._answer_events(self._pushed, message)

    async def _answer_events(self, pushed: asyncio.Queue[bytes], message: dict[str, Any]) -> None:
        """Pushes what the case sends for a request, as events."""
        case, request_id = self.sse_case, message["id"]
        if case in UNUSABLE:
            await self._push_to(pushed, UNUSABLE[case](request_id))
        if case in ("sse-late-good", "sse-garbage-then-good"):
            await asyncio.sleep(self.delay)
            await self._push_to(pushed, good_result(message))
        elif case == "sse-garbage-then-trickle":
            event = f"event: message\r\ndata: {json.dumps(good_result(message))}\r\n\r\n".encode()
            size = -(-len(event) // 10)
            # No keep-alive may fall inside the message.
            self._trickling = True
            try:
                for start in range(0, len(event), size):
                    await asyncio.sleep(self.delay / 10)
                    await pushed.put(event[start : start + size])
            finally:
                self._trickling = False

    # ------------------------------------------------------------------ Streamable HTTP

    async def _streamable_post(self, writer: asyncio.StreamWriter, message: dict[str, Any]) -> None:
        if "id" not in message:
            await self._respond(writer, 202)
        elif message.get("method") == "initialize":
            reply = json.dumps(initialize_result(message)).encode()
            await self._respond(writer, 200, reply, "application/json", **{"Mcp-Session-Id": "hostile"})
        elif self.case.startswith("event-"):
            # An event stream without a length: it lasts until the client closes it.
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n")
            pushed: asyncio.Queue[bytes] = asyncio.Queue()
            answering = asyncio.ensure_future(self._answer_events(pushed, message))
            try:
                await self._send_events(writer, pushed)
            finally:
                answering.cancel()
                await asyncio.gather(answering, return_exceptions=True)
        elif self.case == "malformed-json":
            await self._respond(writer, 200, b'{"jsonrpc": "2.0", "id": ', "application/json")
        elif self.case == "text-html":
            await self._respond(writer, 200, b"<html><body>Bad gateway</body></html>", "text/html")
        else:
            reply = {"jsonrpc": "2.0", "id": message["id"] + 1000, "result": {"tools": []}}
            await self._respond(writer, 200, json.dumps(reply).encode(), "application/json")


def good_result(request: dict[str, Any]) -> dict[str, Any]:
    tool = {"name": "handover", "inputSchema": {"type": "object"}}
    return {"jsonrpc": "2.0", "id": request["id"], "result": {"tools": [tool]}}


def initialize_result(request: dict[str, Any]) -> dict[str, Any]:
    return {
        "jsonrpc": "2.0",
        "id": request["id"],
        "result": {
            "protocolVersion": request["params"]["protocolVersion"],
            "capabilities": {"tools": {}, "resources": {}},
            "serverInfo": {"name": "hostile", "version": "0"},
        },
    }
