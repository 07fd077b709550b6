"""Cost of the shared sandbox rules (called on every run) against the same rules written in Python.

Prints figures only; run with `scripts/dev bench`. Both sides are called through the same
lambda, so the figures include one Python call each.
"""

import time
import timeit

from vorn_tools.code_interpreter.code_sandbox import utils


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
        cpp = min(timeit.repeat(lambda native=native, args=args: native(*args), number=n, repeat=5))
        py = min(timeit.repeat(lambda python=python, args=args: python(*args), number=n, repeat=5))
        print(f"{label}: C++ {cpp * 1e9 / n:6.1f} ns/call, Python {py * 1e9 / n:6.1f} ns/call, ratio {cpp / py:.2f}")


if __name__ == "__main__":
    main()
