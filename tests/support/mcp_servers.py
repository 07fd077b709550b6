"""Real MCP servers that the MCP client tests talk to.

Every server is built on the MCP SDK's low-level ``Server``, so the wire traffic
is exactly what a third-party server sends. One profile (``--profile``) chooses
what the server offers; the transport (``--transport``) chooses how it is
reached:

    python tests/support/mcp_servers.py --transport stdio --profile basic
    python -m support.mcp_servers --transport http --profile paged --port 0   # from tests/

``stdio`` speaks over standard input and output. ``http`` serves both HTTP
transports from one process: Server-Sent Events at ``/sse`` (messages posted to
``/messages/``) and Streamable HTTP at ``/mcp``; ``sse`` and ``streamable_http``
serve only one of them. An HTTP server binds 127.0.0.1 (port 0 picks a free
port) and, once it accepts connections, prints one line ``PORT <n>`` on
standard output; with ``--ssl-certfile`` and ``--ssl-keyfile`` it serves HTTPS.
``--start-delay`` makes any server slow to start. ``GET /stats`` answers ``{"pid", "connections",
"open_sessions"}``: the TCP connections held open by clients (not counting the
asking one) and the serial numbers of the MCP sessions running.

With ``--record-dir DIR`` the process appends JSON lines to ``DIR/<pid>.jsonl``:
its start, every session it opens and closes, every request it handles
(method and parameters) and every request that was cancelled, and its exit.
The test fixtures read these files to see what a client sent and whether it
closed what it opened.

The file imports nothing from the tests, so it also runs as a plain script from
any working directory and with any environment.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import contextlib
import io
import json
import logging
import os
import socket
import sys
import threading
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qs, urlsplit

import anyio
import jsonschema
import mcp.types as types
from mcp.server.lowlevel import Server

try:
    from mcp.shared.exceptions import McpError
except ImportError:  # the 2.x line: the tests import the payloads; the servers run on 1.x
    from mcp.shared.exceptions import MCPError as McpError

# --------------------------------------------------------------------------
# Payloads, shared with the tests so that they can compare exactly.

# A valid 1x1 transparent PNG.
PNG_BYTES = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)
PNG_BASE64 = base64.b64encode(PNG_BYTES).decode("ascii")
# A valid WAV file holding no samples (8 kHz, mono, 8 bit).
WAV_BYTES = (
    b"RIFF"
    + (36).to_bytes(4, "little")
    + b"WAVEfmt "
    + (16).to_bytes(4, "little")
    + (1).to_bytes(2, "little")
    + (1).to_bytes(2, "little")
    + (8000).to_bytes(4, "little")
    + (8000).to_bytes(4, "little")
    + (1).to_bytes(2, "little")
    + (8).to_bytes(2, "little")
    + b"data"
    + (0).to_bytes(4, "little")
)
WAV_BASE64 = base64.b64encode(WAV_BYTES).decode("ascii")

TEXT_RESOURCE_TEXT = "Hello from the basic test server."
# Encodable in Latin-1 too, so that a server run with another encoding can send it.
NON_ASCII_TEXT = "Gr\u00fc\u00dfe, caf\u00e9"
BLOB_RESOURCE_BYTES = bytes([0, 1, 2, 3, 252, 253, 254, 255])
MULTI_RESOURCE_BLOB = b"second part"
DEFAULT_READ_DELAY = 5.0
DEFAULT_SLOW_LIST_DELAY = 1.0
DEFAULT_PAGE_SIZE = 2
DEFAULT_WAIT_TIMEOUT = 10.0
RESOURCE_NOT_FOUND = -32002

PROFILES = ("basic", "paged", "empty", "failing", "duplicates", "slow")
TRANSPORTS = ("stdio", "sse", "streamable_http", "http")
SSE_PATH = "/sse"
SSE_MESSAGES_PATH = "/messages/"
STREAMABLE_HTTP_PATH = "/mcp"
STATS_PATH = "/stats"


# --------------------------------------------------------------------------
# Recording


class Recorder:
    """Appends one JSON object per event to ``<dir>/<pid>.jsonl``.

    Each line is written and flushed at once, so a reader in another process
    sees every event that happened before it looked, even if this process is
    killed afterwards.
    """

    def __init__(self, directory: str | None) -> None:
        self._file = None
        if directory:
            os.makedirs(directory, exist_ok=True)
            path = os.path.join(directory, f"{os.getpid()}.jsonl")
            self._file = open(path, "a", encoding="utf-8", buffering=1)  # noqa: SIM115

    def emit(self, event: str, **fields: Any) -> None:
        if self._file is None:
            return
        record = {"event": event, "pid": os.getpid(), "time": time.time(), **fields}
        self._file.write(json.dumps(record, default=str) + "\n")
        self._file.flush()


@dataclass
class ServerState:
    """What one server process counts across its sessions."""

    recorder: Recorder
    next_session: int = 1
    open_sessions: set[int] = field(default_factory=set)
    http_server: Any = None


# --------------------------------------------------------------------------
# Profile description


ToolRunner = Callable[[dict[str, Any]], Awaitable[types.CallToolResult]]
ResourceReader = Callable[[str], Awaitable[list[Any]]]


@dataclass
class ToolEntry:
    tool: types.Tool
    run: ToolRunner


@dataclass
class ResourceEntry:
    resource: types.Resource
    read: ResourceReader


@dataclass
class Options:
    """Command-line options that shape a server (see ``build_parser``)."""

    transport: str = "stdio"
    profile: str = "basic"
    label: str | None = None
    page_size: int | None = None
    endless_pages: bool = False
    list_delay: float | None = None
    list_signal: str | None = None
    list_wait: str | None = None
    wait_timeout: float = DEFAULT_WAIT_TIMEOUT
    read_delay: float = DEFAULT_READ_DELAY
    record_dir: str | None = None
    encoding: str = "utf-8"
    host: str = "127.0.0.1"
    port: int = 0
    stateless: bool = False
    json_response: bool = False
    parent_watch: bool = False
    start_delay: float = 0.0
    ssl_certfile: str | None = None
    ssl_keyfile: str | None = None
    log_level: str = "CRITICAL"


@dataclass
class Profile:
    tools: list[ToolEntry]
    resources: list[ResourceEntry]
    page_size: int | None = None
    list_delay: float = 0.0
    failure: str | None = None


def _text(text: str) -> types.TextContent:
    return types.TextContent(type="text", text=text)


def _result(*content: Any, error: bool = False) -> types.CallToolResult:
    return types.CallToolResult(content=list(content), isError=error)


def _schema(properties: dict[str, Any] | None = None, required: list[str] | None = None) -> dict[str, Any]:
    schema: dict[str, Any] = {"type": "object", "properties": properties or {}}
    if required:
        schema["required"] = required
    return schema


def _const_tool(result: types.CallToolResult) -> ToolRunner:
    async def run(_arguments: dict[str, Any]) -> types.CallToolResult:
        return result

    return run


def _const_resource(*contents: Any) -> ResourceReader:
    async def read(_uri: str) -> list[Any]:
        return list(contents)

    return read


def _request_context() -> Any:
    """The SDK's context of the request being handled."""
    from mcp.server.lowlevel.server import request_ctx

    return request_ctx.get()


