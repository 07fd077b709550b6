"""The promises every sandbox backend keeps, run against each backend's fixture.

A new backend joins with a fixture returning a ``support.backend_contract.ContractBackend``
(in its fixture plugin under tests/support) and its row in BACKENDS.
"""

from __future__ import annotations

import gc
import re
import sys
from typing import Any, NamedTuple

import pytest
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus

S, E = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR


class Rules(NamedTuple):
    fixture: str  # the fixture giving the backend's ContractBackend
    # After terminate: "refuses" (work raises RuntimeError(refusal)) or "restarts" (the next
    # run starts a fresh sandbox lazily and succeeds).
    after_terminate: str
    refusal: str = ""


BACKENDS = {
    "e2b": Rules("e2b_contract_backend", "refuses", "Sandbox is not initialized"),
    "local_run_python": Rules("run_python_contract_backend", "refuses", "Executor is not initialized"),
    "bedrock_agentcore": Rules("agentcore_contract_backend", "restarts"),
    "opensandbox": Rules("opensandbox_contract_backend", "refuses", "Sandbox is not initialized"),
}


@pytest.fixture(params=list(BACKENDS))
def backend(request: pytest.FixtureRequest) -> tuple[Any, Rules]:
    rules = BACKENDS[request.param]
    return request.getfixturevalue(rules.fixture), rules


def assert_result_rule(result: Any, code: str, status: ExecutionStatus) -> None:
    assert isinstance(result, ExecutionResult)
    assert (result.status, result.code) == (status, code), result
    assert result.text == (result.error or result.stdout)
    assert result.exit_code == (0 if status is S else 1)
    if status is not S:
        assert result.error


async def test_a_run_succeeds(backend):
    contract, _ = backend
    sandbox = await contract.start()
    result = await sandbox.execute_code(contract.good_code)
    assert_result_rule(result, contract.good_code, S)


async def test_a_failure_comes_back_as_an_error_result(backend):
    contract, _ = backend
    sandbox = await contract.start()
    code = contract.arrange_failure(sandbox)
    assert_result_rule(await sandbox.execute_code(code), code, E)
    # and the sandbox stays usable
    assert_result_rule(await sandbox.execute_code(contract.good_code), contract.good_code, S)


async def test_terminate_twice_is_safe(backend):
    contract, _ = backend
    sandbox = await contract.start()
    assert await sandbox.terminate() is None
    assert await sandbox.terminate() is None


async def test_use_after_terminate_follows_the_backends_rule(backend):
    contract, rules = backend
    sandbox = await contract.start()
    if rules.after_terminate == "refuses":
        await sandbox.terminate()
        with pytest.raises(RuntimeError, match=f"^{re.escape(rules.refusal)}$"):
            await sandbox.execute_code(contract.good_code)
    else:
        assert rules.after_terminate == "restarts", rules
        first_id = sandbox.sandbox_id
        await sandbox.terminate()
        assert_result_rule(await sandbox.execute_code(contract.good_code), contract.good_code, S)
        assert sandbox.sandbox_id not in (None, first_id)  # a new sandbox, not the ended one
        await sandbox.terminate()


async def test_no_reference_is_leaked(backend):
    contract, _ = backend
    sandbox = await contract.start()
    code = "".join(["print", "(1)"])  # fresh objects whose counts only this test holds
    files = [Attachment(filename="a.txt", data=b"a")]

    async def round_trip() -> None:
        await sandbox.execute_code(code, files=files, timeout=30)
        failing = contract.arrange_failure(sandbox)
        await sandbox.execute_code(failing, files=files)

    await round_trip()
    gc.collect()
    before = (sys.getrefcount(code), sys.getrefcount(files), sys.getrefcount(sandbox))
    for _ in range(10):
        await round_trip()
    gc.collect()
    assert (sys.getrefcount(code), sys.getrefcount(files), sys.getrefcount(sandbox)) == before
