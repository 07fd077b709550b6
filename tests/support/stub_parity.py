"""The .pyi stubs against what the built modules say about themselves at run time.

Type checkers read the stubs; `typing.get_type_hints`, `inspect.signature`, runtime type checkers and
`help()` read the functions' own signatures. This walks every stub of the package beside its built
module, pairs each function the stub declares with the object the module holds under that name,
and runs each check of CHECKS on the pair: a check returns what differs, as text. A further check
is one more function in CHECKS. (Docstrings are not compared here: the stubs' are copies that
scripts/stub_docstrings.py writes from the modules, and checks.)

Only the package's own functions are compared (the native functions its modules define, also as
methods, class and static methods and property getters): a name the stub declares for a class
that pydantic, TypedDict or the standard library makes (a model's `__init__`) says what that
library does, not what the module wrote.
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import sys
import types
import typing
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import vorn_tools

# The writer of the stubs' docstrings walks the same stubs: what finds a native function is its.
_spec = importlib.util.spec_from_file_location(
    "stub_docstrings", Path(__file__).resolve().parents[2] / "scripts" / "stub_docstrings.py"
)
stub_docstrings = importlib.util.module_from_spec(_spec)
sys.modules["stub_docstrings"] = stub_docstrings
_spec.loader.exec_module(stub_docstrings)
_native_function_type = stub_docstrings._native_function_type
_unwrap = stub_docstrings._unwrap


@dataclass
class Pair:
    """One function a stub declares and what the module holds under its name."""

    module: str
    qualname: str
    stub: ast.FunctionDef | ast.AsyncFunctionDef
    runtime: Any  # the function itself (a property's getter, a classmethod's function)
    namespace: dict[str, Any]  # where the stub's names mean what they mean to a type checker
    owner: type | None  # the class, for a method

    @property
    def name(self) -> str:
        return f"{self.module}.{self.qualname}"

    def evaluate(self, node: ast.expr | None) -> Any:
        """A stub's annotation or default as the object it names."""
        if node is None:
            return inspect.Parameter.empty
        return eval(compile(ast.Expression(node), f"<stub of {self.module}>", "eval"), self.namespace)


def stub_files() -> Iterator[tuple[str, Path]]:
    """(module name, stub path) of every stub of the built package."""
    for root in vorn_tools.__path__:
        base = Path(root).parent
        for stub in sorted(Path(root).rglob("*.pyi")):
            parts = list(stub.relative_to(base).with_suffix("").parts)
            if parts[-1] == "__init__":
                parts.pop()
            yield ".".join(parts), stub


def _namespace(module: Any, tree: ast.Module, stub: Path) -> dict[str, Any]:
    """The module's own names, with the stub's imports over them: a stub's annotation names what
    the stub imports, or a name of the module itself (its classes, its aliases)."""
    namespace = dict(vars(module))
    for node in tree.body:
        if isinstance(node, ast.Import | ast.ImportFrom):
            exec(compile(ast.Module([node], []), str(stub), "exec"), namespace)
    # An alias only the stub has (a union it names in several signatures) means what it says.
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            target, value = node.targets[0].id, node.value
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None:
            target, value = node.target.id, node.value
        else:
            continue
        if target not in vars(module):
            namespace[target] = eval(compile(ast.Expression(value), str(stub), "eval"), namespace)
    return namespace


def pairs() -> Iterator[Pair]:
    """Every function of every stub, with its runtime counterpart (when the module defines it)."""
    for module_name, stub in stub_files():
        module = importlib.import_module(module_name)
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        yield from _walk(module, _namespace(module, tree, stub), tree.body, "", None)


def _walk(
    module: Any, namespace: dict[str, Any], body: list[ast.stmt], prefix: str, owner: type | None
) -> Iterator[Pair]:
    native = _native_function_type()
    # An overloaded function's runtime signature is its last overload, the most general one.
    last = {
        node.name: node
        for node in body
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef) and _is_overload(node)
    }
    for node in body:
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef) and last.get(node.name, node) is not node:
            continue
        if isinstance(node, ast.ClassDef):
            cls = getattr(owner if owner is not None else module, node.name, None)
            if isinstance(cls, type):
                yield from _walk(module, namespace, node.body, f"{prefix}{node.name}.", cls)
        elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            # A method the stub declares again (narrower) may be inherited at run time.
            scopes = [vars(k) for k in owner.__mro__] if owner is not None else [vars(module)]
            function = _unwrap(next((scope[node.name] for scope in scopes if node.name in scope), None))
            if type(function) is native:
                yield Pair(module.__name__, prefix + node.name, node, function, namespace, owner)


def _is_overload(node: ast.FunctionDef | ast.AsyncFunctionDef) -> bool:
    return any(
        isinstance(d, ast.Name) and d.id == "overload" or isinstance(d, ast.Attribute) and d.attr == "overload"
        for d in node.decorator_list
    )