# --------------------------------------------------------------------------
# Profiles


def basic_profile(options: Options, state: ServerState) -> Profile:
    text_resource = types.TextResourceContents(uri="test://basic/text", mimeType="text/plain", text=TEXT_RESOURCE_TEXT)

    async def echo(arguments: dict[str, Any]) -> types.CallToolResult:
        return _result(_text(arguments["text"]))

    async def add(arguments: dict[str, Any]) -> types.CallToolResult:
        return _result(_text(json.dumps(arguments["a"] + arguments["b"])))

    async def echo_arguments(arguments: dict[str, Any]) -> types.CallToolResult:
        return _result(_text(json.dumps(arguments, sort_keys=True)))

    async def sleep(arguments: dict[str, Any]) -> types.CallToolResult:
        await anyio.sleep(arguments["seconds"])
        return _result(_text(f"slept {arguments['seconds']}"))

    async def tick(arguments: dict[str, Any]) -> types.CallToolResult:
        # A long call that keeps its stream alive: one log notification per interval, sent
        # on the request's own stream.
        context = _request_context()
        deadline = time.monotonic() + arguments["seconds"]
        ticks = 0
        while (left := deadline - time.monotonic()) > 0:
            await anyio.sleep(min(arguments.get("interval", 0.5), left))
            ticks += 1
            await context.session.send_log_message("info", f"tick {ticks}", related_request_id=context.request_id)
        return _result(_text(f"ticked {ticks}"))

    async def session_info(_arguments: dict[str, Any]) -> types.CallToolResult:
        context = _request_context()
        request = context.request
        client_params = context.session.client_params
        if request is None:
            transport = "stdio"
        elif request.url.path.startswith(SSE_MESSAGES_PATH):
            transport = "sse"
        else:
            transport = "streamable_http"
        info = {
            "pid": os.getpid(),
            "session": context.lifespan_context["session"],
            "open_sessions": len(state.open_sessions),
            "transport": transport,
            "client_info": client_params.clientInfo.model_dump(exclude_none=True) if client_params else None,
            "protocol_version": client_params.protocolVersion if client_params else None,
        }
        return _result(_text(json.dumps(info, sort_keys=True)))

    async def environment(arguments: dict[str, Any]) -> types.CallToolResult:
        names = arguments.get("names")
        env = dict(os.environ) if names is None else {name: os.environ.get(name) for name in names}
        info = {"argv": sys.argv, "cwd": os.getcwd(), "env": env}
        return _result(_text(json.dumps(info, sort_keys=True)))

    async def request_headers(_arguments: dict[str, Any]) -> types.CallToolResult:
        request = _request_context().request
        headers = None if request is None else dict(request.headers.items())
        return _result(_text(json.dumps(headers, sort_keys=True)))

    tools = [
        ToolEntry(
            types.Tool(
                name="echo",
                description="Return the given text.",
                inputSchema=_schema({"text": {"type": "string", "description": "Text to return."}}, ["text"]),
                annotations=types.ToolAnnotations(
                    title="Echo", readOnlyHint=True, idempotentHint=True, openWorldHint=False
                ),
            ),
            echo,
        ),
        ToolEntry(
            types.Tool(
                name="add",
                description="Add two numbers.",
                inputSchema=_schema(
                    {
                        "a": {"type": "number", "description": "First addend."},
                        "b": {"type": "number", "description": "Second addend."},
                    },
                    ["a", "b"],
                ),
                annotations=types.ToolAnnotations(title="Add", readOnlyHint=True),
            ),
            add,
        ),
        ToolEntry(
            types.Tool(
                name="echo_arguments",
                description="Return the received arguments as JSON.",
                inputSchema=_schema(
                    {
                        "text": {"type": "string"},
                        "count": {"type": "integer", "minimum": 0},
                        "flag": {"type": "boolean"},
                        "items": {"type": "array", "items": {"type": "string"}},
                        "options": {"type": "object", "additionalProperties": {"type": "string"}},
                    }
                ),
            ),
            echo_arguments,
        ),
        ToolEntry(
            types.Tool(name="ping", inputSchema=_schema()),
            _const_tool(_result(_text("pong"))),
        ),
        ToolEntry(
            types.Tool(
                name="non_ascii", description="Return a fixed text with non-ASCII letters.", inputSchema=_schema()
            ),
            _const_tool(_result(_text(NON_ASCII_TEXT))),
        ),
        ToolEntry(
            types.Tool(name="empty_result", description="", inputSchema=_schema()),
            _const_tool(_result()),
        ),
        ToolEntry(
            types.Tool(
                name="mixed_content", description="Return a text, an image and another text.", inputSchema=_schema()
            ),
            _const_tool(
                _result(
                    _text("first"),
                    types.ImageContent(type="image", data=PNG_BASE64, mimeType="image/png"),
                    _text("second"),
                )
            ),
        ),
        ToolEntry(
            types.Tool(name="image", description="Return a PNG image.", inputSchema=_schema()),
            _const_tool(_result(types.ImageContent(type="image", data=PNG_BASE64, mimeType="image/png"))),
        ),
        ToolEntry(
            types.Tool(
                name="embedded_resource", description="Return an embedded text resource.", inputSchema=_schema()
            ),
            _const_tool(_result(types.EmbeddedResource(type="resource", resource=text_resource))),
        ),
        ToolEntry(
            types.Tool(
                name="other_content", description="Return an audio item and a resource link.", inputSchema=_schema()
            ),
            _const_tool(
                _result(
                    types.AudioContent(type="audio", data=WAV_BASE64, mimeType="audio/wav"),
                    types.ResourceLink(
                        type="resource_link", uri="test://basic/blob", name="blob", mimeType="application/octet-stream"
                    ),
                )
            ),
        ),
        ToolEntry(
            types.Tool(
                name="fail",
                description="Always report an error.",
                inputSchema=_schema(),
                annotations=types.ToolAnnotations(destructiveHint=False),
            ),
            _const_tool(_result(_text("Something went wrong"), error=True)),
        ),
        ToolEntry(
            types.Tool(
                name="fail_mixed",
                description="Report an error with two texts and an embedded resource.",
                inputSchema=_schema(),
            ),
            _const_tool(
                _result(
                    _text("first error"),
                    _text("second error"),
                    types.EmbeddedResource(type="resource", resource=text_resource),
                    error=True,
                )
            ),
        ),
        ToolEntry(
            types.Tool(name="fail_empty", description="Report an error without content.", inputSchema=_schema()),
            _const_tool(_result(error=True)),
        ),
        ToolEntry(
            types.Tool(
                name="sleep",
                description="Wait for the given number of seconds, then return.",
                inputSchema=_schema({"seconds": {"type": "number", "minimum": 0, "maximum": 600}}, ["seconds"]),
                annotations=types.ToolAnnotations(readOnlyHint=True),
            ),
            sleep,
        ),
        ToolEntry(
            types.Tool(
                name="session_info",
                description="Describe the server process and the calling session.",
                inputSchema=_schema(),
            ),
            session_info,
        ),
        ToolEntry(
            types.Tool(
                name="environment",
                description="Report the server's environment variables, working directory and arguments.",
                inputSchema=_schema({"names": {"type": "array", "items": {"type": "string"}}}),
            ),
            environment,
        ),
        ToolEntry(
            types.Tool(
                name="request_headers",
                description="Report the HTTP headers of the calling request.",
                inputSchema=_schema(),
            ),
            request_headers,
        ),
        ToolEntry(
            types.Tool(
                name="tick",
                description="Run for the given number of seconds, sending a log notification every interval.",
                inputSchema=_schema(
                    {
                        "seconds": {"type": "number", "minimum": 0, "maximum": 600},
                        "interval": {"type": "number", "exclusiveMinimum": 0},
                    },
                    ["seconds"],
                ),
            ),
            tick,
        ),
    ]

    async def read_slow(uri: str) -> list[Any]:
        query = parse_qs(urlsplit(uri).query)
        delay = float(query["delay"][0]) if "delay" in query else options.read_delay
        await anyio.sleep(delay)
        return [types.TextResourceContents(uri=uri, mimeType="text/plain", text="slow resource")]

    resources = [
        ResourceEntry(
            types.Resource(
                uri="test://basic/text",
                name="text",
                description="A short text.",
                mimeType="text/plain",
                size=len(TEXT_RESOURCE_TEXT.encode()),
                annotations=types.Annotations(audience=["user", "assistant"], priority=0.5),
            ),
            _const_resource(text_resource),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/blob",
                name="blob",
                description="Eight bytes of binary data.",
                mimeType="application/octet-stream",
                size=len(BLOB_RESOURCE_BYTES),
            ),
            _const_resource(
                types.BlobResourceContents(
                    uri="test://basic/blob",
                    mimeType="application/octet-stream",
                    blob=base64.b64encode(BLOB_RESOURCE_BYTES).decode("ascii"),
                )
            ),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/slow", name="slow", description="A text whose read is delayed.", mimeType="text/plain"
            ),
            read_slow,
        ),
        ResourceEntry(
            types.Resource(uri="test://basic/plain", name="plain"),
            _const_resource(types.TextResourceContents(uri="test://basic/plain", text="plain text")),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/mismatch",
                name="mismatch",
                description="Listed as JSON, read as plain text.",
                mimeType="application/json",
            ),
            _const_resource(
                types.TextResourceContents(uri="test://basic/mismatch", mimeType="text/plain", text="not json")
            ),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/multi",
                name="multi",
                description="A text item, then a blob item.",
                mimeType="text/plain",
            ),
            _const_resource(
                types.TextResourceContents(uri="test://basic/multi", mimeType="text/plain", text="first part"),
                types.BlobResourceContents(
                    uri="test://basic/multi",
                    mimeType="application/octet-stream",
                    blob=base64.b64encode(MULTI_RESOURCE_BLOB).decode("ascii"),
                ),
            ),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/empty", name="empty", description="Reads as no content items.", mimeType="text/plain"
            ),
            _const_resource(),
        ),
        ResourceEntry(
            types.Resource(
                uri="test://basic/malformed",
                name="malformed",
                description="Reads as an item that is neither text nor blob.",
                mimeType="application/x-unknown",
            ),
            # The SDK's own models cannot express this item, so it is built
            # from the common base class and sent as it is.
            _const_resource(types.ResourceContents(uri="test://basic/malformed", mimeType="application/x-unknown")),
        ),
        ResourceEntry(
            types.Resource(
                uri="note:hostless", name="hostless", description="A URI without a host.", mimeType="text/plain"
            ),
            _const_resource(types.TextResourceContents(uri="note:hostless", mimeType="text/plain", text="no host")),
        ),
    ]
    return Profile(tools, resources)


