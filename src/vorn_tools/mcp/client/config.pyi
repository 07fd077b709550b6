"""MCP Configuration module."""

from typing import Any, Literal, NotRequired, TypeAlias, TypedDict

STDIO_TRANSPORT: str
SSE_TRANSPORT: str
STREAMABLE_HTTP_TRANSPORT: str
# The most pages a listing of tools or resources follows.
MAX_LISTING_PAGES: int

EncodingErrorHandler: TypeAlias = Literal["strict", "ignore", "replace"]

class MCPConfiguration(TypedDict):
    """Base MCP Configuration class. Not intended to be used directly."""

    transport: NotRequired[Literal["stdio", "sse", "streamable_http"]]
    session_kwargs: NotRequired[dict[str, Any] | None]

class StdioConfiguration(MCPConfiguration):
    """Configuration for STDIO-based MCP.

    The server runs as a child process of the client and exchanges messages over its
    standard input and output.

    See: https://modelcontextprotocol.io/specification/2025-03-26/basic/transports#stdio
    """

    transport: NotRequired[Literal["stdio"]]  # type: ignore[misc]
    session_kwargs: NotRequired[dict[str, Any] | None]
    command: str
    args: list[str]
    env: NotRequired[dict[str, str]]
    cwd: NotRequired[str]
    encoding: NotRequired[str]
    encoding_error_handler: NotRequired[EncodingErrorHandler]

class SseConfiguration(MCPConfiguration):
    """Configuration for SSE-based MCP.

    A deprecated transport that uses Server-Sent Events to send messages to the client.

    See: https://modelcontextprotocol.io/specification/2024-11-05/basic/transports#http-with-sse
    """

    transport: NotRequired[Literal["sse"]]  # type: ignore[misc]
    session_kwargs: NotRequired[dict[str, Any] | None]
    url: str
    headers: NotRequired[dict[str, str | None] | None]
    timeout: NotRequired[float | None]
    sse_read_timeout: NotRequired[float | None]

class StreamConfiguration(MCPConfiguration):
    """The configuration for connecting to a Streamable HTTP server.

    Streamable HTTP replaces the Server-Sent Events transport.

    See: https://modelcontextprotocol.io/specification/2025-03-26/basic/transports#streamable-http
    """

    transport: NotRequired[Literal["streamable_http"]]  # type: ignore[misc]
    session_kwargs: NotRequired[dict[str, Any] | None]
    url: str
    headers: NotRequired[dict[str, str | None] | None]
    timeout: NotRequired[float | None]
    sse_read_timeout: NotRequired[float | None]
