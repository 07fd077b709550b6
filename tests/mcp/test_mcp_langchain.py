"""LangchainMCPClient: MCP tools as LangChain structured tools and resources as blobs.

Runs against the real MCP test servers over stdio, SSE and Streamable HTTP. Only what no
real server can be made to do on demand (a content item that is neither text nor blob,
broken Base64, a transport failing on its way out of a timed-out read) comes from a fake
session built from the MCP library's own types.
"""

from __future__ import annotations

import asyncio
import binascii
import contextlib
import inspect
import json
import logging
import time
from collections.abc import AsyncIterator, Callable
from typing import Any

import anyio
import pytest
from langchain_core.documents.base import Blob
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool, ToolException
from mcp import types
from pydantic import AnyUrl
from support import mcp_servers
from support.mcp_listing import BASIC_TOOLS
from support.mcp_servers import McpError

from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.langchain import client as langchain_client
from vorn_tools.mcp.client.resource import MCPResource
from vorn_tools.mcp.client.tool import MCPTool

SECRET = "s3cr3t-value-never-shown"


async def tools_by_name(config: dict[str, Any]) -> dict[str, StructuredTool]:
    return {tool.name: tool for tool in await LangchainMCPClient({"server": config}).get_tools()}


def tool_call(tool: StructuredTool, **args: Any) -> Any:
    """Run the tool the way an agent does, so that LangChain keeps the artifact."""
    return tool.ainvoke({"type": "tool_call", "name": tool.name, "args": args, "id": "call-1"})


