"""Every MCP operation runs in a session of its own: open it, initialize it, run the step, close it.

Each operation against the same steps written in Python, over a stand-in session that fails (or
swallows an error, or answers nothing) at whichever step it is told to: the two must make the
same calls in the same order, close the session with the same error, and end the same way (the
value, or the error with its notes and its chain). No real server can be made to fail at each of
these steps on demand; the library's own result types stand in for its answers.
"""

from __future__ import annotations

import asyncio
import logging
import random
import sys
import traceback
from collections.abc import Awaitable, Callable, Iterator, Mapping
from dataclasses import dataclass, field, replace
from types import SimpleNamespace
from typing import Any

import pytest
from langchain_core.tools import ToolException
from mcp import types

from vorn_tools.mcp.client import client as client_module
from vorn_tools.mcp.client import resource as resource_module
from vorn_tools.mcp.client import tool as tool_module
from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.langchain import client as langchain_module
from vorn_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vorn_tools.mcp.client.tool import MCPTool, load_mcp_tools

CONFIG = {"url": "http://127.0.0.1:9/mcp"}
URI = "test://stand-in/notes"
STEPS = ("open", "enter", "initialize", "request", "exit")


class Refused(Exception):
    """What a stand-in step raises when it is told to fail."""


@dataclass(frozen=True)
class Plan:
    fail: tuple[str, ...] = ()  # the steps that raise Refused(step)
    raise_: type[BaseException] = Refused  # what the failing step raises
    swallow: bool = False  # the session's exit swallows the error it is given
    answer_none: bool = False  # the request answers None
    tool_error: bool = False  # call_tool answers a result flagged as an error
    during: Callable[[], None] | None = None  # run inside the request (a change of the client, say)
    suspend: bool = False  # the request waits (for ever) before it answers


@dataclass
class Log:
    events: list[Any] = field(default_factory=list)


class StandIn:
    """create_session's stand-in: every step of every session it opens goes into one log."""

    def __init__(self, plan: Plan, log: Log) -> None:
        self.plan, self.log = plan, log

    def step(self, event: Any, name: str) -> None:
        self.log.events.append(event)
        if name in self.plan.fail:
            raise self.plan.raise_(name)

    def __call__(self, config: Any) -> Session:
        assert config is CONFIG
        self.step("open", "open")
        return Session(self)


