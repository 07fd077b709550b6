"""Native coroutines against `async def` twins, as the interpreter, inspect, asyncio and pydantic
meet them: no iterator, a coroutine-function marker that functools.wraps does not copy, close()
and the finaliser raising GeneratorExit in the frame, throw() and cr_origin as CPython's, and the
protocol's edges (generator-based coroutines, throw() arguments that make no exception, a thrown
StopIteration, PEP 479) in tables and in random sequences of steps."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import gc
import inspect
import random
import sys
import traceback
import types
import warnings
from collections.abc import Coroutine, Generator, Iterable, Iterator

import _vorn_runtime_testing as T
import httpx
import pydantic
import pytest

from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.mcp.client import session as mcp_session

# ---------------------------------------------------------------- twins of the test module's coroutines


async def add_after(aw, x, y=1):  # named as the native one: the never-awaited warnings compare whole
    return (await aw) + x + y


async def guarded_wait(aw, log):
    try:
        await aw
        log.append("done")
    except BaseException as e:
        log.append(type(e).__name__)
        raise


async def _with_cleanup(body, cleanup):  # the runtime's with_cleanup: a coroutine of its own
    try:
        r = await body
    except BaseException as e:
        await cleanup(e)
        raise
    await cleanup(None)
    return r


async def run_with_cleanup(body, cleanup):
    async def awaited(aw):
        return await aw

    async def call_cleanup(error):
        await cleanup(error)

    return await _with_cleanup(awaited(body), call_cleanup)


async def run_in(cm, aw):
    async with cm:
        return await aw


async def attempt_await(aw):
    try:
        return ("ok", await aw)
    except Exception as e:
        return ("error", e, str(e))


# Coros a native frame awaits run in its object: the twins are helper `async def`s.
async def _nested_level(aw, levels):
    try:
        v = await (aw if levels == 0 else _nested_level(aw, levels - 1))
    except KeyError:
        raise LookupError("missing in a nested frame")  # noqa: B904 (as the native frame raises it)
    return v + 1


async def add_nested(aw, levels):
    return await _nested_level(aw, levels)


async def cleanup_nested(body, cleanup):
    async def _cleanup_level():
        async def awaited(aw):
            return await aw

        async def call_cleanup(error):
            await cleanup(error)

        return await _with_cleanup(awaited(body), call_cleanup)

    return await _cleanup_level()


NATIVE = types.SimpleNamespace(
    add_after=T.add_after,
    guarded_wait=T.guarded_wait,
    run_with_cleanup=T.run_with_cleanup,
    run_in=T.run_in,
    attempt_await=T.attempt_await,
    add_nested=T.add_nested,
    cleanup_nested=T.cleanup_nested,
)
TWIN = types.SimpleNamespace(
    add_after=add_after,
    guarded_wait=guarded_wait,
    run_with_cleanup=run_with_cleanup,
    run_in=run_in,
    attempt_await=attempt_await,
    add_nested=add_nested,
    cleanup_nested=cleanup_nested,
)
BOTH = pytest.mark.parametrize("impl", [NATIVE, TWIN], ids=["native", "async def"])


class Suspend:
    """Suspends the awaiting frame once per step, for ever; records how its iterator ends."""

    def __init__(self, log, on_close=None):
        self.log, self.on_close = log, on_close

    def __await__(self):
        try:
            while True:
                yield "suspended"
        except GeneratorExit:
            self.log.append("inner closed")
            if self.on_close:
                raise self.on_close from None
            raise


def outcome(fn, *args):
    try:
        return ("returned", fn(*args))
    except BaseException as e:
        return ("raised", type(e), str(e))


# ---------------------------------------------------------------- no iterator


def observe_iteration(c):
    got = {
        "abc": [isinstance(c, abc) for abc in (Iterable, Iterator, Generator, Coroutine)],
        "list": outcome(list, c),
        "pydantic": outcome(pydantic.TypeAdapter(list).validate_python, c)[:2],
        "state": inspect.getcoroutinestate(c),
    }
    w = c.__await__()
    got["wrapper"] = (type(w).__name__, iter(w) is w, isinstance(w, Iterator), isinstance(w, Coroutine))
    c.close()
    return got


@BOTH
def test_a_coroutine_is_not_an_iterator(impl):
    got = observe_iteration(impl.add_after(None, 1))
    assert got["abc"] == [False, False, False, True]
    assert got["list"] == ("raised", TypeError, "'coroutine' object is not iterable")
    assert got["pydantic"] == ("raised", pydantic.ValidationError)
    assert got["state"] == inspect.CORO_CREATED  # nothing ran
    assert got["wrapper"] == ("coroutine_wrapper", True, True, False)


def test_a_forgotten_await_of_a_package_coroutine_is_refused_as_pythons():
    native = observe_iteration(E2BSandbox().terminate())
    twin = observe_iteration(add_after(None, 1))
    assert native == twin


@BOTH
async def test_the_wrapper_steps_the_coroutine(impl):
    class Delegating:  # a Python awaitable that hands its await over to the coroutine
        def __init__(self, c):
            self.c = c

        def __await__(self):
            return self.c.__await__()

    assert await Delegating(impl.add_after(asyncio.sleep(0, 5), 1)) == 7
    w = impl.add_after(Suspend([]), 1).__await__()
    assert (next(w), w.send(None)) == ("suspended", "suspended")
    assert outcome(w.throw, KeyError("k")) == ("raised", KeyError, "'k'")
    assert w.close() is None


# ---------------------------------------------------------------- the coroutine-function marker


def asyncio_iscoroutinefunction(fn) -> bool:
    """What asyncio's own test answers: deprecated from 3.14, still what libraries that support older
    releases call. Its answer is the point here, not its deprecation warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return asyncio.iscoroutinefunction(fn)