def paged_profile(options: Options, state: ServerState) -> Profile:
    tools = [
        ToolEntry(
            types.Tool(name=f"page_tool_{i}", description=f"Tool {i} of 5.", inputSchema=_schema()),
            _const_tool(_result(_text(f"page_tool_{i}"))),
        )
        for i in range(1, 6)
    ]
    resources = [
        ResourceEntry(
            types.Resource(uri=f"test://paged/{i}", name=f"page_resource_{i}", mimeType="text/plain"),
            _const_resource(
                types.TextResourceContents(uri=f"test://paged/{i}", mimeType="text/plain", text=f"page resource {i}")
            ),
        )
        for i in range(1, 6)
    ]
    return Profile(tools, resources, page_size=DEFAULT_PAGE_SIZE)


def empty_profile(options: Options, state: ServerState) -> Profile:
    return Profile([], [])


def failing_profile(options: Options, state: ServerState) -> Profile:
    return Profile([], [], failure="Server failure on purpose")


def duplicates_profile(options: Options, state: ServerState) -> Profile:
    tools = [
        ToolEntry(
            types.Tool(name="twin", description=f"{which} twin.", inputSchema=_schema()),
            _const_tool(_result(_text(f"{which.lower()} twin"))),
        )
        for which in ("First", "Second")
    ]
    resources = [
        ResourceEntry(
            types.Resource(uri=f"test://duplicates/{i}", name="twin", mimeType="text/plain"),
            _const_resource(
                types.TextResourceContents(uri=f"test://duplicates/{i}", mimeType="text/plain", text=f"twin {i}")
            ),
        )
        for i in (1, 2)
    ]
    return Profile(tools, resources)


