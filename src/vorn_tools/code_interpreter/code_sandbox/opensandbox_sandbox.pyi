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

    def __init__(self, language: str = ...) -> None:
        """Initialize OpenSandbox instance.

        Don't call this directly; use `OpenSandbox.create()` instead.
        """
    @classmethod
    async def _probe_jupyter(cls, sandbox: Sandbox, timeout: int) -> None:
        """Wait, within `timeout` seconds, for the sandbox's Jupyter server to answer."""
    @staticmethod
    def _startup_kwargs(
        entrypoint: list[str] | None, kwargs: dict[str, Any], jupyter_token: str = ...
    ) -> dict[str, Any]:
        """Build the start command and the environment that launch Jupyter in the sandbox."""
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
    ) -> Self:
        """Create and start an OpenSandbox sandbox.

        Starts from the newest Ready snapshot of `snapshot_name`, from `snapshot_id`, or from
        `image`, checks the sandbox's command daemon, waits a bounded time for its Jupyter
        server and attaches the code-interpreter client. Further keyword arguments go to
        `Sandbox.create` (an `env` mapping is laid over the Jupyter variables).
        """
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
    ) -> str | None:
        """Resolve the snapshot to start from: a snapshot name becomes the id of its newest
        Ready snapshot; a snapshot id is used as given; neither gives None.
        """
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult:
        """Run code in the sandbox's Jupyter kernel."""
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult:
        """Run a shell command in the sandbox."""
    async def _interrupt_kernel(self, execution_id: str | None) -> None:
        """Ask the kernel to stop one execution (best effort)."""
    async def set_timeout(self, seconds: int) -> None:
        """Accepted for the contract only: the sandbox's lifetime is set when it is created."""
    @property
    def sandbox_id(self) -> str | None:
        """Return the unique sandbox identifier, or None if not started."""
    async def terminate(self) -> None:
        """Terminate the sandbox environment and clean up resources."""
    async def download_file(self, file_path: str) -> bytes | None:
        """Read a file of the sandbox; None when it cannot be read."""
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None:
        """Write attachments into the sandbox; one that fails is skipped."""
