"""Pytest fixtures that put the real E2B SDK in front of ``E2BFake``.

``e2b_fake`` (function scope, async) gives a clean fake for one test: scripts and
recordings reset, the SDK's process-wide transport (where the SDK keeps one: it
binds to the test's event loop) dropped before and closed after the test, E2B environment variables
that would redirect or authenticate the SDK removed, and the SDK's
``AsyncSandbox.create`` and ``set_timeout``/``kill`` API layer wrapped so that
calls are recorded in ``fake.creates`` / ``fake.lifecycle`` (debug mode sends
nothing for them) and can be made to fail.  The server itself lives
for the session (``e2b_fake_server``) because the SDK's ports are fixed.

Create sandboxes with ``AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)``.
"""

from __future__ import annotations

import os
from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest

from support.e2b_fake import CreateCall, E2BFake, LifecycleCall

_E2B_ENV = (
    "E2B_API_KEY",
    "E2B_ACCESS_TOKEN",
    "E2B_API_URL",
    "E2B_SANDBOX_URL",
    "E2B_DOMAIN",
    "E2B_DEBUG",
)


def sdk_has_loop_bound_transport() -> bool:
    """Up to e2b 2.15 the SDK keeps one async httpx transport for the process, bound to the
    loop that made it; later releases pool their connections in a loop-independent client and
    keep nothing to drop between loops."""
    import e2b.api.client_async as client_async

    return hasattr(client_async, "AsyncTransportWithLogger")


def drop_sdk_transport() -> object | None:
    """Detach the SDK's shared async transport, if it keeps one; returns it so that it can be closed."""
    if not sdk_has_loop_bound_transport():
        return None
    from e2b.api.client_async import AsyncTransportWithLogger

    transport = AsyncTransportWithLogger.singleton
    AsyncTransportWithLogger.singleton = None
    return transport


async def close_sdk_transport() -> None:
    transport = drop_sdk_transport()
    if transport is not None:
        try:
            await transport.aclose()
        except Exception:  # bound to a loop that is gone: nothing left to close
            pass


def _install_sdk_spies(fake: E2BFake, monkeypatch: pytest.MonkeyPatch) -> None:
    # In debug mode create() sends none of its options anywhere and
    # set_timeout()/kill() return without a request, so spies at the SDK's own
    # entry points are the only way to see what a caller handed over.
    from e2b import AsyncSandbox as BaseAsyncSandbox
    from e2b.sandbox_async.sandbox_api import SandboxApi

    create = BaseAsyncSandbox.__dict__["create"].__func__

    async def spy_create(cls, *args, **kwargs):
        fake.record_create(CreateCall(cls, args, dict(kwargs)))
        if fake.create_error is not None:
            raise fake.create_error
        return await create(cls, *args, **kwargs)

    set_timeout = SandboxApi.__dict__["_cls_set_timeout"].__func__
    kill = SandboxApi.__dict__["_cls_kill"].__func__

    async def spy_set_timeout(cls, sandbox_id, timeout, **opts):
        fake.record_lifecycle(LifecycleCall("set_timeout", sandbox_id, timeout))
        if fake.set_timeout_error is not None:
            raise fake.set_timeout_error
        return await set_timeout(cls, sandbox_id=sandbox_id, timeout=timeout, **opts)

    async def spy_kill(cls, sandbox_id, **opts):
        fake.record_lifecycle(LifecycleCall("kill", sandbox_id))
        if fake.kill_error is not None:
            raise fake.kill_error
        return await kill(cls, sandbox_id=sandbox_id, **opts)

    # e2b_code_interpreter.AsyncSandbox inherits create() from e2b.AsyncSandbox.
    monkeypatch.setattr(BaseAsyncSandbox, "create", classmethod(spy_create))
    monkeypatch.setattr(SandboxApi, "_cls_set_timeout", classmethod(spy_set_timeout))
    monkeypatch.setattr(SandboxApi, "_cls_kill", classmethod(spy_kill))


@pytest.fixture(scope="session")
def e2b_fake_server() -> Iterator[E2BFake]:
    with E2BFake() as fake:
        yield fake


@pytest.fixture
async def e2b_fake(e2b_fake_server: E2BFake, monkeypatch: pytest.MonkeyPatch) -> AsyncIterator[E2BFake]:
    fake = e2b_fake_server
    fake.reset()
    for name in _E2B_ENV:
        monkeypatch.delenv(name, raising=False)
    # Keep any proxy configured on the machine away from the loopback fake.
    no_proxy = ",".join(filter(None, [os.environ.get("NO_PROXY"), "localhost,127.0.0.1"]))
    monkeypatch.setenv("NO_PROXY", no_proxy)
    monkeypatch.setenv("no_proxy", no_proxy)
    _install_sdk_spies(fake, monkeypatch)
    drop_sdk_transport()
    try:
        yield fake
    finally:
        fake.reset()  # ends runs still waiting, so their connections can close
        await close_sdk_transport()


@pytest.fixture
async def e2b_contract_backend(e2b_fake: E2BFake) -> AsyncIterator[Any]:
    """The E2B backend for the shared sandbox-backend suite, on the loopback fake."""
    from support.backend_contract import ContractBackend
    from support.e2b_fake import FAKE_API_KEY, CodeReply
    from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    started: list[Any] = []

    async def start() -> Any:
        sandbox = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
        started.append(sandbox)
        return sandbox

    def arrange_failure(sandbox: Any) -> str:
        e2b_fake.queue_code(CodeReply(status=500, body="boom"))
        return "print(1)"

    yield ContractBackend(start=start, arrange_failure=arrange_failure)
    for sandbox in started:
        await sandbox.terminate()
