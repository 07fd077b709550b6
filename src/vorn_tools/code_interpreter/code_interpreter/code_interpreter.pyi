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
        """Execute code interpretation for a user message.

        Args:
            message (str): The user's message.
            files (list[Attachment] | None): Attachments to make available in the sandbox.
            **kwargs (Any): Additional parameters for the implementation.

        Returns:
            Any: The interpreter's answer.
        """
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str:
        """Build the system message, listing the uploaded files when there are any.

        Args:
            uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries; the key
                "filename" names the file, every other key is shown as metadata.

        Returns:
            str: The system message.
        """
    def _format_single_file(self, file_item: dict[str, Any]) -> str:
        """Format one uploaded-file entry as a line of the files section.

        Args:
            file_item (dict[str, Any]): The entry.

        Returns:
            str: "- name", followed by " [key: value, ...]" when the entry has metadata.
        """
    def _format_files_section(self, file_info: list[str]) -> str:
        """Format the section that lists the uploaded files.

        Args:
            file_info (list[str]): One line per file.

        Returns:
            str: The section, or an empty string when there is no line.
        """