def slow_profile(options: Options, state: ServerState) -> Profile:
    label = options.label or "slow"
    tools = [
        ToolEntry(
            types.Tool(name=f"{label}_{which}", description=f"The {which} tool of {label}.", inputSchema=_schema()),
            _const_tool(_result(_text(f"{label}_{which}"))),
        )
        for which in ("first", "second")
    ]
    resources = [
        ResourceEntry(
            types.Resource(uri=f"test://{label}/only", name=f"{label}_only", mimeType="text/plain"),
            _const_resource(types.TextResourceContents(uri=f"test://{label}/only", mimeType="text/plain", text=label)),
        )
    ]
    return Profile(tools, resources, list_delay=DEFAULT_SLOW_LIST_DELAY)


PROFILE_BUILDERS: dict[str, Callable[[Options, ServerState], Profile]] = {
    "basic": basic_profile,
    "paged": paged_profile,
    "empty": empty_profile,
    "failing": failing_profile,
    "duplicates": duplicates_profile,
    "slow": slow_profile,
}


# --------------------------------------------------------------------------
# Server assembly


def _page(items: list[Any], cursor: str | None, page_size: int | None) -> tuple[list[Any], str | None]:
    """One page of ``items``; cursors are the decimal offset of the page's first item."""
    if page_size is None:
        if cursor is not None:
            raise McpError(types.ErrorData(code=types.INVALID_PARAMS, message=f"Invalid cursor: {cursor}"))
        return items, None
    start = 0
    if cursor is not None:
        if not cursor.isdigit() or int(cursor) >= len(items) or int(cursor) % page_size:
            raise McpError(types.ErrorData(code=types.INVALID_PARAMS, message=f"Invalid cursor: {cursor}"))
        start = int(cursor)
    end = start + page_size
    return items[start:end], (str(end) if end < len(items) else None)


