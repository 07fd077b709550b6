"""Shared utilities."""

from vorn_core.utils.logger_manager import LoggerManager

__all__ = ["LoggerManager"]
