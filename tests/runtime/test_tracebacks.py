"""Tracebacks and log records name native code as they name a `def` / `async def`: the package's functions
against the same code written in Python."""

import asyncio
import logging
import pathlib
import traceback

import _vorn_runtime_testing as T
import pytest

from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
NATIVE_TESTS = pathlib.Path(__file__).resolve().parents[1] / "native"


class Py:
    """The native functions used below, written in Python."""

    @staticmethod
    def resolve_timeout(timeout, default=30):
        if timeout is None:
            return default
        if timeout <= 0:
            return None
        return timeout

    @staticmethod
    def call_back(fn, x):
        return fn(x)

    @staticmethod
    def raise_while_handling(fn):
        try:
            fn()
        except Exception:
            raise RuntimeError("while handling")  # noqa: B904 (the twin of a raise in a C++ catch block)

    @staticmethod
    async def add_after(aw, x, y=1):
        return (await aw) + x + y

    @staticmethod
    async def execute_command(self, cmd, *, env=None, timeout=None):
        if self.sandbox is None:
            raise RuntimeError("Sandbox is not initialized")


def fail(x=None):
    raise ValueError("failed")


async def failing():
    await asyncio.sleep(0)
    raise ValueError("failed")


def entries(exc):
    """The traceback below the frame that caught the error."""
    return traceback.extract_tb(exc.__traceback__)[1:]