async def poll(predicate: Callable[[], Any], timeout: float = 10.0) -> None:
    """Wait on the event loop (not blocking it) until predicate() is true."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.02)


# ---------------------------------------------------------------------------- the package


def test_package_exports_the_client_only():
    import vorn_tools.mcp.client.langchain as package

    assert package.__all__ == ["LangchainMCPClient"]
    assert package.LangchainMCPClient is langchain_client.LangchainMCPClient
    assert issubclass(LangchainMCPClient, MCPClient)
    assert LangchainMCPClient.RESOURCE_FETCH_TIMEOUT == 10
    assert "__init__" not in vars(LangchainMCPClient)


# ---------------------------------------------------------------------------- structured tools


async def test_get_tools_makes_one_structured_tool_per_listed_tool(mcp_config):
    config = mcp_config("basic")
    records = await MCPClient({"server": config}).get_tools()
    tools = await LangchainMCPClient({"server": config}).get_tools()

    assert [tool.name for tool in tools] == [record.name for record in records] == BASIC_TOOLS
    for tool, record in zip(tools, records, strict=True):
        assert isinstance(tool, StructuredTool)
        assert tool.response_format == "content_and_artifact"
        assert tool.func is None and inspect.iscoroutinefunction(tool.coroutine)
        assert tool.args_schema == record.parameters
        assert tool.metadata == (None if record.annotations is None else record.annotations.model_dump(by_alias=True))
        assert tool.description == (record.description or "")

    by_name = {tool.name: tool for tool in tools}
    assert by_name["echo"].metadata == {
        "title": "Echo",
        "readOnlyHint": True,
        "destructiveHint": None,
        "idempotentHint": True,
        "openWorldHint": False,
    }
    assert by_name["echo_arguments"].metadata is None
    # description None and "" alike
    assert by_name["ping"].description == by_name["empty_result"].description == ""
    assert by_name["echo"].description == "Return the given text."
    assert mcp_config.records(config).wait_closed()


RESULTS = [
    # tool, arguments, content, artifact item types
    ("echo", {"text": "hello"}, "hello", None),
    ("non_ascii", {}, mcp_servers.NON_ASCII_TEXT, None),
    ("empty_result", {}, "", None),
    ("mixed_content", {}, ["first", "second"], ["image"]),
    ("image", {}, "", ["image"]),
    ("embedded_resource", {}, "", ["resource"]),
    ("other_content", {}, "", ["audio", "resource_link"]),
]


@pytest.mark.parametrize(("name", "arguments", "content", "artifact"), RESULTS, ids=[row[0] for row in RESULTS])
async def test_tool_run_answers_content_and_artifact(mcp_config, name, arguments, content, artifact):
    config = mcp_config("basic")
    tool = (await tools_by_name(config))[name]

    message = await tool_call(tool, **arguments)

    assert isinstance(message, ToolMessage)
    assert message.content == content
    if artifact is None:
        assert message.artifact is None
    else:
        assert [item.type for item in message.artifact] == artifact
        assert all(isinstance(item, types.ContentBlock.__args__) for item in message.artifact)
    assert mcp_config.records(config).wait_closed()


async def test_coroutine_returns_the_pair_itself(mcp_stdio_config):
    tools = await tools_by_name(mcp_stdio_config("basic"))
    assert await tools["echo"].coroutine(text="hi") == ("hi", None)
    content, artifact = await tools["image"].coroutine()
    assert content == "" and len(artifact) == 1
    assert isinstance(artifact[0], types.ImageContent) and artifact[0].data == mcp_servers.PNG_BASE64


@pytest.mark.parametrize(
    ("name", "content"),
    [("fail", "Something went wrong"), ("fail_mixed", ["first error", "second error"]), ("fail_empty", "")],
)
async def test_tool_error_raises_tool_exception_with_the_content(mcp_config, name, content):
    config = mcp_config("basic")
    tool = (await tools_by_name(config))[name]
    with pytest.raises(ToolException) as caught:
        await tool.ainvoke({})
    assert caught.value.args == (content,)
    assert mcp_config.records(config).wait_closed()


def test_convert_call_tool_result_table():
    client = LangchainMCPClient({"unused": {}})
    text = types.TextContent(type="text", text="a")
    image = types.ImageContent(type="image", data=mcp_servers.PNG_BASE64, mimeType="image/png")
    audio = types.AudioContent(type="audio", data=mcp_servers.WAV_BASE64, mimeType="audio/wav")

    def convert(*content: Any, error: bool = False) -> Any:
        return client._convert_call_tool_result(types.CallToolResult(content=list(content), isError=error))

    assert convert() == ("", None)
    assert convert(text) == ("a", None)
    assert convert(text, image, text) == (["a", "a"], [image])
    assert convert(audio) == ("", [audio])
    with pytest.raises(ToolException) as caught:
        convert(image, error=True)
    assert caught.value.args == ("",)


async def test_arguments_reach_the_server_unchanged(mcp_config):
    config = mcp_config("basic")
    tools = await tools_by_name(config)
    arguments = {
        "text": "é",
        "count": 2,
        "flag": True,
        "items": ["x", "y"],
        "options": {"k": "v"},
        # keys that no Python parameter could be named, and one named like the coroutine's own
        "not an identifier": None,
        "arguments": 1,
    }

    echoed = await tools["echo_arguments"].ainvoke(arguments)
    assert await tools["ping"].ainvoke({}) == "pong"

    assert json.loads(echoed) == arguments
    calls = mcp_config.records(config).requests("tools/call")
    assert [(call["params"]["name"], call["params"]["arguments"]) for call in calls] == [
        ("echo_arguments", arguments),
        ("ping", {}),  # a run without arguments sends an empty mapping, not none
    ]


async def test_tool_name_is_read_at_each_run(mcp_stdio_config):
    config = mcp_stdio_config("basic")
    record = MCPTool(name="missing", parameters={"type": "object", "properties": {}})
    tool = LangchainMCPClient({"server": config})._process_tool(record, config)
    assert tool.description == "" and tool.metadata is None

    with pytest.raises(ToolException) as caught:
        await tool.ainvoke({})
    assert caught.value.args == ("Unknown tool: missing",)
    record.name = "ping"
    assert await tool.ainvoke({}) == "pong"
    assert tool.name == "missing"


async def test_concurrent_runs_open_separate_sessions(mcp_config):
    config = mcp_config("basic")
    records = mcp_config.records(config)
    sleep = (await tools_by_name(config))["sleep"]

    first = asyncio.create_task(sleep.ainvoke({"seconds": 600}))
    try:
        await poll(lambda: records.requests("tools/call"))
        # The first run is still in flight on the server when the second one completes.
        assert await sleep.ainvoke({"seconds": 0}) == "slept 0"
        assert not first.done()
    finally:
        first.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await first
    assert first.cancelled()

    calls = records.requests("tools/call")
    assert [call["params"]["arguments"] for call in calls] == [{"seconds": 600}, {"seconds": 0}]
    assert len({(call["pid"], call["session"]) for call in calls}) == 2
    assert mcp_config.peer(config).wait_disconnected()


async def test_server_failure_reaches_the_caller(mcp_config):
    failing = mcp_config("failing")
    tool = LangchainMCPClient({"server": failing})._process_tool(
        MCPTool(name="echo", parameters={"type": "object", "properties": {"text": {"type": "string"}}}), failing
    )
    with pytest.raises(McpError, match="Server failure on purpose"):
        await tool.ainvoke({"text": "x"})
    assert mcp_config.records(failing).wait_closed()


# ---------------------------------------------------------------------------- resources

READS = [
    # uri, data, MIME type of the listing, MIME type of the content item
    ("test://basic/text", mcp_servers.TEXT_RESOURCE_TEXT, "text/plain", "text/plain"),
    ("test://basic/blob", mcp_servers.BLOB_RESOURCE_BYTES, "application/octet-stream", "application/octet-stream"),
    ("test://basic/plain", "plain text", None, None),
    ("test://basic/mismatch", "not json", "application/json", "text/plain"),
    ("test://basic/multi", "first part", "text/plain", "text/plain"),
    ("note:hostless", "no host", "text/plain", "text/plain"),
]


async def test_process_resource_reads_each_description_into_a_blob(mcp_config):
    config = mcp_config("basic")
    client = LangchainMCPClient({"server": config})
    listed = {str(resource.uri): resource for resource in await client.get_resources()}
    assert all(isinstance(resource, MCPResource) for resource in listed.values())

    for uri, data, listed_mime, _ in READS:
        resource = listed[uri]
        blob = await client._process_resource(resource, config)
        assert isinstance(blob, Blob)
        assert (blob.data, blob.mimetype, blob.path) == (data, listed_mime, uri), uri
        assert blob.metadata == {"uri": resource.uri} and blob.metadata["uri"] is resource.uri

    records = mcp_config.records(config)
    # one session for the listing, then one per read
    assert len(records.sessions()) == 1 + len(READS)
    assert records.wait_closed()


async def test_get_resource_returns_the_first_content_item_as_a_blob(mcp_config):
    config = mcp_config("basic")
    client = LangchainMCPClient({"server": config})

    for uri, data, _, item_mime in READS:
        blob = await client.get_resource("server", uri)
        assert isinstance(blob, Blob)
        assert (blob.data, blob.mimetype, blob.path) == (data, item_mime, uri), uri
        # The content item's URI as the library delivers it: a URL value on 1.x, text on 2.x.
        assert blob.metadata == {
            "uri": AnyUrl(uri)
            if hasattr(types.Resource, "model_fields") and "mimeType" in types.Resource.model_fields
            else uri
        }
        assert blob.as_bytes() == (data if isinstance(data, bytes) else data.encode())

    records = mcp_config.records(config)
    # the content already read becomes the blob: no second session, no second read
    assert len(records.sessions()) == len(records.requests("resources/read")) == len(READS)
    assert records.wait_closed()


@pytest.mark.parametrize(
    ("uri", "error", "text"),
    [
        ("test://basic/empty", IndexError, "list index out of range"),
        ("test://basic/unknown", McpError, "Unknown resource: test://basic/unknown"),
    ],
)
async def test_read_failures_reach_the_caller(mcp_config, uri, error, text):
    config = mcp_config("basic")
    client = LangchainMCPClient({"server": config})
    with pytest.raises(error, match=text):
        await client._process_resource(MCPResource("r", uri=AnyUrl(uri), mime_type="text/plain"), config)
    assert mcp_config.records(config).wait_closed()


class QuickClient(LangchainMCPClient):
    RESOURCE_FETCH_TIMEOUT = 0.5


@pytest.mark.parametrize("override", ["instance", "subclass"])
async def test_read_timeout_honours_an_override(mcp_config, override):
    config = mcp_config("basic")
    if override == "instance":
        client = LangchainMCPClient({"server": config})
        client.RESOURCE_FETCH_TIMEOUT = 0.5
    else:
        client = QuickClient({"server": config})
    stalled = MCPResource("slow", uri=AnyUrl("test://basic/slow?delay=600"), mime_type="text/plain")

    with pytest.raises(TimeoutError):
        await client._process_resource(stalled, config)

    assert LangchainMCPClient.RESOURCE_FETCH_TIMEOUT == 10
    # the abandoned read left nothing connected (over stdio the bound may even run out
    # while the server is still starting)
    assert mcp_config.peer(config).wait_disconnected()

    client.RESOURCE_FETCH_TIMEOUT = 30
    quick = MCPResource("slow", uri=AnyUrl("test://basic/slow?delay=0"), mime_type="text/plain")
    assert (await client._process_resource(quick, config)).data == "slow resource"


# ---------------------------------------------------------------------------- what no server sends


class FakeSessions:
    """A stand-in for create_session whose reads answer with the given content items.

    With ``stall=True`` a read never answers; with ``broken_exit=True`` leaving the session
    after a cancellation fails the way the MCP library's stdio client can (an exception group
    from its reader).
    """

    def __init__(self, contents: list[Any], stall: bool = False, broken_exit: bool = False) -> None:
        self.contents = contents
        self.stall = stall
        self.broken_exit = broken_exit
        self.log: list[Any] = []

    @contextlib.asynccontextmanager
    async def __call__(self, config: Any) -> AsyncIterator[FakeSessions]:
        self.log.append("open")
        try:
            yield self
        except asyncio.CancelledError:
            if self.broken_exit:
                raise ExceptionGroup("unhandled errors in a TaskGroup", [anyio.BrokenResourceError()]) from None
            raise
        finally:
            self.log.append("close")

    async def initialize(self) -> None:
        self.log.append("initialize")

    async def read_resource(self, uri: Any) -> types.ReadResourceResult:
        self.log.append(("read", str(uri)))
        if self.stall:
            await asyncio.Event().wait()
        # model_construct: the library would reject these items on the wire.
        return types.ReadResourceResult.model_construct(contents=self.contents)


@pytest.mark.parametrize(
    ("item", "error", "text"),
    [
        (
            types.ResourceContents(uri="test://fake/item", mimeType="text/plain"),
            ValueError,
            "Unsupported content type for URI test://fake/odd",
        ),
        (types.BlobResourceContents(uri="test://fake/item", blob="no*base64"), binascii.Error, None),
    ],
    ids=["neither-text-nor-blob", "bad-base64"],
)
async def test_unreadable_content_item(monkeypatch, item, error, text):
    fake = FakeSessions([item])
    monkeypatch.setattr(langchain_client, "create_session", fake)
    client = LangchainMCPClient({"fake": {"command": "unused"}})
    resource = MCPResource("odd", uri=AnyUrl("test://fake/odd"), mime_type="text/plain")

    with pytest.raises(error) as caught:
        await client._process_resource(resource, {"command": "unused"})
    if text is not None:
        assert str(caught.value) == text  # names the URI that was read
    assert fake.log == ["open", "initialize", ("read", "test://fake/odd"), "close"]

    # handed over as already read, the item fails the same way, without a session
    fake.log.clear()
    with pytest.raises(error):
        await client._process_resource(item, {"command": "unused"})
    assert fake.log == []


async def test_timeout_wins_over_a_failing_teardown(monkeypatch):
    fake = FakeSessions([], stall=True, broken_exit=True)
    monkeypatch.setattr(langchain_client, "create_session", fake)
    client = LangchainMCPClient({"fake": {"command": "unused"}})
    client.RESOURCE_FETCH_TIMEOUT = 0.05
    resource = MCPResource("stalled", uri=AnyUrl("test://fake/stalled"), mime_type="text/plain")

    with pytest.raises(TimeoutError) as caught:
        await client._process_resource(resource, {})
    assert isinstance(caught.value.__cause__, ExceptionGroup)
    assert fake.log[-1] == "close"


async def test_cancelling_a_read_is_not_a_timeout(monkeypatch):
    fake = FakeSessions([], stall=True)
    monkeypatch.setattr(langchain_client, "create_session", fake)
    client = LangchainMCPClient({"fake": {"command": "unused"}})
    resource = MCPResource("stalled", uri=AnyUrl("test://fake/stalled"), mime_type="text/plain")

    reading = asyncio.create_task(client._process_resource(resource, {}))
    await poll(lambda: len(fake.log) == 3)
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    assert fake.log[-1] == "close"


async def test_content_items_become_blobs_without_a_session(monkeypatch):
    fake = FakeSessions([])
    monkeypatch.setattr(langchain_client, "create_session", fake)
    client = LangchainMCPClient({"fake": {"command": "unused"}})
    text = types.TextResourceContents(uri="test://fake/a", mimeType="text/markdown", text="# hi")
    blob = types.BlobResourceContents(uri="test://fake/b", blob="AAH/")

    made = await client._process_resource(text, {})
    assert (made.data, made.mimetype, made.path, made.metadata) == (
        "# hi",
        "text/markdown",
        "test://fake/a",
        {"uri": text.uri},
    )
    made = await client._process_resource(blob, {})
    assert (made.data, made.mimetype, made.path) == (b"\x00\x01\xff", None, "test://fake/b")
    assert fake.log == []


# ---------------------------------------------------------------------------- secrets


async def test_configuration_secrets_stay_out_of_logs_and_errors(mcp_stdio_config, mcp_http_server, caplog):
    caplog.set_level(logging.DEBUG)
    server = mcp_http_server("basic")
    configs = {
        "stdio": mcp_stdio_config("basic", env={"VORN_TEST_TOKEN": SECRET}),
        "http": server.config("streamable_http", headers={"Authorization": f"Bearer {SECRET}"}),
        "sse": {"url": server.url("sse").replace("http://", f"http://user:{SECRET}@"), "transport": "sse"},
    }
    client = LangchainMCPClient(configs)
    for name in configs:
        tools = {tool.name: tool for tool in await client.get_tools(name)}
        assert not [tool.name for tool in tools.values() if SECRET in repr(tool)]
        assert await tools["echo"].ainvoke({"text": "x"}) == "x"
        blob = await client.get_resource(name, "test://basic/text")
        assert SECRET not in repr(blob) and SECRET not in repr(blob.metadata)

    invalid = {"headers": {"Authorization": f"Bearer {SECRET}"}, "env": {"TOKEN": SECRET}}
    tool = client._process_tool(MCPTool(name="echo", parameters={}), invalid)
    with pytest.raises(ValueError) as caught:
        await tool.ainvoke({})
    assert SECRET not in str(caught.value)
    with pytest.raises(ValueError) as caught:
        await client._process_resource(MCPResource("r", uri=AnyUrl("test://basic/text")), invalid)
    assert SECRET not in str(caught.value)

    ours = [record for record in caplog.records if record.name.startswith("vorn_tools")]
    assert ours, "the client's debug lines were not captured"
    assert not [record.getMessage() for record in ours if SECRET in record.getMessage()]
    assert mcp_stdio_config.wait_disconnected()