@pytest.mark.parametrize(
    "fn",
    [T.add_after, add_after, E2BSandbox.execute_code, E2BSandbox().terminate],
    ids=["native", "async def", "method", "bound"],
)
def test_functools_wraps_leaves_a_sync_wrapper_sync(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return None

    assert (inspect.iscoroutinefunction(fn), asyncio_iscoroutinefunction(fn)) == (True, True)
    assert inspect.iscoroutinefunction(functools.partial(fn)) is True
    assert (inspect.iscoroutinefunction(wrapper), asyncio_iscoroutinefunction(wrapper)) == (False, False)


def test_a_marked_sync_function_stays_marked():
    f = T.call_back
    assert not inspect.iscoroutinefunction(f)
    with pytest.raises(AttributeError):
        del f._is_coroutine_marker
    try:
        inspect.markcoroutinefunction(f)
        assert inspect.iscoroutinefunction(f)
    finally:
        del f._is_coroutine_marker
    assert not inspect.iscoroutinefunction(f)


# ---------------------------------------------------------------- close() and the finaliser


async def _record(log, what, *, suspend=False, fail=None):
    log.append(what)
    if suspend:
        await asyncio.sleep(0)
    if fail:
        raise fail


def _cleanup(log, **how):
    return lambda error: _record(log, f"cleanup {type(error).__name__}", **how)


class RecordingCM:
    def __init__(self, log, suppress=False):
        self.log, self.suppress = log, suppress

    async def __aenter__(self):
        return self

    async def __aexit__(self, tp, exc, tb):
        self.log.append(f"__aexit__ {tp.__name__ if tp else None} {tb is exc.__traceback__}")
        return self.suppress


CLOSE_CASES = {
    # the clean-up completes without suspending: it runs, and close() returns None
    "with_cleanup": lambda impl, log: impl.run_with_cleanup(Suspend(log), _cleanup(log)),
    "async with": lambda impl, log: impl.run_in(RecordingCM(log), Suspend(log)),
    "suppressing async with": lambda impl, log: impl.run_in(RecordingCM(log, suppress=True), Suspend(log)),
    "except block": lambda impl, log: impl.guarded_wait(Suspend(log), log),
    "attempt lets it pass": lambda impl, log: impl.attempt_await(Suspend(log)),
    # a clean-up that suspends has ignored GeneratorExit
    "clean-up suspends": lambda impl, log: impl.run_with_cleanup(Suspend(log), _cleanup(log, suspend=True)),
    # a clean-up's own error comes out of close()
    "clean-up fails": lambda impl, log: impl.run_with_cleanup(Suspend(log), _cleanup(log, fail=OSError("cleanup"))),
    # the awaited iterator's close() fails: its error is raised at the await instead
    "inner close fails": lambda impl, log: impl.run_with_cleanup(
        Suspend(log, on_close=ValueError("inner")), _cleanup(log)
    ),
    # the same through frames the outermost awaits from C++, each closed as a coroutine of its own
    "through nested frames": lambda impl, log: impl.add_nested(Suspend(log), 2),
    "inner close fails under nested frames": lambda impl, log: impl.add_nested(
        Suspend(log, on_close=KeyError("inner")), 2
    ),
    "nested clean-up": lambda impl, log: impl.cleanup_nested(Suspend(log), _cleanup(log)),
    "nested clean-up suspends": lambda impl, log: impl.cleanup_nested(Suspend(log), _cleanup(log, suspend=True)),
    "nested clean-up fails": lambda impl, log: impl.cleanup_nested(
        Suspend(log), _cleanup(log, fail=OSError("cleanup"))
    ),
}


def close_suspended(make):
    log = []
    c = make(log)
    assert c.send(None) == "suspended"
    got = outcome(c.close)
    return got, log, inspect.getcoroutinestate(c)


@pytest.mark.parametrize("case", CLOSE_CASES)
def test_close_raises_generator_exit_in_the_frame(case):
    native = close_suspended(functools.partial(CLOSE_CASES[case], NATIVE))
    twin = close_suspended(functools.partial(CLOSE_CASES[case], TWIN))
    assert native == twin
    assert twin[1][0] == "inner closed"  # the awaited iterator is closed first, as Python does


def test_close_outcomes_are_pythons():
    # What the twins give, so that the comparison above cannot pass on two wrong answers.
    assert close_suspended(functools.partial(CLOSE_CASES["async with"], TWIN))[:2] == (
        ("returned", None),
        ["inner closed", "__aexit__ GeneratorExit True"],
    )
    assert close_suspended(functools.partial(CLOSE_CASES["clean-up suspends"], TWIN))[0] == (
        "raised",
        RuntimeError,
        "coroutine ignored GeneratorExit",
    )
    # The helper that suspended ignored GeneratorExit; the frame awaiting it ends with the error.
    got, log, state = close_suspended(functools.partial(CLOSE_CASES["nested clean-up suspends"], TWIN))
    assert (got, log, state) == (
        ("raised", RuntimeError, "coroutine ignored GeneratorExit"),
        ["inner closed", "cleanup GeneratorExit"],
        inspect.CORO_CLOSED,
    )
    got, log, _ = close_suspended(functools.partial(CLOSE_CASES["inner close fails under nested frames"], TWIN))
    assert (got, log) == (("raised", LookupError, "missing in a nested frame"), ["inner closed"])


def test_cr_await_of_a_chain_of_nested_frames_is_what_the_innermost_awaits():
    # (An `async def` chain shows its next coroutine; nested frames have no object to show.)
    c = T.add_nested(Suspend([]), 2)
    assert c.cr_await is None
    c.send(None)
    assert c.cr_await.gi_code.co_name == "__await__"
    assert c.cr_suspended and not c.cr_running
    c.close()
    assert c.cr_await is None


@pytest.mark.parametrize("case", ["with_cleanup", "async with", "except block"])
def test_the_finaliser_of_a_suspended_coroutine_runs_its_clean_up(case):
    def dropped(impl):
        log = []
        c = CLOSE_CASES[case](impl, log)
        c.send(None)
        del c
        gc.collect()
        return log

    assert dropped(NATIVE) == dropped(TWIN) != ["inner closed"]


def test_a_pending_task_dropped_with_its_loop_runs_its_clean_up():
    def dropped(impl):
        log = []
        loop = asyncio.new_event_loop()
        task = loop.create_task(impl.run_in(RecordingCM(log), asyncio.sleep(3600)))
        loop.run_until_complete(asyncio.sleep(0))
        loop.close()
        del task, loop  # asyncio logs "Task was destroyed but it is pending!"
        gc.collect()
        return log

    assert dropped(NATIVE) == dropped(TWIN) == ["__aexit__ GeneratorExit True"]


# The package's own clean-up steps, closed while they wait, against the same steps as `async def`.


class HangingClient:
    """httpx.AsyncClient's stand-in: a GET that never answers; records how the client is left."""

    log: list = []

    def __init__(self, **options):
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, tp, exc, tb):
        self.log.append(f"client left with {tp.__name__ if tp else None}")

    async def get(self, url):
        return await Suspend(self.log)


