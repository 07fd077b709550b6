"""Functions made at run time, and the layers of the package that make them, against Python twins.

Prints figures only (median and range of interleaved rounds, bench/rounds.py); run with `scripts/dev bench`.
Each row puts a native step beside the same steps written in Python on the same objects, and the
ratio (native / Python) is taken round by round; the goal is at most 1.0.
  * closure, coroutine closure: making one (`def make(x): def get(): return x; return get`);
  * MCP listing, N tools: `LangchainMCPClient.get_tools()` over one server whose session answers at
    once from memory (so only the package's own work counts: the loader, the records, the LangChain
    tools), against a Python client doing the same steps with the same session, records and tools;
  * _process_tool: one LangChain tool made from one listed tool;
  * MCP tool, one run: the body of one LangChain tool's run (open the session, initialize, call the
    tool, close, convert the result) over a session that answers at once from memory, against the
    same steps written as `async def` (the note on a failure made only on failure, as Python makes it);
  * execute-code tool: one run of the tool's coroutine over a sandbox that answers at once, and
    making the tool (LangChain's `tool` decorator included on both sides).
"""

import asyncio
import logging
import timeit

import _vorn_runtime_testing as T
from langchain_core.tools import StructuredTool, ToolException, tool
from mcp import types
from rounds import drive, interleave, ratio

from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox
from vorn_tools.mcp.client import tool as tool_module
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.langchain import client as langchain_module
from vorn_tools.mcp.client.tool import MCPTool

ROUNDS = 15
TOOL_COUNTS = (3, 12, 100, 1000)


# ---------------------------------------------------------------- closures


def make_closure(x):
    def get():
        return x

    return get


def make_coroutine_closure(x):
    async def get(aw):
        await aw
        return x

    return get


# ---------------------------------------------------------------- the MCP client's own layer

TOOL_RESULT = tuple[str | list[str], list[types.ImageContent | types.EmbeddedResource] | None]
tool_logger = logging.getLogger("vorn_tools.mcp.client.tool")
client_logger = logging.getLogger("vorn_tools.mcp.client.client")


class MemorySession:
    """A session that answers from memory: one page of tools, listed at once, and one tool result."""

    def __init__(self, page, answer=None):
        self.page = page
        self.answer = answer

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return None

    async def initialize(self):
        return None

    async def list_tools(self, **_):
        return self.page

    async def call_tool(self, name, arguments=None):
        return self.answer


