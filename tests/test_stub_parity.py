"""Every function's signature at run time says what its stub says (tests/support/stub_parity.py), and
every docstring of a stub is the module's own (scripts/stub_docstrings.py).

No `from __future__ import annotations` here: the checker's own test subject keeps its annotations
as objects, as the modules' functions do.
"""

import ast
import functools
import importlib
import importlib.util
import inspect
import operator
import textwrap
import types
import typing
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, TypeVar

import pytest
from support.stub_parity import Pair, differences, pairs, stub_docstrings

PAIRS = list(pairs())

STUBS = list(stub_docstrings.stubs())


def test_every_module_has_its_functions_compared():
    modules = {pair.module for pair in PAIRS}
    # Every module that defines a function of its own has a stub that declares it.
    assert {"vorn_tools.mcp.client.session", "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox"} <= modules
    assert len(modules) >= 20, sorted(modules)


@pytest.mark.parametrize("pair", PAIRS, ids=[pair.name for pair in PAIRS])
def test_the_runtime_signature_is_the_stubs(pair: Pair):
    assert differences(pair) == []


# The checker itself, on a `def` and the stub text of each drift it must see (and one it must not).
_Config = TypeVar("_Config", bound=Mapping[str, Any])


async def subject(
    self, config: _Config, *, adapter: Callable[[_Config], Any] | None = None, limit: int = 30
) -> list[str]:
    return []


STUB_HEADER = """
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, TypeVar
_Config = TypeVar("_Config", bound=Mapping[str, Any])
"""
SAME = "async def subject(self, config: _Config, *, adapter: Callable[[_Config], Any] | None = None, limit: int = 30) -> list[str]: ..."
DRIFTS = {
    "the same, the default left to the stub's ...": (SAME.replace("limit: int = 30", "limit: int = ..."), False),
    "the same": (SAME, False),
    "a narrower return": (SAME.replace("-> list[str]", "-> list[Any]"), True),
    "another annotation": (SAME.replace("limit: int", "limit: float"), True),
    "another default": (SAME.replace("= 30", "= 31"), True),
    "a default of another type": (SAME.replace("= 30", "= 30.0"), True),
    "no default": (SAME.replace(", limit: int = 30", ", limit: int"), True),
    "a positional parameter": (SAME.replace("*, adapter", "adapter"), True),
    "another name": (SAME.replace("config:", "configuration:"), True),
    "a parameter more": (SAME.replace("limit: int = 30", "limit: int = 30, extra: int = 0"), True),
    "a plain def": (SAME.replace("async def", "def"), True),
    "another type variable": (SAME.replace("config: _Config", "config: _Other"), True),
}


@pytest.mark.parametrize(("stub", "drifted"), DRIFTS.values(), ids=DRIFTS.keys())
def test_the_checker_sees_each_drift(stub: str, drifted: bool):
    text = STUB_HEADER + '_Other = TypeVar("_Other", bound=Mapping[str, int])\n' + textwrap.dedent(stub)
    tree = ast.parse(text)
    namespace: dict[str, Any] = {}
    exec(compile(tree, "<stub>", "exec"), namespace)
    node = tree.body[-1]
    assert isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef)
    pair = Pair("checker", "subject", node, subject, namespace, None)
    assert inspect.signature(subject)  # what the check reads
    assert bool(differences(pair)) is drifted, differences(pair)
    assert typing.get_type_hints(subject)


# ---------------------------------------------------------------- docstrings


@pytest.mark.parametrize(("module", "stub"), STUBS, ids=[name for name, _ in STUBS])
def test_the_stubs_docstrings_are_the_modules(module: str, stub: Path):
    text = stub.read_text(encoding="utf-8")
    docs = stub_docstrings.runtime_docs(importlib.import_module(module))
    assert stub_docstrings.with_docstrings(text, docs) == text, "scripts/dev stubs writes them"


def test_every_function_of_a_stub_reads_as_its_modules_docstring():
    # Through the stubs as a type checker reads them: each docstring the module gives stands there.
    for pair in PAIRS:
        stub_doc = ast.get_docstring(pair.stub)
        runtime_doc = pair.runtime.__doc__ and inspect.cleandoc(pair.runtime.__doc__)
        assert stub_doc == runtime_doc, pair.name


