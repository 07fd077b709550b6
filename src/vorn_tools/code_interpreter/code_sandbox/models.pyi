"""Data models for code execution results."""

from enum import Enum

from pydantic import BaseModel

class ExecutionStatus(Enum):
    """Status of code execution."""

    SUCCESS = "success"
    ERROR = "error"
    TIMEOUT = "timeout"

class ExecutionResult(BaseModel):
    """Structured result of code execution."""

    status: ExecutionStatus
    code: str = ""
    stdout: str = ""
    stderr: str = ""
    text: str = ""
    error: str = ""
    exit_code: int = 0
    duration_ms: int | None = None
    @classmethod
    def create(
        cls,
        status: ExecutionStatus,
        code: str,
        stdout: str = "",
        stderr: str = "",
        error: str = "",
        duration_ms: int | None = None,
    ) -> ExecutionResult:
        """Create ExecutionResult with common parameters."""
