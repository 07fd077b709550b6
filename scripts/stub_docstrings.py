"""Writes the docstrings of the .pyi stubs from the built modules; with --check, fails where they differ.

A docstring is written once, in the module's C++ source: the module's in `VT_MODULE(...)`, a class's
in `.doc(...)`, a function's in its `Def`. The stubs carry copies, because type checkers and editors
read a compiled module's documentation from its stub; this script makes every copy, and nothing else
writes one. Every module, class and function a stub declares gets the docstring the module gives it
at run time (what `help()` shows), and one the module gives none has none in its stub. Only what the
package defines itself is copied: a class the module makes, a native function; a method a library
makes (a pydantic model's `__init__`) has no docstring in the stub.

    scripts/dev stubs                       writes them into src/ (after a build)
    python scripts/stub_docstrings.py --check   run by scripts/dev lint: lists the stubs that differ

Run with the built package first on sys.path. The signatures are compared by
tests/support/stub_parity.py, the names and kinds by stubtest.
"""

from __future__ import annotations

import argparse
import ast
import difflib
import importlib
import inspect
import io
import sys
import tokenize
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
SOURCES = ROOT / "src"

# A node's place in its stub: () for the module, ("Class",), ("Class", "method"), ("function",).
Path_ = tuple[str, ...]
Docs = Callable[[Path_], str | None]


# ---------------------------------------------------------------- what the modules say


