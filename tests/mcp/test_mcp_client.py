"""Tool and resource loaders and MCPClient against real MCP servers."""

from __future__ import annotations

import abc
import asyncio
import contextlib
import logging
import math
import re
from collections.abc import AsyncIterator
from types import SimpleNamespace
from typing import Any

import pytest
from mcp import types
from pydantic import AnyUrl
from support import mcp_servers
from support.mcp_listing import BASIC_RESOURCES, BASIC_TOOLS

from vorn_tools.mcp.client import config as config_module
from vorn_tools.mcp.client import tool as tool_module
from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vorn_tools.mcp.client.tool import MCPTool, load_mcp_tools

TOOL_LOGGER = "vorn_tools.mcp.client.tool"
CLIENT_LOGGER = "vorn_tools.mcp.client.client"
# An outer bound, so that a regression fails the test instead of hanging it.
NEVER = 60.0


def leaves(exc: BaseException) -> list[BaseException]:
    """The exceptions inside (nested) exception groups; the MCP library's task groups wrap
    whatever fails while a session is open."""
    if isinstance(exc, BaseExceptionGroup):
        return [leaf for inner in exc.exceptions for leaf in leaves(inner)]
    return [exc]


def messages(caplog: pytest.LogCaptureFixture, logger: str) -> list[tuple[int, str]]:
    return [(record.levelno, record.getMessage()) for record in caplog.records if record.name == logger]


# ----------------------------------------------------------------------------- records


def test_records_store_what_they_are_given():
    schema: dict[str, Any] = {"type": "object"}
    tool = MCPTool(name="t", parameters=schema)
    assert vars(tool) == {"name": "t", "description": None, "parameters": schema, "annotations": None}
    assert tool.parameters is schema and type(tool).__mro__ == (MCPTool, object)
    with pytest.raises(TypeError):
        MCPTool("t", schema)  # keyword-only

    uri = AnyUrl("note:hostless")
    resource = MCPResource("r", "d", uri, "text/plain", 3, None)
    assert vars(resource) == {
        "name": "r",
        "description": "d",
        "uri": uri,
        "mime_type": "text/plain",
        "size": 3,
        "annotations": None,
    }
    assert vars(MCPResource(name="only")) == {
        "name": "only",
        "description": None,
        "uri": None,
        "mime_type": None,
        "size": None,
        "annotations": None,
    }
    assert list(MCPResource.__annotations__) == ["uri", "name", "description", "mime_type", "size", "annotations"]


# ----------------------------------------------------------------------------- tool loader


async def test_load_tools_over_each_transport(mcp_config, caplog):
    caplog.set_level(logging.DEBUG, TOOL_LOGGER)
    config = mcp_config("basic")

    tools = await load_mcp_tools(config=config)

    assert [tool.name for tool in tools] == BASIC_TOOLS
    echo, ping = tools[0], tools[3]
    assert isinstance(echo, MCPTool) and echo.description == "Return the given text."
    assert echo.parameters["required"] == ["text"]
    assert isinstance(echo.annotations, types.ToolAnnotations) and echo.annotations.title == "Echo"
    assert (ping.description, ping.annotations) == (None, None)
    assert messages(caplog, TOOL_LOGGER) == [
        (logging.DEBUG, "Initializing new tool session"),
        (logging.INFO, f"Loaded {len(BASIC_TOOLS)} tools"),
        (logging.DEBUG, f"Tools: {BASIC_TOOLS!r}"),
        (logging.DEBUG, "No tool adapter provided, returning default MCP tools"),
    ]
    records = mcp_config.records(config)
    assert records.wait_closed()
    assert [request["method"] for request in records.requests()] == ["tools/list"]


class FalsyAdapter:
    """An adapter whose truth value is false is still an adapter."""

    def __init__(self) -> None:
        self.calls: list[tuple[MCPTool, Any]] = []

    def __bool__(self) -> bool:
        return False

    def __call__(self, tool: MCPTool, config: Any) -> Any:
        self.calls.append((tool, config))
        return None if tool.name == "add" else f"adapted {tool.name}"