def listed_tools(n):
    annotations = types.ToolAnnotations(readOnlyHint=True)
    return types.ListToolsResult(
        tools=[
            types.Tool(
                name=f"tool_{i}",
                description=f"Tool number {i}.",
                inputSchema={"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
                annotations=annotations if i % 2 else None,
            )
            for i in range(n)
        ]
    )


async def py_noted(step, note):
    try:
        return await step
    except Exception as e:
        e.add_note(note)
        raise


async def py_list_all_pages(session, method, field):
    items, seen = [], set()
    page = await getattr(session, method)()
    while True:
        for item in getattr(page, field):
            items.append(item)
        cursor = getattr(page, "nextCursor", None)
        if not cursor:
            break
        if cursor in seen:
            raise RuntimeError(f"The MCP server sent the listing cursor {cursor!r} twice")
        seen.add(cursor)
        page = await getattr(session, method)(params=types.PaginatedRequestParams(cursor=cursor))
    return items


async def py_list_in(session):
    tool_logger.debug("Initializing new tool session")
    await session.initialize()
    return await py_list_all_pages(session, "list_tools", "tools")


async def py_load_mcp_tools(*, config, tool_adapter=None):
    async with tool_module.create_session(config) as session:
        listed = await py_list_in(session)
    records = [
        MCPTool(name=t.name, description=t.description, parameters=t.inputSchema, annotations=t.annotations)
        for t in listed
    ]
    names = [record.name for record in records]
    tool_logger.info("Loaded %s tools", len(records))
    tool_logger.debug("Tools: %r", names)
    if tool_adapter is None:
        return records
    tool_logger.debug("Adapting tools with provided tool adapter")
    return [tool_adapter(record, config) for record in records]


class PyLangchainClient:
    """LangchainMCPClient's listing written in Python."""

    def __init__(self, servers):
        self.servers = servers

    async def get_tools(self, server=None):
        client_logger.debug("Getting tools for all servers")
        loop = asyncio.get_running_loop()
        tasks = [
            loop.create_task(
                py_noted(
                    py_load_mcp_tools(config=config, tool_adapter=self._process_tool),
                    f"while listing the tools of MCP server {name!r}",
                )
            )
            for name, config in self.servers.items()
        ]
        return [entry for items in await asyncio.gather(*tasks) for entry in items]

    def _process_tool(self, tool, config):
        description = tool.description or ""
        annotations = tool.annotations
        metadata = None if annotations is None else annotations.model_dump()
        client = self

        async def call_tool(**arguments) -> TOOL_RESULT:
            """Call the MCP tool on its server with the given arguments."""
            result = None
            try:
                async with langchain_module.create_session(config) as session:
                    await session.initialize()
                    result = await session.call_tool(tool.name, arguments)
                if result is None:
                    raise RuntimeError("the session ended call_tool without a result")
            except Exception as e:
                e.add_note(f"while calling the tool {tool.name!r} of MCP server {client._server_name(config)!r}")
                raise
            return client._convert_call_tool_result(result)

        return StructuredTool(
            name=tool.name,
            description=description,
            args_schema=tool.parameters,
            coroutine=call_tool,
            response_format="content_and_artifact",
            metadata=metadata,
        )

    def _server_name(self, config):
        for name, held in self.servers.items():
            if held is config:
                return name
        return None

    def _convert_call_tool_result(self, call_tool_result):
        texts, others = [], []
        for item in call_tool_result.content:
            if isinstance(item, types.TextContent):
                texts.append(item.text)
            else:
                others.append(item)
        content = "" if not texts else texts[0] if len(texts) == 1 else texts
        if call_tool_result.isError:
            raise ToolException(content)
        return content, others or None


def listing_rows(loop):
    config = {"url": "http://127.0.0.1:9/mcp"}
    native, twin = LangchainMCPClient({"server": config}), PyLangchainClient({"server": config})
    for n in TOOL_COUNTS:
        page = listed_tools(n)
        tool_module.create_session = lambda config, page=page: MemorySession(page)
        repeat = max(2, 1500 // n)

        def side(client, repeat=repeat):
            async def listings():
                for _ in range(repeat):
                    await client.get_tools()

            def figure():
                start = timeit.default_timer()
                loop.run_until_complete(listings())
                return (timeit.default_timer() - start) * 1e6 / repeat

            return figure

        assert [t.name for t in loop.run_until_complete(native.get_tools())] == [t.name for t in page.tools]
        show(f"MCP listing, {n} tools", interleave({"native": side(native), "python": side(twin)}, ROUNDS), "us")

    record = MCPTool(name="echo", parameters={"type": "object"}, annotations=types.ToolAnnotations(readOnlyHint=True))
    show(
        "  _process_tool",
        interleave(
            {
                "native": per_call(lambda: native._process_tool(record, config), 3000, 1e6),
                "python": per_call(lambda: twin._process_tool(record, config), 3000, 1e6),
            },
            ROUNDS,
        ),
        "us",
    )

    # One run of a tool's body, driven without an event loop: only the body's own path is timed.
    answer = types.CallToolResult(content=[types.TextContent(type="text", text="echoed")])
    langchain_module.create_session = lambda config: MemorySession(None, answer)
    native_run = native._process_tool(record, config).coroutine
    twin_run = twin._process_tool(record, config).coroutine
    assert drive(native_run(text="x")) == drive(twin_run(text="x")) == ("echoed", None)

    def runs(fn, number=20_000):
        return lambda: timeit.timeit(lambda: drive(fn(text="x")), number=number) * 1e9 / number

    show("MCP tool, one run", interleave({"native": runs(native_run), "python": runs(twin_run)}, ROUNDS), "ns")


# ---------------------------------------------------------------- the execute-code tool

DESCRIPTION = "Execute {} code in a secure sandbox environment."


class AtOnceSandbox(BaseSandbox):
    """Answers every run at once with one result."""

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        return RESULT

    async def download_file(self, file_path):
        return None

    async def terminate(self):
        return None


RESULT = ExecutionResult.create(status=ExecutionStatus.SUCCESS, code="x", stdout="ok\n")


def py_create_execute_code_tool(sandbox, execution_outputs, files=None):
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Execute code in a secure sandbox environment.

        Each code execution starts completely fresh with no memory of previous executions.
        Only printed output is visible in the returned results.

        Args:
            code (str): The code to execute in the sandbox.
            timeout (int): Maximum execution time in seconds. Defaults to 30.

        Returns:
            str: The execution output or error message.
        """
        result = await sandbox.execute_code(code, files=files, timeout=timeout)
        text = result.text
        execution_outputs.append(text)
        if result.status.value == "success":
            return text.strip() if text else "Code executed successfully (no output)"
        error = result.error or result.stderr
        return f"Error: {error}"

    return tool(description=DESCRIPTION.format(sandbox.language))(execute_code_tool)


def code_tool_rows():
    sandbox = AtOnceSandbox()
    native_outputs, python_outputs = [], []
    native = create_execute_code_tool(sandbox, native_outputs, None).coroutine
    twin = py_create_execute_code_tool(sandbox, python_outputs).coroutine
    assert drive(native("x")) == drive(twin("x")) == "ok"

    def runs(fn, outputs, number=20_000):
        def figure():
            outputs.clear()  # the runs' record grows with each run: kept short alike on both sides
            return timeit.timeit(lambda: drive(fn("x")), number=number) * 1e9 / number

        return figure

    show(
        "execute-code tool, one run",
        interleave({"native": runs(native, native_outputs), "python": runs(twin, python_outputs)}, ROUNDS),
        "ns",
    )
    show(
        "  making the tool",
        interleave(
            {
                "native": per_call(lambda: create_execute_code_tool(sandbox, [], None), 200, 1e6),
                "python": per_call(lambda: py_create_execute_code_tool(sandbox, []), 200, 1e6),
            },
            ROUNDS,
        ),
        "us",
    )


# ---------------------------------------------------------------- printing


def per_call(step, number, scale):
    return lambda: timeit.timeit(step, number=number) * scale / number


def show(label, s, unit):
    native, python = s["native"], s["python"]
    print(
        f"{label:28s} native {native.show():>22} {unit}   python {python.show():>22} {unit}   "
        f"ratio {ratio(native, python).show(digits=2)}",
        flush=True,
    )


def main():
    logging.disable(logging.WARNING)
    x = object()
    show(
        "closure",
        interleave(
            {
                "native": per_call(lambda: T.make_closure(x), 200_000, 1e9),
                "python": per_call(lambda: make_closure(x), 200_000, 1e9),
            },
            ROUNDS,
        ),
        "ns",
    )
    show(
        "coroutine closure",
        interleave(
            {
                "native": per_call(lambda: T.make_coroutine_closure(x), 200_000, 1e9),
                "python": per_call(lambda: make_coroutine_closure(x), 200_000, 1e9),
            },
            ROUNDS,
        ),
        "ns",
    )
    loop = asyncio.new_event_loop()
    try:
        listing_rows(loop)
    finally:
        loop.close()
    code_tool_rows()


if __name__ == "__main__":
    main()
