"""VORN Tools module."""

__version__: str
