"""Template models: template specs, references, build results and registry credentials."""

from enum import Enum, StrEnum
from typing import Annotated, Any, Literal, Self

from pydantic import BaseModel, Field, SecretStr, ValidatorFunctionWrapHandler

class TemplateBuildStatus(Enum):
    """Outcome of a template build or ensure."""

    SUCCESS = "success"
    SKIPPED = "skipped"
    UNSUPPORTED = "unsupported"
    FAILED = "failed"

class SandboxProvider(StrEnum):
    """Sandbox backend a template reference belongs to."""

    E2B = "e2b"
    OPENSANDBOX = "opensandbox"
    BEDROCK = "bedrock"

class BasicAuth(BaseModel):
    """Username and password (or token) for a container registry."""

    type: Literal["basic"] = "basic"
    username: str
    password: SecretStr
    def __init__(self, *, type: Literal["basic"] = "basic", username: str, password: SecretStr | str) -> None: ...
    def reveal_password(self) -> str:
        """Return the plain password."""
    @classmethod
    def _mask_error_input(cls, data: Any, handler: ValidatorFunctionWrapHandler) -> Any:
        """Validate, with the input masked in every error."""

class AwsAuth(BaseModel):
    """AWS IAM credentials for an AWS ECR registry."""

    type: Literal["aws"] = "aws"
    access_key_id: str
    secret_access_key: SecretStr
    region: str
    def __init__(
        self, *, type: Literal["aws"] = "aws", access_key_id: str, secret_access_key: SecretStr | str, region: str
    ) -> None: ...
    def reveal_secret_key(self) -> str:
        """Return the plain secret access key."""
    @classmethod
    def _mask_error_input(cls, data: Any, handler: ValidatorFunctionWrapHandler) -> Any:
        """Validate, with the input masked in every error."""

class GcpAuth(BaseModel):
    """GCP service account for an Artifact or Container Registry."""

    type: Literal["gcp"] = "gcp"
    service_account_json: SecretStr
    def __init__(self, *, type: Literal["gcp"] = "gcp", service_account_json: SecretStr | str) -> None: ...
    def resolved_service_account_json(self) -> str:
        """Return the service-account JSON: the file's content when the value names a file, else the value."""
    @classmethod
    def _mask_error_input(cls, data: Any, handler: ValidatorFunctionWrapHandler) -> Any:
        """Validate, with the input masked in every error."""

RegistryAuth = Annotated[BasicAuth | AwsAuth | GcpAuth, Field(discriminator="type")]

class TemplateSpec(BaseModel):
    """Provider-neutral inputs of one template build."""

    template_id: str
    image: str | None = None
    registry_auth: RegistryAuth | None = None
    packages: list[str] | None = None
    start_cmd: str | None = None
    ready_cmd: str | None = None
    base_template: str | None = Field(
        default=None, deprecated="base_template is deprecated; use 'image' (an image registry reference) instead."
    )
    dockerfile: str | None = Field(
        default=None, deprecated="dockerfile is deprecated; use 'image' (an image registry reference) instead."
    )
    force_rebuild: bool = False
    def _registry_auth_requires_image(self) -> Self:
        """Credentials need the image they authenticate."""
    @classmethod
    def _mask_error_input(cls, data: Any, handler: ValidatorFunctionWrapHandler) -> Any:
        """Validate, with the input masked in every error."""

class TemplateRef(BaseModel):
    """Self-describing reference to a built template: the backend and its native reference."""

    provider: SandboxProvider
    value: str

class TemplateBuildResult(BaseModel):
    """Provider-agnostic result of a template build or ensure."""

    status: TemplateBuildStatus
    template_ref: TemplateRef | None = None
    detail: str = ""
    logs: str = ""
