"""Tools and functions the package builds copy and pickle as Python's own do: hosts and frameworks
deep-copy tools and configurations. A function deep-copies to itself and pickles by reference."""

from __future__ import annotations

import copy
import pickle

import pytest
from langchain_core.tools import StructuredTool

from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.tool import MCPTool


class EchoSandbox(BaseSandbox):
    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout=f"ran {code}\n")

    async def download_file(self, file_path):
        return None

    async def terminate(self):
        return None


@pytest.mark.parametrize(
    "fn",
    [resolve_timeout, ExecutionResult.create, BaseSandbox.execute_code, LangchainMCPClient.get_tools],
    ids=lambda f: f.__qualname__,
)
def test_package_functions_pickle_by_reference_and_copy_to_themselves(fn):
    assert pickle.loads(pickle.dumps(fn)) == fn
    assert copy.copy(fn) == fn and copy.deepcopy(fn) == fn


def _code_tool():
    return create_execute_code_tool(EchoSandbox(), [], None)


def _mcp_tool():
    config = {"url": "http://127.0.0.1:9/mcp"}
    record = MCPTool(name="echo", parameters={"type": "object", "properties": {"text": {"type": "string"}}})
    return LangchainMCPClient({"server": config})._process_tool(record, config)


@pytest.mark.parametrize("make", [_code_tool, _mcp_tool], ids=["execute-code tool", "MCP tool"])
@pytest.mark.parametrize(
    "copier", [copy.deepcopy, copy.copy, lambda t: t.model_copy(deep=True)], ids=["deepcopy", "copy", "model_copy"]
)
def test_tools_built_by_the_package_can_be_copied(make, copier):
    tool = make()
    clone = copier(tool)
    assert isinstance(clone, StructuredTool) and clone is not tool
    assert clone.name == tool.name and clone.args_schema == tool.args_schema
    assert clone.coroutine is tool.coroutine  # a function copies to itself, as a `def` does


async def test_a_copied_code_tool_still_runs():
    outputs: list[str] = []
    tool = copy.deepcopy(create_execute_code_tool(EchoSandbox(), outputs, None))
    assert await tool.ainvoke({"code": "1 + 1"}) == "ran 1 + 1"
    assert outputs == ["ran 1 + 1\n"]


def test_a_function_made_at_run_time_refuses_pickling_as_a_local_def_does():
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(_code_tool().coroutine)