async def test_load_tools_with_an_adapter(mcp_stdio_config, caplog):
    caplog.set_level(logging.DEBUG, TOOL_LOGGER)
    config = mcp_stdio_config("basic")
    adapter = FalsyAdapter()

    adapted = await load_mcp_tools(config=config, tool_adapter=adapter)

    assert adapted[:3] == ["adapted echo", None, "adapted echo_arguments"] and len(adapted) == len(BASIC_TOOLS)
    assert [tool.name for tool, _ in adapter.calls] == BASIC_TOOLS
    assert all(seen is config for _, seen in adapter.calls)
    assert config["transport"] == "stdio"
    assert messages(caplog, TOOL_LOGGER)[-1] == (logging.DEBUG, "Adapting tools with provided tool adapter")


async def test_load_tools_from_an_empty_server(mcp_stdio_config, caplog):
    caplog.set_level(logging.DEBUG, TOOL_LOGGER)
    adapter = FalsyAdapter()

    assert await load_mcp_tools(config=mcp_stdio_config("empty"), tool_adapter=adapter) == []

    assert adapter.calls == []
    assert messages(caplog, TOOL_LOGGER) == [
        (logging.DEBUG, "Initializing new tool session"),
        (logging.INFO, "Loaded 0 tools"),
        (logging.DEBUG, "Tools: []"),
        (logging.DEBUG, "Adapting tools with provided tool adapter"),
    ]


@pytest.mark.parametrize(
    ("server", "names"),
    [
        (("paged",), [f"page_tool_{i}" for i in range(1, 6)]),
        (("basic", "--page-size", "5"), BASIC_TOOLS),
        (("duplicates",), ["twin", "twin"]),
    ],
    ids=["paged", "basic-in-pages", "duplicates"],
)
async def test_load_tools_follows_every_page(mcp_config, caplog, server, names):
    caplog.set_level(logging.DEBUG, TOOL_LOGGER)
    config = mcp_config(*server)

    assert [tool.name for tool in await load_mcp_tools(config=config)] == names

    assert (logging.INFO, f"Loaded {len(names)} tools") in messages(caplog, TOOL_LOGGER)
    records = mcp_config.records(config)
    assert records.wait_closed()
    cursors = [(request["params"] or {}).get("cursor") for request in records.requests("tools/list")]
    assert cursors[0] is None and len(cursors) == len(set(cursors))


async def test_load_resources_follows_every_page(mcp_config, caplog):
    caplog.set_level(logging.DEBUG)
    config = mcp_config("paged")

    resources = await load_mcp_resources(config=config)

    assert [(str(r.uri), r.name) for r in resources] == [
        (f"test://paged/{i}", f"page_resource_{i}") for i in range(1, 6)
    ]
    cursors = [(request["params"] or {}).get("cursor") for request in mcp_config.records(config).requests()]
    assert cursors == [None, "2", "4"]
    assert messages(caplog, "vorn_tools.mcp.client.resource") == []


@contextlib.asynccontextmanager
async def fake_session(pages: list[Any]) -> AsyncIterator[Any]:
    """A session whose listings answer with the given pages, one per call."""
    answers = iter(pages)

    async def initialize() -> None:
        return None

    async def list_tools(**_: Any) -> Any:
        return next(answers)

    yield SimpleNamespace(initialize=initialize, list_tools=list_tools)


async def test_a_cursor_that_comes_back_ends_the_listing_with_an_error(monkeypatch):
    page = SimpleNamespace(
        tools=[types.Tool(name="loop", inputSchema={"type": "object"})], nextCursor="again", next_cursor="again"
    )
    monkeypatch.setattr(tool_module, "create_session", lambda config: fake_session([page, page, page]))
    with pytest.raises(RuntimeError, match="'again'"):
        await load_mcp_tools(config={})


# ----------------------------------------------------------------------------- listings that never end


@pytest.mark.parametrize("listing", ["tools", "resources"])
@pytest.mark.parametrize("limit", [1, 7])
async def test_a_listing_that_never_ends_stops_at_the_page_limit(mcp_config, monkeypatch, listing, limit):
    """A server that hands a new cursor with every page is asked for MAX_LISTING_PAGES pages, no
    more; the listing fails naming the server and the count, and a good server lists on."""
    monkeypatch.setattr(config_module, "MAX_LISTING_PAGES", limit)
    config = mcp_config("paged", "--endless-pages")
    client = MCPClient({"endless": config})
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(getattr(client, f"get_{listing}")(), NEVER)
    assert str(info.value) == (
        f"The MCP server 'vorn-test-paged' still had more {listing} after {limit} "
        f"{'page' if limit == 1 else 'pages'}: a listing stops at MAX_LISTING_PAGES"
    )
    assert info.value.__notes__ == [f"while listing the {listing} of MCP server 'endless'"]
    records = mcp_config.records(config)
    assert records.wait_closed()
    assert len(records.requests(f"{listing}/list")) == limit

    good = MCPClient({"good": mcp_config("paged", "--page-size", "5")})
    assert len(await getattr(good, f"get_{listing}")()) == 5


