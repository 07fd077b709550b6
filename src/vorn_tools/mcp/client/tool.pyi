"""MCP tool records and the tool loader."""

from collections.abc import Callable
from typing import Any

from mcp.types import ToolAnnotations

from vorn_tools.mcp.client.config import MCPConfiguration as MCPConfiguration
from vorn_tools.mcp.client.session import create_session as create_session

class MCPTool:
    """A tool listed by an MCP server."""

    name: str
    description: str | None
    parameters: dict[str, Any]
    annotations: ToolAnnotations | None

    def __init__(
        self,
        *,
        name: str,
        parameters: dict[str, Any],
        description: str | None = None,
        annotations: ToolAnnotations | None = None,
    ) -> None: ...

async def load_mcp_tools(
    *,
    config: MCPConfiguration,
    tool_adapter: Callable[[MCPTool, MCPConfiguration], Any] | None = None,
) -> list[Any]:
    """Load the tools of one MCP server."""
