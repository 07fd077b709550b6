"""Cost of the shared sandbox rules (called on every run) against the same rules written in Python.

Prints figures only (median and range of interleaved rounds); run with `scripts/dev bench`. Both
sides are called through the same lambda, so the figures include one Python call each.
"""

import time
import timeit

from rounds import interleave, ratio

from vorn_tools.code_interpreter.code_sandbox import utils

ROUNDS = 9


def resolve_timeout(timeout, default=30):
    if timeout is None:
        return default
    if timeout <= 0:
        return None
    return timeout


def build_upload_path(filename, upload_dir, default_dir):
    base = default_dir if upload_dir is None else upload_dir
    if not base:
        return filename
    return f"{base.rstrip('/')}/{filename}"


def calculate_duration_ms(start_time):
    return int((time.time() - start_time) * 1000)


def per_call_ns(func, args, n):
    return lambda: timeit.timeit(lambda: func(*args), number=n) * 1e9 / n


def main():
    n = 500_000
    start = time.time()
    cases = [
        ("resolve_timeout(5)", utils.resolve_timeout, resolve_timeout, (5,)),
        ("resolve_timeout(None)", utils.resolve_timeout, resolve_timeout, (None,)),
        ("build_upload_path", utils.build_upload_path, build_upload_path, ("a.csv", None, "/files/")),
        ("calculate_duration_ms", utils.calculate_duration_ms, calculate_duration_ms, (start,)),
    ]
    for label, native, python, args in cases:
        figures = interleave({"C++": per_call_ns(native, args, n), "Python": per_call_ns(python, args, n)}, ROUNDS)
        cpp, py = figures["C++"], figures["Python"]
        print(f"{label}: C++ {cpp.show()} ns/call, Python {py.show()} ns/call, ratio {ratio(cpp, py).show(digits=2)}")


if __name__ == "__main__":
    main()
