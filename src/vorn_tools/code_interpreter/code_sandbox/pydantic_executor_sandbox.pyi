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
    """Pydantic MCP Code Executor.

    Runs Python code on this machine in an MCP run-python server (Deno running
    jsr:@pydantic/mcp-run-python, Python in Pyodide), started as a child process when the
    sandbox is constructed and spoken to in line-delimited JSON-RPC over its standard input
    and output. Attachments are written into each run by generated code. One thread at a
    time exchanges with the child; a run that outlives its timeout stops the child and the
    next run starts a new one. A sandbox collected without terminate() stops its child
    (with a ResourceWarning).

    Attributes:
        language (str): The sandbox language, as given (any letter case of "python").
        initialized (bool): True once the handshake has completed, until terminate().
        mcp_process (subprocess.Popen | None): The child process while it runs.
        request_id (int): The last JSON-RPC request id handed out.
        mcp_server_path (str): The program started as the child (default "deno", found on
            the search path, else the binary of the installed `deno` distribution).
        mcp_args (list[str]): The arguments after the program.
    """

    initialized: bool
    mcp_process: subprocess.Popen[str] | None
    request_id: int
    mcp_server_path: str
    mcp_args: list[str]
    def __init__(self, mcp_server_path: str | None = None, language: str = Language.PYTHON, **kwargs: Any) -> None:
        """Start the run-python server and complete the MCP handshake.

        Further keyword arguments go to subprocess.Popen (cwd, env, ...).

        Raises:
            ValueError: The language is not Python.
            RuntimeError: The server could not be started or did not complete the handshake.
        """
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult:
        """Run Python code in the child, with the attachments written under upload_dir first.

        Failures of the run are results (status ERROR, or TIMEOUT when the reply does not come
        within the timeout plus a grace period; the server is then stopped, and the next run
        starts a new one).

        Raises:
            RuntimeError: The sandbox is not initialized.
        """
    async def terminate(self) -> None:
        """Stop the child process (SIGTERM, SIGKILL after 5 seconds)."""
    async def download_file(self, file_path: str) -> bytes | None:
        """Files cannot be read back from this sandbox: logs a warning and returns None."""
    def _extract_xml_tag_content(self, xml_text: str, tag: str) -> str:
        """The text between the first <tag> and the following </tag>, or ""."""
    def _parse_xml_response(self, xml_text: str, code: str, duration_ms: int) -> ExecutionResult:
        """Map the tool's tagged reply text to an ExecutionResult."""
    def _get_next_request_id(self) -> int:
        """Hand out the next JSON-RPC request id."""
    def _send_mcp_request(self, method: str, params: dict[str, Any], bypass_init_check: bool = False) -> dict[str, Any]:
        """Send one JSON-RPC request to the child and return the result of its reply.

        Only the reply that carries the request's id is taken. The wait for it is bounded: by a
        run's timeout plus a grace period, by the start-up bound for the handshake, else by
        _REQUEST_TIMEOUT seconds; a wait past it stops the child and raises TimeoutError.
        """
    def _send_initialize_request(self) -> None:
        """The MCP handshake: initialize, then initialized."""
    def _prepare_code_with_files(
        self,
        code: str,
        files: list[Attachment] | None,
        start_time: float | None = None,
        upload_dir: str | None = None,
    ) -> str:
        """The code to send: the attachment preamble, if any, then the caller's code."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> NoReturn:
        """Refused: a sandbox owns its child process, which a copy would share."""
    def __del__(self) -> None:
        """Stop the child of a sandbox dropped without terminate()."""
