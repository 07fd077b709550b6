"""MCP client reliability: cancellation, read timeouts, connection failures, odd text."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import importlib
import logging
import random
import socket
import sys
import threading
import time
import warnings
from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest
from mcp import ClientSession
from mcp.client import streamable_http
from mcp.client.sse import sse_client
from support.mcp_hostile import HostileServer
from support.mcp_servers import McpError

from vorn_tools.mcp.client import session as session_module
from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.session import create_session

# An outer bound, so that a regression fails the test instead of hanging it.
NEVER = 60.0


def closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def is_group(exc: BaseException) -> bool:
    return isinstance(exc, BaseExceptionGroup)


async def arrived(records, method: str, count: int = 1) -> None:
    """Wait until the server has received `count` requests of `method`."""
    for _ in range(int(NEVER / 0.02)):
        if len(records.requests(method)) >= count:
            return
        await asyncio.sleep(0.02)
    pytest.fail(f"the server did not receive {count} {method} request(s)")


@pytest.fixture
def silent_peer() -> Iterator[int]:
    """The port of a TCP server that accepts connections and never answers."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.05)
    held: list[socket.socket] = []
    stop = threading.Event()

    def accept() -> None:
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except TimeoutError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join(5)
    server.close()
    for conn in held:
        conn.close()


@pytest.mark.parametrize("delay", [0.01, 0.1, 0.3, 0.7])
async def test_a_cancelled_tool_call_ends_as_cancelled(mcp_stdio_config, delay):
    client = LangchainMCPClient({"local": mcp_stdio_config("basic")})
    (sleep,) = [tool for tool in await client.get_tools() if tool.name == "sleep"]
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(sleep.ainvoke({"seconds": 30}), delay)


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_the_read_timeout_bounds_a_call_that_never_answers(mcp_http_server, transport):
    config = mcp_http_server("basic").config(transport, timeout=2, sse_read_timeout=3)
    with pytest.raises(McpError):
        async with create_session(config) as session:
            await session.initialize()
            await asyncio.wait_for(session.call_tool("sleep", {"seconds": 30}), NEVER)


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_a_call_whose_stream_stays_alive_outlasts_the_read_timeout(mcp_http_server, transport):
    """sse_read_timeout bounds the wait for the next arrival, not the whole call."""
    config = mcp_http_server("basic").config(transport, timeout=5, sse_read_timeout=1)
    async with create_session(config) as session:
        await session.initialize()
        result = await asyncio.wait_for(session.call_tool("tick", {"seconds": 3, "interval": 0.25}), NEVER)
    assert result.content[0].text.startswith("ticked ")


async def test_read_timeout_seconds_caps_a_request_when_the_caller_sets_it(mcp_config):
    config = mcp_config("basic", session_kwargs={"read_timeout_seconds": 1})
    with pytest.raises(McpError):
        async with create_session(config) as session:
            await session.initialize()
            await asyncio.wait_for(session.call_tool("tick", {"seconds": 3, "interval": 0.25}), NEVER)


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_a_killed_server_ends_every_waiting_call_at_once(mcp_http_server, transport):
    """Without sse_read_timeout the library's 300 s apply between arrivals; a server that
    dies ends the calls waiting on it now, each with one error naming its tool and server."""
    burst = 20
    server = mcp_http_server("basic", fresh=True)
    client = LangchainMCPClient({"local": server.config(transport)})
    (sleep,) = [tool for tool in await client.get_tools() if tool.name == "sleep"]
    runs = [asyncio.ensure_future(sleep.ainvoke({"seconds": 120})) for _ in range(burst)]
    await arrived(server.records, "tools/call", burst)

    server.process.kill()
    done, pending = await asyncio.wait(runs, timeout=NEVER)

    for run in pending:
        run.cancel()
    assert not pending
    for run in done:
        error = run.exception()
        assert isinstance(error, McpError), repr(error)
        assert "while calling the tool 'sleep' of MCP server 'local'" in error.__notes__


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
@pytest.mark.parametrize("session_kwargs", [None, {"read_timeout_seconds": 1}], ids=["read-timeout", "request-cap"])
async def test_a_peer_that_never_answers_gives_one_error(silent_peer, transport, session_kwargs):
    """The transport's read timeout and a request cap of the same length may both fire:
    the caller still gets one error, not a group."""
    config = {
        "url": f"http://127.0.0.1:{silent_peer}/mcp",
        "transport": transport,
        "timeout": 1,
        "sse_read_timeout": 1,
        "session_kwargs": session_kwargs,
    }
    client = MCPClient({"quiet": config})
    for _ in range(3):
        with pytest.raises(Exception) as info:
            await asyncio.wait_for(client.get_tools(), NEVER)
        assert not is_group(info.value)
        assert type(info.value).__name__ in ("ReadTimeout", McpError.__name__), repr(info.value)
        assert "while listing the tools of MCP server 'quiet'" in info.value.__notes__


