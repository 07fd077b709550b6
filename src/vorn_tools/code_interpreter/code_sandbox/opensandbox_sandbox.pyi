"""OpenSandbox Code Interpreter Sandbox implementation."""

import asyncio as asyncio
import logging
import time as time
from datetime import timedelta as timedelta
from typing import Any as Any
from typing import Self as Self

from code_interpreter import CodeInterpreter as _OSCiInterpreter
from opensandbox import Sandbox as Sandbox
from opensandbox.config import ConnectionConfig as ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync as ConnectionConfigSync
from opensandbox.models.execd import ExecutionHandlers as ExecutionHandlers
from opensandbox.models.execd import RunCommandOpts as RunCommandOpts
from vorn_inference.schema import Attachment as Attachment

from vorn_tools.code_interpreter.code_sandbox.constants import Language as Language
from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxConfig as Config
from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxErrorMessage as ErrorMessage
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult as ExecutionResult
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus as ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    newest_ready_snapshot_id as newest_ready_snapshot_id,
)
from vorn_tools.code_interpreter.code_sandbox.sandbox import CodeInterpreterSandbox as CodeInterpreterSandbox
from vorn_tools.code_interpreter.code_sandbox.utils import build_upload_path as build_upload_path
from vorn_tools.code_interpreter.code_sandbox.utils import calculate_duration_ms as calculate_duration_ms
from vorn_tools.code_interpreter.code_sandbox.utils import resolve_timeout as resolve_timeout

logger: logging.Logger

_JUPYTER_PORT: int
_JUPYTER_POLL_INTERVAL: int
_JUPYTER_PROBE_TIMEOUT: int
_JUPYTER_TOKEN: str
_JUPYTER_HOST: str
_DEFAULT_ENTRYPOINT: list[str]
_INTERRUPT_TIMEOUT: int

class OpenSandbox(CodeInterpreterSandbox):
    """Implementation of Sandbox interface for OpenSandbox."""

    _sandbox: Sandbox | None
    _interpreter: _OSCiInterpreter | None

    def __init__(self, language: str = ...) -> None: ...
    @classmethod
    async def _probe_jupyter(cls, sandbox: Sandbox, timeout: int) -> None: ...
    @staticmethod
    def _startup_kwargs(
        entrypoint: list[str] | None, kwargs: dict[str, Any], jupyter_token: str = ...
    ) -> dict[str, Any]: ...
    @classmethod
    async def create(
        cls,
        api_key: str | None = None,
        domain: str = ...,
        protocol: str = ...,
        image: str = ...,
        use_server_proxy: bool = False,
        ready_timeout: int = ...,
        language: str = ...,
        snapshot_id: str | None = None,
        snapshot_name: str | None = None,
        entrypoint: list[str] | None = None,
        jupyter_token: str = ...,
        **kwargs: Any,
    ) -> Self: ...
    @staticmethod
    async def _effective_snapshot_id(
        snapshot_id: str | None,
        snapshot_name: str | None,
        *,
        domain: str,
        protocol: str,
        api_key: str | None,
        use_server_proxy: bool,
        ready_timeout: int,
    ) -> str | None: ...
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    async def _interrupt_kernel(self, execution_id: str | None) -> None: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    async def terminate(self) -> None: ...
    async def download_file(self, file_path: str) -> bytes | None: ...
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None: ...
