# Fixture plugins live under tests/support so that test modules stay short.
pytest_plugins = [
    "support.mcp_fixtures",
    "support.e2b_fixtures",
    "support.run_python_fixtures",
    "support.opensandbox_fixtures",
    "support.agentcore_fixtures",
]
