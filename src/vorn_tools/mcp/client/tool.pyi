"""MCP tool records and the tool loader."""

from collections.abc import Callable
from typing import Any, TypeVar

from mcp.types import ToolAnnotations

from vorn_tools.mcp.client.config import MCPConfiguration as MCPConfiguration
from vorn_tools.mcp.client.config import SseConfiguration, StdioConfiguration, StreamConfiguration
from vorn_tools.mcp.client.session import create_session as create_session

# The adapter is handed the configuration it was given, so it takes that configuration's type.
_Configuration = TypeVar(
    "_Configuration", bound=StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
)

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
    config: _Configuration,
    tool_adapter: Callable[[MCPTool, _Configuration], Any] | None = None,
) -> list[Any]:
    """Load the tools of one MCP server."""
