"""Pytest fixtures that put the real E2B SDK in front of ``E2BFake``.

``e2b_fake`` (function scope, async) gives a clean fake for one test: scripts and
recordings reset, the SDK's process-wide transport (where the SDK keeps one: it
binds to the test's event loop) dropped before and closed after the test, E2B environment variables
that would redirect or authenticate the SDK removed, and the SDK's
``AsyncSandbox.create`` and instance ``set_timeout``/``kill`` wrapped so that
calls are recorded in ``fake.creates`` / ``fake.lifecycle`` (debug mode sends
nothing for them) and can be made to fail, and the SDK's debug-mode hosts routed to the
fake's own free ports.  The server itself lives for the session (``e2b_fake_server``).

Create sandboxes with ``AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)``.
"""

from __future__ import annotations

import asyncio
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


def _transport_class() -> type | None:
    import e2b.api.client_async as client_async

    return getattr(client_async, "AsyncTransportWithLogger", None)


def sdk_has_loop_bound_transport() -> bool:
    """Whether the SDK keeps one async httpx transport for the whole process, bound to the loop
    that made it (up to e2b 2.15.1). Later releases keep one per event loop, then pool
    their connections in a loop-independent client."""
    cls = _transport_class()
    return cls is not None and hasattr(cls, "singleton")


def drop_sdk_transport() -> object | None:
    """Detach the SDK's shared async transport of this loop, if it keeps one; returns it so that
    it can be closed."""
    cls = _transport_class()
    if cls is None:
        return None
    if hasattr(cls, "singleton"):
        transport = cls.singleton
        cls.singleton = None
        return transport
    instances = getattr(cls, "_instances", None)
    if not isinstance(instances, dict):
        return None
    try:
        current = instances.pop(id(asyncio.get_running_loop()), None)
    except RuntimeError:
        current = None
    instances.clear()  # the others belong to loops of earlier tests, which are gone
    return current


async def close_sdk_transport() -> None:
    transport = drop_sdk_transport()
    if transport is not None:
        try:
            await transport.aclose()
        except Exception:  # bound to a loop that is gone: nothing left to close
            pass


def route_sdk_to(fake: E2BFake, monkeypatch: pytest.MonkeyPatch) -> None:
    """Send the SDK's debug-mode requests to ``fake``: in debug mode the SDK looks for envd and the
    code server at fixed ports of localhost, which would let only one fake run per machine."""
    from e2b.connection_config import ConnectionConfig

    get_host = ConnectionConfig.get_host

    def routed_host(self, sandbox_id, sandbox_domain, port):
        if self.debug:
            return fake.sdk_host(port)
        return get_host(self, sandbox_id, sandbox_domain, port)

    monkeypatch.setattr(ConnectionConfig, "get_host", routed_host)


def _install_sdk_spies(fake: E2BFake, monkeypatch: pytest.MonkeyPatch) -> None:
    # In debug mode create() sends none of its options anywhere and
    # set_timeout()/kill() return without a request, so spies at the SDK's own
    # entry points are the only way to see what a caller handed over.
    from e2b import AsyncSandbox as BaseAsyncSandbox

    create = BaseAsyncSandbox.__dict__["create"].__func__

    async def spy_create(cls, *args, **kwargs):
        fake.record_create(CreateCall(cls, args, dict(kwargs)))
        if fake.create_error is not None:
            raise fake.create_error
        return await create(cls, *args, **kwargs)

    # The instance forms of set_timeout()/kill(): newer SDKs return from them in debug mode
    # before reaching the API layer, so that layer would see nothing. Each is a
    # class_method_variant whose ``method`` is the instance function.
    timeout_variant = BaseAsyncSandbox.__dict__["set_timeout"]
    kill_variant = BaseAsyncSandbox.__dict__["kill"]
    set_timeout, kill = timeout_variant.method, kill_variant.method

    async def spy_set_timeout(self, timeout, **opts):
        fake.record_lifecycle(LifecycleCall("set_timeout", self.sandbox_id, timeout))
        if fake.set_timeout_error is not None:
            raise fake.set_timeout_error
        return await set_timeout(self, timeout, **opts)

    async def spy_kill(self, **opts):
        fake.record_lifecycle(LifecycleCall("kill", self.sandbox_id))
        if fake.kill_error is not None:
            raise fake.kill_error
        return await kill(self, **opts)

    # e2b_code_interpreter.AsyncSandbox inherits these from e2b.AsyncSandbox.
    monkeypatch.setattr(BaseAsyncSandbox, "create", classmethod(spy_create))
    monkeypatch.setattr(timeout_variant, "method", spy_set_timeout)
    monkeypatch.setattr(kill_variant, "method", spy_kill)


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
    route_sdk_to(fake, monkeypatch)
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
