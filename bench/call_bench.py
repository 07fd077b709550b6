"""Cost of calling native functions against the same functions written as `def`.

Prints figures only; run with `scripts/dev bench`. Each pair is timed in interleaved rounds (bench/rounds.py)
and the ratio (native / def) is taken round by round; the goal is at most 1.0. The first rows are the runtime's
own test functions; the rest are real module methods, each against its body written in Python on the same
base class. CPython's own C functions (`len`, `math.floor`) are printed beside some rows as the floor.
"""

from __future__ import annotations

import logging
import math
import timeit

import _vorn_runtime_testing as T
import pydantic
from rounds import interleave, ratio

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout


def noop():
    return None


def py_resolve_timeout(timeout, default=30):
    if timeout is None:
        return default
    if timeout <= 0:
        return None
    return timeout


def kw_call(a, *, b=1, c=2):
    return b


def drop_results(fn, n):
    for _ in range(n):
        fn()


class PyPoint(pydantic.BaseModel):
    x: int
    y: int = 0

    def ident(self):
        return self

    def norm1(self) -> int:
        return self.x + self.y


class PyResult(pydantic.BaseModel):
    """ExecutionResult and its factory written in Python."""

    status: ExecutionStatus
    code: str = ""
    stdout: str = ""
    stderr: str = ""
    text: str = ""
    error: str = ""
    exit_code: int = 0
    duration_ms: int | None = None

    @classmethod
    def create(cls, status, code, stdout="", stderr="", error="", duration_ms=None):
        text = error if error else stdout
        exit_code = 0 if status == ExecutionStatus.SUCCESS else 1
        return cls(
            status=status,
            code=code,
            stdout=stdout,
            stderr=stderr,
            text=text,
            error=error,
            exit_code=exit_code,
            duration_ms=duration_ms,
        )


class PyRequests(BaseSandbox):
    """The local sandbox's request counter written in Python, on the same base class."""

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs): ...
    async def download_file(self, file_path): ...
    async def terminate(self): ...

    def _get_next_request_id(self):
        self.request_id = self.request_id + 1
        return self.request_id


def unstarted(cls):
    """An instance with its request counter and no child process."""
    obj = cls.__new__(cls)
    obj.language = "python"
    obj.request_id = 0
    return obj


def log_warning(x):
    bench_log.warning("value {}".format(x))  # noqa: UP032 (as the native pattern)


# Module-level names on both sides, so each statement pays for one global look-up only.
native_noop, native_kw_call, native_log_warning = T.noop, T.kw_call, T.log_warning
native_drop_results = T.drop_results
bench_log = logging.getLogger("vorn.bench.log")  # the native side's logger: one record handler that drops it
bench_log.propagate = False
bench_log.addHandler(logging.NullHandler())
native_point = T.Point(x=1, y=2)
py_point = PyPoint(x=1, y=2)
native_sandbox, py_sandbox = unstarted(PydanticExecutorSandbox), unstarted(PyRequests)
SUCCESS = ExecutionStatus.SUCCESS

CASES = [
    ("trivial call", "native_noop()", "noop()", "len(())"),
    ("resolve_timeout(5)", "resolve_timeout(5)", "py_resolve_timeout(5)", "math.floor(1.5)"),
    ("keyword call", "native_kw_call(1, b=2, c=3)", "kw_call(1, b=2, c=3)", None),
    # What native code pays for each object it frees: a call that makes and drops 100 of them.
    ("100 objects made, dropped", "native_drop_results(object, 100)", "drop_results(object, 100)", None),
    ("pydantic-model method", "native_point.ident()", "py_point.ident()", None),
    ("  ... reading 2 fields", "native_point.norm1()", "py_point.norm1()", None),
    ("_get_next_request_id()", "native_sandbox._get_next_request_id()", "py_sandbox._get_next_request_id()", None),
    (
        "ExecutionResult.create",
        "ExecutionResult.create(SUCCESS, 'x', stdout='ok', duration_ms=3)",
        "PyResult.create(SUCCESS, 'x', stdout='ok', duration_ms=3)",
        None,
    ),
]


def per_call_ns(stmt, number):
    return lambda: timeit.timeit(stmt, globals=globals(), number=number) * 1e9 / number


# A logging call, its level on (a record made and handed to a handler) and off (asked only whether it is on).
LOG_CASES = [("log line, level on", logging.WARNING), ("log line, level off", logging.ERROR)]


def row(label, native, python, floor, rounds, number):
    sides = {"native": per_call_ns(native, number), "def": per_call_ns(python, number)}
    if floor:
        sides["floor"] = per_call_ns(floor, number)
    s = interleave(sides, rounds)
    line = (
        f"{label:26s} native {s['native'].show()} ns   def {s['def'].show()} ns   "
        f"ratio {ratio(s['native'], s['def']).show(digits=2)}"
    )
    if floor:
        line += f"   ({floor}: {s['floor'].median:.1f} ns)"
    print(line, flush=True)


def main(rounds=15, number=100_000):
    for label, native, python, floor in CASES:
        row(label, native, python, floor, rounds, number)
    for label, level in LOG_CASES:
        bench_log.setLevel(level)
        row(label, "native_log_warning(1)", "log_warning(1)", None, rounds, number // 10)


if __name__ == "__main__":
    assert math and resolve_timeout and ExecutionResult  # timed by name
    main()
