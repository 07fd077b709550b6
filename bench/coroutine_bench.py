"""Cost of awaiting from a C++ coroutine against the same loop written as `async def`.

Prints figures only; run with `scripts/dev bench`. The goal is a ratio (C++ / Python) of
at most 1.0: the C++ path must be no slower than CPython's own.
"""

import statistics
import subprocess
import sys
import time

import _vorn_runtime_testing as T


async def noop():
    return None


class Ready:
    """The most trivial awaitable: finishes without suspending."""

    def __await__(self):
        return iter(())


async def py_await_n(factory, n):
    for _ in range(n):
        await factory()


def drive(coro):
    # No event loop: both sides complete without suspending, so only the await path is timed.
    try:
        coro.send(None)
    except StopIteration:
        return
    raise RuntimeError("suspended unexpectedly")


def best_of(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def import_seconds(stmt, repeat=5):
    code = f"import time; t = time.perf_counter(); {stmt}; print(time.perf_counter() - t)"
    runs = [
        float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
        for _ in range(repeat)
    ]
    return statistics.median(runs)


def main():
    n = 200_000
    for label, factory in (("async def noop()", noop), ("Ready() (__await__)", Ready)):
        cpp = best_of(lambda factory=factory: drive(T.await_n(factory, n)))
        py = best_of(lambda factory=factory: drive(py_await_n(factory, n)))
        print(
            f"await {label} x{n}: C++ {cpp * 1e9 / n:7.1f} ns/await, Python {py * 1e9 / n:7.1f} ns/await, "
            f"ratio {cpp / py:.2f}"
        )
    sandbox = import_seconds("import vorn_tools.code_interpreter.code_sandbox")
    pydantic = import_seconds("import pydantic; pydantic.BaseModel")
    deps = import_seconds("import pydantic; pydantic.BaseModel; import vorn_inference.schema")
    print(
        f"import vorn_tools.code_interpreter.code_sandbox: {sandbox * 1e3:.1f} ms "
        f"(pydantic alone: {pydantic * 1e3:.1f} ms, ratio {sandbox / pydantic:.2f}; "
        f"its dependencies pydantic + vorn_inference.schema: {deps * 1e3:.1f} ms, "
        f"so the package's own modules: {(sandbox - deps) * 1e3:.1f} ms)"
    )


if __name__ == "__main__":
    main()
