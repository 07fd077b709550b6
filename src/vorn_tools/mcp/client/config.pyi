"""MCP Configuration module."""

from typing import Any, Literal, TypeAlias, TypedDict

STDIO_TRANSPORT: str
SSE_TRANSPORT: str
STREAMABLE_HTTP_TRANSPORT: str

EncodingErrorHandler: TypeAlias = Literal["strict", "ignore", "replace"]

class MCPConfiguration(TypedDict):
    """Base MCP Configuration class. Not intended to be used directly."""

    transport: Literal["stdio", "sse", "streamable_http"]
    session_kwargs: dict[str, Any] | None

class StdioConfiguration(MCPConfiguration):
    """Configuration for STDIO-based MCP."""

    transport: Literal["stdio"]  # type: ignore[misc]
    session_kwargs: dict[str, Any] | None
    command: str
    args: list[str]
    env: dict[str, str]
    cwd: str
    encoding: str
    encoding_error_handler: EncodingErrorHandler

class SseConfiguration(MCPConfiguration):
    """Configuration for SSE-based MCP."""

    transport: Literal["sse"]  # type: ignore[misc]
    session_kwargs: dict[str, Any] | None
    url: str
    headers: dict[str, str | None] | None
    timeout: float | None
    sse_read_timeout: float | None

class StreamConfiguration(MCPConfiguration):
    """The configuration for connecting to a Streamable HTTP server."""

    transport: Literal["streamable_http"]  # type: ignore[misc]
    session_kwargs: dict[str, Any] | None
    url: str
    headers: dict[str, str | None] | None
    timeout: float | None
    sse_read_timeout: float | None
