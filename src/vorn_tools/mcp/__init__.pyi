"""VORN Tools MCP module."""
