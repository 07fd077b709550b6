"""Local sandbox that runs Python code in an MCP run-python child process."""

import base64 as base64
import json as json
import logging
import subprocess
import time as time
from typing import Any, NoReturn, SupportsIndex

from pydantic import BaseModel
from pydantic import Field as Field
from pydantic import ValidationError as ValidationError
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT as DEFAULT_EXECUTION_TIMEOUT
from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_UPLOAD_DIR as DEFAULT_UPLOAD_DIR
from vorn_tools.code_interpreter.code_sandbox.constants import Language
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus as ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import (
    build_upload_path as build_upload_path,
)
from vorn_tools.code_interpreter.code_sandbox.utils import (
    calculate_duration_ms as calculate_duration_ms,
)
from vorn_tools.code_interpreter.code_sandbox.utils import (
    resolve_timeout as resolve_timeout,
)

logger: logging.Logger

class CodeExecutionRequest(BaseModel):
    """Pydantic model for validating code execution requests."""

    code: str
    language: str = "python"
    timeout: float = DEFAULT_EXECUTION_TIMEOUT
    max_output_length: int = 10000

class MCPRequest(BaseModel):
    """Model for MCP server requests."""

    jsonrpc: str = "2.0"
    id: int
    method: str
    params: dict[str, Any]

class MCPResponse(BaseModel):
    """Model for MCP server responses."""

    jsonrpc: str
    id: int
    result: dict[str, Any] | None = None
    error: dict[str, Any] | None = None

class PydanticExecutorSandbox(BaseSandbox):
    """Pydantic MCP Code Executor."""

    initialized: bool
    mcp_process: subprocess.Popen[str] | None
    request_id: int
    mcp_server_path: str
    mcp_args: list[str]
    def __init__(self, mcp_server_path: str | None = None, language: str = Language.PYTHON, **kwargs: Any) -> None: ...
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def terminate(self) -> None: ...
    async def download_file(self, file_path: str) -> bytes | None: ...
    def _extract_xml_tag_content(self, xml_text: str, tag: str) -> str: ...
    def _parse_xml_response(self, xml_text: str, code: str, duration_ms: int) -> ExecutionResult: ...
    def _get_next_request_id(self) -> int: ...
    def _send_mcp_request(self, method: str, params: dict[str, Any], bypass_init_check: bool = False) -> dict[str, Any]: ...
    def _send_initialize_request(self) -> None: ...
    def _prepare_code_with_files(
        self,
        code: str,
        files: list[Attachment] | None,
        start_time: float | None = None,
        upload_dir: str | None = None,
    ) -> str: ...
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> NoReturn: ...
    def __del__(self) -> None: ...
