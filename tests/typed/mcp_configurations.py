"""A typed host program: every place that takes an MCP configuration takes each configuration type.

Type-checked, not run: scripts/check_readme.py checks it with mypy --strict (mcp 1.x) and with
pyright (mcp 2.x), as a host developer's own checker would.
"""

from typing import Any

from langchain_core.tools import StructuredTool

from vorn_tools.mcp.client import MCPClient
from vorn_tools.mcp.client.config import MCPConfiguration, SseConfiguration, StdioConfiguration, StreamConfiguration
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vorn_tools.mcp.client.session import create_session
from vorn_tools.mcp.client.tool import MCPTool, load_mcp_tools

stdio: StdioConfiguration = {"transport": "stdio", "command": "python", "args": ["notes_server.py"]}
sse: SseConfiguration = {"transport": "sse", "url": "http://127.0.0.1:8000/sse"}
stream: StreamConfiguration = {"transport": "streamable_http", "url": "http://127.0.0.1:8000/mcp"}
base: MCPConfiguration = {"transport": "stdio", "session_kwargs": None}
either: StdioConfiguration | StreamConfiguration = stream


def name_of(tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration) -> str:
    return tool.name


def name_of_every(
    tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
) -> str:
    return tool.name


def name_on_stdio(tool: MCPTool, config: StdioConfiguration) -> str:
    return f"{config['command']}: {tool.name}"


def name_of_any(tool: MCPTool, config: MCPConfiguration) -> str:
    return tool.name


async def sessions() -> list[str]:
    names = []
    for session in (create_session(stdio), create_session(sse), create_session(stream), create_session(base)):
        async with session as connected:
            names += [tool.name for tool in (await connected.list_tools()).tools]
    return names


async def tools() -> list[Any]:
    found: list[Any] = []
    found += await load_mcp_tools(config=stdio)
    found += await load_mcp_tools(config=sse, tool_adapter=name_of)
    found += await load_mcp_tools(config=stream, tool_adapter=name_of)
    found += await load_mcp_tools(config=base)
    found += await load_mcp_tools(config=base, tool_adapter=name_of_any)
    found += await load_mcp_tools(config=stdio, tool_adapter=name_on_stdio)
    found += await load_mcp_tools(config=either, tool_adapter=name_of)
    # Written in place, as a host often writes one.
    found += await load_mcp_tools(config={"transport": "stdio", "command": "python", "args": ["notes_server.py"]})
    found += await load_mcp_tools(
        config={"transport": "sse", "url": "http://127.0.0.1:8000/sse"}, tool_adapter=name_of_every
    )
    return found


async def resources() -> list[MCPResource]:
    return [
        *await load_mcp_resources(config=stdio),
        *await load_mcp_resources(config=sse),
        *await load_mcp_resources(config=stream),
        *await load_mcp_resources(config=base),
        *await load_mcp_resources(config={"transport": "streamable_http", "url": "http://127.0.0.1:8000/mcp"}),
    ]


class Named(MCPClient):
    def _process_tool(
        self, tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
    ) -> str:
        return tool.name


async def clients() -> tuple[list[Any], list[StructuredTool]]:
    named = Named({"notes": stdio, "web": sse})
    langchain = LangchainMCPClient({"notes": stdio, "web": sse, "stream": stream, "base": base})
    return await named.get_tools(), await langchain.get_tools()
