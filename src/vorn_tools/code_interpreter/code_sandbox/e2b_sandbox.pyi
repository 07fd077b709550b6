"""E2B Sandbox implementation."""

import logging
from collections.abc import Callable
from typing import Any

from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b_code_interpreter import AsyncSandbox
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult
from vorn_tools.code_interpreter.code_sandbox.sandbox import CodeInterpreterSandbox

logger: logging.Logger
_SANDBOX_NOT_INITIALIZED_MSG: str

class E2BSandbox(CodeInterpreterSandbox):
    """Implementation of Sandbox interface for E2B.

    Attributes:
        language (str): Programming language of the sandbox.
        additional_packages (list[str]): Packages installed when the sandbox was created.
        sandbox (AsyncSandbox | None): The live E2B sandbox.
        files (Filesystem | None): The sandbox's filesystem interface.
        commands (Commands | None): The sandbox's command interface.
    """

    language: str
    additional_packages: list[str]
    sandbox: AsyncSandbox | None
    files: Filesystem | None
    commands: Commands | None

    def __init__(self, language: str = ...) -> None:
        """Initialize the E2B sandbox.

        Don't use this method directly. Use `E2BSandbox.create()` instead.
        """
    @classmethod
    async def create(
        cls,
        api_key: str,
        domain: str | None = None,
        template: str | None = None,
        language: str = ...,
        additional_packages: list[str] | None = None,
        **kwargs: Any,
    ) -> E2BSandbox:
        """Create a new E2B sandbox without blocking the event loop."""
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        env: dict[str, str] | None = None,
        on_stdout: Callable[[str], Any] | None = None,
        on_stderr: Callable[[str], Any] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult:
        """Execute code in the E2B sandbox."""
    @staticmethod
    def _format_execution_error(error: Any) -> str:
        """Render an execution error traceback first, with a one-line summary last."""
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: int | float | None = None
    ) -> ExecutionResult:
        """Execute a shell command in the sandbox."""
    async def set_timeout(self, seconds: int) -> None:
        """Renew the sandbox's lease: it keeps running for `seconds` from now."""
    @property
    def sandbox_id(self) -> str | None:
        """Return the E2B sandbox identifier, or None without a sandbox."""
    @staticmethod
    def reset_transport_singleton() -> None:
        """Drop the E2B library's process-wide async transport, bound to the loop that made it.

        Call it between event loops, when no E2B client is in use, so that the next client
        binds to the current loop. Only e2b up to 2.15.1 keeps such a transport; on later
        releases (one transport per event loop, or none bound to a loop) it does nothing.
        """
    async def terminate(self) -> None:
        """Shut the remote sandbox down and release the handles."""
    async def download_file(self, file_path: str) -> bytes | None:
        """Download a file from the sandbox: by its signed URL, else through the filesystem read."""
    async def _download_via_url(self, file_path: str) -> bytes | None:
        """Fetch a file through the sandbox's signed download URL, which keeps its bytes unchanged."""
    async def _install_language_dependencies(self) -> None:
        """Install language-specific base dependencies during initialization."""
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None:
        """Upload files to the sandbox."""
