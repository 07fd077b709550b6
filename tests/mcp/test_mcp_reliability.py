"""MCP client reliability: cancellation, read timeouts, connection failures, odd text."""

from __future__ import annotations

import asyncio
import logging
import socket
import sys

import pytest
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


async def test_the_read_timeout_bounds_a_call_whose_server_dies(mcp_http_server):
    server = mcp_http_server("basic", fresh=True)
    config = server.config("streamable_http", timeout=2, sse_read_timeout=3)
    with pytest.raises(McpError):
        async with create_session(config) as session:
            await session.initialize()
            call = asyncio.ensure_future(session.call_tool("sleep", {"seconds": 30}))
            await asyncio.sleep(0.5)
            server.process.kill()
            await asyncio.wait_for(call, NEVER)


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