@pytest.mark.parametrize("through", ["session", "client"])
@pytest.mark.parametrize("start_delay", ["0.8", "3"])
async def test_an_initialize_that_times_out_gives_its_timeout(mcp_stdio_config, through, start_delay):
    """The caller gets the error its operation raised, not what tearing the transport down
    raised after it: a server that answers while the session closes makes the transport's
    reader fail on the closed stream."""
    config = mcp_stdio_config("basic", "--start-delay", start_delay, session_kwargs={"read_timeout_seconds": 0.3})
    with pytest.raises(McpError) as info:
        if through == "session":
            async with create_session(config) as session:
                await session.initialize()
        else:
            await MCPClient({"slow": config}).get_tools()
    if through == "client":
        assert "while listing the tools of MCP server 'slow'" in info.value.__notes__


async def nothing_left(server: HostileServer) -> None:
    """The client closed every connection, and left no task or pending check behind."""
    assert await server.wait_disconnected(), "a connection to the server is still open"
    loop = asyncio.get_running_loop()
    assert not [timer for timer in loop._scheduled if not timer.cancelled() and "_check_answered" in repr(timer)]
    assert [task for task in asyncio.all_tasks() if task is not asyncio.current_task()] == []


UNUSABLE_OVER_SSE = ["sse-not-json", "sse-id-float", "sse-id-null", "sse-id-absent", "sse-other-id"]
# The same messages in a Streamable HTTP answer that is an event stream. The 2.x library answers
# the request itself there, at once: with a parse error, or with a reply to another id as if it
# were the request's.
LIBRARY_ANSWERS_EVENTS = pytest.mark.skipif(
    not hasattr(streamable_http, "streamablehttp_client"),
    reason="the 2.x library answers a request whose event stream sends a message it cannot use",
)
UNUSABLE_IN_EVENTS = [pytest.param(f"event-{case}", marks=LIBRARY_ANSWERS_EVENTS) for case in UNUSABLE_OVER_SSE]


@pytest.mark.parametrize(
    "case",
    [
        "sse-no-endpoint",
        "sse-foreign-endpoint",
        "sse-refused-500",
        "sse-refused-401",
        "sse-refused-413",
        *UNUSABLE_OVER_SSE,
        "malformed-json",
        "text-html",
        "other-id",
        *UNUSABLE_IN_EVENTS,
    ],
)
async def test_a_hostile_server_ends_each_bounded_wait(mcp_http_server, case):
    """A server that never gives a usable endpoint or answer cannot hold a caller: connecting
    ends within `timeout`, a refused POST at once, an unusable answer within `sse_read_timeout`
    (keep-alives notwithstanding), each with one error naming the operation and the server;
    nothing is left behind, and the next session to a good server works."""
    async with HostileServer(case) as server:
        client = MCPClient({"hostile": server.config(timeout=1, sse_read_timeout=2)})
        with pytest.raises(McpError) as info:
            await asyncio.wait_for(client.get_tools(), NEVER)
        await nothing_left(server)
    assert "while listing the tools of MCP server 'hostile'" in info.value.__notes__
    if case in UNUSABLE_OVER_SSE:
        assert str(info.value) == "Timed out: nothing usable arrived from the MCP server for 2 seconds"

    transport = "sse" if case.startswith("sse-") else "streamable_http"
    good = MCPClient({"good": mcp_http_server("basic").config(transport, timeout=1, sse_read_timeout=2)})
    assert await asyncio.wait_for(good.get_tools(), NEVER)


class SlowHandover:
    """Makes the MCP library's parsing of a message that holds one of `markers` take `seconds`:
    the hand-over of a large answer, or of any answer while the host's loop is busy."""

    def __init__(self) -> None:
        self.markers: set[str] = set()
        self.seconds = 0.0

    def wait(self, data: str | bytes) -> None:
        if self.markers:
            text = data if isinstance(data, str) else bytes(data).decode("utf-8", "replace")
            if any(marker in text for marker in self.markers):
                time.sleep(self.seconds)


