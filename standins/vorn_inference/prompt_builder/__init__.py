"""Prompt building from system and user templates."""

from vorn_inference.prompt_builder.prompt_builder import Prompt, PromptBuilder

__all__ = ["Prompt", "PromptBuilder"]
