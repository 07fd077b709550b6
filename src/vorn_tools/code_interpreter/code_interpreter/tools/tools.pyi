"""Tools for code interpreter functionality."""

from langchain_core.tools import StructuredTool
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox

def create_execute_code_tool(
    sandbox: BaseSandbox,
    execution_outputs: list[str],
    files: list[Attachment] | None = None,
) -> StructuredTool:
    """Create the execute code tool with bound context.

    The result is a LangChain structured tool named "execute_code_tool" whose coroutine
    takes `code: str` and `timeout: int = DEFAULT_EXECUTION_TIMEOUT` and answers with
    text. Each run awaits `sandbox.execute_code(code, files=files, timeout=timeout)`
    and appends the result's `text` to `execution_outputs`.
    """
