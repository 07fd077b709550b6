"""Base class defining the Sandbox interface for code execution environments."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

class BaseSandbox(ABC):
    """Base class for sandbox environments.

    Attributes:
        language (str): Programming language of the sandbox.
    """

    language: str
    def __init__(self, language: str = ..., **kwargs: Any) -> None:
        """Initialize the sandbox with language and additional parameters."""
    @abstractmethod
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult:
        """Execute code in the sandbox environment."""
    @abstractmethod
    async def terminate(self) -> None:
        """Terminate the sandbox environment and clean up resources."""
    @abstractmethod
    async def download_file(self, file_path: str) -> bytes | None:
        """Download file content from the sandbox."""

class CodeInterpreterSandbox(BaseSandbox):
    """Extended sandbox interface for backends that support shell commands and lifecycle control.

    Adds shell command execution, session lease renewal, instance identification, transport
    clean-up without an instance (no-op by default) and instance-level transport clean-up
    (delegating to the former).
    """

    @abstractmethod
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: int | float | None = None
    ) -> ExecutionResult:
        """Execute a shell command in the sandbox."""
    @abstractmethod
    async def set_timeout(self, seconds: int) -> None:
        """Renew or adjust the sandbox session timeout."""
    @property
    @abstractmethod
    def sandbox_id(self) -> str | None:
        """Return the unique sandbox session/instance identifier."""
    @staticmethod
    def reset_transport_singleton() -> None:
        """Reset provider-global SDK transport state without a sandbox instance."""
    def reset_transport(self) -> None:
        """Reset internal SDK transport state."""
