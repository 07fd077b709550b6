"""Sandbox code interpreter: a language model writes code, a sandbox runs it, files come back."""

import logging
from typing import Any

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Attachment, CodeExecResult, LMOutput, Message, ToolCall

from vorn_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool as create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox

logger: logging.Logger
_MARKDOWN_LINK_PATTERN: str
_FORMAT_INSTRUCTIONS: str

class SandboxCodeInterpreter(BaseCodeInterpreter):
    """Code interpreter that lets a language model run code in a sandbox."""

    sandbox: BaseSandbox
    lm_invoker: BaseLMInvoker

    def __init__(self, sandbox: BaseSandbox, lm_invoker: BaseLMInvoker) -> None:
        """Initialize the interpreter; raises TypeError for an invoker of the wrong type."""
    async def execute(self, message: str, files: list[Attachment] | None = None, **kwargs: Any) -> LMOutput:
        """Answer a user message, letting the model run code in the sandbox."""
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str: ...
    def _parse_output_files_from_response(self, response_text: str) -> list[str]: ...
    def _prepare_uploaded_files(self, files: list[Attachment] | None) -> list[dict[str, Any]]: ...
    async def _invoke_lm_and_parse_response(
        self, message: str, files: list[Attachment] | None, execution_outputs: list[str], **kwargs: Any
    ) -> tuple[LMOutput, list[str]]: ...
    def _build_tool_call_message(self, lm_output: LMOutput) -> Message: ...
    async def _invoke_tools(self, tool_calls: list[ToolCall], tool_dict: dict[str, Any]) -> list[tuple[str, str]]: ...
    def _build_tool_result_messages(self, tool_results: list[tuple[str, str]]) -> list[Message]: ...
    async def _download_output_files(self, output_files_data: list[str]) -> list[Attachment]: ...
    def _convert_tool_calls_to_code_exec_results(
        self, tool_calls: list[ToolCall], execution_outputs: list[str], downloaded_files: list[Attachment]
    ) -> list[CodeExecResult]: ...