async def download_twin(e2b, path):
    url = e2b.sandbox.download_url(path)
    try:
        async with httpx.AsyncClient(timeout=30.0) as client:
            response = await client.get(url)
    except Exception:
        return None
    return response.content


def test_closing_an_e2b_download_leaves_its_client(monkeypatch):
    monkeypatch.setattr(httpx, "AsyncClient", HangingClient)

    def close_download(download):
        HangingClient.log = []
        sb = E2BSandbox()
        sb.sandbox = types.SimpleNamespace(download_url=lambda path: "http://127.0.0.1:9/" + path)
        c = download(sb, "a.txt")
        c.send(None)
        return outcome(c.close), HangingClient.log

    native = close_download(lambda sb, path: sb._download_via_url(path))
    assert native == close_download(download_twin)
    assert native == (("returned", None), ["inner closed", "client left with GeneratorExit"])


class HangingOpener:
    """The MCP transport's stand-in: its opening never ends."""

    def __init__(self, log):
        self.log = log

    def __call__(self, config):
        return self

    async def __aenter__(self):
        return await Suspend(self.log)

    async def __aexit__(self, *exc):
        self.log.append("transport left")


async def session_enter_twin(ctx):
    if ctx._exit_stack is not None:
        raise RuntimeError("The MCP session is already open")
    stack = contextlib.AsyncExitStack()
    ctx._exit_stack = stack
    try:
        return await stack.enter_async_context(mcp_session._create_streamable_http_session(ctx._config))
    except BaseException as e:
        ctx._exit_stack = None
        await stack.__aexit__(type(e), e, e.__traceback__)
        raise


