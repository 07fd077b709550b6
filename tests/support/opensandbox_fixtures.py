"""Pytest fixtures that put the real OpenSandbox SDK in front of ``OpenSandboxFake``.

``opensandbox_fake`` gives a clean fake for one test: scripts, injected failures and
recordings reset, the SDK's telemetry switched off, and the environment variables
through which the SDK would find another server or an API key removed.  The server
itself lives for the whole session (``opensandbox_fake_server``); it listens on a free
127.0.0.1 port, so other fakes may run beside it.

Point the SDK at it with ``connection_kwargs(fake)``::

    ConnectionConfig(**connection_kwargs(opensandbox_fake))
    ConnectionConfigSync(**connection_kwargs(opensandbox_fake))
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from datetime import timedelta
from typing import Any

import pytest

from support.opensandbox_fake import CodeError, CodeReply, OpenSandboxFake

FAKE_API_KEY = "osb-fake-api-key-never-logged-7d2e"

_SDK_ENV = ("OPEN_SANDBOX_API_KEY", "OPEN_SANDBOX_DOMAIN")


def connection_kwargs(fake: OpenSandboxFake, *, seconds: float = 10, api_key: str | None = FAKE_API_KEY) -> dict:
    """Keyword arguments for ``ConnectionConfig`` / ``ConnectionConfigSync`` of the fake."""
    return {
        "domain": fake.domain,
        "protocol": "http",
        "api_key": api_key,
        "request_timeout": timedelta(seconds=seconds),
        "use_server_proxy": False,
    }


@pytest.fixture(scope="session")
def opensandbox_fake_server() -> Iterator[OpenSandboxFake]:
    fake = OpenSandboxFake(hang_limit=30.0)
    fake.start()
    try:
        yield fake
    finally:
        fake.stop()


@pytest.fixture
def opensandbox_fake(opensandbox_fake_server: OpenSandboxFake, monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setenv("OPENSANDBOX_DISABLE_METRICS", "1")
    for name in _SDK_ENV:
        monkeypatch.delenv(name, raising=False)
    opensandbox_fake_server.reset()
    yield opensandbox_fake_server
    opensandbox_fake_server.reset()


@pytest.fixture
async def opensandbox_contract_backend(opensandbox_fake: OpenSandboxFake) -> AsyncIterator[Any]:
    """The OpenSandbox backend for the shared sandbox-backend suite, on the loopback fake."""
    from support.backend_contract import ContractBackend
    from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

    started: list[Any] = []

    async def start() -> Any:
        sandbox = await OpenSandbox.create(
            domain=opensandbox_fake.domain, protocol="http", api_key=FAKE_API_KEY, ready_timeout=10
        )
        started.append(sandbox)
        return sandbox

    def arrange_failure(sandbox: Any) -> str:
        opensandbox_fake.queue_code(CodeReply(error=CodeError("ZeroDivisionError", "division by zero")))
        return "1 / 0"

    yield ContractBackend(start=start, arrange_failure=arrange_failure)
    for sandbox in started:
        await sandbox.terminate()
