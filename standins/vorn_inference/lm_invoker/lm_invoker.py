"""The contract every language-model invoker fulfils."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Sequence
from typing import Any

from vorn_inference.schema import LMOutput, Message


class BaseLMInvoker(ABC):
    """Calls one language model; the tools it offers the model are set with `set_tools`."""

    def __init__(self, tools: Sequence[Any] | None = None) -> None:
        self.tools: list[Any] = list(tools or [])

    def set_tools(self, tools: Sequence[Any]) -> None:
        """Offer these tools to the model from the next call on, replacing earlier ones."""
        self.tools = list(tools)

    @abstractmethod
    async def invoke(self, prompt: Sequence[Message] | str, **kwargs: Any) -> LMOutput:
        """Send the conversation to the model and return its output."""
        raise NotImplementedError
