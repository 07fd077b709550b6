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
    """Implementation of Sandbox interface for E2B."""

    language: str
    additional_packages: list[str]
    sandbox: AsyncSandbox | None
    files: Filesystem | None
    commands: Commands | None

    def __init__(self, language: str = ...) -> None: ...
    @classmethod
    async def create(
        cls,
        api_key: str,
        domain: str | None = None,
        template: str | None = None,
        language: str = ...,
        additional_packages: list[str] | None = None,
        **kwargs: Any,
    ) -> E2BSandbox: ...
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
    ) -> ExecutionResult: ...
    @staticmethod
    def _format_execution_error(error: Any) -> str: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: int | float | None = None
    ) -> ExecutionResult: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    @staticmethod
    def reset_transport_singleton() -> None:
        """Drop the E2B library's process-wide async transport, bound to the loop that made it.

        Call it between event loops, when no E2B client is in use, so that the next client
        binds to the current loop. Only e2b up to 2.15.1 keeps such a transport; on later
        releases (one transport per event loop, or none bound to a loop) it does nothing.
        """
    async def terminate(self) -> None: ...
    async def download_file(self, file_path: str) -> bytes | None: ...
    async def _download_via_url(self, file_path: str) -> bytes | None: ...
    async def _install_language_dependencies(self) -> None: ...
    async def _upload_files(self, files: list[Attachment] | None, upload_dir: str | None = None) -> None: ...
