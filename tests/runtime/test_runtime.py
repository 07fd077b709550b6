"""The runtime's promises, shown against real asyncio, inspect, pydantic and LangChain."""

import asyncio
import gc
import inspect
import logging
import sys
import typing
import warnings
import weakref

import _vorn_runtime_testing as T
import pydantic
import pytest
from langchain_core.tools import tool


async def value_later(v):
    await asyncio.sleep(0)
    return v


# ---------------------------------------------------------------- coroutines


async def test_awaited_directly_and_as_tasks():
    assert await T.add_after(value_later(10), 5) == 16
    assert await asyncio.create_task(T.add_after(value_later(1), 2, y=3)) == 6
    assert await asyncio.ensure_future(T.add_after(value_later(0), 0)) == 1
    assert await asyncio.gather(T.add_after(value_later(1), 1), T.add_after(value_later(2), 2)) == [3, 5]


async def test_is_a_coroutine_to_asyncio_and_inspect():
    c = T.add_after(None, 1)
    try:
        assert asyncio.iscoroutine(c)
        assert inspect.getcoroutinestate(c) == inspect.CORO_CREATED
        assert c.__name__ == "add_after" and c.__qualname__ == "add_after"
    finally:
        c.close()
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED


async def test_states_and_task_repr_while_suspended():
    log = []
    task = asyncio.create_task(T.guarded_wait(asyncio.sleep(10), log))
    await asyncio.sleep(0)
    coro = task.get_coro()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert coro.cr_await is not None
    assert "guarded_wait" in repr(task)
    assert task.get_stack()  # asyncio walks cr_frame
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cancellation_reaches_the_cpp_frame_and_runs_destructors():
    log = []
    destroyed = T.destroyed_count()
    task = asyncio.create_task(T.guarded_wait(asyncio.sleep(10), log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["CancelledError"]
    assert T.destroyed_count() == destroyed + 1

    with pytest.raises(TimeoutError):
        await asyncio.wait_for(T.guarded_wait(asyncio.sleep(10), log), 0.01)
    assert log == ["CancelledError", "CancelledError"]


async def test_close_of_a_suspended_coroutine_closes_the_inner_awaitable():
    inner_closed = []

    async def inner():
        try:
            await asyncio.sleep(10)
        finally:
            inner_closed.append(True)

    destroyed = T.destroyed_count()
    c = T.guarded_wait(inner(), [])
    fut = c.send(None)  # runs to the first suspension
    assert isinstance(fut, asyncio.Future)
    c.close()
    fut.cancel()
    assert inner_closed == [True]
    assert T.destroyed_count() == destroyed + 1
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED


async def test_exceptions_flow_both_ways_with_chaining():
    async def boom():
        raise KeyError("k")

    with pytest.raises(ValueError, match="wrapped") as info:
        await T.reraise_from(boom(), "wrapped")
    assert isinstance(info.value.__cause__, KeyError)
    assert await T.reraise_from(value_later(1), "x") == "no error"
    # A BaseException is not caught by an Exception handler in C++.
    with pytest.raises(KeyboardInterrupt):
        await T.reraise_from(_raise(KeyboardInterrupt()), "x")


async def _raise(exc):
    raise exc


def test_never_awaited_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        T.add_after(None, 1)
        gc.collect()
    assert [str(w.message) for w in caught] == ["coroutine 'add_after' was never awaited"]
    assert caught[0].category is RuntimeWarning


def test_reuse_and_bad_send():
    async def run_twice():
        c = T.add_after(value_later(1), 1)
        await c
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await c

    asyncio.run(run_twice())
    c = T.add_after(None, 1)
    with pytest.raises(TypeError, match="just-started"):
        c.send(1)
    c.close()


async def test_async_with_hands_a_raised_traceback_to_exit_every_time():
    seen = []

    class CM:
        async def __aenter__(self):
            return self

        async def __aexit__(self, typ, exc, tb):
            seen.append((typ, tb is exc.__traceback__))
            return False

    for _ in range(20):
        with pytest.raises(KeyError):
            await T.await_in_cm(CM(), _raise(KeyError("k")))
    gc.collect()
    assert seen == [(KeyError, True)] * 20


async def test_async_with_and_async_for():
    events = []

    class CM:
        async def __aenter__(self):
            events.append("enter")
            return "value"

        async def __aexit__(self, typ, exc, tb):
            events.append(typ)
            return self.suppress

    cm = CM()
    cm.suppress = False
    assert await T.use_cm(cm) == "value"
    with pytest.raises(RuntimeError, match="body failed"):
        await T.use_cm(cm, True)
    cm.suppress = True
    assert await T.use_cm(cm, True) == "value"
    assert events == ["enter", None, "enter", RuntimeError, "enter", RuntimeError]
    with pytest.raises(TypeError, match="asynchronous context manager"):
        await T.use_cm(object())

    async def agen():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    assert await T.collect(agen()) == [0, 1, 2]


def test_a_caught_error_can_be_raised_again_from_copies():
    def fail():
        raise KeyError("k")

    first, second = T.raise_caught_twice(fail)
    assert first is second and isinstance(first, KeyError) and first.__traceback__ is not None


def test_cpp_exceptions_become_python_errors():
    with pytest.raises(RuntimeError, match="boom"):
        T.cpp_throw("runtime")
    with pytest.raises(TypeError) as info:
        T.cpp_throw("cast")
    assert "C++" not in str(info.value) and "pybind11" not in str(info.value.args)
    with pytest.raises(RuntimeError):
        T.cpp_throw("other")


class _Pause:
    def __await__(self):
        yield


async def _python_hold_and_wait(aw, owner):
    await aw
    return owner


def _suspended_in_a_cycle(make):
    class Owner:
        pass

    owner = Owner()
    owner.coro = make(_Pause(), owner)
    owner.coro.send(None)
    return weakref.ref(owner)


@pytest.mark.parametrize("make", [T.hold_and_wait, _python_hold_and_wait], ids=["native", "async def"])
def test_a_coroutine_in_a_cycle_through_its_arguments_is_collected(make):
    destroyed = T.destroyed_count()
    refs = [_suspended_in_a_cycle(make) for _ in range(2000)]
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    if make is T.hold_and_wait:
        assert T.destroyed_count() - destroyed == 2000  # every C++ frame's destructors ran


async def test_a_task_held_by_its_own_argument_is_collected():
    class Owner:
        pass

    destroyed = T.destroyed_count()
    refs = []
    for _ in range(200):
        owner = Owner()
        owner.task = asyncio.ensure_future(T.hold_and_wait(asyncio.get_running_loop().create_future(), owner))
        refs.append(weakref.ref(owner))
        del owner
    await asyncio.sleep(0)  # every task starts and suspends on its future
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    assert T.destroyed_count() - destroyed == 200


# ---------------------------------------------------------------- helpers


async def _fails(exc):
    raise exc


async def _returns(v):
    return v


def _raise_now(exc):
    raise exc


@pytest.mark.parametrize(
    "run, expected",
    [
        (lambda: T.attempt_await(_returns(7)), ("ok", 7)),
        (lambda: T.attempt_await(_fails(KeyError("k"))), ("error", KeyError, "'k'")),
        (lambda: T.attempt_await(42), ("error", TypeError, "object int can't be used in 'await' expression")),
        (lambda: T.attempt_made(lambda: _returns("v")), ("ok", "v")),
        (lambda: T.attempt_made(lambda: _raise_now(ValueError("before"))), ("error", ValueError, "before")),
    ],
)
async def test_attempt_keeps_ordinary_errors(run, expected):
    got = await run()
    if expected[0] == "ok":
        assert got == expected
    else:
        assert got[0] == "error" and type(got[1]) is expected[1] and got[2] == expected[2]


@pytest.mark.parametrize("exc", [asyncio.CancelledError(), KeyboardInterrupt()])
async def test_attempt_lets_cancellation_through(exc):
    with pytest.raises(type(exc)):
        await T.attempt_await(_fails(exc))
    with pytest.raises(type(exc)):
        await T.attempt_made(lambda: _raise_now(exc))
    with pytest.raises(type(exc)):
        T.attempt_sync(lambda: _raise_now(exc))
    assert T.attempt_sync(lambda: _raise_now(OSError("disk")))[2] == "disk"
    assert T.attempt_sync(lambda: 3) == ("ok", 3)


def test_logger_formats_python_objects_into_one_str(caplog):
    caplog.set_level(logging.WARNING, logger="vorn.test.format")
    T.log_formatted("vorn.test.format", "caf\u00e9 \ud800", {"k": "{}"})
    (record,) = caplog.records
    assert record.msg == "caf\u00e9 \ud800 / {'k': '{}'}" and isinstance(record.msg, str) and record.args == ()


def test_late_names_are_looked_up_at_each_use(monkeypatch):
    assert T.read_late() == "original"
    monkeypatch.setattr(T, "patched_target", "patched")
    assert T.read_late() == "patched"


# ---------------------------------------------------------------- functions


def test_signature_annotations_and_binding():
    sig = inspect.signature(T.signature_probe)
    assert str(sig) == "(a: str, b: int | None = None, *rest, flag: bool = True, **extra) -> str"
    assert typing.get_type_hints(T.signature_probe)["a"] is str
    assert T.signature_probe("x", 1, 2, 3, flag=False, z=5) == ("x", 1, (2, 3), False, {"z": 5})
    assert inspect.iscoroutinefunction(T.add_after)
    assert not inspect.iscoroutinefunction(T.signature_probe)
    assert T.add_after.__module__ == "_vorn_runtime_testing" and T.add_after.__doc__ == "Adds."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: T.signature_probe(), "signature_probe() missing 1 required positional argument: 'a'"),
        (lambda: T.signature_probe("a", b=1, a=2), "signature_probe() got multiple values for argument 'a'"),
        (lambda: T.add_after(1, 2, 3, 4), "add_after() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: T.add_after(1, 2, z=1), "add_after() got an unexpected keyword argument 'z'"),
    ],
)
def test_call_errors_read_like_pythons(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_methods_bind_like_functions():
    class Holder:
        probe = T.signature_probe
        add = classmethod(T.signature_probe)

    h = Holder()
    assert inspect.ismethod(h.probe)
    assert h.probe(1)[0] is h
    assert Holder.add()[0] is Holder


async def test_langchain_tool_from_a_cpp_coroutine():
    t = tool(description="Adds numbers")(T.add_after)
    assert t.name == "add_after"
    assert t.coroutine is T.add_after and t.func is None
    schema = t.tool_call_schema.model_json_schema()
    assert schema["required"] == ["aw", "x"]
    assert schema["properties"]["y"] == {"default": 1, "title": "Y", "type": "integer"}
    assert await t.ainvoke({"aw": value_later(1), "x": 2}) == 4


# ---------------------------------------------------------------- classes


def test_pydantic_model_with_native_members():
    p = T.Point(x=1, y=2)
    assert p.norm1() == 3
    assert T.Point.origin() == T.Point(x=0)
    assert list(T.Point.model_fields) == ["x", "y"]
    assert T.Point.__module__ == "_vorn_runtime_testing" and T.Point.__doc__ == "A point."
    with pytest.raises(pydantic.ValidationError, match="x must not be negative"):
        T.Point(x=-1)


def test_enum_and_typed_dict():
    assert [c.value for c in T.Color] == ["red", "blue"]
    assert T.Movie.__total__ is False
    assert T.Movie.__annotations__ == {"title": str, "year": int}
    assert typing.is_typeddict(T.Movie)


async def test_logger_is_the_named_stdlib_logger(caplog):
    caplog.set_level(logging.DEBUG, logger="vorn.test.logger")
    await T.log_levels("vorn.test.logger")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("vorn.test.logger", "DEBUG", "d"),
        ("vorn.test.logger", "INFO", "i"),
        ("vorn.test.logger", "WARNING", "w"),
        ("vorn.test.logger", "ERROR", "e"),
    ]


