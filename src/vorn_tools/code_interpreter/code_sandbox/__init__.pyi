"""VORN Tools Code Interpreter Sandbox module."""

from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox as BaseSandbox
from vorn_tools.code_interpreter.code_sandbox.sandbox import CodeInterpreterSandbox as CodeInterpreterSandbox

__all__ = ["BaseSandbox", "CodeInterpreterSandbox"]