async def test_the_default_page_limit_is_the_adapters_figure(mcp_stdio_config):
    assert config_module.MAX_LISTING_PAGES == 1000
    config = mcp_stdio_config("paged", "--endless-pages")
    with pytest.raises(RuntimeError, match="after 1000 pages"):
        await asyncio.wait_for(load_mcp_tools(config=config), NEVER)
    assert len(mcp_stdio_config.records.requests("tools/list")) == 1000


@pytest.mark.parametrize("limit", [0, -1, 2.0, "5", True, None])
async def test_a_page_limit_that_is_no_whole_number_of_pages_is_refused(monkeypatch, limit):
    page = SimpleNamespace(tools=[], nextCursor=None, next_cursor=None)
    monkeypatch.setattr(tool_module, "create_session", lambda config: fake_session([page]))
    monkeypatch.setattr(config_module, "MAX_LISTING_PAGES", limit)
    with pytest.raises(
        ValueError,
        match=f"^MAX_LISTING_PAGES must be a whole number of pages, 1 or more, not {re.escape(repr(limit))}$",
    ):
        await load_mcp_tools(config={})


async def test_load_tools_failures(mcp_config, caplog):
    caplog.set_level(logging.DEBUG, TOOL_LOGGER)
    with pytest.raises(ValueError, match=r"^Invalid configuration: \{'transport': 'sse'\}$"):
        await load_mcp_tools(config={"transport": "sse"})
    assert messages(caplog, TOOL_LOGGER) == []

    config = mcp_config("failing")
    with pytest.raises(Exception) as info:
        await load_mcp_tools(config=config)
    assert [str(leaf) for leaf in leaves(info.value)] == ["Server failure on purpose"]
    assert messages(caplog, TOOL_LOGGER) == [(logging.DEBUG, "Initializing new tool session")]
    assert mcp_config.records(config).wait_closed()
    assert mcp_config.peer(config).wait_disconnected()


@pytest.mark.parametrize(
    ("config", "error", "text"),
    [
        ("http://127.0.0.1:9/mcp", TypeError, "config must be a mapping, not str"),
        (
            {"url": "http://127.0.0.1:9/mcp", "session_kwargs": {"read_timeout_seconds": math.nan}},
            ValueError,
            "read_timeout_seconds must be a finite number of seconds, not nan",
        ),
    ],
    ids=["config-text", "read-timeout-nan"],
)
async def test_a_bad_configuration_is_named_by_every_listing(config, error, text):
    with pytest.raises(error) as direct:
        await load_mcp_tools(config=config)
    with pytest.raises(error) as listed:
        await MCPClient({"bad": config}).get_resources()
    assert direct.value.args == listed.value.args == (text,)
    assert listed.value.__notes__ == ["while listing the resources of MCP server 'bad'"]


async def test_a_failing_adapter_propagates_after_the_session_closed(mcp_stdio_config):
    def adapter(tool: MCPTool, config: Any) -> Any:
        assert not mcp_stdio_config.records.live_pids()
        raise LookupError(tool.name)

    with pytest.raises(LookupError, match="echo"):
        await load_mcp_tools(config=mcp_stdio_config("basic"), tool_adapter=adapter)


# ----------------------------------------------------------------------------- resource loader


async def test_load_resources(mcp_config, caplog):
    caplog.set_level(logging.DEBUG)
    config = mcp_config("basic")

    resources = await load_mcp_resources(config=config)

    assert [str(resource.uri) for resource in resources] == BASIC_RESOURCES
    text, blob, plain = resources[0], resources[1], resources[3]
    assert isinstance(text, MCPResource) and isinstance(text.uri, AnyUrl)
    assert (text.mime_type, text.size, text.annotations.priority) == ("text/plain", 33, 0.5)
    assert (blob.mime_type, blob.size) == ("application/octet-stream", 8)
    assert (plain.description, plain.mime_type, plain.size, plain.annotations) == (None, None, None, None)
    assert not [record for record in caplog.records if record.name.startswith("vorn_tools.mcp.client.resource")]
    assert mcp_config.records(config).wait_closed()


