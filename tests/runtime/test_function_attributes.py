"""Functions the package makes at run time read, to introspection, as the same closure written in Python.

Each native function below shares its definition (signature, names, code object) with every other made by
the same code, and makes what only introspection reads on its first read; each row puts two of them beside
two Python closures made by a twin factory, and both sides must answer alike.
"""

# No `from __future__ import annotations`: the twins' annotations are the objects themselves, as the package's are.
import functools
import importlib
import inspect
import io
import pkgutil
import pydoc
import typing

import _vorn_runtime_testing as T
import pytest
from mcp import types

import vorn_tools
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.tool import MCPTool


class EchoSandbox(BaseSandbox):
    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout=code)

    async def download_file(self, file_path):
        return None

    async def terminate(self):
        return None


def py_make_closure(x):
    def get():
        return x

    return get


def py_make_coroutine_closure(x):
    async def get(aw):
        await aw
        return x

    return get


def py_execute_code_tool(sandbox):
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        return (await sandbox.execute_code(code, timeout=timeout)).text

    return execute_code_tool


TOOL_RESULT = tuple[str | list[str], list[types.ImageContent | types.EmbeddedResource] | None]


def py_call_tool(tool):
    async def call_tool(**arguments) -> TOOL_RESULT:
        """Call the MCP tool on its server with the given arguments."""
        return tool, arguments

    return call_tool


CONFIG = {"url": "http://127.0.0.1:9/mcp"}
RECORD = MCPTool(name="echo", parameters={"type": "object"})

# (native factory, Python twin factory, arguments of one call)
ROWS = [
    pytest.param(lambda: T.make_closure(1), lambda: py_make_closure(1), (), id="closure"),
    pytest.param(
        lambda: T.make_coroutine_closure(1), lambda: py_make_coroutine_closure(1), (None,), id="coroutine closure"
    ),
    pytest.param(
        lambda: create_execute_code_tool(EchoSandbox(), [], None).coroutine,
        lambda: py_execute_code_tool(EchoSandbox()),
        ("1",),
        id="execute-code tool",
    ),
    pytest.param(
        lambda: LangchainMCPClient({"server": CONFIG})._process_tool(RECORD, CONFIG).coroutine,
        lambda: py_call_tool(RECORD),
        (),
        id="MCP tool",
    ),
]


def error_text(step):
    try:
        step()
    except Exception as e:
        return type(e), str(e)
    return None


def own_attributes(make, args):
    """What one function made by `make` sets for itself, and what another made by it keeps."""
    f, g = make(), make()
    name, qualname, doc = g.__name__, g.__qualname__, g.__doc__
    seen = {
        "annotations cached": f.__annotations__ is f.__annotations__,
        "annotations shared": f.__annotations__ is g.__annotations__,
        "bad name": error_text(lambda: setattr(f, "__name__", 1)),
        "name deleted": error_text(lambda: delattr(f, "__qualname__")),
        "bad annotations": error_text(lambda: setattr(f, "__annotations__", 1)),
    }
    f.__name__, f.__qualname__, f.__doc__, f.__module__ = "renamed", "Owner.renamed", "Doc.", "elsewhere"
    f.__annotations__["extra"] = int
    seen["set"] = (f.__name__, f.__qualname__, f.__doc__, f.__module__, f.__annotations__.get("extra"))
    seen["repr"] = repr(f).startswith("<function Owner.renamed at ")
    seen["other kept"] = (g.__name__, g.__qualname__, g.__doc__) == (name, qualname, doc)
    seen["other annotations"] = "extra" in g.__annotations__
    if inspect.iscoroutinefunction(f):
        c = f(*args)
        seen["coroutine named"] = (c.__name__, c.__qualname__)
        c.close()
    del f.__doc__
    seen["doc deleted"] = f.__doc__
    f.__annotations__ = None
    seen["annotations reset"] = f.__annotations__
    return seen


@pytest.mark.parametrize("native, twin, args", ROWS)
def test_signature_and_annotations_read_as_the_python_closure(native, twin, args):
    f, g, py = native(), native(), twin()
    assert str(inspect.signature(f)) == str(inspect.signature(py))
    assert f.__annotations__ == py.__annotations__
    assert typing.get_type_hints(f) == typing.get_type_hints(py)
    assert inspect.iscoroutinefunction(f) == inspect.iscoroutinefunction(py)
    assert (f.__name__, f.__qualname__.rsplit(".<locals>.")[-1]) == (
        py.__name__,
        py.__qualname__.rsplit(".<locals>.")[-1],
    )
    assert f.__doc__ == g.__doc__ and f.__module__ == g.__module__ != type(f).__module__
    assert not hasattr(f, "__wrapped__")