def build_server(options: Options, state: ServerState) -> Server:
    profile = PROFILE_BUILDERS[options.profile](options, state)
    page_size = options.page_size if options.page_size is not None else profile.page_size
    list_delay = options.list_delay if options.list_delay is not None else profile.list_delay
    recorder = state.recorder
    pages_sent = 0

    def page_of(items: list[Any], cursor: str | None) -> tuple[list[Any], str | None]:
        nonlocal pages_sent
        if not options.endless_pages:
            return _page(items, cursor, page_size)
        pages_sent += 1
        return items[: page_size or len(items)], f"endless-{pages_sent}"

    @contextlib.asynccontextmanager
    async def session_lifespan(_server: Server) -> AsyncIterator[dict[str, Any]]:
        # The low-level server enters its lifespan once per session (per
        # request in stateless Streamable HTTP), so this is where sessions
        # are counted.
        serial = state.next_session
        state.next_session += 1
        state.open_sessions.add(serial)
        recorder.emit("session_open", session=serial)
        try:
            yield {"session": serial}
        finally:
            state.open_sessions.discard(serial)
            recorder.emit("session_close", session=serial)

    server: Server = Server(f"vorn-test-{options.label or options.profile}", version="1.0.0", lifespan=session_lifespan)

    def fail_on_purpose() -> None:
        if profile.failure is not None:
            raise McpError(types.ErrorData(code=types.INTERNAL_ERROR, message=profile.failure))

    async def before_listing() -> None:
        if options.list_signal:
            with open(options.list_signal, "a", encoding="utf-8"):
                pass
        if options.list_wait:
            with anyio.move_on_after(options.wait_timeout) as scope:
                while not os.path.exists(options.list_wait):
                    await anyio.sleep(0.02)
            if scope.cancelled_caught:
                raise McpError(
                    types.ErrorData(code=types.INTERNAL_ERROR, message=f"Timed out waiting for {options.list_wait}")
                )
        if list_delay:
            await anyio.sleep(list_delay)
        fail_on_purpose()

    async def list_tools(request: types.ListToolsRequest) -> types.ServerResult:
        await before_listing()
        cursor = request.params.cursor if request.params else None
        page, next_cursor = page_of([entry.tool for entry in profile.tools], cursor)
        return types.ServerResult(types.ListToolsResult(tools=page, nextCursor=next_cursor))

    async def list_resources(request: types.ListResourcesRequest) -> types.ServerResult:
        await before_listing()
        cursor = request.params.cursor if request.params else None
        page, next_cursor = page_of([entry.resource for entry in profile.resources], cursor)
        return types.ServerResult(types.ListResourcesResult(resources=page, nextCursor=next_cursor))

    async def call_tool(request: types.CallToolRequest) -> types.ServerResult:
        fail_on_purpose()
        name = request.params.name
        arguments = request.params.arguments or {}
        entry = next((entry for entry in profile.tools if entry.tool.name == name), None)
        if entry is None:
            return types.ServerResult(_result(_text(f"Unknown tool: {name}"), error=True))
        try:
            jsonschema.validate(instance=arguments, schema=entry.tool.inputSchema)
        except jsonschema.ValidationError as exc:
            return types.ServerResult(_result(_text(f"Input validation error: {exc.message}"), error=True))
        return types.ServerResult(await entry.run(arguments))

    async def read_resource(request: types.ReadResourceRequest) -> types.ServerResult:
        fail_on_purpose()
        uri = str(request.params.uri)
        base = uri.split("?", 1)[0]
        entry = next((entry for entry in profile.resources if str(entry.resource.uri) == base), None)
        if entry is None:
            raise McpError(types.ErrorData(code=RESOURCE_NOT_FOUND, message=f"Unknown resource: {uri}"))
        contents = await entry.read(uri)
        # model_construct lets the malformed item through unchanged.
        return types.ServerResult(types.ReadResourceResult.model_construct(contents=contents))

    handlers: dict[type, Callable[[Any], Awaitable[types.ServerResult]]] = {
        types.ListToolsRequest: list_tools,
        types.CallToolRequest: call_tool,
        types.ListResourcesRequest: list_resources,
        types.ReadResourceRequest: read_resource,
    }
    for request_type, handler in handlers.items():
        server.request_handlers[request_type] = _recorded(handler, recorder)
    return server