# ---------------------------------------------------------------- modules


def test_version_is_the_projects():
    import tomllib
    from pathlib import Path

    import vorn_tools

    pyproject = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text(encoding="utf-8"))
    assert vorn_tools.__version__ == pyproject["project"]["version"]


def test_package_tree_is_walkable():
    import pkgutil

    import vorn_tools

    names = {m.name for m in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools.", onerror=lambda n: None)}
    assert {
        "vorn_tools.code_interpreter",
        "vorn_tools.code_interpreter.code_sandbox",
        "vorn_tools.code_interpreter.code_sandbox.models",
    } <= names


# ---------------------------------------------------------------- references


async def _raises_key_error():
    raise KeyError("k")


@pytest.mark.parametrize(
    "use",
    [
        pytest.param(lambda arg: T.signature_probe(arg, None, arg, flag=arg, extra=arg), id="sync call"),
        pytest.param(lambda arg: asyncio.run(T.add_after(value_later(arg), 1, y=1)), id="coroutine"),
        pytest.param(lambda arg: T.add_after(arg, 1).close(), id="closed unstarted"),
        pytest.param(
            lambda arg: _swallow(lambda: asyncio.run(T.reraise_from(_raises_key_error(), "x")), ValueError),
            id="error path",
        ),
        pytest.param(
            lambda arg: _swallow(lambda: T.signature_probe(arg, 1, zz=arg, b=arg), TypeError), id="binding error"
        ),
    ],
)
def test_no_reference_is_leaked(use):
    arg = 12345678901234567890  # a private int object, so its count is ours alone
    use(arg)
    gc.collect()
    before = sys.getrefcount(arg)
    for _ in range(50):
        use(arg)
    gc.collect()
    assert sys.getrefcount(arg) == before


def _swallow(fn, exc):
    try:
        fn()
    except exc:
        pass
