"""MCP over Streamable HTTP: this package's LangChain client against langchain-mcp-adapters.

Both talk to the same loopback test server (tests/support/mcp_servers.py, basic profile) in
one process run:
  * list16: `get_tools()` over 16 configured Streamable HTTP servers (16 names, one server
            process), each listing in a session of its own;
  * call:   one `echo` tool run (`await tool.ainvoke(...)`), a session of its own.
The two clients take turns round by round; prints the median wall time of each with its range
and the ratio ours / peer (taken round by round). Goals: list16 <= 0.5, call <= 0.7. Runs with
`scripts/dev bench` on the mcp 1.x line (the peer needs it).
"""

from __future__ import annotations

import asyncio
import logging
import sys
import tempfile
from pathlib import Path

from rounds import interleave_awaited, ratio

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.mcp_fixtures import McpHttpServer  # noqa: E402

from vorn_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402

SERVERS = 16
ROUNDS = 15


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
    finally:
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())
