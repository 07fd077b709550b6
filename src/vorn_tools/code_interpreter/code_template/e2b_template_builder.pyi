"""E2B template builder: builds E2B templates under an alias from a TemplateSpec."""

import logging
from typing import Any

from e2b import Template as Template
from e2b import default_build_logger as default_build_logger
from e2b import wait_for_port as wait_for_port
from e2b.template.main import TemplateBuilder as TemplateBuilder

from vorn_tools.code_interpreter.code_template.models import (
    RegistryAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

logger: logging.Logger
_DEFAULT_CI_START_CMD: str
_DEFAULT_CI_PORT: int

class E2BTemplateBuilder(BaseTemplateBuilder):
    """Template builder for E2B: builds a template under the alias `template_id`.

    The template is built from `image` (with its registry credentials), or from the
    deprecated `dockerfile` or `base_template`; packages are installed with one pip step,
    and image-based templates get the code-interpreter start command unless the
    spec gives one. An alias is usable when it exists and has a tag.

    Args:
        api_key: E2B API key; None leaves it to the E2B library (E2B_API_KEY).
        domain: E2B domain replacing the library's default; None keeps the default.
    """

    def __init__(self, *, api_key: str | None = None, domain: str | None = None) -> None:
        """Store the E2B API settings; nothing is contacted."""

    @property
    def provider(self) -> SandboxProvider:
        """SandboxProvider.E2B."""

    @property
    def supports_build(self) -> bool:
        """Always True."""

    def is_usable(self, template_id: str) -> bool:
        """Whether the alias exists and has at least one tag; False on lookup errors."""

    def _alias_exists(self, template_id: str) -> bool:
        """Whether the alias exists; False on lookup errors."""

    def build(self, spec: TemplateSpec) -> TemplateBuildResult:
        """Build (or rebuild) the alias spec.template_id; failures are FAILED results."""

    def _create_template(self, spec: TemplateSpec) -> TemplateBuilder:
        """Turn the TemplateSpec into an E2B template definition."""

    def _from_registry(self, image: str, auth: RegistryAuth | None) -> TemplateBuilder:
        """Start a definition from a registry image with matching credentials."""

    def _api_opts(self) -> dict[str, Any]:
        """The API key and domain to pass to the E2B service calls."""

    def _failed(self, detail: str) -> TemplateBuildResult:
        """A FAILED result carrying detail."""
