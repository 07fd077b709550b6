"""Process-wide access point for loggers."""

from __future__ import annotations

import logging
import threading


class LoggerManager:
    """Singleton handing out standard-library loggers.

    Loggers are plain `logging` loggers under the given name, so the host's logging
    configuration (handlers, levels, capture in tests) applies to them unchanged.
    """

    _instance: LoggerManager | None = None
    _lock = threading.Lock()

    def __new__(cls) -> LoggerManager:
        with cls._lock:
            if cls._instance is None:
                cls._instance = super().__new__(cls)
        return cls._instance

    def get_logger(self, name: str | None = None) -> logging.Logger:
        return logging.getLogger(name)