def test_closing_an_mcp_session_that_is_opening_leaves_it(monkeypatch):
    def close_opening(enter):
        log = []
        monkeypatch.setattr(mcp_session, "_create_streamable_http_session", HangingOpener(log))
        ctx = mcp_session.create_session({"url": "http://127.0.0.1:9/mcp"})
        c = enter(ctx)
        c.send(None)
        got = outcome(c.close)
        again = enter(ctx)  # the session can be opened again: its failed opening was left
        again.send(None)
        again.close()
        return got, log, ctx._exit_stack

    native = close_opening(lambda ctx: ctx.__aenter__())
    assert native == close_opening(session_enter_twin)
    assert native == (("returned", None), ["inner closed", "inner closed"], None)


class HangingAgentCore:
    """aioboto3's session stand-in: the start of a code-interpreter session never answers."""

    def __init__(self, log):
        self.log = log

    def client(self, service, config=None):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.log.append(f"client closed with {exc[0]}")

    async def start_code_interpreter_session(self, **request):
        return await Suspend(self.log)


async def start_twin(sandbox):
    # The undo step of a start cut short: stop (nothing started yet), close the client, forget both.
    try:
        context = sandbox.aioboto3_session.client("bedrock-agentcore")
        sandbox._client_context = context
        sandbox._client = await context.__aenter__()
        await sandbox._client.start_code_interpreter_session()
    except BaseException:
        try:
            await sandbox._client_context.__aexit__(None, None, None)
        finally:
            sandbox._client = sandbox._client_context = None
        raise


async def test_closing_an_agentcore_start_undoes_it():
    def close_start(start):
        log = []
        sb = BedrockAgentCoreSandbox()
        sb.aioboto3_session = HangingAgentCore(log)
        c = start(sb)
        c.send(None)
        return outcome(c.close), log, sb._client, sb._client_context

    native = close_start(lambda sb: sb._ensure_started())
    assert native == close_start(start_twin)
    assert native == (("returned", None), ["inner closed", "client closed with None"], None, None)


# ---------------------------------------------------------------- throw() and cr_origin


def _unstarted(impl):
    return impl.add_after(Suspend([]), 1)


