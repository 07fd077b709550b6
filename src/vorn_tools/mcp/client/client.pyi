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
    """Client for the tools and resources of a set of named MCP servers.

    Every operation opens its own MCP session(s) and closes them before it returns;
    nothing is cached. Subclasses turn tools and resource content into their framework's
    objects by overriding _process_tool and _process_resource.

    Attributes:
        servers (dict[str, MCPConfiguration]): Server names mapped to their configurations.
    """

    servers: dict[str, MCPConfiguration]

    def __init__(
        self, servers: Mapping[str, StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration]
    ) -> None:
        """Initialize the client with a mapping of server names to configurations.

        Raises:
            ValueError: No servers are given.
            TypeError: servers is not a mapping.
        """
    def get_servers(self) -> list[str]:
        """Return the names of the configured servers."""
    async def get_tools(self, server: str | None = None) -> list[Any]:
        """Get the tools of one server, or of all servers when none is named.

        Each listed tool is passed through _process_tool. A failure carries a note naming
        the server.

        Raises:
            ValueError: The named server is not configured.
        """
    async def get_resources(self, server: str | None = None) -> list[MCPResource]:
        """Get the resource descriptions of one server, or of all servers when none is named.

        A failure carries a note naming the server.

        Raises:
            ValueError: The named server is not configured.
        """
    async def get_resource(self, server: str, resource_uri: str) -> Any:
        """Read one resource of a server and return its first content item through
        _process_resource.

        Raises:
            ValueError: The server is not configured.
        """
    def _process_tool(
        self, tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
    ) -> Any:
        """Turn a listed tool into the object get_tools returns; the tool itself by default."""
    async def _process_resource(
        self,
        resource: MCPResource,
        config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration,
    ) -> Any:
        """Turn read resource content into the object get_resource returns; the content
        itself by default.
        """
