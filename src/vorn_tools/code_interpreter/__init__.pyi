"""VORN Tools Code Interpreter module components."""