def _suspended(impl):
    c = impl.add_after(Suspend([]), 1)
    c.send(None)
    return c


def _finished(impl):
    c = impl.add_after(asyncio.sleep(0, 1), 1)
    with contextlib.suppress(StopIteration):
        c.send(None)
        c.send(None)
    return c


@pytest.mark.parametrize("state", [_unstarted, _suspended, _finished])
@pytest.mark.parametrize(
    "args",
    [
        (ValueError, ValueError("v"), "not a traceback"),
        (ValueError, None, None),
        (ValueError, ("a", "b")),
        (ValueError("v"), "value"),
        (ValueError("v"),),
        (GeneratorExit,),
        (42,),
    ],
)
def test_throw_reads_like_pythons(state, args):
    def thrown(impl):
        c = state(impl)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = outcome(c.throw, *args)
        after = inspect.getcoroutinestate(c)
        c.close()
        return got, after, [(w.category, str(w.message)) for w in caught]

    assert thrown(NATIVE) == thrown(TWIN)


def test_a_finished_coroutine_refuses_a_throw():
    assert outcome(_finished(NATIVE).throw, ValueError) == (
        "raised",
        RuntimeError,
        "cannot reuse already awaited coroutine",
    )


def _made_here(fn):
    return fn(None, 1)


def test_origin_tracking_records_where_a_coroutine_was_made():
    def made(impl):
        before = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(2)
        try:
            c = _made_here(impl.add_after)
        finally:
            sys.set_coroutine_origin_tracking_depth(before)
        origin = c.cr_origin
        gc.collect()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warnings.filterwarnings("ignore", category=ResourceWarning)
            del c
            gc.collect()
        return origin, [str(w.message) for w in caught]

    native = made(NATIVE)
    assert native == made(TWIN)
    origin, messages = native
    assert [(name, file) for file, _, name in origin] == [("_made_here", __file__), ("made", __file__)]
    assert messages[0].startswith(
        "coroutine 'add_after' was never awaited\nCoroutine created at (most recent call last)"
    )
    untracked = NATIVE.add_after(None, 1)
    assert untracked.cr_origin is None
    untracked.close()


# ---------------------------------------------------------------- the protocol's edges


@types.coroutine
def gen_coroutine(log, times=2, value=10):
    """A generator-based coroutine (`types.coroutine`), as `await` takes it: records what it meets."""
    try:
        for _ in range(times):
            log.append(("generator got", repr((yield "generator suspended"))))
    except BaseException as e:
        log.append(("generator saw", type(e).__name__))
        raise
    return value


class NoThrow:
    """An awaitable whose iterator has no throw(): a thrown exception surfaces at the await."""

    def __init__(self, log, times=2, value=20):
        self.log, self.left, self.value = log, times, value

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise StopIteration(self.value)
        self.left -= 1
        return "no-throw suspended"


async def python_level(aw):
    """A Python coroutine between the native frame and what it awaits."""
    return await aw


class BadInit(Exception):
    def __init__(self, *args):
        raise KeyError("init failed")


def traceback_of():
    try:
        raise ValueError("for its traceback")
    except ValueError as e:
        return e.__traceback__


def raised_earlier():
    try:
        raise ValueError("raised earlier")
    except ValueError as e:
        return e


# throw() arguments, hostile ones among them: each made fresh for every use.
THROWN = {
    "class": lambda: (ValueError,),
    "instance": lambda: (ValueError("v"),),
    "__init__ fails": lambda: (BadInit,),
    "__init__ fails, three arguments": lambda: (BadInit, None, traceback_of()),
    "no exception": lambda: (42,),
    "a class that is no exception": lambda: (dict,),
    "bad traceback": lambda: (ValueError, ValueError("v"), "not a traceback"),
    "instance and a value": lambda: (ValueError("v"), "value"),
    "class and a tuple": lambda: (KeyError, ("a", "b")),
    "class and an instance with a traceback": lambda: (ValueError, raised_earlier()),
    "class, value and traceback": lambda: (ValueError, "v", traceback_of()),
    "StopIteration": lambda: (StopIteration(7),),
    "StopIteration class": lambda: (StopIteration,),
    "GeneratorExit": lambda: (GeneratorExit,),
}