@pytest.fixture
def slow_handover(monkeypatch: pytest.MonkeyPatch) -> SlowHandover:
    slow = SlowHandover()
    try:
        from mcp_types import jsonrpc_message_adapter as adapter  # the 2.x line
    except ImportError:
        from mcp.types import JSONRPCMessage

        parse = JSONRPCMessage.model_validate_json

        def validate_message(cls: type, data: Any, **options: Any) -> Any:
            slow.wait(data)
            return parse(data, **options)

        monkeypatch.setattr(JSONRPCMessage, "model_validate_json", classmethod(validate_message))
    else:
        validate = adapter.validate_json

        def validate_json(data: Any, **options: Any) -> Any:
            slow.wait(data)
            return validate(data, **options)

        monkeypatch.setattr(adapter, "validate_json", validate_json)
    return slow


@contextlib.asynccontextmanager
async def sdk_session(config: dict[str, Any]) -> AsyncIterator[ClientSession]:
    """The bare MCP SDK's initialised session for an HTTP configuration, with its timeouts: the
    twin of what the package opens."""
    url, timeout, read = config["url"], config["timeout"], config["sse_read_timeout"]
    async with contextlib.AsyncExitStack() as stack:
        if config["transport"] == "sse":
            streams = await stack.enter_async_context(sse_client(url, timeout=timeout, sse_read_timeout=read))
        elif hasattr(streamable_http, "streamablehttp_client"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                transport = streamable_http.streamablehttp_client(url, timeout=timeout, sse_read_timeout=read)
            streams = await stack.enter_async_context(transport)
        else:
            httpx2 = importlib.import_module("httpx2")
            client = await stack.enter_async_context(httpx2.AsyncClient(timeout=httpx2.Timeout(timeout, read=read)))
            transport = streamable_http.streamable_http_client(url, http_client=client)
            streams = await stack.enter_async_context(transport)
        session = await stack.enter_async_context(ClientSession(streams[0], streams[1]))
        await session.initialize()
        yield session


# How a server answers: Streamable HTTP with a JSON body or an SSE body, or SSE.
ANSWERS = {
    "json-body": ("streamable_http", ("--json-response",)),
    "sse-body": ("streamable_http", ()),
    "sse": ("sse", ()),
}
# The listing's message is the one that holds input schemas; an echo's holds its text.
LISTING_MARKER, ECHO_MARKER = "inputSchema", "slow hand-over"
BOUND, HANDOVER = 1.0, 1.6
# Beside an unusable answer, a proper one must come within the bound: a wider one leaves room
# for a loaded machine.
WIDE_BOUND = 2.0


async def exchange(config: dict[str, Any], step: tuple[str, str]) -> Any:
    """One step through the package: a listing (the tool names), or an echo (its text)."""
    kind, text = step
    client = LangchainMCPClient({"server": config})
    tools = await asyncio.wait_for(client.get_tools(), NEVER)
    if kind == "listing":
        return [tool.name for tool in tools]
    (echo,) = [tool for tool in tools if tool.name == "echo"]
    return await asyncio.wait_for(echo.ainvoke({"text": text}), NEVER)


async def sdk_exchange(config: dict[str, Any], step: tuple[str, str]) -> Any:
    kind, text = step
    async with sdk_session(config) as session:
        if kind == "listing":
            return [tool.name for tool in (await session.list_tools()).tools]
        return (await session.call_tool("echo", {"text": text})).content[0].text


@pytest.mark.parametrize("answer", list(ANSWERS))
@pytest.mark.parametrize("kind", ["listing", "echo"])
async def test_an_answer_that_has_arrived_is_never_failed_by_the_idle_bound(
    mcp_http_server, slow_handover, answer, kind
):
    """The transport parses and hands on an answer for longer than `sse_read_timeout` (a large
    result, a busy host loop): the call gets the answer, as the bare SDK's does."""
    transport, options = ANSWERS[answer]
    config = mcp_http_server("basic", *options).config(transport, timeout=5, sse_read_timeout=BOUND)
    step = (kind, f"an answer with a {ECHO_MARKER}")
    slow_handover.seconds = HANDOVER
    slow_handover.markers = {LISTING_MARKER if kind == "listing" else ECHO_MARKER}
    assert await exchange(config, step) == await sdk_exchange(config, step)


@pytest.mark.parametrize("seed", range(2))
async def test_exchanges_give_what_the_bare_sdk_gives(mcp_http_server, slow_handover, seed):
    """Random listings and echoes of any size, some handed over slowly: each gives what the bare
    SDK gives for the same step."""
    rng = random.Random(seed)
    slow_handover.seconds = HANDOVER
    for _ in range(5):
        transport, options = ANSWERS[rng.choice(list(ANSWERS))]
        config = mcp_http_server("basic", *options).config(transport, timeout=5, sse_read_timeout=BOUND)
        kind = rng.choice(["listing", "echo"])
        slow = rng.random() < 0.5
        text = (ECHO_MARKER if slow else "plain") + "x" * rng.choice([0, 1_000, 300_000])
        slow_handover.markers = {LISTING_MARKER if kind == "listing" else ECHO_MARKER} if slow else set()
        assert await exchange(config, (kind, text)) == await sdk_exchange(config, (kind, text)), (kind, slow)


@pytest.mark.parametrize(
    ("case", "delay", "slow"),
    [
        pytest.param(f"{over}{case}", delay, slow, marks=LIBRARY_ANSWERS_EVENTS if over and "garbage" in case else ())
        for over in ("", "event-")
        for case, delay, slow in [
            ("sse-late-good", 2.5 * WIDE_BOUND, False),
            ("sse-garbage-then-good", 0.25 * WIDE_BOUND, False),
            ("sse-garbage-then-good", 0.25 * WIDE_BOUND, True),
            ("sse-garbage-then-trickle", 2.5 * WIDE_BOUND, False),
        ]
    ],
)
async def test_a_good_answer_beside_an_unusable_one_is_not_failed(slow_handover, case, delay, slow):
    """Around the bound that ends an unusable answer's wait: keep-alives alone for longer than
    `sse_read_timeout`; a proper answer within the bound after an unusable one, also handed over
    for longer than the bound; a proper answer arriving piece by piece for longer than the
    bound. Each call gets its answer."""
    if slow:
        slow_handover.seconds, slow_handover.markers = WIDE_BOUND + 0.6, {"handover"}
    async with HostileServer(case, delay=delay) as server:
        client = MCPClient({"hostile": server.config(timeout=5, sse_read_timeout=WIDE_BOUND)})
        tools = await asyncio.wait_for(client.get_tools(), NEVER)
        await nothing_left(server)
    assert [tool.name for tool in tools] == ["handover"]


@pytest.mark.parametrize(
    "case", ["other-id", "sse-other-id", pytest.param("event-sse-other-id", marks=LIBRARY_ANSWERS_EVENTS)]
)
async def test_an_unusable_answer_handed_over_slowly_still_ends(slow_handover, case):
    """A bound that waits for a slow hand-over still ends a wait whose answer is unusable."""
    slow_handover.seconds, slow_handover.markers = HANDOVER, {'"tools": []'}
    async with HostileServer(case) as server:
        client = MCPClient({"hostile": server.config(timeout=5, sse_read_timeout=BOUND)})
        with pytest.raises(McpError) as info:
            await asyncio.wait_for(client.get_tools(), NEVER)
        await nothing_left(server)
    assert str(info.value) == "Timed out: nothing usable arrived from the MCP server for 1.0 seconds"


async def test_a_closed_http_session_leaves_no_timer_behind(mcp_http_server):
    """A request whose answer has ended is checked again after the read timeout; leaving the
    session drops those checks, so nothing holds on to it for that long."""
    config = mcp_http_server("basic", "--json-response").config("streamable_http", sse_read_timeout=300)
    async with create_session(config) as session:
        await session.initialize()
        await session.list_tools()
    loop = asyncio.get_running_loop()
    pending = [timer for timer in loop._scheduled if not timer.cancelled()]
    assert not [timer for timer in pending if "_check_answered" in repr(timer)]


async def test_a_session_leaves_the_configuration_as_given(mcp_config):
    config = mcp_config("basic", session_kwargs={"read_timeout_seconds": 5})
    before = copy.deepcopy(config)
    async with create_session(config) as session:
        await session.initialize()
    assert config == before


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_an_unreachable_server_gives_its_connect_error_with_a_note(mcp_http_server, transport):
    good = mcp_http_server("basic").config(transport)
    bad = {"url": f"http://127.0.0.1:{closed_port()}/mcp", "transport": transport, "sse_read_timeout": 5}
    client = MCPClient({"good": good, "down": bad})
    with pytest.raises(Exception) as info:
        await asyncio.wait_for(client.get_tools(), NEVER)
    assert not is_group(info.value) and type(info.value).__name__ == "ConnectError"
    assert "while listing the tools of MCP server 'down'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    ("config", "masked"),
    [
        ({"headers": {"Authorization": "Bearer x"}}, "{'headers': {'Authorization': '***'}}"),
        ({"env": {"TOKEN": "x"}, "cwd": "/tmp"}, "{'env': {'TOKEN': '***'}, 'cwd': '/tmp'}"),
        ({"url": "https://u:pw@host/p?token=abc&x#frag"}, "{'url': 'https://***@host/p?token=***&***#***'}"),
        ({"url": "http://host/mcp"}, "{'url': 'http://host/mcp'}"),
        ({"args": ["--token", "abc", "--verbose"]}, "{'args': ['--token', '***', '--verbose']}"),
        (
            {"args": ["--api-key=abc", "GITHUB_TOKEN=abc", "plain"]},
            "{'args': ['--api-key=***', 'GITHUB_TOKEN=***', 'plain']}",
        ),
        ({"args": ["postgresql://user:pw@db/x"]}, "{'args': ['postgresql://***@db/x']}"),
        ({"args": ["DSN=postgresql://user:pw@db/x"]}, "{'args': ['DSN=postgresql://***@db/x']}"),
        ({"args": ["\ud800", "--key=\ud800"]}, "{'args': ['\\ud800', '--key=***']}"),
        (
            {
                "args": [
                    "mcp-remote",
                    "https://h/mcp",
                    "--header",
                    "Authorization: Bearer abc",
                    "--header",
                    "X-Api-Key: k",
                ]
            },
            "{'args': ['mcp-remote', 'https://h/mcp', '--header', 'Authorization: ***', '--header', 'X-Api-Key: ***']}",
        ),
        (
            {"args": ["--header=Authorization: Bearer abc", "-H", "Cookie:a=b", "--header", "opaque"]},
            "{'args': ['--header=Authorization: ***', '-H', 'Cookie: ***', '--header', '***']}",
        ),
        (
            {"args": ["-k", "abc", "-k=abc", "--bearer", "abc", "--pat", "abc", "GITHUB_PAT=abc", "--path", "/srv"]},
            "{'args': ['-k', '***', '-k=***', '--bearer', '***', '--pat', '***', 'GITHUB_PAT=***', '--path', '/srv']}",
        ),
        (
            {"args": ["PATH=/bin", "--verbose", "x", "--header"]},
            "{'args': ['PATH=/bin', '--verbose', 'x', '--header']}",
        ),
        ({"url": "http://h/\ud800?a=\ud800"}, "{'url': 'http://h/\\ud800?a=***'}"),
        ({"client_secret": "x", "session_kwargs": None}, "{'client_secret': '***', 'session_kwargs': None}"),
        ({"headers": None, "env": "not a mapping"}, "{'headers': None, 'env': '***'}"),
        ("not a mapping", "'not a mapping'"),
    ],
)
def test_masked_configuration(config, masked):
    assert session_module._masked_config(config) == masked


