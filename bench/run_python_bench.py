"""Round trips per second through PydanticExecutorSandbox against a minimal raw pipe loop.

Both drive the same run-python stand-in (fake_run_python) in the same process run:
  * runs:  `await sandbox.execute_code("pass")` against a raw loop that writes the same
           tools/call line and reads the reply line;
  * pings: `sandbox._send_mcp_request("ping", {})` against a raw ping loop (the exchange's
           own overhead, without the stand-in's per-run interpreter start).
Prints figures only; run with `scripts/dev bench`. The goal is a ratio (sandbox / raw) of at
least 0.8 for the runs.
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import fake_run_python
from fake_run_python import DENO_ARGS

from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
    b'"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}\n'
)
INITIALIZED = b'{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}\n'


class RawLoop:
    """The least a client can do: write a request line, read one reply line."""

    def __init__(self, launcher: Path) -> None:
        self.proc = subprocess.Popen(
            [str(launcher), *DENO_ARGS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.next_id = 1
        self.exchange(INITIALIZE)
        self.proc.stdin.write(INITIALIZED)
        self.proc.stdin.flush()

    def exchange(self, line: bytes) -> dict:
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        self.next_id += 1
        return json.loads(self.proc.stdout.readline())

    def run(self, code: str) -> dict:
        message = {
            "jsonrpc": "2.0",
            "id": self.next_id,
            "method": "tools/call",
            "params": {"name": "run_python_code", "arguments": {"python_code": code}},
        }
        return self.exchange(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def ping(self) -> dict:
        return self.exchange(b'{"jsonrpc":"2.0","id":%d,"method":"ping","params":{}}\n' % self.next_id)

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def rate(n: int, step) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        step()
    return n / (time.perf_counter() - t0)


def drive(coro):
    # The sandbox's coroutines never suspend: complete one without an event loop in the way.
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("suspended unexpectedly")


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    pings = runs * 50
    with tempfile.TemporaryDirectory() as tmp:
        launcher = fake_run_python.write_launcher(Path(tmp) / "fake-deno")
        raw = RawLoop(launcher)
        sandbox = PydanticExecutorSandbox(str(launcher))
        try:
            assert raw.run("pass")["result"]["content"][0]["text"] == "<status>success</status>"
            assert drive(sandbox.execute_code("pass")).status.value == "success"
            figures = {}
            # Interleaved blocks, best of each, so drift on the machine hits both sides alike.
            for label, n, sandbox_step, raw_step in (
                ("execute_code('pass')", runs, lambda: drive(sandbox.execute_code("pass")), lambda: raw.run("pass")),
                ("ping", pings, lambda: sandbox._send_mcp_request("ping", {}), raw.ping),
            ):
                sb_rates, raw_rates = [], []
                for _ in range(3):
                    raw_rates.append(rate(n, raw_step))
                    sb_rates.append(rate(n, sandbox_step))
                figures[label] = (max(sb_rates), max(raw_rates))
        finally:
            drive(sandbox.terminate())
            raw.close()
    print(f"{'round trip':<22}{'sandbox/s':>12}{'raw loop/s':>12}{'ratio':>8}")
    for label, (sb, rw) in figures.items():
        print(f"{label:<22}{sb:>12.1f}{rw:>12.1f}{sb / rw:>8.2f}")
    ratio = figures["execute_code('pass')"][0] / figures["execute_code('pass')"][1]
    print(f"goal: execute_code ratio >= 0.80 -> {'met' if ratio >= 0.8 else 'NOT met'}")


if __name__ == "__main__":
    main()