# (stub, the docstrings the module gives by place, the stub as written): each layout a stub has.
MULTI = 'Summary.\n\nArgs:\n    x (int): A "quoted" \\ value.\n'
WRITES = {
    "a one-line def gains its docstring": (
        "def f(x: int) -> int: ...\n",
        {("f",): "Do f."},
        'def f(x: int) -> int:\n    """Do f."""\n',
    ),
    "a method's multi-line docstring, indented, quotes and backslashes kept": (
        "class C:\n    def m(self) -> None: ...\n",
        {("C", "m"): MULTI},
        'class C:\n    def m(self) -> None:\n        """Summary.\n\n        Args:\n'
        '            x (int): A "quoted" \\\\ value.\n        """\n',
    ),
    "a hand-written docstring is replaced": (
        'def f() -> None:\n    """Old words."""\n',
        {("f",): "New words."},
        'def f() -> None:\n    """New words."""\n',
    ),
    "one the module does not give goes": (
        'def f() -> None:\n    """Stub only."""\n\nclass C:\n    """Stub only."""\n\n    x: int\n',
        {},
        "def f() -> None: ...\n\nclass C:\n    x: int\n",
    ),
    "a class with nothing but its docstring keeps a body": (
        'class C:\n    """Stub only."""\n',
        {},
        "class C:\n    ...\n",
    ),
    "a class and the module gain theirs": (
        "import os\n\nclass C:\n    x: int\n\nclass D: ...\n",
        {(): "The module.", ("C",): "A C.", ("D",): "A D."},
        '"""The module."""\n\nimport os\n\nclass C:\n    """A C."""\n\n    x: int\n\nclass D:\n    """A D."""\n',
    ),
    "a decorated async def with a comment in its header and a default with a colon": (
        "class C:\n    @classmethod\n    async def m(  # type: ignore[override]\n"
        '        cls, x: dict[str, int] = {"a": 1}\n    ) -> None: ...\n',
        {("C", "m"): 'Ends with a "quote"'},
        "class C:\n    @classmethod\n    async def m(  # type: ignore[override]\n"
        '        cls, x: dict[str, int] = {"a": 1}\n    ) -> None:\n        """Ends with a "quote\\""""\n',
    ),
    "a comment after a header's colon stays": (
        'def f() -> None:  # why\n    """Old."""\n',
        {},
        "def f() -> None:  # why\n    ...\n",
    ),
}


@pytest.mark.parametrize(("stub", "docs", "written"), WRITES.values(), ids=WRITES.keys())
def test_the_writer_puts_each_docstring_where_a_stub_holds_it(stub: str, docs: dict, written: str):
    assert stub_docstrings.with_docstrings(stub, docs.get) == written
    assert stub_docstrings.with_docstrings(written, docs.get) == written  # writing again changes nothing
    tree = ast.parse(written)  # and the text says what the module says, as help() cleans it
    nodes = {(): tree}
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
            nodes[(node.name,)] = node
            nodes.update({(node.name, inner.name): inner for inner in node.body if hasattr(inner, "name")})
    for place, doc in docs.items():
        assert ast.get_docstring(nodes[place]) == inspect.cleandoc(doc)


def _unions_not_as_written(annotation: Any) -> list[str]:
    """The unions inside an annotation that show otherwise than `a | b | ...` of their members shows."""
    found = []
    args = typing.get_args(annotation)
    if args and typing.get_origin(annotation) in (typing.Union, types.UnionType):
        if repr(annotation) != repr(functools.reduce(operator.or_, args)):
            found.append(repr(annotation))
    for arg in args:
        found += _unions_not_as_written(arg)
    return found


def test_signatures_show_unions_as_a_def_writes_them():
    # A def annotated `int | float | None` shows that in help() and inspect.signature on every
    # interpreter; typing.Union shows as Union[...] up to 3.13.
    from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout

    def twin(timeout: int | float | None, default: int | float = 30) -> int | float | None: ...

    assert str(inspect.signature(resolve_timeout)) == str(inspect.signature(twin))
    found = {}
    for pair in PAIRS:
        signature = inspect.signature(pair.runtime)
        annotations = [p.annotation for p in signature.parameters.values()] + [signature.return_annotation]
        if shown := [u for a in annotations for u in _unions_not_as_written(a)]:
            found[pair.name] = shown
    assert found == {}
