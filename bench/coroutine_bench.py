"""Cost of awaiting from a C++ coroutine against the same loop written as `async def`.

Prints figures only (median and range of interleaved rounds); run with `scripts/dev bench`. The
goal is a ratio (C++ / Python) of at most 1.0: the C++ path must be no slower than CPython's own.
"""

import subprocess
import sys
import time

import _vorn_runtime_testing as T
from rounds import Samples, drive, interleave, ratio

ROUNDS = 9
IMPORT_ROUNDS = 7
SANDBOX = "vorn_tools.code_interpreter.code_sandbox"
PYDANTIC = "import pydantic; pydantic.BaseModel"


async def noop():
    return None


class Ready:
    """The most trivial awaitable: finishes without suspending."""

    def __await__(self):
        return iter(())


async def py_await_n(factory, n):
    for _ in range(n):
        await factory()


def per_await_ns(factory, awaiting, n):
    def figure():
        start = time.perf_counter()
        drive(awaiting(factory, n))
        return (time.perf_counter() - start) * 1e9 / n

    return figure


def import_run(stmt):
    """Wall seconds of stmt in a fresh interpreter, and the self times of the package's own modules.

    The self times (from -X importtime) leave out every import a module makes, so the package's
    share needs no subtraction of one run's total from another's. A module loaded through
    importlib.import_module (pydantic's lazy attributes) is not listed: it counts to the module
    whose code asked for it first.
    """
    code = f"import time; t = time.perf_counter(); {stmt}; print(time.perf_counter() - t)"
    run = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, check=True)
    own_us = 0
    for line in run.stderr.splitlines():
        if not line.startswith("import time:"):
            continue
        self_us, _cumulative, name = line.removeprefix("import time:").split("|")
        if name.strip().split(".")[0] == "vorn_tools":
            own_us += int(self_us)
    return float(run.stdout), own_us / 1e6


def main():
    n = 200_000
    for label, factory in (("async def noop()", noop), ("Ready() (__await__)", Ready)):
        figures = interleave(
            {"C++": per_await_ns(factory, T.await_n, n), "Python": per_await_ns(factory, py_await_n, n)}, ROUNDS
        )
        cpp, py = figures["C++"], figures["Python"]
        print(
            f"await {label} x{n}: C++ {cpp.show()} ns/await, Python {py.show()} ns/await, "
            f"ratio {ratio(cpp, py).show(digits=2)}"
        )
    own = Samples()

    def sandbox():
        wall, own_seconds = import_run(f"import {SANDBOX}")
        own.append(own_seconds)
        return wall

    figures = interleave({"sandbox": sandbox, "pydantic": lambda: import_run(PYDANTIC)[0]}, IMPORT_ROUNDS)
    sandbox_s, pydantic_s = figures["sandbox"], figures["pydantic"]
    print(
        f"import {SANDBOX}: {sandbox_s.show(1e3)} ms (pydantic alone: {pydantic_s.show(1e3)} ms, "
        f"ratio {ratio(sandbox_s, pydantic_s).show(digits=2)}; the package's own modules, self times: "
        f"{own.show(1e3)} ms)"
    )


if __name__ == "__main__":
    main()
