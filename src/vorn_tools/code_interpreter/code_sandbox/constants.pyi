"""Constants for code sandbox."""

from enum import StrEnum
from typing import ClassVar

DEFAULT_UPLOAD_DIR: str
DEFAULT_EXECUTION_TIMEOUT: int

class Language(StrEnum):
    """Programming languages supported by code sandbox."""

    PYTHON = "python"

class BedrockClientConfig:
    """Configuration for Bedrock client."""

    AWS_SERVICE_NAME: ClassVar[str]
    CODE_INTERPRETER_ID: ClassVar[str]
    DEFAULT_REGION: ClassVar[str]
    DEFAULT_SESSION_TIMEOUT: ClassVar[int]
    SESSION_NAME_PREFIX: ClassVar[str]

class BedrockAgentCoreSandboxOperation:
    """Operations supported by Bedrock AgentCore sandbox."""

    EXECUTE_CODE: ClassVar[str]
    WRITE_FILES: ClassVar[str]
    READ_FILES: ClassVar[str]

class BedrockAgentCoreSandboxField:
    """Fields used by Bedrock AgentCore sandbox."""

    STREAM: ClassVar[str]
    RESULT: ClassVar[str]
    SESSION_ID: ClassVar[str]
    IS_ERROR: ClassVar[str]
    CONTENT: ClassVar[str]
    TYPE: ClassVar[str]
    TEXT: ClassVar[str]
    DATA: ClassVar[str]
    BLOB: ClassVar[str]
    RESOURCE: ClassVar[str]
    PATHS: ClassVar[str]
    PATH: ClassVar[str]
    LANGUAGE: ClassVar[str]
    CODE: ClassVar[str]
    STRUCTURED_CONTENT: ClassVar[str]
    STDOUT: ClassVar[str]
    STDERR: ClassVar[str]

class BedrockAgentCoreSandboxContentType(StrEnum):
    """Content types used by Bedrock AgentCore sandbox."""

    TEXT = "text"
    IMAGE = "image"
    RESOURCE = "resource"
    BLOB = "blob"

class OpenSandboxConfig:
    """Configuration defaults for OpenSandbox."""

    DEFAULT_IMAGE: ClassVar[str]
    DEFAULT_DOMAIN: ClassVar[str]
    DEFAULT_PROTOCOL: ClassVar[str]
    DEFAULT_READY_TIMEOUT: ClassVar[int]
    UPLOAD_DIR: ClassVar[str]

class OpenSandboxErrorMessage:
    """Error messages used by OpenSandbox."""

    SANDBOX_NOT_INITIALIZED: ClassVar[str]
    SANDBOX_START_FAILED: ClassVar[str]
    EXECUTION_TIMEOUT: ClassVar[str]
    EXECD_NOT_REACHABLE: ClassVar[str]

class BedrockAgentCoreSandboxErrorMessage:
    """Error messages used by Bedrock AgentCore sandbox."""

    EXECUTION_FAILED: ClassVar[str]
    UNSUPPORTED_LANGUAGE: ClassVar[str]
    SESSION_START_FAILED: ClassVar[str]
    SESSION_NOT_STARTED: ClassVar[str]
    EXECUTION_TIMEOUT: ClassVar[str]
