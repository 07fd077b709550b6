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
    """Code interpreter that lets a language model run code in a sandbox.

    The model is offered one tool, the execute-code tool; its calls run one after another in the
    sandbox until the model answers without tool calls. Files that the final answer links to
    with "sandbox:" paths are downloaded and returned as attachments.

    Attributes:
        sandbox (BaseSandbox): The sandbox in which all code runs. Held, never terminated.
        lm_invoker (BaseLMInvoker): The invoker through which the model is called.
    """

    sandbox: BaseSandbox
    lm_invoker: BaseLMInvoker

    def __init__(self, sandbox: BaseSandbox, lm_invoker: BaseLMInvoker) -> None:
        """Initialize the interpreter with a sandbox and a language-model invoker.

        Args:
            sandbox (BaseSandbox): The sandbox in which the model's code runs.
            lm_invoker (BaseLMInvoker): The invoker through which the model is called.

        Raises:
            TypeError: If lm_invoker is not a BaseLMInvoker instance.
        """
    async def execute(self, message: str, files: list[Attachment] | None = None, **kwargs: Any) -> LMOutput:
        """Answer a user message, letting the model run code in the sandbox.

        Args:
            message (str): The user's message.
            files (list[Attachment] | None): Attachments uploaded to the sandbox on every run.
            **kwargs (Any): Passed unchanged to every invoke of the language model.

        Returns:
            LMOutput: The final text and one code-execution result per execute-code call; the
                linked files are attached to the result of the last tool call. On failure, the
                text "LM invocation failed: " followed by the error.
        """
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str:
        """Build the system message: the base message, then the download-link instructions.

        Args:
            uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries.

        Returns:
            str: The complete system message.
        """
    def _parse_output_files_from_response(self, response_text: str) -> list[str]:
        """Collect the sandbox paths that the response links to.

        Args:
            response_text (str): The text of the model's final answer.

        Returns:
            list[str]: The linked paths in order of appearance; empty when the text cannot be searched.
        """
    def _prepare_uploaded_files(self, files: list[Attachment] | None) -> list[dict[str, Any]]:
        """Describe where each attachment lies in the sandbox.

        Args:
            files (list[Attachment] | None): The attachments of the user's message.

        Returns:
            list[dict[str, Any]]: One entry per attachment with "filename" and "file_path".
        """
    async def _invoke_lm_and_parse_response(
        self, message: str, files: list[Attachment] | None, execution_outputs: list[str], **kwargs: Any
    ) -> tuple[LMOutput, list[str]]:
        """Run the whole exchange with the model.

        Args:
            message (str): The user's message.
            files (list[Attachment] | None): The attachments, handed to every run.
            execution_outputs (list[str]): Receives the result text of every run.
            **kwargs (Any): Passed unchanged to every invoke.

        Returns:
            tuple[LMOutput, list[str]]: The final text with every tool call of the exchange, and the
                sandbox paths that the final answer links to.
        """
    def _build_tool_call_message(self, lm_output: LMOutput) -> Message:
        """Build the assistant message of a turn: its text, when any, then its tool calls.

        Args:
            lm_output (LMOutput): The model's answer.

        Returns:
            Message: The assistant message.
        """
    async def _invoke_tools(self, tool_calls: list[ToolCall], tool_dict: dict[str, Any]) -> list[tuple[str, str]]:
        """Run the execute-code calls of a turn, one after another.

        Calls of any other tool are skipped and get no result. Within an exchange, a run that
        raised puts its error text among the request's run texts, so every execute-code call
        keeps its own output.

        Args:
            tool_calls (list[ToolCall]): The tool calls of the turn.
            tool_dict (dict[str, Any]): The tools by name.

        Returns:
            list[tuple[str, str]]: (tool call id, result text) per executed call, in call order.
        """
    def _build_tool_result_messages(self, tool_results: list[tuple[str, str]]) -> list[Message]:
        """Build one user message per tool result.

        A result whose id is not text (the model gave None or a number) carries the id's text
        form (None as "").

        Args:
            tool_results (list[tuple[str, str]]): (tool call id, result text) pairs.

        Returns:
            list[Message]: The messages, in order.
        """
    async def _download_output_files(self, output_files_data: list[str]) -> list[Attachment]:
        """Download the linked files from the sandbox, one after another.

        A file that cannot be fetched is logged and left out.

        Args:
            output_files_data (list[str]): Paths in the sandbox.

        Returns:
            list[Attachment]: One attachment per file fetched, named by the path's base name.
        """
    def _convert_tool_calls_to_code_exec_results(
        self, tool_calls: list[ToolCall], execution_outputs: list[str], downloaded_files: list[Attachment]
    ) -> list[CodeExecResult]:
        """Make one code-execution result per execute-code call.

        The k-th execute-code call takes the k-th output text; the downloaded files go to the
        result of the last tool call when that call is an execute-code call. A malformed call
        (code that is not text, an id of None) gets a result holding the text form of what the
        model gave (None as ""), or none when even that is refused.

        Args:
            tool_calls (list[ToolCall]): Every tool call of the exchange, in order.
            execution_outputs (list[str]): The result texts of the runs, in order.
            downloaded_files (list[Attachment]): The downloaded attachments.

        Returns:
            list[CodeExecResult]: The results, in call order.
        """