def _recorded(handler: Callable[[Any], Awaitable[types.ServerResult]], recorder: Recorder):
    async def recorded_handler(request: Any) -> types.ServerResult:
        session = _request_context().lifespan_context["session"]
        params = request.params.model_dump(mode="json", by_alias=True, exclude_none=True) if request.params else None
        recorder.emit("request", session=session, method=request.method, params=params)
        try:
            return await handler(request)
        except anyio.get_cancelled_exc_class():
            recorder.emit("request_cancelled", session=session, method=request.method, params=params)
            raise

    return recorded_handler


# --------------------------------------------------------------------------
# Transports


async def serve_stdio(options: Options, state: ServerState) -> None:
    from mcp.server.stdio import stdio_server

    server = build_server(options, state)
    stdin = anyio.wrap_file(io.TextIOWrapper(sys.stdin.buffer, encoding=options.encoding, errors="replace"))
    stdout = anyio.wrap_file(io.TextIOWrapper(sys.stdout.buffer, encoding=options.encoding))
    async with stdio_server(stdin=stdin, stdout=stdout) as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def build_http_app(options: Options, state: ServerState):
    from mcp.server.sse import SseServerTransport
    from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import JSONResponse, Response
    from starlette.routing import Mount, Route

    server = build_server(options, state)

    async def stats(_request: Request) -> JSONResponse:
        # uvicorn's live connections, less the one asking.
        connections = len(state.http_server.server_state.connections) - 1 if state.http_server else None
        return JSONResponse(
            {"pid": os.getpid(), "connections": connections, "open_sessions": sorted(state.open_sessions)}
        )

    routes: list[Any] = [Route(STATS_PATH, endpoint=stats, methods=["GET"])]
    manager = None

    if options.transport in ("sse", "http"):
        sse = SseServerTransport(SSE_MESSAGES_PATH)

        async def handle_sse(request: Request) -> Response:
            async with sse.connect_sse(request.scope, request.receive, request._send) as (read_stream, write_stream):
                await server.run(read_stream, write_stream, server.create_initialization_options())
            return Response()

        routes += [
            Route(SSE_PATH, endpoint=handle_sse, methods=["GET"]),
            Mount(SSE_MESSAGES_PATH, app=sse.handle_post_message),
        ]

    if options.transport in ("streamable_http", "http"):
        # No idle timeout: a session ends only when its client ends it, which
        # is what the tests observe.
        manager = StreamableHTTPSessionManager(
            app=server,
            stateless=options.stateless,
            json_response=options.json_response,
            session_idle_timeout=None,
        )

        class StreamableHttpEndpoint:
            async def __call__(self, scope, receive, send) -> None:
                await manager.handle_request(scope, receive, send)

        routes.append(Route(STREAMABLE_HTTP_PATH, endpoint=StreamableHttpEndpoint()))

    @contextlib.asynccontextmanager
    async def lifespan(_app: Starlette) -> AsyncIterator[None]:
        if manager is None:
            yield
        else:
            async with manager.run():
                yield

    return Starlette(routes=routes, lifespan=lifespan)


