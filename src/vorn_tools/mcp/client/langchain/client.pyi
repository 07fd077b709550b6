"""LangChain MCP client: MCP tools as LangChain structured tools, MCP resources as blobs."""

from langchain_core.documents.base import Blob
from langchain_core.tools import StructuredTool
from mcp.types import CallToolResult, EmbeddedResource, ImageContent, ResourceContents

from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.config import MCPConfiguration, SseConfiguration, StdioConfiguration, StreamConfiguration
from vorn_tools.mcp.client.resource import MCPResource
from vorn_tools.mcp.client.tool import MCPTool

NonTextContent = ImageContent | EmbeddedResource

class LangchainMCPClient(MCPClient):
    """MCP client whose tools are LangChain structured tools and whose resources are LangChain blobs.

    `get_tools` returns one `StructuredTool` per listed tool; each run opens its own session to
    the tool's server and answers with a (content, artifact) pair. `get_resource` returns the
    resource's first content item as a `Blob`.
    """

    RESOURCE_FETCH_TIMEOUT: float
    async def get_tools(self, server: str | None = None) -> list[StructuredTool]:
        """Get the tools of one server, or of all servers when none is named, as LangChain
        structured tools.

        Raises:
            ValueError: The named server is not configured.
        """
    async def get_resource(self, server: str, resource_uri: str) -> Blob:
        """Read one resource of a server and return its first content item as a LangChain
        blob.

        Raises:
            ValueError: The server is not configured.
        """
    def _process_tool(
        self, tool: MCPTool, config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration
    ) -> StructuredTool:
        """Turn an MCP tool into a LangChain structured tool that calls it on its server.

        The tool's coroutine takes the run's arguments as keywords; it raises `ToolException`
        with the tool's text output when the server flags the result as an error.
        """
    async def _process_resource(
        self,
        resource: MCPResource | ResourceContents,
        config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration,
    ) -> Blob:
        """Turn an MCP resource into a LangChain blob.

        A resource description (`MCPResource`) is read in a session of its own within
        `RESOURCE_FETCH_TIMEOUT` seconds (`TimeoutError` otherwise); the blob carries the
        description's MIME type. A content item already read (what `get_resource` hands over)
        becomes the blob as it is, with the item's own MIME type. Text items give text data,
        blob items their Base64-decoded bytes; any other item raises `ValueError`.
        """
    def _convert_call_tool_result(
        self, call_tool_result: CallToolResult
    ) -> tuple[str | list[str], list[NonTextContent] | None]:
        """Split an MCP tool result into the tool's content and artifact."""