async def test_load_resources_from_an_empty_server(mcp_stdio_config):
    assert await load_mcp_resources(config=mcp_stdio_config("empty")) == []


# ----------------------------------------------------------------------------- MCPClient


@pytest.mark.parametrize("servers", [None, {}])
def test_client_needs_servers(servers):
    with pytest.raises(ValueError, match=r"^No MCP servers provided\.$"):
        MCPClient(servers)


@pytest.mark.parametrize(("servers", "kind"), [("srv", "str"), (5, "int"), ([("srv", {})], "list")])
def test_client_refuses_servers_that_are_no_mapping(servers, kind):
    # Refused where it is given, as a bad configuration is, not at the first listing.
    with pytest.raises(TypeError, match=rf"^servers must be a mapping, not {kind}$"):
        MCPClient(servers)


def test_client_holds_the_very_mapping():
    servers: dict[str, Any] = {"b": {}, "a": {"anything": True}}
    client = MCPClient(servers)
    assert client.servers is servers
    first = client.get_servers()
    assert first == ["b", "a"] and client.get_servers() is not first
    servers["c"] = {}
    assert client.get_servers() == ["b", "a", "c"]
    assert isinstance(client, abc.ABC) and not MCPClient.__abstractmethods__


async def test_a_mapping_emptied_after_construction_lists_nothing():
    servers: dict[str, Any] = {"gone": {}}
    client = MCPClient(servers)
    servers.clear()
    assert await client.get_tools() == [] and await client.get_resources() == []


async def test_tools_of_one_and_of_all_servers(mcp_stdio_config, mcp_http_server, caplog):
    caplog.set_level(logging.DEBUG, CLIENT_LOGGER)
    client = MCPClient(
        {
            "paged": mcp_stdio_config("paged"),
            "empty": mcp_http_server("empty").config("sse"),
            "dup": mcp_http_server("duplicates").config("streamable_http"),
        }
    )

    one = await client.get_tools("dup")
    every = await client.get_tools()
    again = await client.get_tools("")

    assert [tool.name for tool in one] == ["twin", "twin"]
    assert [tool.name for tool in every] == [f"page_tool_{i}" for i in range(1, 6)] + ["twin", "twin"]
    assert [tool.name for tool in again] == [tool.name for tool in every]
    assert messages(caplog, CLIENT_LOGGER) == [
        (logging.DEBUG, "Getting tools for server: dup"),
        (logging.DEBUG, "Getting tools for all servers"),
        (logging.DEBUG, "Getting tools for all servers"),
    ]


async def test_all_servers_are_listed_at_once_and_kept_in_order(mcp_stdio_config, tmp_path):
    # "late" cannot answer before "early" has been asked: only a concurrent listing ends.
    asked = tmp_path / "early-asked"
    client = MCPClient(
        {
            "late": mcp_stdio_config("slow", "--label", "late", "--list-delay", "0", "--list-wait", str(asked)),
            "early": mcp_stdio_config("slow", "--label", "early", "--list-delay", "0", "--list-signal", str(asked)),
        }
    )

    tools = await client.get_tools()
    resources = await client.get_resources()

    assert [tool.name for tool in tools] == ["late_first", "late_second", "early_first", "early_second"]
    assert [str(resource.uri) for resource in resources] == ["test://late/only", "test://early/only"]


async def test_one_failing_server_fails_the_whole_listing(mcp_stdio_config, mcp_http_server, tmp_path):
    release = tmp_path / "release"
    # The good server answers only when released: its loads are still running when the listing fails.
    ok = mcp_stdio_config("slow", "--list-delay", "0", "--list-wait", str(release))
    failing = mcp_http_server("failing").config("streamable_http")
    client = MCPClient({"ok": ok, "failing": failing})

    for listing in (client.get_tools, client.get_resources):
        with pytest.raises(Exception) as info:
            await listing()
        assert [str(leaf) for leaf in leaves(info.value)] == ["Server failure on purpose"]
    # The other loads are not cancelled: they run on to their end on this loop (so the waits for them
    # leave it free), and close their sessions.
    records = mcp_stdio_config.records
    assert await asyncio.to_thread(records.wait_for, lambda r: len(r.requests()) == 2)
    release.touch()
    assert await asyncio.to_thread(records.wait_closed)
    assert sorted(r["method"] for r in records.requests()) == ["resources/list", "tools/list"]
    assert len(records.sessions()) == 2 and records.cancelled() == []


