from collections.abc import Iterator

import pytest

# Fixture plugins live under tests/support so that test modules stay short.
pytest_plugins = [
    "support.harness",
    "support.mcp_fixtures",
    "support.e2b_fixtures",
    "support.run_python_fixtures",
    "support.opensandbox_fixtures",
    "support.agentcore_fixtures",
]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo) -> Iterator[None]:
    # Parallel runs (pytest-xdist) send each report to the controller as UTF-8; a test of string
    # handling may leave a lone surrogate in its captured output, which would crash the worker.
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, _utf8_safe(text)) for title, text in report.sections]


def _utf8_safe(text: str) -> str:
    return text.encode("utf-8", "backslashreplace").decode("utf-8")
