"""An error that native code raises and handles inside one call is let go when the same code
written as `def` / `async def` lets it go: the runtime's note of where it was raised (the line of
its traceback entry) keeps neither it nor its context's frames and their locals once the call or
coroutine step returned, on a thread that goes on or on one that has ended; and a later error is
never shown at its line."""

from __future__ import annotations

import asyncio
import gc
import shlex
import threading
import traceback
import types
import weakref
from unittest.mock import AsyncMock

import _vorn_runtime_testing as T
import pytest

from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox


class Held:
    """A local of the frame that raised: alive as long as that frame is."""


def failing(refs):
    """Raises with a local that the error's traceback keeps (through its frame)."""
    held = Held()
    refs.append(weakref.ref(held))
    raise KeyError("failed")


def handle_inside(fn):
    try:
        try:
            fn()
        except Exception:
            raise RuntimeError("while handling")  # noqa: B904 (the twin of a raise in a C++ catch block)
    except RuntimeError:
        pass


async def handle_inside_then(fn, aw):
    handle_inside(fn)
    return await aw


NATIVE = types.SimpleNamespace(handle_inside=T.handle_inside, handle_inside_then=T.handle_inside_then)
TWIN = types.SimpleNamespace(handle_inside=handle_inside, handle_inside_then=handle_inside_then)


def in_a_call(impl, refs):
    impl.handle_inside(lambda: failing(refs))


def in_a_nested_call(impl, refs):
    T.call_back(lambda _: impl.handle_inside(lambda: failing(refs)), None)


def in_a_suspended_step(impl, refs):
    c = impl.handle_inside_then(lambda: failing(refs), asyncio.sleep(0))
    c.send(None)
    refs.append(c)  # kept suspended while the local is looked at


def in_a_finished_coroutine(impl, refs):
    c = impl.handle_inside_then(lambda: failing(refs), asyncio.sleep(0, "done"))
    c.send(None)
    try:
        c.send(None)
    except StopIteration:
        pass


def in_a_thread_that_ended(impl, refs):
    thread = threading.Thread(target=impl.handle_inside, args=(lambda: failing(refs),))
    thread.start()
    thread.join()


WAYS = {
    "a call": in_a_call,
    "a call inside another native call": in_a_nested_call,
    "a coroutine step that suspended": in_a_suspended_step,
    "a coroutine that finished": in_a_finished_coroutine,
    "a thread that ended": in_a_thread_that_ended,
}


def still_held(impl, way):
    refs = []
    gc.disable()  # freed as the twin's are, by their counts alone
    try:
        WAYS[way](impl, refs)
        return refs[0]() is not None
    finally:
        gc.enable()
        for r in refs[1:]:
            r.close()


@pytest.mark.parametrize("way", WAYS)
def test_an_error_handled_inside_a_call_is_let_go_with_it(way):
    assert still_held(NATIVE, way) is still_held(TWIN, way) is False


def test_a_later_error_is_not_shown_at_the_handled_ones_line():
    T.handle_inside(lambda: failing([]))  # its raise is in the test module's source

    def fail(x):
        raise ValueError("later")

    with pytest.raises(ValueError) as info:
        T.call_back(fail, None)
    entry = traceback.extract_tb(info.value.__traceback__)[1]
    assert (entry.name, entry.lineno) == ("call_back", 1)  # a call's error: its function's first line


def source_line(entry):
    path = __file__.rsplit("/tests/", 1)[0] + "/tests/native/" + entry.filename
    with open(path) as f:
        return f.read().splitlines()[entry.lineno - 1]


def test_the_raise_line_outlives_native_calls_made_on_the_way_out():
    # guarded_step raises, and its clean-up (run as the error leaves) calls native code that returns.
    with pytest.raises(ValueError) as info:
        T.guarded_step(T.noop)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert 'raise(PyExc_ValueError, "step")' in source_line(entry)


async def others_handle_their_own_errors(turns):
    """Another task whose native calls raise and handle errors of their own meanwhile."""
    for _ in range(turns):
        T.handle_inside(lambda: failing([]))
        await asyncio.sleep(0)


async def entry_after_a_suspending_clean_up(make):
    other = asyncio.ensure_future(others_handle_their_own_errors(4))
    with pytest.raises(Exception) as info:
        await make()
    await other
    return traceback.extract_tb(info.value.__traceback__)[-1]


async def test_the_raise_line_outlives_a_clean_up_that_suspends():
    entry = await entry_after_a_suspending_clean_up(lambda: T.raise_before_cleanup(lambda: asyncio.sleep(0)))
    assert entry.name == "raise_before_cleanup"
    assert 'raise(PyExc_ValueError, "in body")' in source_line(entry)


class SuspendingExit:
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await asyncio.sleep(0)


async def test_the_raise_line_outlives_an_aexit_that_suspends():
    entry = await entry_after_a_suspending_clean_up(lambda: T.use_cm(SuspendingExit(), True))
    assert entry.name == "use_cm"
    assert 'raise(PyExc_RuntimeError, "body failed")' in source_line(entry)


# ---------------------------------------------------------------- at package level


def package_name_errors():
    return [o for o in gc.get_objects() if isinstance(o, TypeError) and "package name must be str" in str(o)]


async def install_twin(sandbox):
    # E2BSandbox._install_language_dependencies, written in Python (its failure is logged, not raised).
    try:
        for name in sandbox.additional_packages:
            if not isinstance(name, str):
                raise TypeError(f"package name must be str, not {type(name).__name__}")
        await sandbox.commands.run("pip install " + " ".join(map(shlex.quote, sandbox.additional_packages)))
    except Exception:
        pass


@pytest.mark.parametrize("install", [E2BSandbox._install_language_dependencies, install_twin], ids=["native", "twin"])
async def test_a_refused_package_name_is_let_go_after_the_installation(install):
    sandbox = E2BSandbox()
    sandbox.sandbox = object()
    sandbox.commands = types.SimpleNamespace(run=AsyncMock())
    sandbox.additional_packages = ["ok", 42]
    await install(sandbox)
    sandbox.commands.run.assert_not_awaited()
    assert package_name_errors() == []
