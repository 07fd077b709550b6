"""The runtime's promises, shown against real asyncio, inspect, pydantic and LangChain."""

import asyncio
import gc
import inspect
import logging
import sys
import types
import typing
import warnings
import weakref

import _vorn_runtime_testing as T
import pydantic
import pytest
from langchain_core.tools import tool
from support.awaiting import await_refusal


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
    gc.collect()  # what earlier tests in this process left behind warns now, not below
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", category=ResourceWarning)  # others' unclosed streams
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


class Yield:
    """Suspends once, yielding what it was given."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return (yield self.value)


class SuspendingExitCM:
    async def __aenter__(self):
        return self

    async def __aexit__(self, typ, exc, tb):
        got = await Yield("in __aexit__")
        return ("aexit's own value", got)


async def twin_await_in_cm(cm, aw):
    async with cm:
        await aw


async def _ready():
    return None


def _at_exit_suspension(fn):
    """The coroutine suspended in __aexit__, what it yielded, and the Python coroutines it awaits
    there (the runtime's own nested coroutines in between are not Python's)."""
    coro = fn(SuspendingExitCM(), _ready())
    yielded = coro.send(None)
    chain, waited = [], coro.cr_await
    while waited is not None and hasattr(waited, "cr_await"):
        if inspect.iscoroutine(waited):
            chain.append(waited.cr_code.co_name)
        waited = waited.cr_await
    return coro, yielded, chain, type(waited).__name__


@pytest.mark.parametrize("step", ["send", "throw", "close"])
def test_a_normal_exit_awaits_aexit_as_async_with_does(step):
    outcomes = []
    for fn in (T.await_in_cm, twin_await_in_cm):
        coro, *seen = _at_exit_suspension(fn)
        try:
            if step == "send":
                coro.send("sent")
            elif step == "throw":
                coro.throw(ValueError("thrown"))
            else:
                coro.close()
            seen.append(("no stop",))
        except StopIteration as e:
            seen.append(("returned", e.value))
        except ValueError as e:
            seen.append(("raised", str(e)))
        outcomes.append(seen)
    assert outcomes[0] == outcomes[1]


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
        (lambda: T.attempt_await(42), ("error", TypeError, await_refusal(42))),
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


def _module_getattr(name):
    if name == "patched_target":
        return "from __getattr__"
    raise AttributeError(name)


# What sys.modules holds under the module's name at the read, and what the read gives: as
# `getattr(sys.modules[name], "patched_target")` does.
LATE_MODULE_SHAPES = {
    "another module object": lambda: types.SimpleNamespace(patched_target="another"),
    "a module without the name": lambda: types.ModuleType("_vorn_runtime_testing"),
    "a module whose __getattr__ gives it": lambda: _with_getattr(types.ModuleType("_vorn_runtime_testing")),
    "None": lambda: None,
}


def _with_getattr(module):
    module.__getattr__ = _module_getattr
    return module


@pytest.mark.parametrize("shape", list(LATE_MODULE_SHAPES))
def test_late_names_read_what_sys_modules_holds(monkeypatch, shape):
    monkeypatch.setitem(sys.modules, T.__name__, LATE_MODULE_SHAPES[shape]())

    def twin():
        return sys.modules[T.__name__].patched_target

    try:
        expected = ("returned", twin())
    except AttributeError as e:
        expected = ("raised", type(e), str(e))
    try:
        got = ("returned", T.read_late())
    except AttributeError as e:
        got = ("raised", type(e), str(e))
    assert got == expected


def test_late_names_of_a_module_gone_from_sys_modules(monkeypatch):
    monkeypatch.delitem(sys.modules, T.__name__)
    with pytest.raises(SystemError, match="^module not imported: _vorn_runtime_testing$"):
        T.read_late()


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


@pytest.mark.parametrize(
    "name, returns",
    [
        ("ident", lambda: T.Point),  # a method
        ("origin", lambda: T.Point),  # a classmethod
        ("norm1", lambda: int),  # an annotation of its own stays
    ],
)
def test_a_member_said_to_return_its_class_names_the_class(name, returns):
    fn = inspect.unwrap(getattr(T.Point, name))
    fn = getattr(fn, "__func__", fn)
    assert inspect.signature(fn).return_annotation is returns()
    assert fn.__annotations__["return"] is returns()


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


# ---------------------------------------------------------------- frame locals and calls


class _Owner:
    """Holds the task that runs a coroutine; the coroutine waits on a future that holds the owner."""

    def wait(self, kept=None):
        fut = asyncio.get_running_loop().create_future()
        fut.owner = self
        return fut

    def fail(self):
        owner = self  # noqa: F841 (kept in the raising frame, reached through the traceback)
        raise ValueError("kept")


async def _python_keep_locals(owner):
    x = owner
    y = [x]
    await x.wait()
    return y


async def _python_keep_error(owner):
    try:
        owner.fail()
    except Exception as e:
        err = e
    await owner.wait()
    return err


async def _python_keep_keyword(owner):
    await owner.wait(kept=owner)


async def _python_keep_nested(owner):
    return await _python_keep_locals(owner)


async def _passes_to_collect(make) -> int | None:
    """How many collections 300 tasks take to go, each suspended on a future of the owner that
    holds it (None: more than three). One up to 3.14; 3.15.2 takes two for an `async def` that
    keeps a caught exception."""
    refs = []
    for _ in range(300):
        owner = _Owner()
        owner.task = asyncio.ensure_future(make(owner))
        refs.append(weakref.ref(owner))
        del owner
    await asyncio.sleep(0)  # every task starts and suspends on its owner's future
    for passes in range(1, 4):
        gc.collect()
        if all(r() is None for r in refs):
            return passes
    return None


@pytest.mark.parametrize(
    "native, twin",
    [
        (T.keep_locals, _python_keep_locals),
        (T.keep_error, _python_keep_error),
        (T.keep_keyword, _python_keep_keyword),
        (T.keep_nested, _python_keep_nested),
    ],
    ids=["locals", "kept error", "keyword", "locals of a nested frame"],
)
async def test_a_task_whose_frame_holds_its_owner_is_collected_as_the_async_def_twins(native, twin):
    gc.collect()
    destroyed = T.destroyed_count()
    native_passes = await _passes_to_collect(native)
    assert T.destroyed_count() - destroyed == 300
    twin_passes = await _passes_to_collect(twin)
    assert twin_passes is not None, "the scenario itself keeps the async def twins alive"
    assert native_passes is not None and native_passes <= twin_passes, (native_passes, twin_passes)


async def _ok(v):
    await asyncio.sleep(0)
    return v


async def _boom(exc):
    await asyncio.sleep(0)
    raise exc


def _recording_cleanup(seen, fail=None):
    async def cleanup(error):
        seen.append(error)
        await asyncio.sleep(0)
        if fail:
            raise fail

    return cleanup


async def test_cleanup_runs_on_every_way_out():
    seen = []
    assert await T.run_with_cleanup(_ok(5), _recording_cleanup(seen)) == 5
    assert seen == [None]

    seen.clear()
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        await T.run_with_cleanup(_boom(err), _recording_cleanup(seen))
    assert info.value is err and seen == [err]

    seen.clear()
    task = asyncio.ensure_future(T.run_with_cleanup(asyncio.sleep(10), _recording_cleanup(seen)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [type(e) for e in seen] == [asyncio.CancelledError]

    # An error of the clean-up itself wins, chained to the body's as in a `finally` block.
    seen.clear()
    with pytest.raises(OSError) as info:
        await T.run_with_cleanup(_boom(err), _recording_cleanup(seen, OSError("cleanup")))
    assert info.value.__context__ is err


def _python_unpack3(value):
    a, b, c = value
    return a, b, c


class _List(list):
    pass


@pytest.mark.parametrize(
    "value",
    [
        None,
        5,
        [1, 2],
        [1, 2, 3],
        [1, 2, 3, 4],
        (1, 2, 3, 4),
        _List([1, 2, 3, 4]),
        "abc",
        "abcd",
        iter(range(3)),
        {"a": 1},
        {"a": 1, "b": 2, "c": 3, "d": 4},
    ],
)
def test_unpacking_reads_like_pythons(value):
    def outcome(fn, v):
        try:
            return fn(v)
        except Exception as e:
            return type(e), str(e)

    if hasattr(value, "__next__"):
        assert T.unpack3(iter(range(3))) == _python_unpack3(iter(range(3)))
    else:
        assert outcome(T.unpack3, value) == outcome(_python_unpack3, value)


def _target(*args, **kwargs):
    return args, kwargs


class _Target:
    def method(self, *args, **kwargs):
        return self, args, kwargs


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ((), {"x": 3})),
        ((1, 2), {"y": 4}, ((1, 2), {"x": 3, "y": 4})),
        ((), {"x": 9}, (TypeError, "test_runtime._target() got multiple values for keyword argument 'x'")),
        ((), {1: 2}, (TypeError, "keywords must be strings")),
        (5, {}, (TypeError, "test_runtime._target() argument after * must be an iterable, not int")),
        ((), 5, (TypeError, "test_runtime._target() argument after ** must be a mapping, not int")),
    ],
)
def test_calls_spread_and_refuse_repeated_keywords_as_python_does(args, kwargs, expected):
    try:
        got = T.call_spread(_target, args, kwargs)
    except TypeError as e:
        got = (type(e), str(e))
    assert got == expected


def test_calls_pass_keywords_by_name():
    assert T.call_keywords(_target) == ((1,), {"x": 2})
    obj = _Target()
    assert T.call_method_keywords(obj, "method") == (obj, (), {"x": 2})


def test_a_guard_keeps_the_steps_error():
    def cleanup():
        raise OSError("cleanup failed")

    with pytest.raises(ValueError, match="step"):
        T.guarded_step(cleanup)


def test_an_error_raised_while_handling_another_is_chained():
    inner = KeyError("inner")

    def fail():
        raise inner

    with pytest.raises(RuntimeError) as info:
        T.raise_while_handling(fail)
    assert info.value.__context__ is inner and info.value.__cause__ is None


def test_a_dropped_logger_lets_go_of_its_logger():
    name = "vorn.test.dropped"
    target = logging.getLogger(name)
    before = sys.getrefcount(target)
    for _ in range(100):
        T.drop_logger(name)
    assert sys.getrefcount(target) == before


async def test_a_second_await_of_a_coroutine_being_awaited_is_refused():
    coro = T.hold_and_wait(asyncio.sleep(10), None)
    first = asyncio.ensure_future(coro)
    await asyncio.sleep(0)

    async def second():
        await coro

    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await second()
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first


def test_a_coroutine_brought_back_by_its_finaliser_stays_tracked():
    stash = []

    class Resurrect:
        """An awaitable whose iterator, closed with its coroutine, keeps that coroutine."""

        def __await__(self):
            return self

        def __next__(self):
            return None

        def send(self, value):
            return None

        def close(self):
            stash.append(self.coro)

    aw = Resurrect()
    aw.coro = T.hold_and_wait(aw, None)
    aw.coro.send(None)
    aw = None
    gc.collect()
    (coro,) = stash
    assert gc.is_tracked(coro)
    stash.clear()


def test_native_functions_pickle_and_copy_like_defs():
    import copy
    import pickle

    for fn in (T.add_after, T.noop, T.Point.norm1):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn


async def test_closures_keep_their_objects_where_the_collector_sees_them():
    class Holder:
        pass

    refs = []
    for make in (T.make_closure, T.make_coroutine_closure):
        for _ in range(100):
            holder = Holder()
            holder.fn = make(holder)
            refs.append(weakref.ref(holder))
        del holder
    gc.collect()
    assert [r for r in refs if r() is not None] == []

    kept = object()
    assert T.make_closure(kept)() is kept
    assert await T.make_coroutine_closure(kept)(value_later(1)) is kept
    # A coroutine holds the objects while it runs, even if its function is dropped.
    coro = T.make_coroutine_closure(kept)(value_later(2))
    gc.collect()
    assert await coro is kept

    import copy
    import pickle

    fn = T.make_closure(kept)
    assert copy.deepcopy(fn) is fn
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(fn)


class _Manager:
    def __init__(self, suppress):
        self.suppress, self.exits = suppress, []

    async def __aenter__(self):
        return self

    async def __aexit__(self, typ, exc, tb):
        self.exits.append(exc)
        return self.suppress


async def test_a_block_run_in_async_with_honours_suppression():
    cm = _Manager(suppress=False)
    assert await T.run_in(cm, _ok(3)) == 3 and cm.exits == [None]
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        await T.run_in(cm, _boom(err))
    assert info.value is err and cm.exits[-1] is err
    quiet = _Manager(suppress=True)
    assert await T.run_in(quiet, _boom(err)) is None and quiet.exits == [err]


# ---------------------------------------------------------------- native state a Python value owns


class Owner:
    pass


@pytest.mark.parametrize(
    "drop",
    [
        lambda o: setattr(o, "state", None),  # the attribute replaced
        lambda o: delattr(o, "state"),
        lambda o: o.__dict__.clear(),
    ],
    ids=["replaced", "deleted", "dict cleared"],
)
def test_held_state_goes_with_the_value_that_owns_it(drop):
    owner = Owner()
    owner.state = T.held_wrap(7)
    freed = T.held_freed()
    assert T.held_value(owner.state) == 7
    drop(owner)
    assert T.held_freed() == freed + 1


def test_held_state_of_an_instance_in_a_cycle_is_collected():
    owner = Owner()
    owner.state, owner.me = T.held_wrap(1), owner
    freed = T.held_freed()
    del owner
    gc.collect()
    assert T.held_freed() == freed + 1


@pytest.mark.parametrize(
    "value",
    [None, 7, "state", object(), T.held_wrap(7, other=True)],
    ids=["None", "int", "str", "object", "other holder"],
)
def test_held_finds_nothing_in_a_value_of_another_kind(value):
    assert T.held_value(value) is None
