"""MCP configuration shapes and the MCP package roots."""

from __future__ import annotations

import typing

import pytest

from vorn_tools.mcp.client import config


def test_transport_constants():
    assert (config.STDIO_TRANSPORT, config.SSE_TRANSPORT, config.STREAMABLE_HTTP_TRANSPORT) == (
        "stdio",
        "sse",
        "streamable_http",
    )
    assert typing.get_args(config.EncodingErrorHandler) == ("strict", "ignore", "replace")
    transport = typing.get_type_hints(config.MCPConfiguration)["transport"]
    assert typing.get_args(transport) == ("stdio", "sse", "streamable_http")


@pytest.mark.parametrize(
    ("shape", "keys", "transport"),
    [
        (
            "StdioConfiguration",
            ["transport", "session_kwargs", "command", "args", "env", "cwd", "encoding", "encoding_error_handler"],
            "stdio",
        ),
        ("SseConfiguration", ["transport", "session_kwargs", "url", "headers", "timeout", "sse_read_timeout"], "sse"),
        (
            "StreamConfiguration",
            ["transport", "session_kwargs", "url", "headers", "timeout", "sse_read_timeout"],
            "streamable_http",
        ),
    ],
)
def test_shapes_are_typed_dicts_of_the_base(shape, keys, transport):
    cls = getattr(config, shape)
    assert typing.is_typeddict(cls)
    assert cls.__orig_bases__ == (config.MCPConfiguration,)
    assert list(typing.get_type_hints(cls)) == keys
    # Only what selects and starts the transport is required (type checkers accept a
    # configuration that leaves the rest out).
    required = {"command", "args"} if shape == "StdioConfiguration" else {"url"}
    assert cls.__required_keys__ == frozenset(required) and cls.__optional_keys__ == frozenset(keys) - required
    assert typing.get_args(typing.get_type_hints(cls)["transport"]) == (transport,)
    assert cls.__module__ == "vorn_tools.mcp.client.config"


def test_shape_docs():
    assert config.__doc__ == "MCP Configuration module."
    assert config.MCPConfiguration.__doc__ == "Base MCP Configuration class. Not intended to be used directly."
    assert config.StdioConfiguration.__doc__.startswith("Configuration for STDIO-based MCP.")
    assert config.SseConfiguration.__doc__.startswith("Configuration for SSE-based MCP.")
    assert config.StreamConfiguration.__doc__.startswith(
        "The configuration for connecting to a Streamable HTTP server."
    )


def test_a_shape_call_is_a_plain_mapping_with_exactly_the_given_keys():
    made = config.StdioConfiguration(command="server", args=["--flag"])
    assert type(made) is dict and made == {"command": "server", "args": ["--flag"]}
    # No run-time check: a mapping that misses or adds keys is accepted as well.
    url = "http://127.0.0.1/mcp"
    assert config.StreamConfiguration(url=url, extra=1) == {"url": url, "extra": 1}


def test_stream_configuration_is_not_an_sse_configuration():
    assert config.SseConfiguration not in config.StreamConfiguration.__orig_bases__
    assert "url" not in typing.get_type_hints(config.MCPConfiguration)


def test_package_roots():
    # What they load is checked in test_import_boundaries.py.
    import vorn_tools.mcp as root
    import vorn_tools.mcp.client as client

    seen = {
        "root_doc": root.__doc__,
        "root_names": sorted(n for n in vars(root) if not n.startswith("__") and n != "client"),
        "client_doc": client.__doc__,
        "all": client.__all__,
        "cls": client.MCPClient.__module__,
    }
    assert seen == {
        "root_doc": "VORN Tools MCP module.",
        "root_names": [],
        "client_doc": "MCP Client module.",
        "all": ["MCPClient"],
        "cls": "vorn_tools.mcp.client.client",
    }
