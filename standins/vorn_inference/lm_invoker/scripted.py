"""An invoker that plays back prepared outputs, for tests and offline demos."""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker


class ScriptExhaustedError(RuntimeError):
    """The script has no output left for a further call."""


@dataclass
class ScriptedCall:
    """What one `invoke` received."""

    prompt: Any  # the object passed, as is (identity can be checked)
    messages: Any  # a shallow snapshot of it, taken at call time
    kwargs: dict[str, Any] = field(default_factory=dict)
    tools: list[Any] = field(default_factory=list)


@dataclass
class Reply:
    """A scripted answer computed from the messages of the call."""

    answer: Callable[[list[Any]], Any]


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers each call with the next prepared output.

    An output that is an exception instance (or class) is raised instead of returned; a
    `Reply` is called with the messages sent (so a scripted model can read its tool
    results); anything else, `LMOutput` or not, is returned unchanged.
    """

    def __init__(self, outputs: Iterable[Any] = (), tools: Iterable[Any] | None = None) -> None:
        super().__init__(list(tools) if tools is not None else None)
        self._outputs: deque[Any] = deque(outputs)
        self.calls: list[ScriptedCall] = []

    @property
    def remaining(self) -> int:
        return len(self._outputs)

    def add_outputs(self, *outputs: Any) -> None:
        self._outputs.extend(outputs)

    async def invoke(self, prompt: Any, **kwargs: Any) -> Any:
        # The caller usually keeps appending to the list it passed; snapshot it now.
        messages = list(prompt) if isinstance(prompt, (list, tuple)) else prompt
        self.calls.append(ScriptedCall(prompt, messages, dict(kwargs), list(self.tools)))
        await asyncio.sleep(0)  # yield like a real network call would
        if not self._outputs:
            raise ScriptExhaustedError(
                f"ScriptedLMInvoker has no output left for call {len(self.calls)} (script held {len(self.calls) - 1})"
            )
        output = self._outputs.popleft()
        if isinstance(output, BaseException) or (isinstance(output, type) and issubclass(output, BaseException)):
            raise output
        if isinstance(output, Reply):
            return output.answer(messages)
        return output
