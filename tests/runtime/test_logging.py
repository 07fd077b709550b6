"""A host's Logger subclass gets the package's records through its own methods, as it gets a `def`'s: each native
logging call beside the same call written in Python, through the same subclassed logger, compared by what the
subclass saw and the records it made."""

import asyncio
import contextlib
import json
import logging
import os
import pathlib
import random
import re
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any

import _vorn_runtime_testing as T
import pytest
from vorn_core.utils import LoggerManager

from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

SOURCES = (pathlib.Path(__file__).resolve().parents[2] / "src", pathlib.Path(__file__).resolve().parents[1] / "native")
HERE = os.path.basename(__file__)
SEEN: list[tuple] = []  # what the subclass's own methods were called with

# ---------------------------------------------------------------- the host's subclasses


class Plain(logging.Logger):
    pass


class LogAddsRequestId(logging.Logger):
    """`_log` adding a request id; its own frame is then the caller, as it is for any `def`."""

    def _log(self, level, msg, args, **kwargs):
        SEEN.append(("_log", level, msg, args, kwargs))
        super()._log(level, msg, args, **kwargs, extra={"request_id": "r-1"})


class LogSkipsItsFrame(logging.Logger):
    def _log(self, level, msg, args, exc_info=None, extra=None, stack_info=False, stacklevel=1):
        SEEN.append(("_log", level, msg, args, exc_info, stacklevel))
        super()._log(level, msg, args, exc_info, {"request_id": "r-2"}, stack_info, stacklevel + 1)


class WarningRedacts(logging.Logger):
    def warning(self, msg, *args, **kwargs):
        SEEN.append(("warning", msg, args, kwargs))
        super().warning(re.sub(r"\d", "#", msg), *args, stacklevel=2, **kwargs)


class MakeRecordTags(logging.Logger):
    def makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
        SEEN.append(("makeRecord", name, level, msg, args, exc_info))
        record = super().makeRecord(name, level, fn, lno, msg, args, exc_info, func, extra, sinfo)
        record.request_id = "r-3"
        return record


class FindCallerShortens(logging.Logger):
    def findCaller(self, stack_info=False, stacklevel=1):
        SEEN.append(("findCaller", stack_info, stacklevel))
        fn, lno, func, sinfo = super().findCaller(stack_info, stacklevel + 1)
        return os.path.basename(fn), lno, func.upper(), sinfo


class FindCallerWalks(logging.Logger):
    """Its own walk from logging.currentframe() (as loguru's intercepting handler walks), past logging."""

    def findCaller(self, stack_info=False, stacklevel=1):
        f = logging.currentframe().f_back
        while os.path.normcase(f.f_code.co_filename) == logging._srcfile:
            f = f.f_back
        return f.f_code.co_filename, f.f_lineno, f.f_code.co_name, None


class HandleRedacts(logging.Logger):
    def handle(self, record):
        SEEN.append(("handle", record.getMessage()))
        record.msg = record.msg.replace("secret", "******")
        super().handle(record)


class StackInfo(logging.Logger):
    def _log(self, level, msg, args, exc_info=None, extra=None, stack_info=False, stacklevel=1):
        super()._log(level, msg, args, exc_info, extra, True, stacklevel + 1)


SHAPES = {
    c.__name__: c
    for c in (
        Plain,
        LogAddsRequestId,
        LogSkipsItsFrame,
        WarningRedacts,
        MakeRecordTags,
        FindCallerShortens,
        FindCallerWalks,
        HandleRedacts,
        StackInfo,
    )
}

# ---------------------------------------------------------------- what logs, natively and as a `def`

NAME = "vorn.test.subclassed"
EXECUTOR = "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"
BEDROCK = "vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"
OPENSANDBOX = "vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox"
ERROR = ValueError("bad 7")


def py_log_formatted(name, a, b):
    logging.getLogger(name).warning("{} / {!r}".format(a, b))  # noqa: UP032 (as the native pattern)


async def py_log_levels(name):
    log = logging.getLogger(name)
    log.debug("d")
    log.info("i")
    log.warning("w")
    log.error("e")


def py_log_error_with(name, exc):
    logging.getLogger(name).error(f"failed: {exc}", exc_info=exc)


class PyExecutor:
    async def download_file(self, file_path):
        logging.getLogger(EXECUTOR).warning(f"File download not supported for Pydantic MCP sandbox: {file_path}")


