"""The error native code handles is the one Python code run meanwhile sees as handled, as in an
`except` or `finally` block of the same code written as `def` / `async def`: `sys.exception()` shows
it, an error raised there has it as its `__context__`, and a native coroutine suspended while it
handles one shows it to nothing else on the thread."""

from __future__ import annotations

import asyncio
import sys
import types

import _vorn_runtime_testing as T
import pytest
from mcp.shared.exceptions import McpError
from mcp.types import ErrorData

from vorn_tools.mcp.client import tool as tool_module
from vorn_tools.mcp.client.tool import load_mcp_tools

# ---------------------------------------------------------------- twins of the test module's functions


def call_in_catch(fail, then):
    try:
        fail()
    except Exception as error:
        return then(error)


async def call_in_catch_async(aw, then):
    try:
        await aw
    except Exception as error:
        return then(error)


async def run_in(cm, aw):
    async with cm:
        return await aw


async def use_cm(cm, fail=False):
    async with cm as v:
        if fail:
            raise RuntimeError("body failed")
    return v


async def run_with_cleanup(body, cleanup):
    async def awaited(aw):
        return await aw

    async def body_then_cleanup():  # the runtime's with_cleanup: a coroutine of its own
        try:
            r = await awaited(body)
        except BaseException as e:
            await cleanup(e)
            raise
        await cleanup(None)
        return r

    return await body_then_cleanup()


NATIVE = types.SimpleNamespace(
    call_in_catch=T.call_in_catch,
    call_in_catch_async=T.call_in_catch_async,
    run_in=T.run_in,
    use_cm=T.use_cm,
    run_with_cleanup=T.run_with_cleanup,
)
TWIN = types.SimpleNamespace(
    call_in_catch=call_in_catch,
    call_in_catch_async=call_in_catch_async,
    run_in=run_in,
    use_cm=use_cm,
    run_with_cleanup=run_with_cleanup,
)


def chain(e: BaseException | None) -> list[tuple[str, str]]:
    """The error and its contexts, outermost first."""
    out = []
    while e is not None and len(out) < 10:
        out.append((type(e).__name__, str(e)))
        e = e.__context__
    return out


async def settle(make):
    try:
        return ("returned", repr(await make()))
    except BaseException as e:
        return ("raised", chain(e))


def fail():
    raise ValueError("failed")


async def failing():
    await asyncio.sleep(0)
    raise ValueError("failed")


class Hook:
    """Python code run while native code handles an error: notes what it sees as handled, and raises
    `error` on its `raise_on`-th call."""

    def __init__(self, log, error=None, raise_on=1):
        self.log, self.error, self.raise_on, self.calls = log, error, raise_on, 0

    def __call__(self, *args):
        self.calls += 1
        self.log.append(("hook", repr(sys.exception())))
        if self.error is not None and self.calls == self.raise_on:
            raise self.error
        return "hook done"


class HookCM:
    """An async context manager whose __aexit__ runs the hook, suspends, and runs it again."""

    def __init__(self, hook):
        self.hook = hook

    async def __aenter__(self):
        return "entered"

    async def __aexit__(self, tp, exc, tb):
        self.hook(exc)
        await asyncio.sleep(0)
        self.hook(exc)
        return False


def cleanup_with(hook):
    """A clean-up that runs the hook, suspends, and runs it again."""

    async def cleanup(error):
        hook(error)
        await asyncio.sleep(0)
        hook(error)

    return cleanup


SHAPES = {
    "Python called in a catch block": lambda impl, hook: _sync(impl.call_in_catch, fail, hook),
    "Python called in a coroutine's catch block": lambda impl, hook: impl.call_in_catch_async(failing(), hook),
    "__aexit__ of an async with's body": lambda impl, hook: impl.run_in(HookCM(hook), failing()),
    "__aexit__ given the error": lambda impl, hook: impl.use_cm(HookCM(hook), True),
    "clean-up after the body failed": lambda impl, hook: _with_cleanup(impl, hook),
    "clean-up after the body returned": lambda impl, hook: _with_cleanup(impl, hook, body=asyncio.sleep(0, "v")),
    "__aexit__ after the body returned": lambda impl, hook: impl.run_in(HookCM(hook), asyncio.sleep(0, "v")),
}


async def _sync(fn, *args):
    return fn(*args)


async def _with_cleanup(impl, hook, body=None):
    return await impl.run_with_cleanup(failing() if body is None else body, cleanup_with(hook))