async def test_cancelled_listing_leaves_nothing_open(mcp_stdio_config, mcp_http_server, tmp_path):
    asked = tmp_path / "asked"
    never = tmp_path / "never"
    http = mcp_http_server("basic", "--list-wait", str(never), fresh=True)
    client = MCPClient(
        {
            "stdio": mcp_stdio_config("basic", "--list-signal", str(asked), "--list-wait", str(never)),
            "http": http.config("sse"),
        }
    )
    task = asyncio.create_task(client.get_tools())
    for _ in range(500):
        if asked.exists() or task.done():
            break
        await asyncio.sleep(0.02)
    assert asked.exists()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert mcp_stdio_config.wait_disconnected()
    assert http.wait_disconnected()


@pytest.mark.parametrize("listing", ["get_tools", "get_resources"])
async def test_unknown_server(caplog, listing):
    caplog.set_level(logging.DEBUG, CLIENT_LOGGER)
    client = MCPClient({"known": {}})
    with pytest.raises(ValueError, match=r"^Server missing not found\.$"):
        await getattr(client, listing)("missing")
    what = "tools" if listing == "get_tools" else "resources"
    assert messages(caplog, CLIENT_LOGGER) == [(logging.DEBUG, f"Getting {what} for server: missing")]
    with pytest.raises(ValueError, match=r"^Server  not found\.$"):
        await client.get_resource("", "test://basic/text")


async def test_hooks_of_a_subclass(mcp_stdio_config):
    calls: list[tuple[str, Any]] = []

    class Named(MCPClient):
        def _process_tool(self, tool: MCPTool, config: Any) -> Any:
            calls.append((tool.name, config))
            return f"{config['label']}:{tool.name}"

        async def _process_resource(self, resource: Any, config: Any) -> Any:
            raise AssertionError("not used by listings")

    one = mcp_stdio_config("slow", "--label", "one", "--list-delay", "0", label="one")
    two = mcp_stdio_config("empty", label="two")
    client = Named({"one": one, "two": two})

    assert await client.get_tools() == ["one:one_first", "one:one_second"]
    assert all(config is one for _, config in calls)
    assert [resource.name for resource in await client.get_resources("one")] == ["one_only"]


async def test_get_resource(mcp_config):
    config = mcp_config("basic")
    client = MCPClient({"": config})

    text = await client.get_resource("", "test://basic/text")
    multi = await client.get_resource("", "test://basic/multi")

    assert isinstance(text, types.TextResourceContents) and text.text == mcp_servers.TEXT_RESOURCE_TEXT
    assert isinstance(multi, types.TextResourceContents) and multi.text == "first part"
    assert mcp_config.records(config).wait_closed()


@pytest.mark.parametrize(("uri", "error"), [("test://basic/empty", IndexError), ("test://basic/nope", None)])
async def test_get_resource_failures_close_the_session(mcp_config, uri, error):
    config = mcp_config("basic")
    with pytest.raises(Exception) as info:
        await MCPClient({"s": config}).get_resource("s", uri)
    leaf = info.value
    if error is not None:
        assert isinstance(leaf, error)
    else:
        assert str(leaf) == f"Unknown resource: {uri}"
    assert mcp_config.records(config).wait_closed()
    assert mcp_config.peer(config).wait_disconnected()


async def test_process_resource_runs_while_the_session_is_open(mcp_http_server):
    server = mcp_http_server("basic")
    seen: list[Any] = []

    class Probe(MCPClient):
        async def _process_resource(self, resource: Any, config: Any) -> Any:
            seen.append((resource, config, server.stats()["open_sessions"]))
            return "processed"

    config = server.config("streamable_http")
    assert await Probe({"s": config}).get_resource("s", "test://basic/blob") == "processed"
    ((resource, passed, open_sessions),) = seen
    assert isinstance(resource, types.BlobResourceContents) and passed is config and open_sessions
    assert server.wait_disconnected()