@pytest.mark.parametrize("native, twin, args", ROWS)
def test_what_one_function_sets_stays_its_own_as_for_python_closures(native, twin, args):
    assert own_attributes(native, args) == own_attributes(twin, args)


@pytest.mark.parametrize("native, twin, args", ROWS)
def test_a_wrapper_gets_no_signature_copied_from_the_function(native, twin, args):
    def wrap(fn):
        @functools.wraps(fn)
        def wrapper(*a, **k):
            return fn(*a, **k)

        return wrapper

    ours, theirs = wrap(native()), wrap(twin())
    for follow in (False, True):
        assert str(inspect.signature(ours, follow_wrapped=follow)) == str(
            inspect.signature(theirs, follow_wrapped=follow)
        )
    assert ours.__annotations__ == theirs.__annotations__


@pytest.mark.parametrize("native, twin, args", [r for r in ROWS if r.id != "closure"])
def test_coroutines_of_one_definition_share_one_code_object(native, twin, args):
    for make in (native, twin):
        first, second = make()(*args), make()(*args)
        assert first.cr_code is second.cr_code
        first.close()
        second.close()


# ---------------------------------------------------------------- documentation

FUNCTION = type(T.noop)


def public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def documented_members(module):
    """The documented native functions a module defines, and those of its classes (methods, classmethods,
    staticmethods, property getters), by qualified name."""
    for name, obj in vars(module).items():
        if not public(name):
            continue
        if type(obj) is FUNCTION and obj.__module__ == module.__name__:
            yield name, obj
        if isinstance(obj, type) and obj.__module__ == module.__name__:
            for member, value in vars(obj).items():
                f = getattr(value, "__func__", getattr(value, "fget", value))
                if public(member) and type(f) is FUNCTION and f.__doc__ is not None:
                    yield f"{name}.{member}", f


def package_functions():
    for info in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."):
        yield from documented_members(importlib.import_module(info.name))


def twin_of(f):
    """A `def` (or `async def`) with the function's names, signature and doc."""
    if inspect.iscoroutinefunction(f):

        async def twin(): ...

    else:

        def twin(): ...

    for name in ("__doc__", "__name__", "__qualname__", "__module__", "__signature__"):
        setattr(twin, name, getattr(f, name))
    return twin


def rendered(f):
    # The first line says what kind of object it is ("function" for both, named only for a `def`).
    return pydoc.render_doc(f, renderer=pydoc.plaintext).splitlines()[1:]


def test_pydoc_shows_every_package_function_and_method_as_it_shows_a_def():
    functions = dict(package_functions())
    assert "resolve_timeout" in functions and "E2BSandbox.execute_code" in functions
    for name, f in functions.items():
        assert f.__doc__ is None or rendered(f) == rendered(twin_of(f)), name
        assert inspect.getdoc(f) == inspect.getdoc(twin_of(f)), name


def test_help_shows_the_docstring():
    from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout

    for f in (resolve_timeout, T.add_after):
        out = io.StringIO()
        pydoc.Helper(output=out).help(f)
        assert inspect.cleandoc(f.__doc__).splitlines()[0] in out.getvalue()
    out = io.StringIO()
    pydoc.Helper(output=out).help(T)
    assert "add_after" in out.getvalue() and "Adds." in out.getvalue()


def doc_semantics(f):
    """What reading, setting and deleting a function's __doc__ gives, the ways tools read it."""
    seen = {}

    def look(step):
        seen[step] = (
            f.__doc__,
            object.__getattribute__(f, "__doc__"),
            inspect.getdoc(f),
            "__doc__" in vars(f),
            "Set here." in pydoc.render_doc(f),
            functools.wraps(f)(lambda: None).__doc__,
        )

    look("made")
    f.__doc__ = "Set here.\n\n    More text."
    look("set")
    f.__dict__["__doc__"] = "in the dict"
    look("in the dict")
    f.__doc__ = 5
    look("not text")
    del f.__doc__
    look("deleted")
    del f.__doc__
    look("deleted again")
    f.__doc__ = "Set here."
    look("set again")
    return seen


@pytest.mark.parametrize("native, twin, args", ROWS)
def test_setting_and_deleting_the_doc_reads_as_for_python_closures(native, twin, args):
    f, py = native(), twin()
    py.__doc__ = doc = f.__doc__
    assert doc_semantics(f) == doc_semantics(py)
    assert native().__doc__ == doc  # another function of the definition keeps the definition's
