"""Pytest fixtures that put the real aioboto3 client in front of ``FakeAgentCore``.

``agentcore_fake`` starts a fake for one test and points the client at it through
AWS_ENDPOINT_URL_BEDROCK_AGENTCORE; the host's AWS profile, keys and files are hidden so
that nothing of them is read, and instance metadata is never asked for.  Sandboxes need
dummy keys (``DUMMY_KEYS``) and sign their requests with them.
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest

from support.agentcore_fake import FakeAgentCore, Reply, exec_result

DUMMY_KEYS = {"aws_access_key_id": "AKIDFAKE", "aws_secret_access_key": "fake-secret-key-never-logged"}

_AWS_ENV = ("AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_MAX_ATTEMPTS")


@pytest.fixture
def agentcore_fake(monkeypatch: pytest.MonkeyPatch, tmp_path: Any) -> Iterator[FakeAgentCore]:
    empty = tmp_path / "empty-aws-file"
    empty.write_text("")
    for name in _AWS_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(empty))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(empty))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    server = FakeAgentCore().start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", server.url)
    yield server
    server.close()


@pytest.fixture
async def agentcore_contract_backend(agentcore_fake: FakeAgentCore) -> AsyncIterator[Any]:
    """The Bedrock AgentCore backend for the shared sandbox-backend suite, on the loopback fake."""
    from support.backend_contract import ContractBackend
    from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox

    started: list[Any] = []

    async def start() -> Any:
        sandbox = BedrockAgentCoreSandbox(**DUMMY_KEYS)
        started.append(sandbox)
        await sandbox._ensure_started()  # the backend starts lazily; the suite wants a live session
        return sandbox

    def arrange_failure(sandbox: Any) -> str:
        agentcore_fake.push("executeCode", Reply(events=[exec_result("", "ValueError: bad value", is_error=True)]))
        return "raise ValueError('bad value')"

    yield ContractBackend(start=start, arrange_failure=arrange_failure)
    for sandbox in started:
        await sandbox.terminate()
