"""MCP client: tools and resources of configured MCP servers."""

from abc import ABC
from collections.abc import Mapping
from typing import Any

from vorn_tools.mcp.client.config import MCPConfiguration as MCPConfiguration
from vorn_tools.mcp.client.config import SseConfiguration, StdioConfiguration, StreamConfiguration
from vorn_tools.mcp.client.resource import MCPResource as MCPResource
from vorn_tools.mcp.client.resource import load_mcp_resources as load_mcp_resources
from vorn_tools.mcp.client.session import create_session as create_session
from vorn_tools.mcp.client.tool import MCPTool as MCPTool
from vorn_tools.mcp.client.tool import load_mcp_tools as load_mcp_tools

class MCPClient(ABC):
    """Client for the tools and resources of a set of named MCP servers."""

    servers: dict[str, MCPConfiguration]

    def __init__(
        self, servers: Mapping[str, StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration]
    ) -> None: ...
    def get_servers(self) -> list[str]: ...
    async def get_tools(self, server: str | None = None) -> list[Any]: ...
    async def get_resources(self, server: str | None = None) -> list[MCPResource]: ...
    async def get_resource(self, server: str, resource_uri: str) -> Any: ...
    def _process_tool(
        self, tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
    ) -> Any: ...
    async def _process_resource(
        self,
        resource: MCPResource,
        config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration,
    ) -> Any: ...
