"""MCP over Streamable HTTP: this package's LangChain client against langchain-mcp-adapters.

Both talk to the same loopback test server (tests/support/mcp_servers.py, basic profile) in
one process run:
  * list16: `get_tools()` over 16 configured Streamable HTTP servers (16 names, one server
            process), each listing in a session of its own;
  * call:   one `echo` tool run (`await tool.ainvoke(...)`), a session of its own.
Prints the median wall time of each and the ratio ours / peer. Goals: list16 <= 0.5, call
<= 0.7. Runs with `scripts/dev bench` on the mcp 1.x line (the peer needs it).
"""

from __future__ import annotations

import asyncio
import logging
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.mcp_fixtures import McpHttpServer  # noqa: E402

from vorn_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402

SERVERS = 16
ROUNDS = 15


async def median_seconds(step, rounds: int = ROUNDS) -> float:
    await step()  # warm-up: imports, first SSL context, connection set-up paths
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        await step()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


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

        rows = [
            ("list16", await median_seconds(ours.get_tools), await median_seconds(peer.get_tools)),
            (
                "call",
                await median_seconds(lambda: our_echo.ainvoke({"text": "hi"})),
                await median_seconds(lambda: peer_echo.ainvoke({"text": "hi"})),
            ),
        ]
        print(f"{'':8} {'vorn ms':>9} {'peer ms':>9} {'ratio':>6}")
        for name, mine, theirs in rows:
            print(f"{name:8} {mine * 1000:9.1f} {theirs * 1000:9.1f} {mine / theirs:6.2f}")
    finally:
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())
