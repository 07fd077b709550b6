"""What the basic test MCP server offers, in its listing order (no MCP import: usable on both mcp lines)."""

BASIC_TOOLS = [
    "echo",
    "add",
    "echo_arguments",
    "ping",
    "non_ascii",
    "empty_result",
    "mixed_content",
    "image",
    "embedded_resource",
    "other_content",
    "fail",
    "fail_mixed",
    "fail_empty",
    "sleep",
    "session_info",
    "environment",
    "request_headers",
    "tick",
]

BASIC_RESOURCES = [
    "test://basic/text",
    "test://basic/blob",
    "test://basic/slow",
    "test://basic/plain",
    "test://basic/mismatch",
    "test://basic/multi",
    "test://basic/empty",
    "test://basic/malformed",
    "note:hostless",
]
