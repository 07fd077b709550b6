"""Base class defining the Sandbox interface for code execution environments."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

class BaseSandbox(ABC):
    """Base class for sandbox environments."""

    language: str
    def __init__(self, language: str = ..., **kwargs: Any) -> None: ...
    @abstractmethod
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    @abstractmethod
    async def terminate(self) -> None: ...
    @abstractmethod
    async def download_file(self, file_path: str) -> bytes | None: ...

class CodeInterpreterSandbox(BaseSandbox):
    """Extended sandbox interface for backends that support shell commands and lifecycle control."""

    @abstractmethod
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: int | float | None = None
    ) -> ExecutionResult: ...
    @abstractmethod
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    @abstractmethod
    def sandbox_id(self) -> str | None: ...
    @staticmethod
    def reset_transport_singleton() -> None: ...
    def reset_transport(self) -> None: ...
