"""The test run's own rules, as a fixture plugin (tests/conftest.py loads it)."""

import gc
from collections.abc import Iterator

import pytest


def pytest_collection_finish(session: pytest.Session) -> None:
    # What collection imported (the package, its libraries, the test modules) lives for the whole
    # run: out of the collector's generations, each test's collection below reads only what the
    # tests made, a fraction of the heap.
    gc.collect()
    gc.freeze()


@pytest.fixture(autouse=True)
def collect_what_the_test_dropped() -> Iterator[None]:
    """The cycles a test dropped are collected at its own teardown: an exception their clean-up
    raises, which nothing can catch, then fails that test (pyproject.toml makes it an error), not
    whichever later test the collector happens to run in."""
    yield
    gc.collect()
