"""Base class defining the code interpreter interface."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_inference.schema import Attachment

_DEFAULT_SYSTEM_MESSAGE: str
_FILES_SECTION_TEMPLATE: str

class BaseCodeInterpreter(ABC):
    """Base class for code interpreter implementations."""

    @abstractmethod
    async def execute(self, message: str, files: list[Attachment] | None = None, **kwargs: Any) -> Any:
        """Execute code interpretation for a user message."""
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str:
        """Build the system message, listing the uploaded files when there are any."""
    def _format_single_file(self, file_item: dict[str, Any]) -> str:
        """Format one uploaded-file entry as a line of the files section."""
    def _format_files_section(self, file_info: list[str]) -> str:
        """Format the section that lists the uploaded files."""
