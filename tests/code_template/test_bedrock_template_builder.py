"""The Bedrock AgentCore template builder: a builder with no template mechanism, which says so."""

import logging

import pytest

from vorn_tools.code_interpreter.code_template import (
    BaseTemplateBuilder,
    BasicAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template.bedrock_template_builder import BedrockTemplateBuilder

U = TemplateBuildStatus.UNSUPPORTED
BASIC = BasicAuth(username="robot", password="hunter2-s3cret")
UNSUPPORTED_DETAIL = (
    "Bedrock AgentCore has no template mechanism; install packages per session via "
    "BedrockAgentCoreSandbox.execute_command('pip install ...')."
)


@pytest.mark.parametrize(
    "spec",
    [
        TemplateSpec(template_id="t"),
        TemplateSpec(template_id="", image="reg/i:1", registry_auth=BASIC, packages=["numpy"], force_rebuild=True),
        TemplateSpec(template_id="t", base_template="b", dockerfile="FROM x"),
    ],
)
def test_bedrock_answers_unsupported(spec, caplog):
    builder = BedrockTemplateBuilder()
    assert (builder.provider, builder.supports_build) == (SandboxProvider.BEDROCK, False)
    with caplog.at_level(logging.DEBUG, logger="vorn_tools"):
        results = [builder.build(spec), builder.ensure(spec), builder.ensure(spec)]
    for result in results:
        assert (result.status, result.template_ref, result.detail, result.logs) == (U, None, UNSUPPORTED_DETAIL, "")
    assert len({id(r) for r in results}) == 3
    assert builder.is_usable("") is False and builder.is_usable("t") is False
    assert caplog.records == []
    assert isinstance(builder, BaseTemplateBuilder) and vars(builder) == {}
