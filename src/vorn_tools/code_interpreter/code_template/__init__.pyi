"""Sandbox template builders: models and the builder contract."""

from vorn_tools.code_interpreter.code_template.models import AwsAuth as AwsAuth
from vorn_tools.code_interpreter.code_template.models import BasicAuth as BasicAuth
from vorn_tools.code_interpreter.code_template.models import GcpAuth as GcpAuth
from vorn_tools.code_interpreter.code_template.models import RegistryAuth as RegistryAuth
from vorn_tools.code_interpreter.code_template.models import SandboxProvider as SandboxProvider
from vorn_tools.code_interpreter.code_template.models import TemplateBuildResult as TemplateBuildResult
from vorn_tools.code_interpreter.code_template.models import TemplateBuildStatus as TemplateBuildStatus
from vorn_tools.code_interpreter.code_template.models import TemplateRef as TemplateRef
from vorn_tools.code_interpreter.code_template.models import TemplateSpec as TemplateSpec
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder as BaseTemplateBuilder

__all__ = [
    "AwsAuth",
    "BaseTemplateBuilder",
    "BasicAuth",
    "GcpAuth",
    "RegistryAuth",
    "SandboxProvider",
    "TemplateBuildResult",
    "TemplateBuildStatus",
    "TemplateRef",
    "TemplateSpec",
]
