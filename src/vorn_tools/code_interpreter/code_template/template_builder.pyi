"""Template builder contract: BaseTemplateBuilder and its idempotent ensure rule."""

import logging
from abc import ABC, abstractmethod

from vorn_tools.code_interpreter.code_template.models import (
    SandboxProvider,
    TemplateBuildResult,
    TemplateRef,
    TemplateSpec,
)

logger: logging.Logger

class BaseTemplateBuilder(ABC):
    """Contract of a sandbox template builder.

    A builder prepares a reusable template for one sandbox provider from a TemplateSpec and
    hands out a TemplateRef. Hosts call `ensure`, which reuses a usable template, builds
    otherwise, and never raises for an ordinary error: it answers with a FAILED result.
    Every operation blocks; an asynchronous host runs `ensure` on a worker thread.
    """

    @property
    @abstractmethod
    def provider(self) -> SandboxProvider:
        """The sandbox provider this builder targets."""

    @property
    @abstractmethod
    def supports_build(self) -> bool:
        """Whether `build` can produce a reusable reference."""

    @abstractmethod
    def is_usable(self, template_id: str) -> bool:
        """Whether a usable template resolves for the handle."""

    @abstractmethod
    def build(self, spec: TemplateSpec) -> TemplateBuildResult:
        """Build or refresh the template described by spec."""

    def ensure(self, spec: TemplateSpec) -> TemplateBuildResult:
        """Make sure the template exists: reuse a usable one, build otherwise.

        Unless spec.force_rebuild is set, a usable template gives SKIPPED ('already usable')
        without a build. A failed, unforced build that finds the template usable afterwards
        gives SKIPPED ('usable after failed build (concurrent build?)'). Any other build
        result is returned unchanged; an ordinary error gives FAILED with its text.
        """

    def _resolve_ref(self, template_id: str) -> str | None:
        """The provider-native reference of a usable template, or None."""

    def _make_ref(self, value: str) -> TemplateRef:
        """A TemplateRef of this builder's provider."""

    def _skipped(self, value: str, detail: str) -> TemplateBuildResult:
        """A SKIPPED result referring to value."""