def caught(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


async def caught_async(make):
    with pytest.raises(Exception) as info:
        await make()
    return info.value


def source_line(filename, lineno):
    """A line of a module's source, as a native traceback entry or log record names it."""
    for root in (SRC, NATIVE_TESTS):
        path = root / filename
        if path.exists():
            return path.read_text().splitlines()[lineno - 1]
    raise AssertionError(f"no source {filename}")


SYNC_CASES = {
    "package function": (lambda: resolve_timeout("x"), lambda: Py.resolve_timeout("x")),
    "two native levels": (lambda: T.call_back(resolve_timeout, "x"), lambda: Py.call_back(Py.resolve_timeout, "x")),
    "native over Python": (lambda: T.call_back(fail, 1), lambda: Py.call_back(fail, 1)),
    "raised in native code": (lambda: T.raise_while_handling(fail), lambda: Py.raise_while_handling(fail)),
    "binding error": (lambda: resolve_timeout(), lambda: Py.resolve_timeout()),
    "thrown into a coroutine before it ran": (
        lambda: T.add_after(None, 1).throw(ValueError("thrown")),
        lambda: Py.add_after(None, 1).throw(ValueError("thrown")),
    ),
}


@pytest.mark.parametrize("native, python", SYNC_CASES.values(), ids=SYNC_CASES.keys())
def test_sync_traceback_has_an_entry_per_native_level(native, python):
    got, expected = caught(native), caught(python)
    assert type(got) is type(expected)
    assert [e.name for e in entries(got)] == [e.name for e in entries(expected)]


def test_a_native_entry_names_its_module_source_and_the_raise_line():
    entry = entries(caught(lambda: T.raise_while_handling(fail)))[-1]
    assert entry.filename == "_vorn_runtime_testing.cpp"
    assert 'raise(PyExc_RuntimeError, "while handling")' in source_line(entry.filename, entry.lineno)
    entry = entries(caught(lambda: resolve_timeout("x")))[-1]
    assert entry.filename == "vorn_tools/code_interpreter/code_sandbox/utils.cpp"
    assert traceback.format_tb(caught(lambda: resolve_timeout("x")).__traceback__)[-1].startswith(
        '  File "vorn_tools/code_interpreter/code_sandbox/utils.cpp", line '
    )


def unstarted_e2b():
    sandbox = E2BSandbox()
    sandbox.sandbox = None
    return sandbox


ASYNC_CASES = {
    "native over Python": (lambda: T.add_after(failing(), 1), lambda: Py.add_after(failing(), 1)),
    "two native levels": (
        lambda: T.add_after(T.add_after(failing(), 1), 1),
        lambda: Py.add_after(Py.add_after(failing(), 1), 1),
    ),
    "in a task": (
        lambda: asyncio.ensure_future(T.add_after(T.add_after(failing(), 1), 1)),
        lambda: asyncio.ensure_future(Py.add_after(Py.add_after(failing(), 1), 1)),
    ),
    "package coroutine, bad state": (
        lambda: unstarted_e2b().execute_command("ls"),
        lambda: Py.execute_command(unstarted_e2b(), "ls"),
    ),
}


@pytest.mark.parametrize("native, python", ASYNC_CASES.values(), ids=ASYNC_CASES.keys())
async def test_coroutine_traceback_has_an_entry_per_native_level(native, python):
    got, expected = await caught_async(native), await caught_async(python)
    assert type(got) is type(expected)
    assert [e.name for e in entries(got)] == [e.name for e in entries(expected)]


async def test_a_package_coroutine_entry_points_at_its_raise():
    entry = entries(await caught_async(lambda: unstarted_e2b().execute_command("ls")))[-1]
    assert entry.filename == "vorn_tools/code_interpreter/code_sandbox/e2b_sandbox.cpp"
    assert "raise(PyExc_RuntimeError, texts::kNotInitialized)" in source_line(entry.filename, entry.lineno)


# ---------------------------------------------------------------- log records


class PyExecutor:
    async def download_file(self, file_path):
        logging.getLogger("twin").warning("File download not supported for Pydantic MCP sandbox: %s", file_path)


def bedrock():
    return BedrockAgentCoreSandbox(aws_access_key_id="AKIDFAKE", aws_secret_access_key="x")


def download(sandbox):
    return sandbox.download_file("a.txt")


def unstarted_executor():
    return PydanticExecutorSandbox.__new__(PydanticExecutorSandbox)


async def run_in_task(make):
    return await asyncio.create_task(make())


async def run_sync(make):
    return make()


async def run_awaited(make):
    return await make()


EXECUTOR = "vorn_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.cpp"
# (how it runs, what logs, its module's source, the C++ function the logging call is written in)
LOG_CASES = {
    "sync call": (run_sync, bedrock, "vorn_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.cpp", "init"),
    "coroutine in a task": (run_in_task, lambda: download(unstarted_executor()), EXECUTOR, "download_file"),
    "coroutine awaited": (run_awaited, lambda: download(unstarted_executor()), EXECUTOR, "download_file"),
    "runtime test module": (
        run_sync,
        lambda: T.log_formatted("vorn_tools.t", 1, 2),
        "_vorn_runtime_testing.cpp",
        "log_formatted",
    ),
}


@pytest.mark.parametrize("run, logs, source, function", LOG_CASES.values(), ids=LOG_CASES.keys())
async def test_a_log_record_names_where_the_native_logging_call_is(caplog, run, logs, source, function):
    caplog.set_level(logging.INFO)
    await run(logs)
    (record,) = [r for r in caplog.records if r.name.startswith("vorn_tools")]
    name = source.rsplit("/", 1)[-1]
    # pathname, filename and module read as a `.py`'s do: the source, its name, its stem
    assert (record.funcName, record.pathname, record.filename, record.module) == (
        function,
        source,
        name,
        name.removesuffix(".cpp"),
    )
    assert ".warning(" in source_line(source, record.lineno) or ".info(" in source_line(source, record.lineno)


@pytest.mark.parametrize("run", [run_in_task, run_awaited])
async def test_a_coroutine_log_record_reads_as_the_async_def_twins(caplog, run):
    caplog.set_level(logging.INFO)
    await run(lambda: download(PyExecutor()))
    (expected,) = [r for r in caplog.records if r.name == "twin"]
    caplog.clear()
    await run(lambda: download(unstarted_executor()))
    (record,) = [r for r in caplog.records if r.name.startswith("vorn_tools")]
    assert (record.funcName, record.getMessage()) == (expected.funcName, expected.getMessage())
