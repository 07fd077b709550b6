"""What the shared sandbox-backend suite (tests/code_sandbox/test_backend_contract.py) needs of a backend.

Each backend's fixture plugin provides a fixture that returns a :class:`ContractBackend`; the
suite's BACKENDS table names that fixture beside the backend's own rules.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class ContractBackend:
    # A live sandbox; the fixture terminates every one it started at teardown.
    start: Callable[[], Awaitable[Any]]
    # Arranges for the next run on the sandbox to fail and returns the code to run; the run
    # must then come back as an error result (not an exception).
    arrange_failure: Callable[[Any], str]
    # Code that runs successfully on the backend.
    good_code: str = "print(6 * 7)"