class PyBedrock:
    def __init__(self, region):
        LoggerManager().get_logger(BEDROCK).info(f"BedrockAgentCoreSandbox initialized in region {region} (lazy start)")


class PyOpenSandbox:
    async def set_timeout(self, seconds):
        logging.getLogger(OPENSANDBOX).debug(f"set_timeout({seconds}) is a no-op for OpenSandbox")


async def in_task(make):
    await asyncio.create_task(make())


async def called(make):
    make()


@dataclass
class Case:
    logger: str
    native: Any  # an async callable that logs
    twin: Any
    own: tuple  # (funcName, file name) of the native logging call
    twin_own: tuple


def executor():
    return PydanticExecutorSandbox.__new__(PydanticExecutorSandbox)


CASES = {
    "test module, sync": Case(
        NAME,
        lambda: called(lambda: T.log_formatted(NAME, "secret 1", {"k": 2})),
        lambda: called(lambda: py_log_formatted(NAME, "secret 1", {"k": 2})),
        ("log_formatted", "_vorn_runtime_testing.cpp"),
        ("py_log_formatted", HERE),
    ),
    "test module, coroutine at every level": Case(
        NAME,
        lambda: T.log_levels(NAME),
        lambda: py_log_levels(NAME),
        ("log_levels", "_vorn_runtime_testing.cpp"),
        ("py_log_levels", HERE),
    ),
    "test module, coroutine in a task": Case(
        NAME,
        lambda: in_task(lambda: T.log_levels(NAME)),
        lambda: in_task(lambda: py_log_levels(NAME)),
        ("log_levels", "_vorn_runtime_testing.cpp"),
        ("py_log_levels", HERE),
    ),
    "test module, exc_info": Case(
        NAME,
        lambda: called(lambda: T.log_error_with(NAME, ERROR)),
        lambda: called(lambda: py_log_error_with(NAME, ERROR)),
        ("log_error_with", "_vorn_runtime_testing.cpp"),
        ("py_log_error_with", HERE),
    ),
    "package coroutine": Case(
        EXECUTOR,
        lambda: executor().download_file("/secret/7.txt"),
        lambda: PyExecutor().download_file("/secret/7.txt"),
        ("download_file", "pydantic_executor_sandbox.cpp"),
        ("download_file", HERE),
    ),
    "package constructor, core library's logger": Case(
        BEDROCK,
        lambda: called(lambda: BedrockAgentCoreSandbox("eu-west-1", aws_access_key_id="A", aws_secret_access_key="x")),
        lambda: called(lambda: PyBedrock("eu-west-1")),
        ("init", "bedrock_agentcore_sandbox.cpp"),
        ("__init__", HERE),
    ),
    "package debug line": Case(
        OPENSANDBOX,
        lambda: OpenSandbox().set_timeout(30),
        lambda: PyOpenSandbox().set_timeout(30),
        ("set_timeout", "opensandbox_sandbox.cpp"),
        ("set_timeout", HERE),
    ),
}

# ---------------------------------------------------------------- observing


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def subclassed(name, shape):
    """The logger `name` as an instance of `shape` for the block, taking every level, its records captured."""
    logger = logging.getLogger(name)
    before = (logger.__class__, logger.level, logger.propagate)
    capture = Capture()
    logger.__class__ = shape
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(capture)
    try:
        yield capture.records
    finally:
        logger.removeHandler(capture)
        logger.__class__, level, logger.propagate = before
        logger.setLevel(level)


def source_line(path, lineno):
    """The line a record names: of this file, or of a native source (by its path below the package's parent, or
    by its name alone when a subclass shortened it)."""
    if os.path.basename(path) == HERE:
        path = __file__
    if os.path.isabs(path):
        return pathlib.Path(path).read_text().splitlines()[lineno - 1]
    for root in SOURCES:
        for found in [root / path] if (root / path).exists() else root.rglob(path):
            return found.read_text().splitlines()[lineno - 1]
    raise AssertionError(f"no source {path}")


LOGGING_CALL = re.compile(r"\.(debug|info|warning|error|error_with)\(")


def where(record, own):
    """ "own" when the record names the logging call itself (its function, file and a line that logs)."""
    if (record.funcName.lower(), os.path.basename(record.pathname)) == (own[0].lower(), own[1]):
        assert LOGGING_CALL.search(source_line(record.pathname, record.lineno)), (record.pathname, record.lineno)
        return "own"
    return (record.funcName, os.path.basename(record.pathname), record.lineno)


