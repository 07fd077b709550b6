"""A hostile MCP server on 127.0.0.1: plain HTTP/1.1 on asyncio, answering as each case asks.

The real test servers (``mcp_servers.py``) answer as the protocol says; this one answers as
broken servers and proxies do, so that the client's bounds can be tried against them:

``sse-no-endpoint``          the SSE stream sends keep-alive comments and never the endpoint
``sse-foreign-endpoint``     the SSE stream names an endpoint of another origin
``sse-refused-<status>``     every POST of a request other than ``initialize`` is answered with
                             that HTTP status, while the SSE stream sends keep-alives
``malformed-json``           a Streamable HTTP request (other than ``initialize``) is answered
                             with a body that is not JSON,
``text-html``                with an HTML page,
``other-id``                 with the JSON-RPC reply to another request id;
                             after that the server sends nothing more.

``initialize`` and notifications are answered properly, so a session gets as far as its first
request. SSE is served at ``/sse`` (messages posted to ``/messages/``), Streamable HTTP at
``/mcp``.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
from http import HTTPStatus
from typing import Any

KEEP_ALIVE_INTERVAL = 0.2


class HostileServer:
    def __init__(self, case: str) -> None:
        self.case = case
        self.port = 0
        self._server: asyncio.Server | None = None
        self._handlers: set[asyncio.Task[None]] = set()
        self._pushed: asyncio.Queue[dict[str, Any]] = asyncio.Queue()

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
            self._handlers.discard(task)
            writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()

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
        while True:
            try:
                message = await asyncio.wait_for(self._pushed.get(), KEEP_ALIVE_INTERVAL)
            except TimeoutError:
                writer.write(b": keep-alive\r\n\r\n")
            else:
                writer.write(f"event: message\r\ndata: {json.dumps(message)}\r\n\r\n".encode())
            await writer.drain()

    async def _sse_post(self, writer: asyncio.StreamWriter, message: dict[str, Any]) -> None:
        if message.get("method") == "initialize" or "id" not in message:
            await self._respond(writer, 202)
            if "id" in message:
                await self._pushed.put(initialize_result(message))
            return
        await self._respond(writer, int(self.case.rsplit("-", 1)[1]), b"refused", "text/plain")

    # ------------------------------------------------------------------ Streamable HTTP

    async def _streamable_post(self, writer: asyncio.StreamWriter, message: dict[str, Any]) -> None:
        if "id" not in message:
            await self._respond(writer, 202)
        elif message.get("method") == "initialize":
            reply = json.dumps(initialize_result(message)).encode()
            await self._respond(writer, 200, reply, "application/json", **{"Mcp-Session-Id": "hostile"})
        elif self.case == "malformed-json":
            await self._respond(writer, 200, b'{"jsonrpc": "2.0", "id": ', "application/json")
        elif self.case == "text-html":
            await self._respond(writer, 200, b"<html><body>Bad gateway</body></html>", "text/html")
        else:
            reply = {"jsonrpc": "2.0", "id": message["id"] + 1000, "result": {"tools": []}}
            await self._respond(writer, 200, json.dumps(reply).encode(), "application/json")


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