def _stub_parameters(pair: Pair) -> list[tuple[str, inspect._ParameterKind, ast.expr | None, ast.expr | None]]:
    """(name, kind, annotation, default) of the stub's parameters, in order."""
    args = pair.stub.args
    found = []
    positional = [*args.posonlyargs, *args.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for index, arg in enumerate(positional):
        kind = (
            inspect.Parameter.POSITIONAL_ONLY
            if index < len(args.posonlyargs)
            else inspect.Parameter.POSITIONAL_OR_KEYWORD
        )
        found.append((arg.arg, kind, arg.annotation, defaults[index]))
    if args.vararg:
        found.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, args.vararg.annotation, None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults, strict=True):
        found.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, arg.annotation, default))
    if args.kwarg:
        found.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, args.kwarg.annotation, None))
    return found


def _is_ellipsis(node: ast.expr | None) -> bool:
    return isinstance(node, ast.Constant) and node.value is Ellipsis


def check_signature(pair: Pair) -> list[str]:
    """Names, kinds, defaults and annotations of the parameters, the return annotation, and
    whether it is a coroutine function: the same in the stub and at run time."""
    differences = []
    signature = inspect.signature(pair.runtime)
    runtime = list(signature.parameters.values())
    stub = _stub_parameters(pair)
    if [(p.name, p.kind) for p in runtime] != [(name, kind) for name, kind, _, _ in stub]:
        shown = ", ".join(f"{name} ({kind.description})" for name, kind, _, _ in stub)
        differences.append(f"parameters: stub ({shown}), runtime {signature}")
        return differences
    for parameter, (name, _, annotation, default) in zip(runtime, stub, strict=True):
        wanted = pair.evaluate(annotation)
        if not same(wanted, parameter.annotation):
            differences.append(f"{name}: stub {_show(wanted)}, runtime {_show(parameter.annotation)}")
        if default is None:
            if parameter.default is not inspect.Parameter.empty:
                differences.append(f"{name}: the stub gives no default, runtime {parameter.default!r}")
        elif parameter.default is inspect.Parameter.empty:
            differences.append(f"{name}: the stub gives a default, runtime none")
        elif not _is_ellipsis(default):
            value = pair.evaluate(default)
            if type(value) is not type(parameter.default) or value != parameter.default:
                differences.append(f"{name} default: stub {value!r}, runtime {parameter.default!r}")
    returns = pair.evaluate(pair.stub.returns)
    if not same(returns, signature.return_annotation):
        differences.append(f"returns: stub {_show(returns)}, runtime {_show(signature.return_annotation)}")
    is_async = isinstance(pair.stub, ast.AsyncFunctionDef)
    if inspect.iscoroutinefunction(pair.runtime) != is_async:
        differences.append(f"the stub says {'async ' if is_async else ''}def, runtime the other")
    # What reads the annotations themselves gets the same objects.
    try:
        hints = typing.get_type_hints(pair.runtime, include_extras=True)
    except Exception as error:  # noqa: BLE001 (the failure is the finding)
        differences.append(f"typing.get_type_hints fails: {error!r}")
    else:
        annotated = {p.name: p.annotation for p in runtime if p.annotation is not inspect.Parameter.empty}
        if signature.return_annotation is not inspect.Signature.empty:
            annotated["return"] = signature.return_annotation
        # get_type_hints reads a None annotation as NoneType, as it does for a `def`.
        annotated = {name: type(None) if value is None else value for name, value in annotated.items()}
        if hints != annotated:
            differences.append(f"typing.get_type_hints gives {hints}, the signature {annotated}")
    return differences


def same(stub: Any, runtime: Any) -> bool:
    """Whether two annotations say the same: equal, or made of the same parts. A type variable is
    equal only to itself, so the stub's and the module's are compared by name, bound and constraints."""
    if isinstance(stub, typing.TypeVar) and isinstance(runtime, typing.TypeVar):
        return (
            stub.__name__ == runtime.__name__
            and same(stub.__bound__, runtime.__bound__)
            and len(stub.__constraints__) == len(runtime.__constraints__)
            and all(map(same, stub.__constraints__, runtime.__constraints__))
            and (stub.__covariant__, stub.__contravariant__) == (runtime.__covariant__, runtime.__contravariant__)
        )
    if isinstance(stub, list) and isinstance(runtime, list):  # a Callable's parameters
        return len(stub) == len(runtime) and all(map(same, stub, runtime))
    if stub == runtime:
        return True
    origin, other = typing.get_origin(stub), typing.get_origin(runtime)
    unions = (typing.Union, types.UnionType)
    if origin is None or other is None or (origin != other and not (origin in unions and other in unions)):
        return False
    stub_args, runtime_args = typing.get_args(stub), typing.get_args(runtime)
    return len(stub_args) == len(runtime_args) and all(map(same, stub_args, runtime_args))


def _show(annotation: Any) -> str:
    if annotation is inspect.Parameter.empty:
        return "(none)"
    return inspect.formatannotation(annotation)


# What is compared, in order; each returns the differences it found.
CHECKS: list[Callable[[Pair], list[str]]] = [check_signature]


def differences(pair: Pair) -> list[str]:
    return [text for check in CHECKS for text in check(pair)]