async def serve_http(options: Options, state: ServerState) -> None:
    import uvicorn

    app = build_http_app(options, state)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((options.host, options.port))
    port = sock.getsockname()[1]
    # Idle keep-alive connections stay open, so a client that never closes its
    # connections is still seen holding them when its test ends.
    config = uvicorn.Config(
        app,
        log_level=options.log_level.lower(),
        access_log=False,
        lifespan="on",
        timeout_graceful_shutdown=1,
        timeout_keep_alive=600,
        ssl_certfile=options.ssl_certfile,
        ssl_keyfile=options.ssl_keyfile,
    )
    http_server = state.http_server = uvicorn.Server(config)
    loop = asyncio.get_running_loop()

    if options.parent_watch:
        # The parent holds our standard input open; when it goes away, even
        # without cleaning up, the pipe reaches end of file and we stop.
        def watch_parent() -> None:
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            finally:
                loop.call_soon_threadsafe(setattr, http_server, "should_exit", True)

        threading.Thread(target=watch_parent, name="parent-watch", daemon=True).start()

    serving = asyncio.create_task(http_server.serve(sockets=[sock]))
    while not http_server.started and not serving.done():
        await asyncio.sleep(0.01)
    if http_server.started:
        state.recorder.emit("listening", port=port)
        print(f"PORT {port}", flush=True)
    await serving
    sock.close()


