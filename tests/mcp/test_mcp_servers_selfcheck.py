"""The MCP test servers and fixtures, checked with the MCP SDK's own client."""

from __future__ import annotations

import base64
import contextlib
import json
import ssl
import warnings
from collections.abc import AsyncIterator
from typing import Any

import anyio
import httpx
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from pydantic import ValidationError
from support import mcp_servers
from support.mcp_listing import BASIC_RESOURCES, BASIC_TOOLS
from support.mcp_servers import McpError

try:
    from mcp.client.streamable_http import streamablehttp_client
except ImportError:  # the 2.x line: the servers run on 1.x, and are checked with its client there
    pytest.skip("the test servers are checked with the 1.x client they are built on", allow_module_level=True)


@contextlib.asynccontextmanager
async def sdk_session(config: dict[str, Any], **session_kwargs: Any) -> AsyncIterator[ClientSession]:
    """An initialised SDK session for a fixture configuration."""
    keys = {key: value for key, value in config.items() if key != "transport"}
    if config["transport"] == "stdio":
        transport = stdio_client(StdioServerParameters(**keys))
    elif config["transport"] == "sse":
        transport = sse_client(**keys)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            transport = streamablehttp_client(**keys)
    async with transport as streams, ClientSession(streams[0], streams[1], **session_kwargs) as session:
        await session.initialize()
        yield session


def _json(result: Any) -> Any:
    return json.loads(result.content[0].text)


async def test_basic_profile_over_each_transport(mcp_config):
    config = mcp_config("basic")
    async with sdk_session(config) as session:
        tools = (await session.list_tools()).tools
        echoed = await session.call_tool("echo", {"text": "hello"})
        text = (await session.read_resource("test://basic/text")).contents
        blob = (await session.read_resource("test://basic/blob")).contents
        resources = (await session.list_resources()).resources
        info = _json(await session.call_tool("session_info", {}))

    assert [tool.name for tool in tools] == BASIC_TOOLS
    assert tools[0].annotations.title == "Echo" and tools[0].annotations.readOnlyHint is True
    assert echoed.content[0].text == "hello" and not echoed.isError
    assert text[0].text == mcp_servers.TEXT_RESOURCE_TEXT
    assert base64.b64decode(blob[0].blob) == mcp_servers.BLOB_RESOURCE_BYTES
    assert [str(resource.uri) for resource in resources] == BASIC_RESOURCES
    assert info["transport"] == mcp_config.transport

    records = mcp_config.records(config)
    assert records.wait_closed()
    assert mcp_config.peer(config).wait_disconnected()
    assert [request["method"] for request in records.requests()][:4] == [
        "tools/list",
        "tools/call",
        "resources/read",
        "resources/read",
    ]


async def test_paged_listing_follows_cursors(mcp_config):
    config = mcp_config("paged")
    tools, resources = [], []
    async with sdk_session(config) as session:
        cursor = None
        while True:
            page = await session.list_tools(cursor=cursor)
            tools.append([tool.name for tool in page.tools])
            if (cursor := page.nextCursor) is None:
                break
        while True:
            page = await session.list_resources(cursor=cursor)
            resources += [resource.name for resource in page.resources]
            if (cursor := page.nextCursor) is None:
                break
        with pytest.raises(McpError, match="Invalid cursor: 3"):
            await session.list_tools(cursor="3")

    assert tools == [["page_tool_1", "page_tool_2"], ["page_tool_3", "page_tool_4"], ["page_tool_5"]]
    assert resources == [f"page_resource_{i}" for i in range(1, 6)]
    listed = mcp_config.records(config).requests("tools/list")
    assert [(request["params"] or {}).get("cursor") for request in listed] == [None, "2", "4", "3"]


async def test_tick_sends_notifications_while_it_runs(mcp_config):
    ticks: list[Any] = []

    async def on_log(params: Any) -> None:
        ticks.append(params.data)

    async with sdk_session(mcp_config("basic"), logging_callback=on_log) as session:
        result = await session.call_tool("tick", {"seconds": 1, "interval": 0.25})

    assert result.content[0].text == f"ticked {len(ticks)}" and ticks[:2] == ["tick 1", "tick 2"]


