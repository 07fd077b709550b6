"""Every native coroutine of the package, suspended in a reference cycle through its task, is
collected like an `async def` in the same place.

Each row starts a coroutine the way a user calls it, in a task, and lets it run until it waits
where it holds the most: a stand-in of the provider parks it on a future kept on the stand-in
itself, so the stand-in refers back to the waiting task through the future's done-callback.
Every outside reference is then dropped and the collector runs. The row's `async def` twin
holds the same objects and waits on the same kind of future; it must leave no task behind,
else the scenario itself is unsound, and the native coroutine must leave as many as its twin.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
import gc
import importlib
import inspect
import itertools
import pkgutil
import types
import weakref
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import mcp.types as mcp_types
import pytest
from vorn_inference.lm_invoker.scripted import ScriptedLMInvoker
from vorn_inference.schema import Attachment, LMOutput, ToolCall

import vorn_tools
from vorn_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox import bedrock_agentcore_sandbox, e2b_sandbox, opensandbox_sandbox, utils
from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox, CodeInterpreterSandbox
from vorn_tools.mcp.client import client as mcp_client
from vorn_tools.mcp.client import resource as mcp_resource
from vorn_tools.mcp.client import session as mcp_session
from vorn_tools.mcp.client import tool as mcp_tool
from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.langchain import client as langchain_client
from vorn_tools.mcp.client.langchain.client import LangchainMCPClient
from vorn_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vorn_tools.mcp.client.tool import load_mcp_tools

NATIVE_FUNCTION = type(utils.resolve_timeout)
N = 150  # cycles per row and kind
FILE = Attachment(filename="data.csv", data=b"a,b\n1,2\n")


def key(fn: Any) -> str:
    """The dotted name of a function (of the function under a bound classmethod)."""
    fn = getattr(fn, "__func__", fn)
    return f"{fn.__module__}.{fn.__qualname__}"


# ---------------------------------------------------------------- parking


class Parked:
    count = 0  # futures handed out by park() and by the idle executor


async def park(stand_in: Any) -> None:
    """Waits for ever on a future kept on `stand_in`, which then refers to the waiting task."""
    future = asyncio.get_running_loop().create_future()
    stand_in.parked = future
    Parked.count += 1
    await future


class IdleExecutor(concurrent.futures.ThreadPoolExecutor):
    """A default executor whose work never starts: a call sent to a thread waits for ever."""

    def submit(self, fn, /, *args, **kwargs):
        Parked.count += 1
        return concurrent.futures.Future()


class StandIn:
    """Base of the provider stand-ins: the step named `park_at` parks on the stand-in."""

    park_at: str | None = None

    async def step(self, name: str) -> None:
        if name == self.park_at:
            await park(self)


class Steps:
    """A handle of a stand-in (`commands`, `files`, `codes`): each method is a step of the
    stand-in that owns it and answers with the result given here."""

    def __init__(self, owner: StandIn, handle: str, **results: Any) -> None:
        self._owner, self._handle, self._results = owner, handle, results

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_") or name not in self._results:
            raise AttributeError(name)

        async def step(*args: Any, **kwargs: Any) -> Any:
            await self._owner.step(f"{self._handle}.{name}")
            return self._results[name]

        return step


# ---------------------------------------------------------------- stand-ins and families
#
# A family makes, for one cycle, the subject a row calls and the stand-in the subject talks
# to, parking at `park_at` once the subject is ready.


class InterpreterSandbox(BaseSandbox, StandIn):
    """A sandbox as the interpreter and its tool meet it."""

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        await self.step("execute_code")
        return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout="2\n")

    async def download_file(self, file_path):
        await self.step("download_file")
        return b"a,b\n"

    async def terminate(self):
        pass


RUN_CODE = ToolCall(id="call-1", name="execute_code_tool", args={"code": "print(1 + 1)", "timeout": 5})


async def interpreter(mp, park_at):
    sandbox = InterpreterSandbox()
    sandbox.park_at = park_at
    model = ScriptedLMInvoker(
        [LMOutput(outputs=["Running it.", RUN_CODE]), LMOutput(outputs=["2 [out](sandbox:/files/out.csv)"])]
    )
    return SandboxCodeInterpreter(sandbox, model), sandbox


def tool_dict(sandbox, outputs):
    tool = create_execute_code_tool(sandbox, outputs, [FILE])
    return {tool.name: tool}


class E2BRemote(StandIn):
    """Stand-in of e2b_code_interpreter.AsyncSandbox: a live remote sandbox."""

    sandbox_id = "sbx-1"

    # The stand-in comes through E2BSandbox.create's keyword arguments, which go to the provider.
    @classmethod
    async def create(cls, *, stand_in, **options):
        return stand_in

    def __init__(self):
        self.commands = Steps(self, "commands", run=None)
        self.files = Steps(self, "files", write=None, read=b"data")

    async def run_code(self, code, **options):
        await self.step("run_code")

    async def download_url(self, path):
        await self.step("download_url")
        return "https://sandbox.invalid/files/out.csv"

    async def set_timeout(self, seconds):
        await self.step("set_timeout")

    async def kill(self):
        await self.step("kill")


async def e2b(mp, park_at):
    mp.setattr(e2b_sandbox, "AsyncSandbox", E2BRemote)
    remote = E2BRemote()
    sandbox = await E2BSandbox.create(api_key="e2b-key", additional_packages=["numpy"], stand_in=remote)
    remote.park_at = park_at
    return sandbox, remote


BEDROCK_EVENTS = {
    "executeCode": [{"result": {"structuredContent": {"stdout": "2\n", "stderr": ""}, "isError": False}}],
    "writeFiles": [{"result": {"isError": False}}],
    "readFiles": [{"result": {"isError": False}}],
}


class AwsStandIn(StandIn):
    """Stand-in of aioboto3.Session, of the bedrock-agentcore client context it makes and of the
    client itself."""

    def __init__(self, **settings):
        pass

    def client(self, service_name, config=None):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return None

    async def start_code_interpreter_session(self, **request):
        await self.step("start")
        return {"sessionId": "session-1"}

    async def stop_code_interpreter_session(self, **request):
        await self.step("stop")

    async def invoke_code_interpreter(self, *, name, **request):
        return self.reply(name)

    def reply(self, operation):
        return {"stream": EventStream(self, operation)}


class EventStream:
    """The event stream of one reply: its events, then the end (or a park, when the stand-in
    parks in this operation's events)."""

    def __init__(self, aws, operation):
        self.aws, self.operation, self.events = aws, operation, list(BEDROCK_EVENTS[operation])

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.events:
            return self.events.pop(0)
        await self.aws.step(f"{self.operation} events")
        raise StopAsyncIteration

    def close(self):
        pass


async def bedrock(mp, park_at):
    mp.setattr(bedrock_agentcore_sandbox, "aioboto3", types.SimpleNamespace(Session=AwsStandIn))
    sandbox = BedrockAgentCoreSandbox(aws_access_key_id="AKIDFAKE", aws_secret_access_key="fake-secret")
    aws = sandbox.aioboto3_session
    if park_at != "start":
        await sandbox._ensure_started()
    aws.park_at = park_at
    return sandbox, aws


def _message(text):
    return types.SimpleNamespace(text=text)


JUPYTER_ANSWERED = types.SimpleNamespace(
    logs=types.SimpleNamespace(stdout=[_message("OK")], stderr=[]), exit_code=0, error=None
)


class OpenSandboxRemote(StandIn):
    """Stand-in of opensandbox.Sandbox: a started container."""

    # The stand-in comes through OpenSandbox.create's keyword arguments, which go to the client.
    @classmethod
    async def create(cls, image=None, *, stand_in, **options):
        return stand_in

    def __init__(self):
        self.commands = Steps(self, "commands", run=JUPYTER_ANSWERED)
        self.files = Steps(self, "files", write_file=None, read_bytes=b"data")
        self.interpreter = OpenSandboxInterpreter(self)

    async def get_info(self):
        return types.SimpleNamespace(image=None)

    async def kill(self):
        await self.step("kill")

    async def close(self):
        await self.step("close")


class OpenSandboxInterpreter:
    """Stand-in of code_interpreter.CodeInterpreter: its steps are those of its sandbox."""

    @classmethod
    async def create(cls, *, sandbox, **options):
        await sandbox.step("interpreter create")
        return sandbox.interpreter

    def __init__(self, sandbox):
        self.codes = Steps(sandbox, "codes", run=None, interrupt=None)
        self.aclose = Steps(sandbox, "interpreter", aclose=None).aclose


async def opensandbox(mp, park_at):
    mp.setattr(opensandbox_sandbox, "Sandbox", OpenSandboxRemote)
    mp.setattr(opensandbox_sandbox, "_OSCiInterpreter", OpenSandboxInterpreter)
    remote = OpenSandboxRemote()
    sandbox = await OpenSandbox.create(stand_in=remote)
    remote.park_at = park_at
    return sandbox, remote


# The MCP servers up while a row's tasks start, by URL: a configuration refers to its server
# no more than a real one does. Once every task has reached its park they go, so that only
# the cycles hold them.
SERVERS: dict[str, McpServer] = {}
_server_ids = itertools.count()
ECHO_SCHEMA = {"type": "object", "properties": {"text": {"type": "string"}}}


class McpServer(StandIn):
    """Stand-in of one MCP server as the client meets it: its transport, and the ClientSession
    on it. It lists one tool and one resource per page, on two pages."""

    def __init__(self):
        self.url = f"http://127.0.0.1:9/mcp/{next(_server_ids)}"
        SERVERS[self.url] = self

    @contextlib.asynccontextmanager
    async def transport(self):
        await self.step("transport enter")
        yield self, self  # the read and write streams
        await self.step("transport exit")

    @contextlib.asynccontextmanager
    async def session(self):
        yield self
        await self.step("session exit")

    async def initialize(self):
        await self.step("initialize")

    async def list_tools(self, params=None):
        page = 2 if params else 1
        await self.step(f"list_tools page {page}")
        tools = [mcp_types.Tool(name=f"echo_{page}", inputSchema=ECHO_SCHEMA)]
        return mcp_types.ListToolsResult(tools=tools, nextCursor="page-2" if page == 1 else None)

    async def list_resources(self, params=None):
        page = 2 if params else 1
        await self.step(f"list_resources page {page}")
        resources = [mcp_types.Resource(uri=f"file:///notes-{page}.txt", name=f"notes-{page}")]
        return mcp_types.ListResourcesResult(resources=resources, nextCursor="page-2" if page == 1 else None)

    async def read_resource(self, uri):
        await self.step("read_resource")
        return mcp_types.ReadResourceResult(
            contents=[mcp_types.TextResourceContents(uri=uri, text="hello", mimeType="text/plain")]
        )

    async def call_tool(self, name, arguments=None):
        await self.step("call_tool")
        return mcp_types.CallToolResult(content=[mcp_types.TextContent(type="text", text="hi")])


def _stand_in_session(config):
    return SERVERS[config["url"]].session()


async def mcp_servers(mp, park_at):
    """A LangChain MCP client of two servers; the first one parks."""
    for module in (mcp_tool, mcp_resource, mcp_client, langchain_client):
        mp.setattr(module, "create_session", _stand_in_session)
    parking, other = McpServer(), McpServer()
    parking.park_at = park_at
    return LangchainMCPClient({"a": {"url": parking.url}, "b": {"url": other.url}}), parking


async def mcp_tool_from_get_tools(mp, park_at):
    client, server = await mcp_servers(mp, None)
    tools = await client.get_tools("a")
    server.park_at = park_at
    return tools[0], server


async def mcp_tool_from_adapter(mp, park_at):
    client, server = await mcp_servers(mp, None)
    tools = await load_mcp_tools(config=client.servers["a"], tool_adapter=client._process_tool)
    server.park_at = park_at
    return tools[0], server


async def mcp_session_manager(mp, park_at):
    """The session manager of an SSE configuration, on the stand-in's transport (entered first
    when the row leaves it)."""
    mp.setattr(mcp_session, "sse_client", lambda url, **options: SERVERS[url].transport())
    # The session reads through the package's watch; the write stream is the stand-in itself.
    mp.setattr(mcp_session, "ClientSession", lambda read, write, **options: write.session())
    server = McpServer()
    manager = mcp_session.create_session({"url": server.url, "transport": "sse"})
    if park_at == "session exit":
        await manager.__aenter__()
    server.park_at = park_at
    return manager, server


# ---------------------------------------------------------------- the table


@dataclass(frozen=True)
class Row:
    covers: str  # dotted name of the native coroutine function
    family: Callable[[pytest.MonkeyPatch, str | None], Awaitable[tuple[Any, Any]]]
    park_at: str | None
    call: Callable[[Any, Any], Any]  # (subject, stand-in) -> the native coroutine
    twin_waits: Callable[[Any], Awaitable[Any]] = park  # where the async def twin waits


def rows(family, *entries):
    """One row per (function, park_at, call[, twin_waits]) of a family."""
    return [
        pytest.param(
            Row(key(fn), family, park_at, call, *twin_waits), id=key(fn).rsplit(".", 2)[-2] + "." + fn.__name__
        )
        for fn, park_at, call, *twin_waits in entries
    ]


def made_at_run_time(covers, label, family, park_at, call):
    """A row for a coroutine function the package makes at run time."""
    return pytest.param(Row(covers, family, park_at, call), id=label)


TOOL_COROUTINE = (
    "vorn_tools.code_interpreter.code_interpreter.tools.tools.create_execute_code_tool.<locals>.execute_code_tool"
)
MCP_TOOL_COROUTINE = "vorn_tools.mcp.client.langchain.client.LangchainMCPClient._process_tool.<locals>.call_tool"
Q = "What is 1 + 1?"
NOTES = "file:///notes-1.txt"
NOTES_RESOURCE = MCPResource(name="notes", uri=NOTES, mime_type="text/plain")
SNAPSHOT_LOOKUP = {"domain": "localhost:8080", "protocol": "http", "api_key": None, "use_server_proxy": False}

ROWS = [
    # The interpreter, parked in the sandbox run of the model's first tool call, or in a download.
    *rows(
        interpreter,
        (SandboxCodeInterpreter.execute, "execute_code", lambda it, _: it.execute(Q, [FILE])),
        (
            SandboxCodeInterpreter._invoke_lm_and_parse_response,
            "execute_code",
            lambda it, _: it._invoke_lm_and_parse_response(Q, [FILE], []),
        ),
        (
            SandboxCodeInterpreter._invoke_tools,
            "execute_code",
            lambda it, sandbox: it._invoke_tools([RUN_CODE], tool_dict(sandbox, [])),
        ),
        (
            SandboxCodeInterpreter._download_output_files,
            "download_file",
            lambda it, _: it._download_output_files(["/o"]),
        ),
    ),
    made_at_run_time(
        TOOL_COROUTINE,
        "create_execute_code_tool.coroutine",
        interpreter,
        "execute_code",
        lambda _, sandbox: create_execute_code_tool(sandbox, [], [FILE]).coroutine(code="print(1)", timeout=5),
    ),
    # The same, with the run's own arguments on the cycle: the attachments list refers back.
    made_at_run_time(
        TOOL_COROUTINE,
        "create_execute_code_tool.coroutine.files_on_the_cycle",
        interpreter,
        "execute_code",
        lambda _, sandbox: create_execute_code_tool(sandbox, [], [FILE, sandbox]).coroutine(code="print(1)", timeout=5),
    ),
    # E2B, parked in the provider call (create: in the package installation).
    *rows(
        e2b,
        (
            E2BSandbox.create,
            "commands.run",
            lambda _, remote: E2BSandbox.create(api_key="e2b-key", additional_packages=["numpy"], stand_in=remote),
        ),
        (E2BSandbox.execute_code, "run_code", lambda sb, _: sb.execute_code("print(1)", files=[FILE], on_stdout=print)),
        (E2BSandbox.execute_command, "commands.run", lambda sb, _: sb.execute_command("ls", env={"A": "1"})),
        (E2BSandbox.set_timeout, "set_timeout", lambda sb, _: sb.set_timeout(60)),
        (E2BSandbox.terminate, "kill", lambda sb, _: sb.terminate()),
        (E2BSandbox.download_file, "download_url", lambda sb, _: sb.download_file("/files/out.csv")),
        (E2BSandbox._download_via_url, "download_url", lambda sb, _: sb._download_via_url("/files/out.csv")),
        (E2BSandbox._install_language_dependencies, "commands.run", lambda sb, _: sb._install_language_dependencies()),
        (E2BSandbox._upload_files, "files.write", lambda sb, _: sb._upload_files([FILE], "/data")),
    ),
    # Bedrock AgentCore, parked in the service call or half-way through its reply stream.
    *rows(
        bedrock,
        (BedrockAgentCoreSandbox._ensure_started, "start", lambda sb, _: sb._ensure_started()),
        (
            BedrockAgentCoreSandbox.execute_code,
            "executeCode events",
            lambda sb, _: sb.execute_code("print(1)", timeout=0, files=[FILE]),
        ),
        (
            BedrockAgentCoreSandbox.execute_command,
            "executeCode events",
            lambda sb, _: sb.execute_command("ls", timeout=0),
        ),
        (
            BedrockAgentCoreSandbox._parse_execution_response,
            "executeCode events",
            lambda sb, aws: sb._parse_execution_response(aws.reply("executeCode")),
        ),
        (BedrockAgentCoreSandbox._upload_files, "writeFiles events", lambda sb, _: sb._upload_files([FILE])),
        (BedrockAgentCoreSandbox.download_file, "readFiles events", lambda sb, _: sb.download_file("/files/a.csv")),
        (
            BedrockAgentCoreSandbox._parse_file_response,
            "readFiles events",
            lambda sb, aws: sb._parse_file_response(aws.reply("readFiles")),
        ),
        (BedrockAgentCoreSandbox.terminate, "stop", lambda sb, _: sb.terminate()),
    ),
    # OpenSandbox, parked in the client call (create: in the code-interpreter client's start).
    *rows(
        opensandbox,
        (OpenSandbox.create, "interpreter create", lambda _, remote: OpenSandbox.create(stand_in=remote)),
        (OpenSandbox._probe_jupyter, "commands.run", lambda _, remote: OpenSandbox._probe_jupyter(remote, 15)),
        (
            OpenSandbox._effective_snapshot_id,
            None,  # waits for the snapshot lookup on a worker thread
            lambda *_: OpenSandbox._effective_snapshot_id(None, "nightly", ready_timeout=5, **SNAPSHOT_LOOKUP),
            lambda _: asyncio.to_thread(int),
        ),
        (OpenSandbox.execute_code, "codes.run", lambda sb, _: sb.execute_code("print(1)", timeout=0, files=[FILE])),
        (
            OpenSandbox.execute_command,
            "commands.run",
            lambda sb, _: sb.execute_command("ls", env={"A": "1"}, timeout=0),
        ),
        (OpenSandbox._interrupt_kernel, "codes.interrupt", lambda sb, _: sb._interrupt_kernel("exec-1")),
        (OpenSandbox.terminate, "kill", lambda sb, _: sb.terminate()),
        (OpenSandbox.download_file, "files.read_bytes", lambda sb, _: sb.download_file("/files/a.csv")),
        (OpenSandbox._upload_files, "files.write_file", lambda sb, _: sb._upload_files([FILE], "/data")),
    ),
    # MCP: listings parked on their second page, reads in their session.
    *rows(
        mcp_servers,
        (
            load_mcp_tools,
            "list_tools page 2",
            lambda client, _: load_mcp_tools(config=client.servers["a"], tool_adapter=client._process_tool),
        ),
        (load_mcp_resources, "list_resources page 2", lambda client, _: load_mcp_resources(config=client.servers["a"])),
        (MCPClient.get_tools, "list_tools page 2", lambda client, _: MCPClient.get_tools(client)),
        (MCPClient.get_resources, "list_resources page 2", lambda client, _: client.get_resources()),
        (MCPClient.get_resource, "read_resource", lambda client, _: MCPClient.get_resource(client, "a", NOTES)),
        (LangchainMCPClient.get_tools, "list_tools page 2", lambda client, _: client.get_tools()),
        (LangchainMCPClient.get_resource, "read_resource", lambda client, _: client.get_resource("a", NOTES)),
        (
            LangchainMCPClient._process_resource,
            "read_resource",
            lambda client, _: client._process_resource(NOTES_RESOURCE, client.servers["a"]),
        ),
    ),
    # The LangChain tools of an MCP server, from get_tools and from an adapter, parked in the call.
    made_at_run_time(
        MCP_TOOL_COROUTINE,
        "LangchainMCPClient.get_tools.coroutine",
        mcp_tool_from_get_tools,
        "call_tool",
        lambda tool, _: tool.coroutine(text="hi"),
    ),
    made_at_run_time(
        MCP_TOOL_COROUTINE,
        "load_mcp_tools.tool_adapter.coroutine",
        mcp_tool_from_adapter,
        "call_tool",
        lambda tool, _: tool.coroutine(text="hi"),
    ),
    # The session manager, inside the transport's enter and inside the session's exit.
    *rows(
        mcp_session_manager,
        (mcp_session._SessionContext.__aenter__, "transport enter", lambda manager, _: manager.__aenter__()),
        (mcp_session._SessionContext.__aexit__, "session exit", lambda manager, _: manager.__aexit__(None, None, None)),
    ),
]


# ---------------------------------------------------------------- running a row


async def async_def_twin(subject: Any, stand_in: Any, waits: Callable[[Any], Awaitable[Any]]) -> Any:
    """The row as `async def`: holds what the native coroutine reaches and waits where it waits."""
    return await waits(stand_in)


def _quiet_about_pending_tasks(loop, context):
    # Every collected cycle holds a pending task, which says so when it goes.
    if not context.get("message", "").startswith("Task was destroyed but it is pending"):
        loop.default_exception_handler(context)


async def _start_parked(row: Row, mp: pytest.MonkeyPatch, twin: bool) -> list[weakref.ref]:
    before = Parked.count
    tasks = []
    for _ in range(N):
        subject, stand_in = await row.family(mp, row.park_at)
        if twin:
            coro = async_def_twin(subject, stand_in, row.twin_waits)
        else:
            coro = row.call(subject, stand_in)
            assert not isinstance(coro, types.CoroutineType), f"{row.covers}: the row calls no native coroutine"
            assert row.covers.endswith("." + coro.__qualname__), f"{row.covers}: the row calls {coro.__qualname__}"
        tasks.append(asyncio.ensure_future(coro))
    for _ in range(1000):
        if Parked.count - before >= N:
            break
        await asyncio.sleep(0)
    for task in tasks:
        if task.done():
            task.result()  # raises what stopped the row short of its park
            pytest.fail(f"{row.covers} finished instead of waiting")
    assert Parked.count - before == N, f"{Parked.count - before} of {N} reached the park"
    return [weakref.ref(task) for task in tasks]


class _Holder:
    pass


async def _keep_caught_error(holder: _Holder) -> None:
    try:
        raise ValueError("kept")
    except ValueError as e:
        error = e  # noqa: F841 (kept across the suspension)
    fut = asyncio.get_running_loop().create_future()
    fut.holder = holder
    await fut


@functools.cache
def collections_for_a_kept_error() -> int:
    """How many collections this interpreter takes to free a cycle through a task suspended in an
    `async def` that keeps a caught exception: one up to 3.14, two on 3.15.2. Python code that a
    native coroutine awaits may keep one, so the native rows get as many as the twin would."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(_quiet_about_pending_tasks)
    holder = _Holder()
    holder.task = loop.create_task(_keep_caught_error(holder))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    ref = weakref.ref(holder)
    del holder
    for passes in range(1, 4):
        gc.collect()
        if ref() is None:
            return passes
    raise AssertionError("a cycle through a suspended async def outlives three collections")


def survivors(row: Row, mp: pytest.MonkeyPatch, *, twin: bool) -> int:
    """How many of N tasks, each parked in a cycle and referred to from nowhere else, the
    collector leaves alive."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(_quiet_about_pending_tasks)
    loop.set_default_executor(IdleExecutor(max_workers=1))
    try:
        refs = loop.run_until_complete(_start_parked(row, mp, twin))
    finally:
        SERVERS.clear()
        # The loop's own handles (the timers of bounded waits) go with it: only the cycles
        # hold the tasks now.
        loop.close()
    for _ in range(collections_for_a_kept_error()):
        gc.collect()
    return sum(ref() is not None for ref in refs)


@pytest.mark.parametrize("row", ROWS)
def test_a_native_coroutine_parked_in_a_cycle_is_collected_like_async_def(row: Row, monkeypatch):
    twin = survivors(row, monkeypatch, twin=True)
    assert twin == 0, f"the scenario itself keeps {twin} of {N} async def twins alive"
    native = survivors(row, monkeypatch, twin=False)
    assert native == twin, f"{native} of {N} native coroutines survive the collector (async def twin: {twin})"


@pytest.mark.parametrize("loop_closed", [False, True], ids=["loop running", "loop closed"])
def test_a_bedrock_run_closed_while_parked_leaves_no_error(loop_closed: bool, monkeypatch):
    """close() (or the finaliser of a task dropped with its loop) cannot wait: the run's step is
    cancelled while its loop can still run it, and left alone on a closed loop, quietly either way."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(_quiet_about_pending_tasks)

    async def park():
        # The run is driven by hand, as a task would drive it, up to its park in the service's
        # reply: then closed as its finaliser would close it.
        sandbox, _ = await bedrock(monkeypatch, "executeCode events")
        before = Parked.count
        coro = sandbox.execute_code("print(1)", timeout=0)
        waited = coro.send(None)
        for _ in range(1000):
            if Parked.count > before:
                break
            if waited.done():
                waited = coro.send(None)
            await asyncio.sleep(0)
        (step,) = asyncio.all_tasks() - {asyncio.current_task()}
        return coro, step

    async def close_on_the_running_loop(coro, step):
        coro.close()
        for _ in range(10):
            await asyncio.sleep(0)
        assert step.cancelled()

    try:
        coro, step = loop.run_until_complete(park())
        assert not step.done(), "the step did not park"
        if loop_closed:
            loop.close()
            coro.close()
            assert not step.done()
        else:
            loop.run_until_complete(close_on_the_running_loop(coro, step))
    finally:
        loop.close()


# ---------------------------------------------------------------- completeness


def native_coroutine_functions() -> set[str]:
    """Every native coroutine function of the package: module level, and in its classes."""
    found: set[str] = set()

    def visit(value: Any) -> None:
        if isinstance(value, staticmethod | classmethod):
            value = value.__func__
        if type(value) is NATIVE_FUNCTION and inspect.iscoroutinefunction(value):
            found.add(key(value))
        elif isinstance(value, type) and value.__module__.startswith("vorn_tools."):
            for member in vars(value).values():
                visit(member)

    for info in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."):
        for value in vars(importlib.import_module(info.name)).values():
            visit(value)
    return found


# The native coroutine functions without a row, and why: none of them can suspend.
CANNOT_SUSPEND = {
    key(BaseCodeInterpreter.execute): "abstract: raises NotImplementedError when awaited",
    key(BaseSandbox.execute_code): "abstract",
    key(BaseSandbox.terminate): "abstract",
    key(BaseSandbox.download_file): "abstract",
    key(CodeInterpreterSandbox.execute_command): "abstract",
    key(CodeInterpreterSandbox.set_timeout): "abstract",
    key(BedrockAgentCoreSandbox.set_timeout): "logs that it has no effect",
    key(OpenSandbox.set_timeout): "logs that it has no effect",
    key(PydanticExecutorSandbox.execute_code): "the exchange with the child is blocking by design",
    key(PydanticExecutorSandbox.terminate): "the exchange with the child is blocking by design",
    key(PydanticExecutorSandbox.download_file): "logs that downloads are not supported",
    key(MCPClient._process_resource): "returns the content it is given",
}


def test_every_native_coroutine_function_has_a_row_or_cannot_suspend():
    covered = {param.values[0].covers for param in ROWS}
    found = native_coroutine_functions()
    assert sorted(found - covered - CANNOT_SUSPEND.keys()) == []
    assert sorted(CANNOT_SUSPEND.keys() - found) == []
    assert covered - found == {TOOL_COROUTINE, MCP_TOOL_COROUTINE}


def _finishes_at_its_first_step(coro) -> bool:
    try:
        coro.send(None)
    except Exception:  # StopIteration with its result, or the error it raised
        return True
    coro.close()
    return False


def test_the_coroutines_without_a_row_finish_at_their_first_step(fake_run_python_child, monkeypatch):
    monkeypatch.setattr(bedrock_agentcore_sandbox, "aioboto3", types.SimpleNamespace(Session=AwsStandIn))
    bedrock_sandbox = BedrockAgentCoreSandbox(aws_access_key_id="AKIDFAKE", aws_secret_access_key="fake-secret")
    client = MCPClient({"a": {"url": "http://127.0.0.1:9/mcp"}})
    executor = PydanticExecutorSandbox(str(fake_run_python_child.launcher))
    calls = {
        BaseCodeInterpreter.execute: lambda: BaseCodeInterpreter.execute(None, Q),
        BaseSandbox.execute_code: lambda: BaseSandbox.execute_code(None, "print(1)"),
        BaseSandbox.terminate: lambda: BaseSandbox.terminate(None),
        BaseSandbox.download_file: lambda: BaseSandbox.download_file(None, "/a"),
        CodeInterpreterSandbox.execute_command: lambda: CodeInterpreterSandbox.execute_command(None, "ls"),
        CodeInterpreterSandbox.set_timeout: lambda: CodeInterpreterSandbox.set_timeout(None, 5),
        BedrockAgentCoreSandbox.set_timeout: lambda: bedrock_sandbox.set_timeout(5),
        OpenSandbox.set_timeout: lambda: OpenSandbox().set_timeout(5),
        PydanticExecutorSandbox.execute_code: lambda: executor.execute_code("print(1)"),
        PydanticExecutorSandbox.download_file: lambda: executor.download_file("/a"),
        PydanticExecutorSandbox.terminate: lambda: executor.terminate(),
        MCPClient._process_resource: lambda: client._process_resource("content", client.servers["a"]),
    }
    assert sorted(map(key, calls)) == sorted(CANNOT_SUSPEND)
    suspended = [key(fn) for fn, call in calls.items() if not _finishes_at_its_first_step(call())]
    assert suspended == []
