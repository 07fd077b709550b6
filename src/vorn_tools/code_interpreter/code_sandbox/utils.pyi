"""Utility functions for sandbox operations."""

from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT

def get_execution_command(language: str, code: str) -> str:
    """Get the shell command that runs code inline for a language."""

def build_upload_path(filename: str, upload_dir: str | None, default_dir: str | None) -> str:
    """Build the sandbox path of an uploaded file."""

def resolve_timeout(
    timeout: int | float | None, default: int | float = DEFAULT_EXECUTION_TIMEOUT
) -> int | float | None:
    """Resolve the timeout of a run: none gives the default, zero or less gives no limit."""

def calculate_duration_ms(start_time: float) -> int:
    """Whole milliseconds elapsed since a wall-clock start time in seconds."""
