"""Language-model invokers."""

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.lm_invoker.scripted import Reply, ScriptedCall, ScriptedLMInvoker, ScriptExhaustedError

__all__ = ["BaseLMInvoker", "Reply", "ScriptedCall", "ScriptedLMInvoker", "ScriptExhaustedError"]
