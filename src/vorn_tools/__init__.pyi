"""VORN Tools module."""