def stack_of(record, own):
    if record.stack_info is None:
        return None
    entries = re.findall(r'File "([^"]+)", line \d+, in (\S+)', record.stack_info)
    return [
        "own" if (name, os.path.basename(file)) == own else (os.path.basename(file), name) for file, name in entries
    ]


def seen_in(record, own):
    return (
        record.name,
        record.levelname,
        record.msg,
        record.args,
        record.exc_info and record.exc_info[1],
        getattr(record, "request_id", None),
        where(record, own),
        stack_of(record, own),
    )


async def observed(case, shape, run, own):
    """What the subclass saw and the records it made, for one side; logging and the logger left as they were."""
    SEEN.clear()
    currentframe = logging.currentframe
    with subclassed(case.logger, shape) as records:
        own_keys = set(vars(logging.getLogger(case.logger)))
        await run()
        assert set(vars(logging.getLogger(case.logger))) == own_keys
    assert logging.currentframe is currentframe
    assert records
    return list(SEEN), [seen_in(r, own) for r in records]


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_a_subclass_gets_native_records_as_it_gets_a_defs(case, shape):
    got = await observed(case, shape, case.native, case.own)
    expected = await observed(case, shape, case.twin, case.twin_own)
    assert got == expected


# ---------------------------------------------------------------- hostile shapes


class WarningRefuses(logging.Logger):
    def warning(self, msg, *args, **kwargs):
        raise RuntimeError("refused: " + msg)


class LogAudits(logging.Logger):
    """Logs a line of its own on another logger (a `def` in its `_log`) before the record."""

    def _log(self, level, msg, args, **kwargs):
        if self.name != NAME + ".audit":
            logging.getLogger(NAME + ".audit").info("audit")
        super()._log(level, msg, args, **kwargs)


