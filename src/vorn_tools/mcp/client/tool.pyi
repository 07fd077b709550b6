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
    """A tool listed by an MCP server.

    Attributes:
        name (str): The tool's name on the server.
        description (str | None): The tool's description.
        parameters (dict[str, Any]): The tool's input JSON Schema as the server listed it.
        annotations (ToolAnnotations | None): The tool's annotations.
    """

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
    ) -> None:
        """Store the tool's listing unchanged."""

async def load_mcp_tools(
    *,
    config: _Configuration,
    tool_adapter: Callable[[MCPTool, _Configuration], Any] | None = None,
) -> list[Any]:
    """Load the tools of one MCP server.

    Opens one session, lists every page of the server's tools and closes the session.
    Without tool_adapter the MCPTool records are returned; with it, the result of
    tool_adapter(record, config) for each record, in listing order.
    """
