"""Fake MCP run-python server for tests."""