# What a native frame awaits, with a value the frame can add to (Suspend never ends).
LEAVES = {
    "generator __await__": lambda log: Suspend(log),
    "types.coroutine": lambda log: gen_coroutine(log),
    "iterator without throw()": lambda log: NoThrow(log),
    "sleep": lambda log: asyncio.sleep(0, 30),
}

# Chains of awaits from the coroutine a caller holds down to a leaf: native or `async def` frames
# (as `impl` gives), with Python coroutines between them.
CHAINS = {
    "one level": lambda impl, leaf: impl.add_after(leaf, 1),
    "over a Python coroutine": lambda impl, leaf: impl.add_after(python_level(leaf), 1),
    "two levels": lambda impl, leaf: impl.add_after(impl.add_after(leaf, 1), 1),
    "two levels over Python": lambda impl, leaf: impl.add_after(python_level(impl.add_after(leaf, 1)), 1),
    "in a with_cleanup": lambda impl, leaf: impl.run_with_cleanup(leaf, _cleanup([])),
    "one nested frame": lambda impl, leaf: impl.add_nested(leaf, 1),
    "two nested frames": lambda impl, leaf: impl.add_nested(leaf, 2),
    "nested frames over Python": lambda impl, leaf: impl.add_nested(python_level(impl.add_nested(leaf, 2)), 1),
    "in a nested with_cleanup": lambda impl, leaf: impl.cleanup_nested(leaf, _cleanup([])),
}


# The twin's helpers for the runtime's with_cleanup and for Coros awaited from C++: those are part
# of the frame that awaits them and have no traceback entry (src/runtime/README.md).
HELPER_FRAMES = {"_with_cleanup", "awaited", "call_cleanup", "_nested_level", "_cleanup_level"}


def frame_names(tb):
    return [f.name for f in traceback.extract_tb(tb) if f.name not in HELPER_FRAMES]


def described(e):
    """An error as a caller meets it: type, text, its traceback's frames, and its cause's."""
    frames = frame_names(e.__traceback__)[1:]
    cause = e.__cause__
    cause_frames = frame_names(cause.__traceback__) if cause is not None else None
    context = e.__context__
    return (type(e).__name__, str(e), frames, type(cause).__name__, cause_frames, type(context).__name__)


def attempt(fn, *args, let_go=None):
    """One step as the caller takes it, with the deprecation warnings it gives. Other warnings (a
    coroutine let go without being awaited) go to `let_go` when given: when a frame lets its
    arguments go differs (a Python frame's traceback keeps them), so a run compares them as a whole."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = ("returned", repr(fn(*args)))
        except StopIteration as done:
            got = ("finished", repr(done.value))
        except BaseException as e:
            got = ("raised", described(e))
    shown = [str(w.message) for w in caught if w.category is DeprecationWarning]
    if let_go is not None:
        let_go.extend((w.category.__name__, str(w.message)) for w in caught if w.category is not DeprecationWarning)
    del caught  # a kept warning would keep its source (a coroutine) alive
    return got, shown


@contextlib.contextmanager
def collected_warnings(into):
    """Every warning given in the block, as (category, text) in `into`: only the texts, since a kept
    warning message would keep its source (a coroutine) alive."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda message, category, *_, **__: into.append((category.__name__, str(message)))
        yield


def _state(c):
    return inspect.getcoroutinestate(c)


def states(impl, chain, leaf):
    """Coroutines of a chain in each state a throw() may meet."""

    def created(log):
        return CHAINS[chain](impl, LEAVES[leaf](log))

    def suspended(log):
        c = created(log)
        c.send(None)
        return c

    def finished(log):  # sent to until it ends (over a leaf that never ends, it stays suspended)
        c = created(log)
        with contextlib.suppress(BaseException):
            for _ in range(5):
                c.send(None)
        return c

    return {"created": created, "suspended": suspended, "finished": finished}


