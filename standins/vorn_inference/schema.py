"""Conversation and output types shared by invokers, prompt builders and tools."""

from __future__ import annotations

import mimetypes
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field

_DEFAULT_MIME_TYPE = "application/octet-stream"


class Attachment(BaseModel):
    """A file handed to or returned by a model: a name and its raw bytes."""

    filename: str
    data: bytes
    mime_type: str = _DEFAULT_MIME_TYPE

    @classmethod
    def from_bytes(
        cls,
        bytes: bytes,  # noqa: A002 - the keyword callers use
        filename: str | None = None,
        mime_type: str | None = None,
    ) -> Attachment:
        """Wrap raw bytes; the MIME type is guessed from the file name when not given."""
        name = filename or "file"
        if mime_type is None:
            mime_type = mimetypes.guess_type(name)[0] or _DEFAULT_MIME_TYPE
        return cls(filename=name, data=bytes, mime_type=mime_type)

    def __repr__(self) -> str:
        # The payload can be large; show its size instead of the bytes.
        size = len(self.data) if isinstance(self.data, (bytes, bytearray)) else "?"
        return f"Attachment(filename={self.filename!r}, mime_type={self.mime_type!r}, size={size})"

    __str__ = __repr__


class ToolCall(BaseModel):
    """A model's request to run one tool."""

    id: str
    name: str
    args: dict[str, Any] = Field(default_factory=dict)


class ToolResult(BaseModel):
    """The answer of one tool call, sent back to the model."""

    id: str
    output: str


class CodeExecResult(BaseModel):
    """One code execution made on the model's behalf: the code and what it produced."""

    id: str
    code: str | None = None
    output: list[str | Attachment] = Field(default_factory=list)


MessageContent = str | Attachment | ToolCall | ToolResult | CodeExecResult


class MessageRole(StrEnum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class Message(BaseModel):
    """One conversation turn: a role and an ordered list of contents."""

    role: MessageRole
    contents: list[MessageContent] = Field(default_factory=list)

    @classmethod
    def _of(cls, role: MessageRole, contents: MessageContent | list[MessageContent]) -> Message:
        items = list(contents) if isinstance(contents, (list, tuple)) else [contents]
        return cls(role=role, contents=items)

    @classmethod
    def system(cls, contents: MessageContent | list[MessageContent]) -> Message:
        return cls._of(MessageRole.SYSTEM, contents)

    @classmethod
    def user(cls, contents: MessageContent | list[MessageContent]) -> Message:
        return cls._of(MessageRole.USER, contents)

    @classmethod
    def assistant(cls, contents: MessageContent | list[MessageContent]) -> Message:
        return cls._of(MessageRole.ASSISTANT, contents)

    @property
    def text(self) -> str:
        return "".join(c for c in self.contents if isinstance(c, str))

    @property
    def tool_calls(self) -> list[ToolCall]:
        return [c for c in self.contents if isinstance(c, ToolCall)]

    @property
    def tool_results(self) -> list[ToolResult]:
        return [c for c in self.contents if isinstance(c, ToolResult)]


LMOutputItem = str | ToolCall | CodeExecResult | Attachment


class LMOutput(BaseModel):
    """What a model call produced, as an ordered list of parts."""

    outputs: list[LMOutputItem] = Field(default_factory=list)

    def add_text(self, text: str | list[str]) -> None:
        self.outputs.extend(text if isinstance(text, list) else [text])

    def add_tool_call(self, tool_call: ToolCall | list[ToolCall]) -> None:
        self.outputs.extend(tool_call if isinstance(tool_call, list) else [tool_call])

    def add_code_exec_result(self, result: CodeExecResult | list[CodeExecResult]) -> None:
        self.outputs.extend(result if isinstance(result, list) else [result])

    def add_attachment(self, attachment: Attachment | list[Attachment]) -> None:
        self.outputs.extend(attachment if isinstance(attachment, list) else [attachment])

    @property
    def texts(self) -> list[str]:
        return [o for o in self.outputs if isinstance(o, str)]

    @property
    def text(self) -> str:
        """All text parts joined in order; empty when there are none."""
        return "".join(self.texts)

    @property
    def tool_calls(self) -> list[ToolCall]:
        return [o for o in self.outputs if isinstance(o, ToolCall)]

    @property
    def code_exec_results(self) -> list[CodeExecResult]:
        return [o for o in self.outputs if isinstance(o, CodeExecResult)]

    @property
    def attachments(self) -> list[Attachment]:
        return [o for o in self.outputs if isinstance(o, Attachment)]
