"""MCP session management: one connected client session per operation, by transport."""

import logging
from collections.abc import Callable
from contextlib import AbstractAsyncContextManager
from datetime import timedelta
from types import TracebackType
from typing import Any

from mcp import ClientSession as ClientSession
from mcp import StdioServerParameters as StdioServerParameters
from mcp import stdio_client as stdio_client
from mcp.client.sse import sse_client as sse_client

from vorn_tools.mcp.client.config import SSE_TRANSPORT as SSE_TRANSPORT
from vorn_tools.mcp.client.config import STDIO_TRANSPORT as STDIO_TRANSPORT
from vorn_tools.mcp.client.config import EncodingErrorHandler as EncodingErrorHandler
from vorn_tools.mcp.client.config import MCPConfiguration as MCPConfiguration
from vorn_tools.mcp.client.config import SseConfiguration as SseConfiguration
from vorn_tools.mcp.client.config import StdioConfiguration as StdioConfiguration
from vorn_tools.mcp.client.config import StreamConfiguration as StreamConfiguration

# The MCP library's Streamable HTTP client, under the name its line gives it: the module holds
# `streamablehttp_client` with mcp 1.x and `streamable_http_client` with mcp 2.x, never both.
streamablehttp_client: Callable[..., AbstractAsyncContextManager[Any]]
streamable_http_client: Callable[..., AbstractAsyncContextManager[Any]]

_CONFIG_BLACKLIST: set[str]
DEFAULT_ENCODING: str
DEFAULT_ENCODING_ERROR_HANDLER: EncodingErrorHandler
DEFAULT_HTTP_TIMEOUT: int
DEFAULT_SSE_READ_TIMEOUT: int
DEFAULT_STREAMABLE_HTTP_TIMEOUT: timedelta
DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT: timedelta
logger: logging.Logger

class _SessionContext:
    """Asynchronous context manager of one MCP session and its transport.

    Entering opens them and gives the entered, not yet initialised ClientSession; leaving
    closes the session, then the transport. One entry at a time.
    """

    def __init__(self, kind: int, config: Any) -> None: ...
    async def __aenter__(self) -> ClientSession: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool | None: ...

# Each configuration type is taken as it is: the three narrow `transport`, so none of them is an
# MCPConfiguration to a type checker (TypedDict keys are invariant).
def create_session(
    config: StdioConfiguration | SseConfiguration | StreamConfiguration | MCPConfiguration,
) -> AbstractAsyncContextManager[ClientSession]:
    """Create an MCP client session for the given configuration.

    The transport follows the configuration: stdio when it has a command or its transport
    is "stdio"; otherwise, with a url, SSE when its transport is "sse" and Streamable
    HTTP in every other case. The session is given entered but not initialised; await
    its initialize() before any request.

    Raises:
        TypeError: The configuration, or its session_kwargs, is not a mapping, or a timeout
            in it is not a number of seconds.
        ValueError: The configuration selects no transport, a stdio configuration has no
            args, or a timeout in it is not a finite number of seconds.
    """

def _create_stdio_session(config: StdioConfiguration) -> AbstractAsyncContextManager[ClientSession]:
    """Open a stdio transport and a client session on it."""

def _create_sse_session(config: SseConfiguration) -> AbstractAsyncContextManager[ClientSession]:
    """Open an SSE transport and a client session on it."""

def _create_streamable_http_session(config: StreamConfiguration) -> AbstractAsyncContextManager[ClientSession]:
    """Open a Streamable HTTP transport and a client session on it."""

def _exclude_keys(config: dict[str, Any], blacklist: set[str] = ...) -> dict[str, Any]:
    """Return a new mapping without the given keys, in the order of the configuration."""

def _http_client(headers: dict[str, str] | None = None, timeout: Any = None, auth: Any = None) -> Any:
    """Build the HTTP client of one MCP HTTP session: the library's own client settings,
    with the SSL context that all sessions share.
    """

def _masked_config(config: Any) -> str:
    """The configuration as text, with header and environment values and the credentials
    of URLs and command lines hidden.
    """
