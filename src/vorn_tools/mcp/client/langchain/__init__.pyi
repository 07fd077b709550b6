"""LangChain adapter of the VORN Tools MCP client."""

from vorn_tools.mcp.client.langchain.client import LangchainMCPClient as LangchainMCPClient

__all__ = ["LangchainMCPClient"]
