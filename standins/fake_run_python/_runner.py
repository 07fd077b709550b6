"""Runs one piece of code for fake_run_python, in a fresh CPython process (not a sandbox).

Started as ``python -I _runner.py JOB.json`` with the run's temporary directory as its working
directory. JOB holds ``code``, ``work_dir``, ``result_path`` and ``path_map`` (pairs of an
absolute prefix and the absolute directory it stands for). The result, written as JSON to
``result_path``, holds ``status`` ("success" or "run-error"), ``output`` (pairs of stream name and
line), ``return_value`` (text or null) and ``error`` (text or null).

Run semantics follow the Pyodide-based server: the code is compiled as ``main.py`` with top-level
``await`` allowed, runs with ``__name__ == "__main__"``, and the value of a final expression
statement is the return value unless the code ends in ``;``. Standard output and standard error
are captured line by line into one list; a text return value is passed on as it is, anything else
is encoded as indented JSON (unknown objects by their ``repr``). Any exception, ``SystemExit``
included, makes a run error whose text is the traceback from the code's own frames down.

This module only uses the standard library (and ``pydantic_core`` for the JSON encoding when it
can be imported), because it runs with ``-I`` and its own directory is not on ``sys.path``.
"""

from __future__ import annotations

import ast
import builtins
import io
import json
import linecache
import os
import signal
import sys
import tokenize
import traceback

_FILENAME = "main.py"


class _LineSink(io.TextIOBase):
    """A text stream that hands every completed line to a shared list, tagged with its stream."""

    def __init__(self, name: str, lines: list[list[str]]) -> None:
        super().__init__()
        self._name = name
        self._lines = lines
        self._partial: list[str] = []  # the open line's pieces, joined once it ends

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return "utf-8"

    @property
    def errors(self) -> str:  # type: ignore[override]
        return "strict"

    def writable(self) -> bool:
        return True

    def isatty(self) -> bool:
        return False

    def write(self, text: str) -> int:
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        *ended, rest = text.split("\n")
        if ended:
            ended[0] = "".join([*self._partial, ended[0]])
            self._partial.clear()
            self._lines.extend([self._name, line] for line in ended)
        if rest:
            self._partial.append(rest)
        return len(text)

    def flush(self) -> None:
        if self._partial:
            self._lines.append([self._name, "".join(self._partial)])
            self._partial.clear()


def _ends_quietly(source: str) -> bool:
    """True when the last token of the code is ";", which suppresses the return value."""
    # That ";" ends the code unless a comment or a line continuation follows it; with neither on
    # the last line, the code (a long upload's data among it) need not be tokenized.
    code = source.rstrip()
    if not code.endswith((";", "\\")) and "#" not in code[code.rfind("\n") + 1 :]:
        return False
    last = None
    skip = {tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.ENDMARKER, tokenize.INDENT, tokenize.DEDENT}
    try:
        for tok in tokenize.generate_tokens(io.StringIO(source).readline):
            if tok.type not in skip:
                last = tok
    except (tokenize.TokenError, SyntaxError):
        return False
    return last is not None and last.type == tokenize.OP and last.string == ";"


def _run(source: str, namespace: dict) -> object:
    flags = ast.PyCF_ALLOW_TOP_LEVEL_AWAIT
    tree = compile(source, _FILENAME, "exec", flags | ast.PyCF_ONLY_AST, dont_inherit=True)
    last_expr = None
    if tree.body and isinstance(tree.body[-1], ast.Expr) and not _ends_quietly(source):
        last_expr = ast.Expression(tree.body.pop().value)
    loop = None

    def evaluate(code_obj):
        nonlocal loop
        value = eval(code_obj, namespace)
        if code_obj.co_flags & 0x80:  # CO_COROUTINE: the code awaits at top level
            import asyncio

            if loop is None:
                loop = asyncio.new_event_loop()
                asyncio.set_event_loop(loop)
            value = loop.run_until_complete(value)
        return value

    evaluate(compile(tree, _FILENAME, "exec", flags, dont_inherit=True))
    if last_expr is None:
        return None
    return evaluate(compile(last_expr, _FILENAME, "eval", flags, dont_inherit=True))