async def observer(log, turns):
    """Another task on the thread: what it sees as handled, turn by turn."""
    for _ in range(turns):
        log.append(("other task", repr(sys.exception())))
        await asyncio.sleep(0)


async def observed(shape, impl, error, raise_on):
    log = []
    hook = Hook(log, error, raise_on)
    other = asyncio.ensure_future(observer(log, 6))
    got = await settle(lambda: SHAPES[shape](impl, hook))
    await other
    return got, log


@pytest.mark.parametrize("raise_on", [0, 1, 2], ids=["hook returns", "hook raises", "hook raises after a suspension"])
@pytest.mark.parametrize("shape", SHAPES)
async def test_python_run_while_native_code_handles_an_error_sees_it(shape, raise_on):
    native = await observed(shape, NATIVE, OSError("hook failed"), raise_on)
    twin = await observed(shape, TWIN, OSError("hook failed"), raise_on)
    assert native == twin


async def test_the_twins_see_what_python_shows():
    # What the comparison above rests on, so that two wrong answers cannot pass it.
    got, log = await observed("__aexit__ of an async with's body", TWIN, OSError("hook failed"), 2)
    assert got == ("raised", [("OSError", "hook failed"), ("ValueError", "failed")])
    assert ("hook", "ValueError('failed')") in log and ("other task", "ValueError('failed')") not in log
    got, log = await observed("Python called in a catch block", TWIN, OSError("hook failed"), 1)
    assert got == ("raised", [("OSError", "hook failed"), ("ValueError", "failed")])


def drive_from_handlers(make):
    """Steps a coroutine from inside the driver's own `except` blocks: each step sees its own
    handled error, and the driver's stays its own across the step."""
    log = []
    hook = Hook(log)
    c = make(hook)
    for turn in range(4):
        try:
            raise KeyError(f"driver {turn}")
        except KeyError:
            try:
                step = ("yielded", repr(c.send(None)))
            except StopIteration as done:
                step = ("returned", repr(done.value))
            except BaseException as e:
                step = ("raised", chain(e)[:2])
            log.append((step, "driver sees", repr(sys.exception())))
        log.append(("after the handler", repr(sys.exception())))
        if step[0] != "yielded":
            break
    return log


@pytest.mark.parametrize(
    "make",
    [
        lambda impl, hook: impl.run_in(HookCM(hook), failing()),
        lambda impl, hook: impl.use_cm(HookCM(hook), True),
        lambda impl, hook: _with_cleanup(impl, hook),
    ],
    ids=["async with", "async with, error given", "with_cleanup"],
)
def test_a_suspended_frame_keeps_its_handled_error_to_itself(make):
    native = drive_from_handlers(lambda hook: make(NATIVE, hook))
    twin = drive_from_handlers(lambda hook: make(TWIN, hook))
    assert native == twin
    hooks = [seen for entry, seen, *_ in twin if entry == "hook"]
    assert len(hooks) == 2 and "None" not in hooks and "KeyError" not in str(hooks)


async def test_interleaved_frames_each_see_their_own_error():
    async def interleaved(impl):
        log = []

        async def body(n):
            await asyncio.sleep(0)
            raise ValueError(f"body {n}")

        runs = [impl.run_in(HookCM(Hook(log)), body(n)) for n in range(3)]
        got = await asyncio.gather(*runs, return_exceptions=True)
        return [chain(e) for e in got], log

    assert await interleaved(NATIVE) == await interleaved(TWIN)


# ---------------------------------------------------------------- at package level


class RefusingSession:
    """An MCP session whose server refuses initialize, and whose transport fails as it closes."""

    async def initialize(self):
        raise McpError(ErrorData(code=-32600, message="server refused initialize"))

    async def list_tools(self, **_):
        raise AssertionError("not listed after a refused initialize")


class RefusingServer:
    """The session's context: its transport fails as it closes."""

    def __init__(self, config):
        pass

    async def __aenter__(self):
        return RefusingSession()

    async def __aexit__(self, tp, exc, tb):
        raise OSError("transport closed")


async def load_twin(config, tool_adapter=None):
    # load_mcp_tools' listing, written in Python.
    async with tool_module.create_session(config) as session:
        await session.initialize()
        return await session.list_tools()


async def test_a_session_that_fails_to_close_keeps_the_refusal_in_the_chain(monkeypatch):
    monkeypatch.setattr(tool_module, "create_session", RefusingServer)
    native = await settle(lambda: load_mcp_tools(config={}))
    twin = await settle(lambda: load_twin({}))
    assert native == twin
    assert native == ("raised", [("OSError", "transport closed"), ("McpError", "server refused initialize")])