def stubs() -> Iterator[tuple[str, Path]]:
    """(module name, stub path) of every stub in the source tree."""
    for stub in sorted((SOURCES / "vorn_tools").rglob("*.pyi")):
        parts = list(stub.relative_to(SOURCES).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        yield ".".join(parts), stub


def _native_function_type() -> type:
    from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout

    return type(resolve_timeout)


def _unwrap(value: Any) -> Any:
    if isinstance(value, staticmethod | classmethod):
        return value.__func__
    if isinstance(value, property):
        return value.fget
    return value


def runtime_docs(module: Any) -> Docs:
    """The docstring the module gives each place of its stub at run time, or None."""
    native = _native_function_type()

    def doc(path: Path_) -> str | None:
        if not path:
            return module.__doc__
        owner: Any = module
        for name in path[:-1]:
            owner = getattr(owner, name, None)
        name = path[-1]
        if isinstance(owner, type):
            # A method the stub declares again may be inherited at run time: help() shows the base's.
            scopes = [vars(k) for k in owner.__mro__]
        else:
            scopes = [vars(owner)] if owner is not None else []
        value = next((scope[name] for scope in scopes if name in scope), None)
        if isinstance(value, type):
            return vars(value).get("__doc__") if value.__module__ == module.__name__ else None
        value = _unwrap(value)
        return value.__doc__ if type(value) is native else None

    return doc


# ---------------------------------------------------------------- writing them into a stub


def literal(doc: str, indent: str) -> str:
    """The docstring as it stands in a stub at that indentation: its text, cleaned as help() cleans it."""
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"""')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    first, *rest = text.split("\n")
    if not rest:
        return f'"""{first}"""'
    body = "\n".join(indent + line if line else "" for line in rest)
    return f'"""{first}\n{body}\n{indent}"""'


def _is_docstring(node: ast.stmt) -> bool:
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)


def _is_ellipsis(node: ast.stmt) -> bool:
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and node.value.value is Ellipsis


class _Source:
    """Offsets into the stub's text, from ast's (line, UTF-8 byte column) and tokenize's (line, column)."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.lines = text.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.tokens = list(tokenize.generate_tokens(io.StringIO(text).readline))

    def at(self, line: int, byte_col: int) -> int:
        prefix = self.lines[line - 1].encode("utf-8")[:byte_col]
        return self.starts[line - 1] + len(prefix.decode("utf-8"))

    def start(self, node: ast.AST) -> int:
        return self.at(node.lineno, node.col_offset)  # type: ignore[attr-defined]

    def end(self, node: ast.AST) -> int:
        return self.at(node.end_lineno, node.end_col_offset)  # type: ignore[attr-defined]

    def line_start(self, offset: int) -> int:
        return self.text.rfind("\n", 0, offset) + 1

    def header_colon(self, node: ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef) -> tuple[int, int]:
        """Where the colon that ends a def's or class's header ends, and where the header line ends
        after a comment there (the same offset without one)."""
        first = self.start(node)
        depth = 0
        for index, token in enumerate(self.tokens):
            offset = self.starts[token.start[0] - 1] + token.start[1]
            if offset < first or token.type != tokenize.OP:
                continue
            if token.string in "([{":
                depth += 1
            elif token.string in ")]}":
                depth -= 1
            elif token.string == ":" and depth == 0:
                colon = offset + 1
                after = self.tokens[index + 1]
                if after.type == tokenize.COMMENT:
                    return colon, self.starts[after.end[0] - 1] + after.end[1]
                return colon, colon
        raise ValueError(f"no header colon for {getattr(node, 'name', node)!r}")


def with_docstrings(text: str, docs: Docs) -> str:
    """The stub's text with the docstring of every module, class and function it declares as
    `docs` gives it (none where it gives None). All else is left as it is."""
    source = _Source(text)
    tree = ast.parse(text)
    edits: list[tuple[int, int, str]] = []

    def body_edit(node: ast.Module | ast.ClassDef, doc: str | None, indent: str) -> None:
        body = node.body
        if body and _is_docstring(body[0]):
            if doc is not None:
                edits.append((source.start(body[0]), source.end(body[0]), literal(doc, indent)))
            elif len(body) == 1 and isinstance(node, ast.ClassDef):
                edits.append((source.start(body[0]), source.end(body[0]), "..."))
            else:  # the docstring's lines and the blank lines after them
                following = source.line_start(source.start(body[1])) if len(body) > 1 else len(text)
                edits.append((source.line_start(source.start(body[0])), following, ""))
            return
        if doc is None:
            return
        if isinstance(node, ast.ClassDef) and (len(body) == 1 and _is_ellipsis(body[0])):
            colon, line_end = source.header_colon(node)
            start = colon if line_end == colon else line_end
            edits.append((start, source.end(body[0]), f"\n{indent}{literal(doc, indent)}"))
        elif body:
            at = source.line_start(source.start(body[0]))
            edits.append((at, at, f"{indent}{literal(doc, indent)}\n\n"))
        else:
            edits.append((0, 0, literal(doc, indent) + "\n"))

    def function_edit(node: ast.FunctionDef | ast.AsyncFunctionDef, doc: str | None, indent: str) -> None:
        if not all(_is_docstring(s) or _is_ellipsis(s) for s in node.body):
            raise ValueError(f"the stub of {node.name!r} has a body of its own")
        colon, line_end = source.header_colon(node)
        if doc is not None:
            new = f"\n{indent}{literal(doc, indent)}"
        else:
            new = " ..." if line_end == colon else f"\n{indent}..."
        edits.append((line_end, source.end(node), new))

    def walk(body: list[ast.stmt], path: Path_, indent: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                inner = indent + "    "
                body_edit(node, docs((*path, node.name)), inner)
                walk(node.body, (*path, node.name), inner)
            elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
                function_edit(node, docs((*path, node.name)), indent + "    ")

    body_edit(tree, docs(()), "")
    walk(tree.body, (), "")
    for start, end, new in sorted(edits, reverse=True):
        text = text[:start] + new + text[end:]
    return text


# ---------------------------------------------------------------- entry point


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing; fail when a stub's docstrings differ")
    options = parser.parse_args(argv)
    status = 0
    for name, stub in stubs():
        text = stub.read_text(encoding="utf-8")
        wanted = with_docstrings(text, runtime_docs(importlib.import_module(name)))
        if wanted == text:
            continue
        shown = str(stub.relative_to(ROOT))
        if options.check:
            status = 1
            print(f"error: {shown}: docstrings differ from the module's (scripts/dev stubs writes them)")
            sys.stdout.writelines(difflib.unified_diff(text.splitlines(True), wanted.splitlines(True), shown, shown))
        else:
            stub.write_text(wanted, encoding="utf-8")
            print(f"wrote the docstrings of {shown}")
    return status


if __name__ == "__main__":
    sys.exit(main())