def _dump_json(value: object) -> str | None:
    if value is None:
        return None
    if isinstance(value, str):
        return value
    try:
        from pydantic_core import to_json
    except ImportError:
        return json.dumps(value, indent=2, default=repr, ensure_ascii=False)
    return to_json(value, indent=2, fallback=repr).decode()


def _format_error(exc: BaseException) -> str:
    # Drop this module's frames (and asyncio's) above the first frame of the code itself.
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != _FILENAME:
        tb = tb.tb_next
    text = "".join(traceback.format_exception(type(exc), exc, tb))
    if not text.startswith("Traceback"):
        text = "Traceback (most recent call last):\n" + text
    return text


def _install_path_map(path_map: list[list[str]]) -> None:
    """Redirect absolute paths under the mapped prefixes in the common file functions."""
    if not path_map:
        return
    rules = [(prefix, target) for prefix, target in path_map]

    def map_text(path: str) -> str:
        for prefix, target in rules:
            if path == prefix or path.startswith(prefix + "/"):
                return target + path[len(prefix) :]
        return path

    def map_path(path):
        if isinstance(path, int):
            return path
        try:
            raw = os.fspath(path)
        except TypeError:
            return path
        if isinstance(raw, bytes):
            return os.fsencode(map_text(os.fsdecode(raw)))
        return map_text(raw)

    def wrap(func, positions):
        def mapped(*args, **kwargs):
            args = list(args)
            for i in positions:
                if i < len(args):
                    args[i] = map_path(args[i])
            for key in ("path", "file", "src", "dst", "name"):
                if key in kwargs:
                    kwargs[key] = map_path(kwargs[key])
            return func(*args, **kwargs)

        mapped.__name__ = getattr(func, "__name__", "mapped")
        mapped.__doc__ = getattr(func, "__doc__", None)
        mapped.__wrapped__ = func
        return mapped

    real_open = builtins.open
    builtins.open = io.open = wrap(real_open, (0,))
    one_path = (
        "open",
        "stat",
        "lstat",
        "mkdir",
        "rmdir",
        "remove",
        "unlink",
        "listdir",
        "scandir",
        "chdir",
        "access",
        "chmod",
        "utime",
        "truncate",
        "readlink",
        "mkfifo",
    )
    for name in one_path:
        if hasattr(os, name):
            setattr(os, name, wrap(getattr(os, name), (0,)))
    for name in ("rename", "replace", "link", "symlink"):
        if hasattr(os, name):
            # symlink's first argument is the link's content, which stays as written.
            setattr(os, name, wrap(getattr(os, name), (1,) if name == "symlink" else (0, 1)))


def _die_with_parent(parent_pid: int) -> None:
    # A SIGKILLed stand-in must not leave a long-running piece of code behind.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)  # an ignored SIGTERM is inherited across exec
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent_pid:
        os._exit(1)


def main(job_path: str) -> None:
    with open(job_path, encoding="utf-8") as f:
        job = json.load(f)
    _die_with_parent(job["parent_pid"])
    real_open = builtins.open
    source: str = job["code"]
    lines: list[list[str]] = []
    out_sink = _LineSink("stdout", lines)
    err_sink = _LineSink("stderr", lines)
    result: dict = {"status": "success", "output": lines, "return_value": None, "error": None}

    sys.path.insert(0, job["work_dir"])
    linecache.cache[_FILENAME] = (len(source), None, source.splitlines(True), _FILENAME)
    _install_path_map(job.get("path_map") or [])
    sys.stdin = io.StringIO("")
    sys.stdout, sys.stderr = out_sink, err_sink
    namespace = {"__name__": "__main__", "__builtins__": builtins}
    try:
        value = _run(source, namespace)
        result["return_value"] = _dump_json(value)
    except BaseException as exc:  # noqa: BLE001 - every failure of the code is a run error
        result["status"] = "run-error"
        result["error"] = _format_error(exc)
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        out_sink.flush()
        err_sink.flush()
    with real_open(job["result_path"], "w", encoding="utf-8") as f:
        json.dump(result, f)
    # Leave at once: threads or exit hooks that the code left behind must not hold the run open.
    for stream in (sys.__stdout__, sys.__stderr__):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1])
