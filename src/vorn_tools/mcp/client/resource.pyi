"""MCP resource records and the resource loader."""

from typing import Annotated

from mcp.types import Annotations
from pydantic import AnyUrl, UrlConstraints

from vorn_tools.mcp.client.config import MCPConfiguration as MCPConfiguration
from vorn_tools.mcp.client.config import SseConfiguration, StdioConfiguration, StreamConfiguration
from vorn_tools.mcp.client.session import create_session as create_session

class MCPResource:
    """A resource description listed by an MCP server (metadata, no content).

    Attributes:
        uri (AnyUrl | None): The resource's URI.
        name (str): The resource's name.
        description (str | None): The resource's description.
        mime_type (str | None): The resource's MIME type.
        size (int | None): The resource's size in bytes, where the server states it.
        annotations (Annotations | None): The resource's annotations.
    """

    uri: Annotated[AnyUrl, UrlConstraints(host_required=False)] | None
    name: str
    description: str | None
    mime_type: str | None
    size: int | None
    annotations: Annotations | None

    def __init__(
        self,
        name: str,
        description: str | None = None,
        uri: Annotated[AnyUrl, UrlConstraints(host_required=False)] | None = None,
        mime_type: str | None = None,
        size: int | None = None,
        annotations: Annotations | None = None,
    ) -> None:
        """Store the resource's listing unchanged."""

async def load_mcp_resources(
    *, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
) -> list[MCPResource]:
    """Load the resource descriptions of one MCP server.

    Opens one session, lists every page of the server's resources and closes the
    session. Returns one MCPResource per listed resource, in listing order.
    """