def thrown_into(impl, chain, leaf, state, thrown):
    """What a throw() into a chain in `state` gives; then the state, what the leaf met, and the
    steps after it with the warnings of the whole run (a coroutine let go without being awaited)."""
    log, let_go = [], []
    with collected_warnings(let_go):
        c = states(impl, chain, leaf)[state](log)
        log.clear()
        got = attempt(c.throw, *THROWN[thrown](), let_go=let_go)
        after = _state(c)
        steps = [attempt(c.send, None, let_go=let_go) for _ in range(2)] if after != inspect.CORO_CLOSED else []
        c.close()
        del c
        gc.collect()
    return got, after, log, (steps, sorted(let_go))


@pytest.mark.parametrize("state", ["created", "suspended", "finished"])
@pytest.mark.parametrize("chain", CHAINS)
@pytest.mark.parametrize("thrown", THROWN)
def test_hostile_throws_end_as_pythons(thrown, chain, state):
    for leaf in ("generator __await__", "types.coroutine", "iterator without throw()"):
        native = thrown_into(NATIVE, chain, leaf, state, thrown)
        assert native == thrown_into(TWIN, chain, leaf, state, thrown), leaf


def test_hostile_throws_read_as_pythons():
    # What the twins give, so that the comparison above cannot pass on two wrong answers.
    got, after, log, _ = thrown_into(
        TWIN, "over a Python coroutine", "generator __await__", "suspended", "no exception"
    )
    assert got[0][0] == "raised" and got[0][1][:3] == (
        "TypeError",
        "exceptions must be classes or instances deriving from BaseException, not int",
        ["add_after", "python_level"],
    )
    assert log == ["inner closed"]  # the innermost never ran: it was let go
    got, after, log, _ = thrown_into(
        TWIN, "over a Python coroutine", "generator __await__", "suspended", "__init__ fails"
    )
    assert got[0][1][:3] == ("KeyError", "'init failed'", ["add_after", "python_level", "__await__", "__init__"])
    assert thrown_into(TWIN, "one level", "sleep", "created", "__init__ fails")[1] == inspect.CORO_CLOSED
    assert thrown_into(TWIN, "one level", "sleep", "finished", "__init__ fails")[0][0][1][:2] == (
        "RuntimeError",
        "cannot reuse already awaited coroutine",
    )
    got = thrown_into(TWIN, "one level", "iterator without throw()", "suspended", "StopIteration")[0]
    assert got == (("finished", "9"), [])  # the await ended with the StopIteration's value


# A types.coroutine generator is awaited as `await` takes it, at every depth and in every state.
@pytest.mark.parametrize("chain", CHAINS)
def test_a_generator_based_coroutine_is_awaited(chain):
    def run(impl):
        log = []
        c = CHAINS[chain](impl, gen_coroutine(log))
        return [attempt(c.send, v) for v in (None, "a", "b")], log

    assert run(NATIVE) == run(TWIN)
    assert run(TWIN)[0][-1][0][0] == "finished"


def test_await_refuses_what_await_refuses():
    @types.coroutine
    def returns_a_generator_coroutine():
        return gen_coroutine([])

    class AwaitsAGeneratorCoroutine:
        def __await__(self):
            return gen_coroutine([])

    def plain_generator():
        yield 1

    class AwaitsAList:
        def __await__(self):
            return [1]

    for make in (AwaitsAGeneratorCoroutine, AwaitsAList, plain_generator, dict):
        native = attempt(NATIVE.add_after(make(), 1).send, None)
        assert native == attempt(TWIN.add_after(make(), 1).send, None)
        assert native[0][0] == "raised"


def _steal(impl):
    c = impl.add_after(Suspend([]), 1)
    c.send(None)
    w = c.__await__()
    got = (type(w).__name__, next(w), attempt(w.throw, KeyError("k"))[0][0], _state(c))
    again = attempt(impl.add_after(c, 1).send, None)[0]
    return got, again


def test_await_method_of_a_suspended_coroutine_gives_a_wrapper():
    native = _steal(NATIVE)
    assert native == _steal(TWIN)
    assert native[0][0] == "coroutine_wrapper"


class StopsOnAdd:
    """A value whose addition raises StopIteration: in the frame that adds it."""

    def __add__(self, other):
        raise StopIteration("stopped")