@pytest.mark.parametrize(
    "config",
    [
        {"command": sys.executable, "args": ["-c", "pass", "\ud800"]},
        {"url": f"http://127.0.0.1:{closed_port()}/\ud800", "sse_read_timeout": 5},
        {"url": f"http://127.0.0.1:{closed_port()}/\ud800", "transport": "sse"},
    ],
    ids=["stdio-args", "streamable-url", "sse-url"],
)
async def test_surrogates_give_python_errors_with_debug_logging(caplog, config):
    caplog.set_level(logging.DEBUG, "vorn_tools.mcp.client.session")
    with pytest.raises(Exception) as info:
        async with create_session(config) as session:
            await asyncio.wait_for(session.initialize(), NEVER)
    assert "C++" not in str(info.value) and "Unable to cast" not in str(info.value)
    assert any("\\ud800" in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize("method", ["get_tools", "get_resources", "get_resource"])
async def test_a_surrogate_server_name_is_not_found_as_python_says_it(method):
    client = MCPClient({"a": {"url": "http://127.0.0.1:1/mcp"}})
    args = ("\ud800", "test://x") if method == "get_resource" else ("\ud800",)
    with pytest.raises(ValueError) as info:
        await getattr(client, method)(*args)
    assert info.value.args == ("Server \ud800 not found.",)