async def test_https_server_serves_with_the_test_authority(mcp_http_server, mcp_tls):
    server = mcp_http_server("basic", *mcp_tls.server_options)
    trusting = ssl.create_default_context(cafile=str(mcp_tls.ca_file))
    async with httpx.AsyncClient(verify=trusting) as client:
        assert (await client.get(f"{server.base_url}/stats")).json()["pid"] == server.pid
    async with httpx.AsyncClient(verify=ssl.create_default_context()) as client:
        with pytest.raises(httpx.ConnectError):
            await client.get(f"{server.base_url}/stats")


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_http_server_sees_request_headers(mcp_http_server, transport):
    config = mcp_http_server("basic").config(transport, headers={"X-Vorn-Test": "header value"})
    async with sdk_session(config) as session:
        headers = _json(await session.call_tool("request_headers", {}))
    assert headers["x-vorn-test"] == "header value"


async def test_stdio_server_sees_env_cwd_and_args(mcp_stdio_config, tmp_path):
    config = mcp_stdio_config("basic", env={"VORN_TEST_VALUE": "42"}, cwd=str(tmp_path))
    async with sdk_session(config) as session:
        seen = _json(await session.call_tool("environment", {"names": ["VORN_TEST_VALUE", "NOT_SET_ANYWHERE"]}))
        stdio_headers = _json(await session.call_tool("request_headers", {}))

    assert seen["env"] == {"VORN_TEST_VALUE": "42", "NOT_SET_ANYWHERE": None}
    assert seen["cwd"] == str(tmp_path)
    assert seen["argv"][1:] == config["args"][1:]
    assert stdio_headers is None
    records = mcp_stdio_config.records
    assert len(records.pids()) == 1 and records.live_pids() == []


async def test_client_deadline_during_slow_read_leaves_nothing_connected(mcp_config):
    config = mcp_config("basic")
    with pytest.raises(TimeoutError):
        with anyio.fail_after(1):
            async with sdk_session(config) as session:
                await session.read_resource("test://basic/slow?delay=60")

    peer = mcp_config.peer(config)
    assert peer.wait_disconnected()
    if mcp_config.transport == "sse":
        # Only the SSE server sees its handler cancelled: a stdio server is
        # killed outright, and a cancelled Streamable HTTP client sends no
        # DELETE, so its server session stays open.
        assert peer.records.wait_for(
            lambda records: [request["params"]["uri"] for request in records.cancelled()]
            == ["test://basic/slow?delay=60"]
        )


async def test_slow_listings_wait_for_each_other(mcp_stdio_config, tmp_path):
    # The first server answers only after the second has been asked, so both
    # listings succeed only when they run at the same time.
    first = mcp_stdio_config("slow", "--label", "first", "--list-delay", "0", "--list-wait", str(tmp_path / "b"))
    second = mcp_stdio_config("slow", "--label", "second", "--list-delay", "0", "--list-signal", str(tmp_path / "b"))
    names: dict[str, list[str]] = {}

    async def list_tools(key: str, config: dict[str, Any]) -> None:
        async with sdk_session(config) as session:
            names[key] = [tool.name for tool in (await session.list_tools()).tools]

    async with anyio.create_task_group() as group:
        group.start_soon(list_tools, "first", first)
        group.start_soon(list_tools, "second", second)

    assert names == {"first": ["first_first", "first_second"], "second": ["second_first", "second_second"]}


@pytest.mark.parametrize(
    ("profile", "tools", "resources"),
    [
        ("empty", [], []),
        ("duplicates", ["twin", "twin"], ["twin", "twin"]),
        ("failing", "Server failure on purpose", "Server failure on purpose"),
    ],
)
async def test_small_profiles(mcp_stdio_config, profile, tools, resources):
    async with sdk_session(mcp_stdio_config(profile)) as session:
        for listing, expected, field in (
            (session.list_tools, tools, "tools"),
            (session.list_resources, resources, "resources"),
        ):
            if isinstance(expected, str):
                with pytest.raises(McpError, match=expected):
                    await listing()
            else:
                assert [item.name for item in getattr(await listing(), field)] == expected


async def test_malformed_resource_is_rejected_by_sdk_client(mcp_stdio_config):
    async with sdk_session(mcp_stdio_config("basic")) as session:
        with pytest.raises(ValidationError):
            await session.read_resource("test://basic/malformed")
        # The session survives the bad reply.
        assert (await session.read_resource("test://basic/plain")).contents[0].text == "plain text"


async def test_stdio_server_encoding(mcp_stdio_config):
    # Latin-1 bytes are not valid UTF-8: the text arrives intact only when both
    # sides use the configured encoding.
    config = mcp_stdio_config("basic", "--encoding", "latin-1", encoding="latin-1")
    async with sdk_session(config) as session:
        result = await session.call_tool("non_ascii", {})
    assert result.content[0].text == mcp_servers.NON_ASCII_TEXT