def test_pep_479_entries_stand_where_pythons_do():
    def stopped(impl):
        c = impl.add_after(impl.add_after(asyncio.sleep(0, StopsOnAdd()), 1), 1)
        c.send(None)
        return attempt(c.send, None)

    native = stopped(NATIVE)
    assert native == stopped(TWIN)
    # The frame the StopIteration left has its entry on it, not on the RuntimeError made of it.
    assert native[0][1][:5] == (
        "RuntimeError",
        "coroutine raised StopIteration",
        ["add_after"],
        "StopIteration",
        ["add_after", "__add__"],
    )


# ---- random sequences of steps against the twins


def random_run(impl, seed):
    """A random chain driven by a random sequence of send / throw / close / wrapper steps; what each
    step gives, the state after it, what the leaf met, and the warnings the run gave (a leaf that was
    never awaited, say). The choices depend on the seed alone."""
    rng = random.Random(seed)
    log = []
    record = []
    warned = []
    with collected_warnings(warned):
        c = rng.choice(list(CHAINS.values()))(impl, rng.choice(list(LEAVES.values()))(log))
        for _ in range(rng.randint(1, 6)):
            op = rng.choice(["send", "send", "throw", "throw", "close", "wrapper"])
            if op == "send":
                got = attempt(c.send, rng.choice([None, None, 5]), let_go=warned)
            elif op == "throw":
                got = attempt(c.throw, *rng.choice(list(THROWN.values()))(), let_go=warned)
            elif op == "close":
                got = attempt(c.close, let_go=warned)
            else:
                got = attempt(c.__await__().__next__, let_go=warned)
            record.append((op, got, _state(c), list(log)))
            log.clear()
        c.close()
        record.append(("closed", list(log)))
        del c
        gc.collect()
    record.append(("warned", sorted(warned)))
    return record


@pytest.mark.parametrize("block", range(40))
def test_random_sequences_match_the_twins(block):
    for seed in range(block * 25, block * 25 + 25):
        assert random_run(NATIVE, seed) == random_run(TWIN, seed), seed


# ---- at package level


class GeneratorCoroutineSandbox:
    """A sandbox whose execute_code is a generator-based coroutine (`types.coroutine`)."""

    language = "python"

    @types.coroutine
    def execute_code(self, code, files=None, timeout=None):
        yield  # one suspension, as a network round trip
        return types.SimpleNamespace(text=f"ran {code}", status=types.SimpleNamespace(value="success"), error="")


async def execute_code_twin(sandbox, outputs, code, timeout=30):
    # The execute-code tool's body, written in Python.
    result = await sandbox.execute_code(code, files=None, timeout=timeout)
    outputs.append(result.text)
    if result.status.value == "success":
        return result.text.strip() if result.text else "Code executed successfully (no output)"
    return f"Error: {result.error or result.stderr}"


async def test_the_execute_code_tool_awaits_a_generator_based_coroutine():
    from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

    native_outputs, twin_outputs = [], []
    tool = create_execute_code_tool(GeneratorCoroutineSandbox(), native_outputs)
    native = await tool.coroutine(code="print(1)")
    twin = await execute_code_twin(GeneratorCoroutineSandbox(), twin_outputs, "print(1)")
    assert (native, native_outputs) == (twin, twin_outputs) == ("ran print(1)", ["ran print(1)"])


@pytest.mark.parametrize("thrown", THROWN)
def test_a_package_coroutine_takes_a_hostile_throw_as_its_twin_does(monkeypatch, thrown):
    # An E2B download suspended in its client's GET, thrown into, against the same steps as `async def`.
    monkeypatch.setattr(httpx, "AsyncClient", HangingClient)

    def thrown_into_download(download):
        HangingClient.log = []
        sb = E2BSandbox()
        sb.sandbox = types.SimpleNamespace(download_url=lambda path: "http://127.0.0.1:9/" + path)
        c = download(sb, "a.txt")
        c.send(None)
        got = attempt(c.throw, *THROWN[thrown]())
        after = _state(c)
        c.close()
        return got, after, HangingClient.log

    native = thrown_into_download(lambda sb, path: sb._download_via_url(path))
    twin = thrown_into_download(download_twin)
    assert repr(native) == repr(twin).replace("download_twin", "_download_via_url")  # the frames' names
