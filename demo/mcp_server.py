"""A small MCP server for the demo, spoken to over stdio."""

from mcp.server.fastmcp import FastMCP

server = FastMCP("demo-tools", log_level="WARNING")


@server.tool()
def word_count(text: str) -> int:
    """Count the words of a text."""
    return len(text.split())


@server.tool()
def shout(text: str) -> str:
    """Return the text in capitals."""
    return text.upper()


if __name__ == "__main__":
    server.run("stdio")
