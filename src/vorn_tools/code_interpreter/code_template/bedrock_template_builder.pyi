"""Bedrock AgentCore template builder: the provider has no template mechanism."""

from vorn_tools.code_interpreter.code_template.models import SandboxProvider, TemplateBuildResult, TemplateSpec
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

_UNSUPPORTED_DETAIL: str

class BedrockTemplateBuilder(BaseTemplateBuilder):
    """Template builder for Bedrock AgentCore, which cannot build templates.

    `supports_build` is False, no template is ever usable, and every build or ensure answers
    UNSUPPORTED with no reference; install packages per session instead.
    """

    @property
    def provider(self) -> SandboxProvider:
        """SandboxProvider.BEDROCK."""

    @property
    def supports_build(self) -> bool:
        """Always False."""

    def is_usable(self, template_id: str) -> bool:
        """Always False: there are no templates."""

    def build(self, spec: TemplateSpec) -> TemplateBuildResult:
        """Answer UNSUPPORTED with no reference."""