# --------------------------------------------------------------------------
# Command line


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description="Run an MCP test server.")
    parser.add_argument("--transport", choices=TRANSPORTS, default="stdio")
    parser.add_argument("--profile", choices=PROFILES, default="basic")
    parser.add_argument("--label", help="server name suffix; names the items of the slow profile")
    parser.add_argument("--page-size", type=int, help="items per listing page (paged profile: 2)")
    parser.add_argument(
        "--endless-pages", action="store_true", help="every listing page names a new cursor: a listing never ends"
    )
    parser.add_argument("--list-delay", type=float, help="seconds to wait before answering a listing (slow: 1)")
    parser.add_argument("--list-signal", help="file to create when a listing request arrives")
    parser.add_argument("--list-wait", help="file that must exist before a listing is answered")
    parser.add_argument(
        "--wait-timeout",
        type=float,
        default=DEFAULT_WAIT_TIMEOUT,
        help="how long a listing waits for --list-wait before it fails",
    )
    parser.add_argument(
        "--read-delay",
        type=float,
        default=DEFAULT_READ_DELAY,
        help="default delay of test://basic/slow (a ?delay= query overrides it)",
    )
    parser.add_argument("--record-dir", help="directory for the event log <pid>.jsonl")
    parser.add_argument("--encoding", default="utf-8", help="encoding of stdin and stdout (stdio only)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stateless", action="store_true", help="stateless Streamable HTTP")
    parser.add_argument("--json-response", action="store_true", help="Streamable HTTP answers in JSON, not SSE")
    parser.add_argument(
        "--parent-watch", action="store_true", help="HTTP: stop when standard input reaches end of file"
    )
    parser.add_argument(
        "--start-delay", type=float, default=0.0, help="seconds to wait before serving (a server slow to start)"
    )
    parser.add_argument("--ssl-certfile", help="HTTP: serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--ssl-keyfile", help="HTTP: the certificate's private key (PEM)")
    # The SDK and uvicorn log client disconnects as errors; keep them quiet
    # unless asked.
    parser.add_argument("--log-level", default="CRITICAL", help="level of the SDK's and uvicorn's logs")
    return parser


# The servers run on the 1.x line of the MCP library (its low-level server, its SSE and Streamable
# HTTP transports as 1.x has them), from its oldest release the package admits:
# requirements-dev.txt installs it, and the mcp 2.x step runs them with that venv's interpreter.
SERVER_MCP = (1, 23)
SERVER_MCP_BELOW = (2, 0)


def check_server_library() -> None:
    from importlib.metadata import version

    found = version("mcp")
    release = tuple(int(part) for part in found.split(".")[:2])
    if not SERVER_MCP <= release < SERVER_MCP_BELOW:
        sys.exit(f"the MCP test servers need mcp>=1.23,<2 (this interpreter has mcp {found}): {sys.executable}")


def main(argv: list[str] | None = None) -> None:
    check_server_library()
    namespace = build_parser().parse_args(argv)
    options = Options(**vars(namespace))
    logging.basicConfig(level=options.log_level.upper(), stream=sys.stderr)
    state = ServerState(Recorder(options.record_dir))
    state.recorder.emit("start", transport=options.transport, profile=options.profile, argv=sys.argv, cwd=os.getcwd())
    try:
        time.sleep(options.start_delay)
        if options.transport == "stdio":
            anyio.run(serve_stdio, options, state)
        else:
            anyio.run(serve_http, options, state)
    finally:
        state.recorder.emit("exit")


if __name__ == "__main__":
    main()
