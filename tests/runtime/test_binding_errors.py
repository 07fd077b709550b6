"""Every native function of the package refuses a bad call with the words a `def` of the same
signature would use: each is called in a set of wrong shapes beside a twin built from its
signature, and both must raise the same TypeError text. No body runs (a shape the twin accepts is
skipped), so nothing is started or sent."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import vorn_tools
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout

NATIVE = type(resolve_timeout)
SURROGATE_NAME = "zz\udcff"


def native_functions() -> Iterator[Any]:
    seen: set[int] = set()

    def take(obj: Any) -> Iterator[Any]:
        for candidate in (obj, getattr(obj, "__func__", None), getattr(obj, "fget", None)):
            if isinstance(candidate, NATIVE) and id(candidate) not in seen:
                seen.add(id(candidate))
                yield candidate

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for info in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."):
            module = importlib.import_module(info.name)
            for value in list(vars(module).values()):
                yield from take(value)
                if isinstance(value, type) and value.__module__ == module.__name__:
                    for member in vars(value).values():
                        yield from take(member)


def twin_of(fn: Any) -> Callable[..., Any]:
    """A `def` (or `async def`) with fn's signature, name and qualified name."""
    sig = inspect.signature(fn)
    defaults: dict[str, Any] = {}
    parts: list[str] = []
    star_done = False
    for i, p in enumerate(sig.parameters.values()):
        if p.kind is p.KEYWORD_ONLY and not star_done:
            parts.append("*")
            star_done = True
        if p.kind is p.VAR_POSITIONAL:
            star_done = True
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        if p.default is not p.empty:
            defaults[f"_d{i}"] = p.default
            text += f"=_d{i}"
        parts.append(text)
        following = list(sig.parameters.values())[i + 1 :]
        if p.kind is p.POSITIONAL_ONLY and (not following or following[0].kind is not p.POSITIONAL_ONLY):
            parts.append("/")
    keyword = "async def" if inspect.iscoroutinefunction(fn) else "def"
    namespace = dict(defaults)
    exec(f"{keyword} {fn.__name__}({', '.join(parts)}): pass", namespace)
    twin = namespace[fn.__name__]
    twin.__qualname__ = fn.__qualname__
    return twin


def shapes(fn: Any) -> Iterator[tuple[str, tuple[Any, ...], dict[str, Any]]]:
    params = list(inspect.signature(fn).parameters.values())
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    kwonly = [p for p in params if p.kind is p.KEYWORD_ONLY]
    posonly = [p for p in params if p.kind is p.POSITIONAL_ONLY]
    many = tuple(range(len(positional) + 2))
    yield "nothing", (), {}
    yield "too many", many, {}
    yield "too many and an unknown keyword", many, {"zz": 1}
    yield "unknown keyword", (), {"zz": 1}
    yield "unknown surrogate keyword", (), {SURROGATE_NAME: 1}
    if kwonly:
        yield "too many and a keyword-only one", many, {kwonly[0].name: 1}
        required = tuple(range(len([p for p in positional if p.default is p.empty])))
        yield "keyword-only missing", required, {}
    if positional:
        first = positional[0]
        yield "one value twice", (0,), {first.name: 1} if first.kind is not first.POSITIONAL_ONLY else {}
        yield "all by keyword", (), {p.name: 1 for p in positional[1:]}
    if posonly:
        yield "positional-only by keyword", (), {p.name: 1 for p in posonly}


def outcome(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str, str] | None:
    try:
        result = fn(*args, **kwargs)
    except TypeError as e:
        return type(e).__name__, str(e)
    if inspect.iscoroutine(result):
        result.close()
    return None


FUNCTIONS = list(native_functions())


def test_the_package_has_native_functions_to_check():
    assert any(inspect.iscoroutinefunction(f) for f in FUNCTIONS) and resolve_timeout in FUNCTIONS


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f"{f.__module__}.{f.__qualname__}")
def test_bad_calls_read_like_a_def_of_the_same_signature(fn):
    twin = twin_of(fn)
    differences = []
    for label, args, kwargs in shapes(fn):
        expected = outcome(twin, args, kwargs)
        if expected is None:
            continue  # the twin accepts it: the native body must not run on junk
        got = outcome(fn, args, kwargs)
        if got != expected:
            differences.append((label, got, expected))
    assert differences == []
