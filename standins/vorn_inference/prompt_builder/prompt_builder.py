"""Builds the first messages of a conversation from a system and a user template."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

from vorn_inference.schema import Message

# Only `{name}` placeholders whose name is a key of the mapping are filled. Every other brace is
# kept as written, so templates may carry free text such as code or JSON without escaping.
_PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


class Prompt(list[Message]):
    """A list of messages; `copy` keeps the type."""

    def copy(self) -> Prompt:
        return Prompt(self)


class PromptBuilder:
    def __init__(self, system_template: str = "", user_template: str = "") -> None:
        self.system_template = system_template
        self.user_template = user_template

    @staticmethod
    def _fill(template: str, values: Mapping[str, Any]) -> str:
        if not values:
            return template
        return _PLACEHOLDER.sub(lambda m: str(values[m[1]]) if m[1] in values else m[0], template)

    def format(self, mapping: Mapping[str, Any] | None = None, /, **kwargs: Any) -> Prompt:
        """The system message (left out when its template is empty), then the user message."""
        values = {**(mapping or {}), **kwargs}
        prompt = Prompt()
        if self.system_template:
            prompt.append(Message.system(self._fill(self.system_template, values)))
        prompt.append(Message.user(self._fill(self.user_template, values)))
        return prompt
