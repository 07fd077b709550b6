"""Cost of calling native functions against the same functions written as `def`.

Prints figures only; run with `scripts/dev bench`. Each pair is timed in interleaved rounds and the
medians are compared; the goal is a ratio (native / def) of at most 1.0. CPython's own C functions
(`len`, `math.floor`) are printed beside them as the floor to aim at.
"""

import math
import statistics
import timeit

import _vorn_runtime_testing as T
import pydantic

from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout  # noqa: F401 (timed by name)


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


class PyPoint(pydantic.BaseModel):
    x: int
    y: int = 0

    def ident(self):
        return self

    def norm1(self) -> int:
        return self.x + self.y


# Module-level names on both sides, so each statement pays for one global look-up only.
native_noop, native_kw_call = T.noop, T.kw_call
native_point = T.Point(x=1, y=2)
py_point = PyPoint(x=1, y=2)

CASES = [
    ("trivial call", "native_noop()", "noop()", "len(())"),
    ("resolve_timeout(5)", "resolve_timeout(5)", "py_resolve_timeout(5)", "math.floor(1.5)"),
    ("keyword call", "native_kw_call(1, b=2, c=3)", "kw_call(1, b=2, c=3)", None),
    ("pydantic-model method", "native_point.ident()", "py_point.ident()", None),
    # The body reads two fields: CPython's specialised attribute loads against the C API's.
    ("  ... reading 2 fields", "native_point.norm1()", "py_point.norm1()", None),
]


def per_call_ns(stmt, number):
    return timeit.timeit(stmt, globals=globals(), number=number) * 1e9 / number


def main(rounds=15, number=200_000):
    for label, native, python, floor in CASES:
        samples = {"native": [], "def": [], "floor": []}
        for _ in range(rounds):
            samples["native"].append(per_call_ns(native, number))
            samples["def"].append(per_call_ns(python, number))
            if floor:
                samples["floor"].append(per_call_ns(floor, number))
        n, p = statistics.median(samples["native"]), statistics.median(samples["def"])
        line = f"{label:24s} native {n:6.1f} ns   def {p:6.1f} ns   ratio {n / p:.2f}"
        if floor:
            line += f"   ({floor}: {statistics.median(samples['floor']):.1f} ns)"
        print(line)


if __name__ == "__main__":
    assert math  # timed by name
    main()