class Session:
    def __init__(self, stand_in: StandIn) -> None:
        self.stand_in = stand_in

    async def __aenter__(self) -> Session:
        self.stand_in.step("enter", "enter")
        return self

    async def __aexit__(self, kind: Any, error: BaseException | None, traceback: Any) -> bool:
        # (with the error it is given, and the one it sees handled, as `async with` shows it)
        handled = sys.exception()
        seen = [None if e is None else (type(e).__name__, e.args) for e in (error, handled)]
        self.stand_in.step(("exit", *seen), "exit")
        return self.stand_in.plan.swallow

    async def initialize(self) -> Any:
        self.stand_in.step("initialize", "initialize")
        info = SimpleNamespace(name="stand-in")
        return SimpleNamespace(serverInfo=info, server_info=info)

    async def request(self, *event: Any) -> bool:
        """The request's part: True when it answers at all."""
        if self.stand_in.plan.during is not None:
            self.stand_in.plan.during()
        if self.stand_in.plan.suspend:
            await Waiting()
        self.stand_in.step(event, "request")
        return not self.stand_in.plan.answer_none

    async def list_tools(self, params: Any = None) -> Any:
        if not await self.request("list_tools"):
            return None
        return types.ListToolsResult.model_validate({"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]})

    async def list_resources(self, params: Any = None) -> Any:
        if not await self.request("list_resources"):
            return None
        return types.ListResourcesResult.model_validate({"resources": [{"name": "notes", "uri": URI}]})

    async def call_tool(self, name: str, arguments: Any = None) -> Any:
        if not await self.request("call_tool", name, arguments):
            return None
        text = types.TextContent(type="text", text=f"ran {name}")
        return types.CallToolResult.model_validate({"content": [text], "isError": self.stand_in.plan.tool_error})

    async def read_resource(self, uri: Any) -> Any:
        if not await self.request("read_resource", str(uri)):
            return None
        item = types.TextResourceContents.model_validate({"uri": URI, "text": "read", "mimeType": "text/plain"})
        return types.ReadResourceResult(contents=[item])


class Waiting:
    """A wait that never ends by itself."""

    def __await__(self) -> Any:
        while True:
            yield "waiting"


# ---------------------------------------------------------------------------- the twins


# The twins' create_session: a stand-in of its own, set for each run.
TWIN = SimpleNamespace(open=None)


def twin_open(config: Any) -> Session:
    return TWIN.open(config)


tool_logger = logging.getLogger("vorn_tools.mcp.client.tool")


async def py_list_tools(config: Any) -> list[str]:
    listed = None
    async with twin_open(config) as session:
        tool_logger.debug("Initializing new tool session")
        await session.initialize()
        listed = (await session.list_tools()).tools
    names = [tool.name for tool in listed]
    tool_logger.info("Loaded %s tools", len(names))
    tool_logger.debug("Tools: %r", names)
    tool_logger.debug("No tool adapter provided, returning default MCP tools")
    return names


async def py_list_resources(config: Any) -> list[str]:
    listed = None
    async with twin_open(config) as session:
        await session.initialize()
        listed = (await session.list_resources()).resources
    return [resource.name for resource in listed]


def py_server_name(client: Any, config: Any) -> Any:
    servers = getattr(client, "servers", None)
    if servers is None:
        return None
    for name, held in servers.items():
        if held is config:
            return name
    return None


class PyClient:
    """MCPClient's read and LangchainMCPClient's tool run and read, written in Python."""

    RESOURCE_FETCH_TIMEOUT = 10

    def __init__(self, servers: Mapping[str, Any]) -> None:
        self.servers = servers

    async def _process_resource(self, resource: Any, config: Any) -> Any:
        return resource

    async def get_resource(self, server: str, resource_uri: str) -> Any:
        config = self.servers[server]
        processed = None
        try:
            async with twin_open(config) as session:
                await session.initialize()
                result = await session.read_resource(resource_uri)
                processed = await self._process_resource(result.contents[0], config)
        except Exception as e:
            e.add_note(f"while reading a resource of MCP server {server!r}")
            raise
        return processed

    def tool_run(self, tool: MCPTool, config: Any) -> Callable[..., Awaitable[Any]]:
        client = self

        async def call_tool(**arguments: Any) -> Any:
            name = tool.name
            result = None
            try:
                async with twin_open(config) as session:
                    await session.initialize()
                    result = await session.call_tool(name, arguments)
                if result is None:
                    raise RuntimeError("the session ended call_tool without a result")
            except Exception as e:
                e.add_note(f"while calling the tool {name!r} of MCP server {py_server_name(client, config)!r}")
                raise
            return client._convert_call_tool_result(result)

        return call_tool

    def _convert_call_tool_result(self, call_tool_result: Any) -> Any:
        texts, others = [], []
        for item in call_tool_result.content:
            if isinstance(item, types.TextContent):
                texts.append(item.text)
            else:
                others.append(item)
        content = "" if not texts else texts[0] if len(texts) == 1 else texts
        # (the 2.x line of the library names the flag in snake_case)
        if getattr(call_tool_result, "is_error", None) or getattr(call_tool_result, "isError", None):
            raise ToolException(content)
        return content, others or None

    async def read(self, resource: MCPResource, config: Any) -> Any:
        async with asyncio.timeout(self.RESOURCE_FETCH_TIMEOUT):
            result = None
            async with twin_open(config) as session:
                await session.initialize()
                result = await session.read_resource(resource.uri)
            if result is None:
                raise RuntimeError("the session ended read_resource without a result")
            return result.contents[0].text


# ---------------------------------------------------------------------------- running both


def outcome(error: BaseException | None, value: Any = None) -> Any:
    """What the caller meets: the value, or the error with its notes and its chain."""
    if error is None:
        return ("value", value)
    chain, seen, link = [], set(), error.__context__
    while link is not None and id(link) not in seen:
        seen.add(id(link))
        chain.append((type(link).__name__, link.args, getattr(link, "__notes__", None)))
        link = link.__context__
    return ("error", type(error).__name__, error.args, getattr(error, "__notes__", None), chain)


class LogLines(logging.Handler):
    def __init__(self, log: Log) -> None:
        super().__init__(logging.DEBUG)
        self.log = log

    def emit(self, record: logging.LogRecord) -> None:
        self.log.events.append(("log", record.getMessage()))


async def ends(step: Callable[[], Awaitable[Any]], log: Log) -> tuple[Any, list[Any]]:
    handler = LogLines(log)
    tool_logger.addHandler(handler)
    level = tool_logger.level
    tool_logger.setLevel(logging.DEBUG)
    try:
        value = await step()
    except BaseException as error:  # noqa: BLE001 (cancellation is an outcome here too)
        return outcome(error), log.events
    finally:
        tool_logger.removeHandler(handler)
        tool_logger.setLevel(level)
    return outcome(None, value), log.events


@dataclass
class Pair:
    """One operation, native and twin, each on objects of its own."""

    native: Callable[[], Awaitable[Any]]
    twin: Callable[[], Awaitable[Any]]
    native_client: Any = None
    twin_client: Any = None
    native_tool: Any = None
    twin_tool: Any = None


def pair_for(operation: str) -> Pair:
    resource = MCPResource("notes", uri=URI, mime_type="text/plain")
    if operation == "load_mcp_tools":
        return Pair(lambda: names(load_mcp_tools(config=CONFIG)), lambda: py_list_tools(CONFIG))
    if operation == "load_mcp_resources":
        return Pair(lambda: names(load_mcp_resources(config=CONFIG)), lambda: py_list_resources(CONFIG))
    if operation == "MCPClient.get_resource":
        native, twin = MCPClient({"srv": CONFIG}), PyClient({"srv": CONFIG})
        return Pair(
            lambda: text_of(native.get_resource("srv", URI)),
            lambda: text_of(twin.get_resource("srv", URI)),
            native,
            twin,
        )
    if operation == "LangchainMCPClient tool run":
        native, twin = LangchainMCPClient({"srv": CONFIG}), PyClient({"srv": CONFIG})
        native_tool, twin_tool = (MCPTool(name="echo", parameters={"type": "object"}) for _ in range(2))
        native_run = native._process_tool(native_tool, CONFIG).coroutine
        twin_run = twin.tool_run(twin_tool, CONFIG)
        return Pair(lambda: native_run(text="x"), lambda: twin_run(text="x"), native, twin, native_tool, twin_tool)
    if operation == "LangchainMCPClient._process_resource":
        native, twin = LangchainMCPClient({"srv": CONFIG}), PyClient({"srv": CONFIG})
        return Pair(lambda: data_of(native._process_resource(resource, CONFIG)), lambda: twin.read(resource, CONFIG))
    raise AssertionError(operation)


async def names(listing: Awaitable[Any]) -> list[str]:
    return [item.name for item in await listing]


async def text_of(reading: Awaitable[Any]) -> Any:
    item = await reading
    return None if item is None else item.text


async def data_of(reading: Awaitable[Any]) -> Any:
    return (await reading).data


OPERATIONS = [
    "load_mcp_tools",
    "load_mcp_resources",
    "MCPClient.get_resource",
    "LangchainMCPClient tool run",
    "LangchainMCPClient._process_resource",
]


@pytest.fixture
def stand_ins(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[[Plan], tuple[Log, Log]]]:
    """Puts a stand-in for each module's create_session and one for the twins; their logs."""

    def plan_for(plan: Plan) -> tuple[Log, Log]:
        native, twin = Log(), Log()
        for module in (tool_module, resource_module, client_module, langchain_module):
            monkeypatch.setattr(module, "create_session", StandIn(plan, native))
        TWIN.open = StandIn(plan, twin)
        return native, twin

    yield plan_for
    TWIN.open = None


async def both(pair: Pair, plan: Plan, stand_ins: Callable[[Plan], tuple[Log, Log]]) -> tuple[Any, Any]:
    native_log, twin_log = stand_ins(plan)
    return await ends(pair.native, native_log), await ends(pair.twin, twin_log)


PLANS = {
    "answers": Plan(),
    "open fails": Plan(fail=("open",)),
    "enter fails": Plan(fail=("enter",)),
    "initialize fails": Plan(fail=("initialize",)),
    "request fails": Plan(fail=("request",)),
    "exit fails": Plan(fail=("exit",)),
    "exit fails while the request's error is handled": Plan(fail=("request", "exit")),
    "exit swallows the request's error": Plan(fail=("request",), swallow=True),
    "request answers nothing": Plan(answer_none=True),
    "request cancelled": Plan(fail=("request",), raise_=asyncio.CancelledError),
    "initialize interrupted": Plan(fail=("initialize",), raise_=KeyboardInterrupt),
}


@pytest.mark.parametrize("plan", PLANS.values(), ids=PLANS.keys())
@pytest.mark.parametrize("operation", OPERATIONS)
async def test_each_operation_uses_its_session_as_its_twin(operation, plan, stand_ins):
    native, twin = await both(pair_for(operation), plan, stand_ins)
    assert native == twin
    steps = [event for event in native[1] if not (isinstance(event, tuple) and event[0] == "log")]
    if not {"open", "enter"} & set(plan.fail):
        # closed exactly once, as the last step, on every way out
        assert [step for step in steps if isinstance(step, tuple) and step[0] == "exit"] == [steps[-1]]


# ---------------------------------------------------------------------------- the tool run's note


def rename(client: Any, old: str, new: str) -> Callable[[], None]:
    def step() -> None:
        if old in client.servers:
            client.servers[new] = client.servers.pop(old)

    return step


class ItemsRefused(dict):
    def items(self) -> Any:
        raise LookupError("no items today")


def renaming_tool(tool: MCPTool) -> Callable[[], None]:
    def step() -> None:
        tool.name = "ping" if tool.name == "echo" else "echo"

    return step


# What changes while a run is in the server's hands: (client, tool record) -> the change (one
# fails itself when the server is gone already: the run fails there, before its plan's steps).
CHANGES: dict[str, Callable[[Any, Any], Callable[[], None]]] = {
    "renamed": lambda client, tool: rename(client, "srv", "moved"),
    "removed": lambda client, tool: lambda: client.servers.pop("srv", None),
    "removed, or refused when gone": lambda client, tool: lambda: client.servers.pop("srv"),
    "held twice": lambda client, tool: lambda: client.servers.update({"again": CONFIG}),
    "mapping replaced": lambda client, tool: lambda: setattr(client, "servers", {"other": CONFIG}),
    "mapping dropped": lambda client, tool: lambda: vars(client).pop("servers", None),
    "mapping unreadable": lambda client, tool: lambda: setattr(client, "servers", ItemsRefused(srv=CONFIG)),
    "tool renamed": lambda client, tool: renaming_tool(tool),
}


async def run_both(pair: Pair, plan: Plan, change: str | None, stand_ins: Any) -> tuple[Any, Any]:
    """One run of the tool on each side, `change` made during each side's own request."""
    ends_of = []
    for native in (True, False):
        client, tool = (pair.native_client, pair.native_tool) if native else (pair.twin_client, pair.twin_tool)
        during = None if change is None else CHANGES[change](client, tool)
        logs = stand_ins(replace(plan, during=during))
        ends_of.append(await ends(pair.native if native else pair.twin, logs[0] if native else logs[1]))
    return ends_of[0], ends_of[1]


@pytest.mark.parametrize("fails", [True, False], ids=["failing", "answering"])
@pytest.mark.parametrize("change", CHANGES.keys())
async def test_the_failure_note_names_the_server_the_client_holds_the_tool_under_when_it_fails(
    change, fails, stand_ins
):
    native, twin = await run_both(
        pair_for("LangchainMCPClient tool run"), Plan(fail=("request",) if fails else ()), change, stand_ins
    )
    assert native == twin
    if not fails:
        assert native[0] == ("value", ("ran echo", None))
    elif change == "renamed":
        assert native[0][3] == ["while calling the tool 'echo' of MCP server 'moved'"]
    elif change == "tool renamed":
        # the note names the tool as the run asked for it
        assert native[0][3] == ["while calling the tool 'echo' of MCP server 'srv'"]
    elif change == "mapping unreadable":
        # made while the run's error is handled: the note's own error wins, chained to it
        assert native[0][1:3] == ("LookupError", ("no items today",))
        assert native[0][4] == [("Refused", ("request",), None)]


async def test_a_result_flagged_as_an_error_carries_no_note(stand_ins):
    native, twin = await both(pair_for("LangchainMCPClient tool run"), Plan(tool_error=True), stand_ins)
    assert native == twin
    assert native[0] == ("error", ToolException.__name__, ("ran echo",), None, [])


async def test_random_runs_of_a_tool_read_as_its_twins(stand_ins):
    """Sequences of runs of one tool, each failing (or not) somewhere, while the client's mapping
    and the tool's record change during runs: run by run as the twin."""
    rng = random.Random(2034)
    for _ in range(60):
        pair = pair_for("LangchainMCPClient tool run")
        for _ in range(rng.randint(1, 6)):
            change = rng.choice([None, None, *CHANGES])
            plan = Plan(
                fail=tuple(step for step in STEPS if rng.random() < 0.15),
                swallow=rng.random() < 0.2,
                answer_none=rng.random() < 0.1,
                tool_error=rng.random() < 0.1,
            )
            native, twin = await run_both(pair, plan, change, stand_ins)
            assert native == twin, (plan, change)
            # (a mapping that is gone or unreadable comes back, or the next change would name the class)
            restore = change in ("mapping dropped", "mapping unreadable") or rng.random() < 0.3
            for client in (pair.native_client, pair.twin_client):
                if restore:
                    client.servers = {"srv": CONFIG}


# A run stopped while it waits inside its session (the step runs in a frame the tool's own awaits
# from C++): thrown into, cancelled or closed there, it leaves its session and ends as its twin.
STOPS: dict[str, Callable[[Any], Any]] = {
    "thrown into": lambda c: c.throw(Refused("thrown")),
    "cancelled": lambda c: c.throw(asyncio.CancelledError()),
    "closed": lambda c: c.close(),
}


def stopped(run: Callable[[], Any], stop: str, log: Log) -> tuple[Any, ...]:
    c = run()
    assert c.send(None) == "waiting"
    try:
        got: Any = ("returned", STOPS[stop](c))
    except StopIteration as done:
        got = ("finished", done.value)
    except BaseException as error:  # noqa: BLE001 (cancellation is an outcome here too)
        got = (outcome(error), [frame.name for frame in traceback.extract_tb(error.__traceback__)][1:])
    return got, log.events, c.cr_suspended, c.cr_running


@pytest.mark.parametrize(
    "plan",
    [Plan(suspend=True), Plan(suspend=True, fail=("exit",)), Plan(suspend=True, swallow=True)],
    ids=["session left", "session exit fails", "session exit swallows"],
)
@pytest.mark.parametrize("stop", STOPS)
def test_a_tool_run_stopped_in_its_session_ends_as_its_twin(stop, plan, stand_ins):
    pair = pair_for("LangchainMCPClient tool run")
    native_log, twin_log = stand_ins(plan)
    native = stopped(pair.native, stop, native_log)
    assert native == stopped(pair.twin, stop, twin_log)
    assert native[1][-1][0] == "exit"  # the session was left, with the error as `async with` gives it


# The native entries a failed operation's traceback shows, by the source each names: those a def
# would show (no entry for a helper coroutine), each naming the source of the module that made it.
NATIVE_SOURCES = {
    "MCPClient.get_resource": {"MCPClient.get_resource": "vorn_tools/mcp/client/client.cpp"},
    "LangchainMCPClient tool run": {
        "LangchainMCPClient._process_tool.<locals>.call_tool": "vorn_tools/mcp/client/langchain/client.cpp",
    },
    "LangchainMCPClient._process_resource": {
        "LangchainMCPClient._process_resource": "vorn_tools/mcp/client/langchain/client.cpp",
        "LangchainMCPClient._process_resource.<locals>.read_resource": "vorn_tools/mcp/client/langchain/client.cpp",
    },
}


@pytest.mark.parametrize("operation", NATIVE_SOURCES)
async def test_a_failed_operations_native_entries_name_their_own_source(operation, stand_ins):
    stand_ins(Plan(fail=("request",)))
    with pytest.raises(Refused) as failed:
        await pair_for(operation).native()
    shown = {
        frame.f_code.co_qualname: frame.f_code.co_filename
        for frame, _ in traceback.walk_tb(failed.value.__traceback__)
        if frame.f_code.co_filename.endswith(".cpp")
    }
    assert shown == NATIVE_SOURCES[operation]
