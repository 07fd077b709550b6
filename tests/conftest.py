# Fixture plugins live under tests/support so that test modules stay short.
pytest_plugins = [
    "support.e2b_fixtures",
]
