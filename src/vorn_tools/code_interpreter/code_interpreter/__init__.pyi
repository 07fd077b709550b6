"""VORN Tools Code Interpreter implementations."""
