"""MCP over Streamable HTTP: this package's LangChain client against langchain-mcp-adapters.

Both talk to the same loopback test server (tests/support/mcp_servers.py, basic profile) in
one process run:
  * list16: `get_tools()` over 16 configured Streamable HTTP servers (16 names, one server
            process), each listing in a session of its own;
  * call:   one `echo` tool run (`await tool.ainvoke(...)`), a session of its own.
The two clients take turns round by round; prints the median wall time of each with its range
and the ratio ours / peer (taken round by round). Goals: list16 <= 0.5, call <= 0.7. Then the
HTTP client each session is built on, ours (the SSL context shared, made again only when
SSL_CERT_FILE / SSL_CERT_DIR change) against the MCP library's own (`create_mcp_http_client`, a
context per client): the memory one client holds (resident set growth over 40 clients kept) and
the time to build one, rounds interleaved, median and range. Goal: both <= 0.1. Runs with
`scripts/dev bench` on the mcp 1.x line (the peer needs it).
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from rounds import interleave_awaited, ratio

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.mcp_fixtures import McpHttpServer  # noqa: E402

from vorn_tools.mcp.client import session as session_module  # noqa: E402
from vorn_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402

SERVERS = 16
ROUNDS = 15
CLIENTS = 40
CLIENT_ROUNDS = 5


def resident_kib() -> float:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


def client_cost(which: str) -> None:
    """Print KiB of resident memory and microseconds per HTTP client, CLIENTS held at once.

    Run in a process of its own per round: memory freed by an earlier round would be reused.
    """
    from mcp.shared._httpx_utils import create_mcp_http_client

    factory = session_module._http_client if which == "vorn" else create_mcp_http_client
    factory()  # imports, and for ours the shared context
    gc.collect()
    before = resident_kib()
    start = time.perf_counter()
    clients = [factory() for _ in range(CLIENTS)]
    elapsed = time.perf_counter() - start
    print((resident_kib() - before) / CLIENTS, elapsed / CLIENTS * 1e6, len(clients))


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):7.1f} ({min(values):.1f}-{max(values):.1f})"


def client_rows() -> None:
    figures: dict[str, dict[str, list[float]]] = {"KiB": {"vorn": [], "peer": []}, "us": {"vorn": [], "peer": []}}
    for _ in range(CLIENT_ROUNDS):
        for which in ("vorn", "peer"):
            out = subprocess.run(
                [sys.executable, __file__, "--client-cost", which], capture_output=True, text=True, check=True
            ).stdout.split()
            figures["KiB"][which].append(float(out[0]))
            figures["us"][which].append(float(out[1]))
    print(f"\nHTTP client, {CLIENT_ROUNDS} rounds: median (range)")
    for what, by in figures.items():
        share = statistics.median(by["vorn"]) / statistics.median(by["peer"])
        print(f"{what:8} vorn {spread(by['vorn'])}  peer {spread(by['peer'])}  ratio {share:.3f}")


async def main() -> None:
    try:
        from langchain_mcp_adapters.client import MultiServerMCPClient
    except ImportError:
        print("langchain-mcp-adapters is not installed: nothing to compare with")
        return
    logging.disable(logging.WARNING)
    server = McpHttpServer("basic", (), Path(tempfile.mkdtemp(prefix="mcp-bench-")))
    try:
        url = server.url("streamable_http")
        ours = LangchainMCPClient({f"s{i}": {"url": url} for i in range(SERVERS)})
        peer = MultiServerMCPClient({f"s{i}": {"url": url, "transport": "streamable_http"} for i in range(SERVERS)})
        our_echo = next(tool for tool in await ours.get_tools("s0") if tool.name == "echo")
        peer_echo = next(tool for tool in await peer.get_tools(server_name="s0") if tool.name == "echo")

        # The warm-up round covers imports, the first SSL context and connection set-up paths.
        rows = {
            "list16": await interleave_awaited({"vorn": ours.get_tools, "peer": peer.get_tools}, ROUNDS),
            "call": await interleave_awaited(
                {
                    "vorn": lambda: our_echo.ainvoke({"text": "hi"}),
                    "peer": lambda: peer_echo.ainvoke({"text": "hi"}),
                },
                ROUNDS,
            ),
        }
        print(f"{'':8} {'vorn ms':>20} {'peer ms':>20} {'ratio':>18}")
        for name, figures in rows.items():
            mine, theirs = figures["vorn"], figures["peer"]
            print(f"{name:8} {mine.show(1000):>20} {theirs.show(1000):>20} {ratio(mine, theirs).show(digits=2):>18}")
        client_rows()
    finally:
        server.stop()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client-cost"]:
        client_cost(sys.argv[2])
    else:
        asyncio.run(main())
