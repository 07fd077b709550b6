"""Bedrock AgentCore sandbox implementation."""

import asyncio as asyncio
import logging
import time as time
from typing import Any as Any

import aioboto3 as aioboto3
from vorn_core.utils import LoggerManager as LoggerManager
from vorn_inference.schema import Attachment as Attachment

from vorn_tools.code_interpreter.code_sandbox.constants import BedrockAgentCoreSandboxContentType as ContentType
from vorn_tools.code_interpreter.code_sandbox.constants import BedrockAgentCoreSandboxErrorMessage as ErrorMessage
from vorn_tools.code_interpreter.code_sandbox.constants import BedrockAgentCoreSandboxField as Field
from vorn_tools.code_interpreter.code_sandbox.constants import BedrockAgentCoreSandboxOperation as Operation
from vorn_tools.code_interpreter.code_sandbox.constants import BedrockClientConfig as ClientConfig
from vorn_tools.code_interpreter.code_sandbox.constants import Language as Language
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult as ExecutionResult
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus as ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import CodeInterpreterSandbox as CodeInterpreterSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import build_upload_path as build_upload_path
from vorn_tools.code_interpreter.code_sandbox.utils import calculate_duration_ms as calculate_duration_ms
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout as resolve_timeout

logger: logging.Logger
_DOWNLOAD_TIMEOUT: int | float | None

class BedrockAgentCoreSandbox(CodeInterpreterSandbox):
    """Sandbox implementation using AWS Bedrock AgentCore Code Interpreter.

    The code-interpreter session starts on the first execution and lives until terminate.

    Attributes:
        language (str): Programming language of the sandbox (Python only).
        region (str): AWS region of the service.
        session_timeout (int): Lifetime of each session in seconds, fixed when it starts.
        aioboto3_session (aioboto3.Session): SDK session carrying region, credentials and settings.
    """

    region: str
    aioboto3_session: aioboto3.Session
    session_timeout: int
    _client: Any
    _client_context: Any
    _session_id: str | None
    _is_started: bool
    _starting: asyncio.Future[BaseException | None] | None
    _runs: set[asyncio.Task[Any]]

    def __init__(
        self,
        region: str = ...,
        aws_access_key_id: str | None = None,
        aws_secret_access_key: str | None = None,
        language: str = ...,
        session_timeout: int = ...,
        aioboto3_session_kwargs: dict[str, Any] | None = None,
    ) -> None:
        """Initialize the sandbox without any request to AWS.

        Args:
            region: AWS region.
            aws_access_key_id: Access key; None lets the SDK find credentials.
            aws_secret_access_key: Secret key; None lets the SDK find credentials.
            language: Must be Python (any letter case).
            session_timeout: Session lifetime in seconds.
            aioboto3_session_kwargs: Further keyword arguments for aioboto3.Session.

        Raises:
            ValueError: The language is not Python.
        """
    async def _ensure_started(self) -> None:
        """Start the code-interpreter session unless one is running.

        Raises:
            RuntimeError: The session could not be started.
        """
    async def execute_code(  # type: ignore[override]
        self,
        code: str,
        timeout: float | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
    ) -> ExecutionResult:
        """Execute code in the Bedrock AgentCore session.

        The attachments are written first (to their bare names unless upload_dir is given);
        the run and the reading of its output are bounded by the timeout (None: 30 seconds,
        0 or less: no limit).
        """
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult:
        """Execute a shell command through generated Python code."""
    async def set_timeout(self, seconds: int) -> None:
        """Has no effect: the session lifetime is fixed when it starts."""
    @property
    def sandbox_id(self) -> str | None:
        """Return the current session identifier, or None."""
    async def _parse_execution_response(self, response: dict[str, Any]) -> tuple[str, str, str]:
        """Read an executeCode reply: stdout, stderr and the error text."""
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None:
        """Write the attachments into the session with one writeFiles request."""
    async def download_file(self, file_path: str) -> bytes | None:
        """Read one file of the running session; None when that fails, takes longer than
        _DOWNLOAD_TIMEOUT seconds (the reply is then abandoned) or the file is empty.

        Raises:
            RuntimeError: No session is running.
        """
    def _extract_image_data(self, content_item: dict[str, Any]) -> bytes | None:
        """The data of an image content item."""
    def _extract_resource_data(self, content_item: dict[str, Any]) -> bytes | None:
        """The text (UTF-8) or else the blob of a resource content item."""
    async def _parse_file_response(self, response_stream: dict[str, Any]) -> bytes | None:
        """The first non-empty file content of a readFiles reply."""
    async def terminate(self) -> None:
        """Stop the session and close the client; runs and downloads in flight end as failed."""