def nesting_handler(logs_again):
    """A handler whose first record logs again from inside its emit (a second record in flight)."""

    class Nests(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("secret"):
                logs_again()

    return Nests()


def error_of(run):
    try:
        asyncio.run(run())
    except Exception as e:
        return type(e), str(e)
    return None


HOSTILE = {
    "level method raises": (WarningRefuses, None, None),
    "subclass logs inside its _log": (LogAudits, None, None),
    "a handler logs again": (
        Plain,
        lambda: T.log_formatted(NAME, "inner", 2),
        lambda: py_log_formatted(NAME, "inner", 2),
    ),
}


@pytest.mark.parametrize("shape, native_again, twin_again", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_subclasses_and_handlers(shape, native_again, twin_again):
    case = CASES["test module, sync"]
    audit = logging.getLogger(NAME + ".audit")
    results = []
    for run, again, own in ((case.native, native_again, case.own), (case.twin, twin_again, case.twin_own)):
        currentframe = logging.currentframe
        with subclassed(NAME, shape) as records, subclassed(audit.name, logging.Logger) as audited:
            nests = nesting_handler(again) if again else logging.NullHandler()
            logging.getLogger(NAME).addHandler(nests)
            try:
                error = error_of(run)
            finally:
                logging.getLogger(NAME).removeHandler(nests)
        assert logging.currentframe is currentframe
        results.append((error, [seen_in(r, own) for r in records], [where(r, own) for r in audited]))
    assert results[0] == results[1]


def test_logging_without_caller_lookup_and_a_hosts_own_currentframe(monkeypatch):
    case = CASES["test module, exc_info"]

    def hosts():
        return sys._getframe(1)

    monkeypatch.setattr(logging, "currentframe", hosts)
    with subclassed(NAME, Plain) as records:
        T.log_error_with(NAME, ERROR)
        py_log_error_with(NAME, ERROR)
    assert logging.currentframe is hosts
    assert [where(r, own) for r, own in zip(records, (case.own, case.twin_own), strict=True)] == ["own", "own"]
    monkeypatch.setattr(logging, "_srcfile", None)
    with subclassed(NAME, Plain) as records:
        T.log_error_with(NAME, ERROR)
        py_log_error_with(NAME, ERROR)
    assert [(r.funcName, r.pathname, r.lineno) for r in records] == [("(unknown function)", "(unknown file)", 0)] * 2


def test_a_level_that_is_off_asks_only_whether_it_is_on():
    asked = []

    class Asked(logging.Logger):
        def isEnabledFor(self, level):
            asked.append(("isEnabledFor", level))
            return super().isEnabledFor(level)

        def warning(self, msg, *args, **kwargs):
            asked.append(("warning", msg))

    with subclassed(NAME, Asked):
        logging.getLogger(NAME).setLevel(logging.ERROR)
        T.log_formatted(NAME, 1, 2)
    assert asked == [("isEnabledFor", logging.WARNING)]


# ---------------------------------------------------------------- threads


class Yields(logging.Handler):
    """Lets other threads run in the middle of every record."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        time.sleep(0)
        self.records.append(record)


def test_threads_logging_through_one_logger_each_get_their_own_callers():
    native, twin = ("_vorn_runtime_testing.cpp",), (HERE,)
    # (a logging step, its records' (funcName, file name) in order): random sequences of them on eight threads
    steps = [
        (lambda i: T.log_formatted(NAME, "native", i), [("log_formatted", *native)]),
        (lambda i: T.log_error_with(NAME, ValueError(i)), [("log_error_with", *native)]),
        (lambda i: asyncio.run(T.log_levels(NAME)), [("log_levels", *native)] * 4),
        (lambda i: py_log_formatted(NAME, "twin", i), [("py_log_formatted", *twin)]),
        (lambda i: py_log_error_with(NAME, ValueError(i)), [("py_log_error_with", *twin)]),
        (lambda i: asyncio.run(py_log_levels(NAME)), [("py_log_levels", *twin)] * 4),
    ]
    handler = Yields()
    expected = {}

    def worker(seed):
        rng = random.Random(seed)
        mine = expected.setdefault(threading.get_ident(), [])
        for i in range(40):
            run, names = rng.choice(steps)
            mine.extend(names)
            run(i)

    currentframe, interval = logging.currentframe, sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with subclassed(NAME, WarningRedacts):
            logging.getLogger(NAME).addHandler(handler)
            threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    finally:
        sys.setswitchinterval(interval)
    assert logging.currentframe is currentframe
    got = {}
    for r in handler.records:
        assert LOGGING_CALL.search(source_line(r.pathname, r.lineno))
        got.setdefault(r.thread, []).append((r.funcName, os.path.basename(r.pathname)))
    assert got == expected


# ---------------------------------------------------------------- the logger class at import

SCRIPT = r"""
import asyncio, json, logging, sys
sys.path.insert(0, sys.argv[2])

class Sub(logging.Logger):
    seen = []
    def _log(self, level, msg, args, **kwargs):
        Sub.seen.append(msg)
        super()._log(level, msg, args, **kwargs)

if sys.argv[1] == "before":
    logging.setLoggerClass(Sub)
import vorn_tools.mcp.client.client
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox
import twin_executor
if sys.argv[1] == "after":
    logging.setLoggerClass(Sub)
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
asyncio.run(PydanticExecutorSandbox.__new__(PydanticExecutorSandbox).download_file("a"))
native_seen, Sub.seen[:] = list(Sub.seen), []
asyncio.run(twin_executor.download_file("a"))
print(json.dumps({
    "native": [type(logging.getLogger(n)) is Sub for n in (
        "vorn_tools.mcp.client.client", "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox")],
    "twin": type(twin_executor.logger) is Sub,
    "native seen": bool(native_seen), "twin seen": bool(Sub.seen),
}))
"""

TWIN_MODULE = """
import logging
logger = logging.getLogger("twin_executor")

async def download_file(file_path):
    logger.warning(f"File download not supported for Pydantic MCP sandbox: {file_path}")
"""


@pytest.mark.parametrize("order", ["before", "after"])
def test_the_logger_class_set_before_or_after_import_applies_as_to_a_python_module(order, tmp_path):
    (tmp_path / "twin_executor.py").write_text(TWIN_MODULE)
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, order, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout)
    subclass = order == "before"
    assert got == {"native": [subclass, subclass], "twin": subclass, "native seen": subclass, "twin seen": subclass}


LATER_IMPORTS = """
import importlib, logging, pkgutil
import _vorn_runtime_testing as T
import vorn_tools

assert "vorn.bench.log" in logging.Logger.manager.loggerDict  # a module's logger is made at its import
for i in range(200):
    T.log_formatted(f"vorn.test.made{i}", i, i)  # a logger made in a call, used and dropped
    T.drop_logger(f"vorn.test.dropped{i}")
for info in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."):
    importlib.import_module(info.name)
print("imported")
"""


def test_loggers_made_in_calls_leave_nothing_for_later_imports():
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, "-X", "dev", "-c", LATER_IMPORTS], capture_output=True, text=True, timeout=120
        )
        assert (out.returncode, out.stdout.split()) == (0, ["imported"]), out.stderr[-3000:]
