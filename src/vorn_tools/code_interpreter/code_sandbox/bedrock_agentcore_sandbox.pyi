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
    """Sandbox implementation using AWS Bedrock AgentCore Code Interpreter."""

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
    ) -> None: ...
    async def _ensure_started(self) -> None: ...
    async def execute_code(  # type: ignore[override]
        self,
        code: str,
        timeout: float | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
    ) -> ExecutionResult: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    async def _parse_execution_response(self, response: dict[str, Any]) -> tuple[str, str, str]: ...
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None: ...
    async def download_file(self, file_path: str) -> bytes | None: ...
    def _extract_image_data(self, content_item: dict[str, Any]) -> bytes | None: ...
    def _extract_resource_data(self, content_item: dict[str, Any]) -> bytes | None: ...
    async def _parse_file_response(self, response_stream: dict[str, Any]) -> bytes | None: ...
    async def terminate(self) -> None: ...
