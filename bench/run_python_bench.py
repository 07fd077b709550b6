"""Round trips per second through PydanticExecutorSandbox against a minimal raw pipe loop.

Both drive the same run-python stand-in (fake_run_python) in the same process run:
  * runs:  `await sandbox.execute_code("pass")` against a raw loop that writes the same
           tools/call line and reads the reply line;
  * pings: `sandbox._send_mcp_request("ping", {})` against a raw ping loop (the exchange's
           own overhead, without the stand-in's per-run interpreter start);
  * uploads: `execute_code("pass", files=[...])` with one attachment of 4 MB and one of 40 MB,
           whose time ratio shows how the upload path grows (10 when it is linear).
Prints figures only (median and range of interleaved rounds); run with `scripts/dev bench`. The
goal is a ratio (sandbox / raw) of at least 0.8 for the runs.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import fake_run_python
from fake_run_python import DENO_ARGS
from rounds import drive, interleave, ratio, seconds
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
    b'"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}\n'
)
INITIALIZED = b'{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}\n'
ROUNDS = 7
PING_ROUNDS = 15
UPLOAD_ROUNDS = 5
UPLOAD_MB = (4, 40)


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


def rate(n: int, step):
    def figure() -> float:
        t0 = time.perf_counter()
        for _ in range(n):
            step()
        return n / (time.perf_counter() - t0)

    return figure


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    pings = runs * 50
    with tempfile.TemporaryDirectory() as tmp:
        launcher = fake_run_python.write_launcher(Path(tmp) / "fake-deno")
        raw = RawLoop(launcher)
        sandbox = PydanticExecutorSandbox(str(launcher))
        try:
            assert raw.run("pass")["result"]["content"][0]["text"] == "<status>success</status>"
            assert drive(sandbox.execute_code("pass")).status.value == "success"
            # Pings are short blocks, ping-pong between two processes: more rounds steady their median.
            rates = {
                label: interleave({"sandbox": rate(n, sandbox_step), "raw": rate(n, raw_step)}, rounds)
                for label, n, rounds, sandbox_step, raw_step in (
                    (
                        "execute_code('pass')",
                        runs,
                        ROUNDS,
                        lambda: drive(sandbox.execute_code("pass")),
                        lambda: raw.run("pass"),
                    ),
                    ("ping", pings, PING_ROUNDS, lambda: sandbox._send_mcp_request("ping", {}), raw.ping),
                )
            }

            def upload(data: bytes):
                result = drive(
                    sandbox.execute_code("pass", files=[Attachment(filename="up.bin", data=data)], upload_dir=tmp)
                )
                assert f"({len(data)} bytes)" in result.stdout, result

            payloads = {f"{mb} MB": os.urandom(mb * 1_000_000) for mb in UPLOAD_MB}
            uploads = interleave(
                {label: seconds(lambda data=data: upload(data)) for label, data in payloads.items()}, UPLOAD_ROUNDS
            )
        finally:
            drive(sandbox.terminate())
            raw.close()
    print(f"{'round trip':<22}{'sandbox/s':>28}{'raw loop/s':>28}{'ratio':>20}")
    for label, figures in rates.items():
        sb, rw = figures["sandbox"], figures["raw"]
        print(f"{label:<22}{sb.show():>28}{rw.show():>28}{ratio(sb, rw).show(digits=2):>20}")
    runs_ratio = ratio(rates["execute_code('pass')"]["sandbox"], rates["execute_code('pass')"]["raw"]).median
    print(f"goal: execute_code ratio >= 0.80 -> {'met' if runs_ratio >= 0.8 else 'NOT met'}")
    small, large = (uploads[f"{mb} MB"] for mb in UPLOAD_MB)
    print(
        f"upload through execute_code: {UPLOAD_MB[0]} MB {small.show(digits=2)} s, {UPLOAD_MB[1]} MB "
        f"{large.show(digits=2)} s, ratio {ratio(large, small).show(digits=1)} "
        f"(linear: about {UPLOAD_MB[1] // UPLOAD_MB[0]})"
    )


if __name__ == "__main__":
    main()
