"""Every function's signature at run time says what its stub says (tests/support/stub_parity.py).

No `from __future__ import annotations` here: the checker's own test subject keeps its annotations
as objects, as the modules' functions do.
"""

import ast
import inspect
import textwrap
import typing
from collections.abc import Callable, Mapping
from typing import Any, TypeVar

import pytest
from support.stub_parity import Pair, differences, pairs

PAIRS = list(pairs())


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
