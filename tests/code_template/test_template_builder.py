"""The builder contract: BaseTemplateBuilder's idempotent ensure rule and its helpers, through a Python builder."""

import logging

import pytest

from vorn_tools.code_interpreter.code_template import (
    BaseTemplateBuilder,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)


class Recorder(BaseTemplateBuilder):
    """A Python builder that records every step ensure takes, answers as scripted."""

    def __init__(self, usable=(), build_status=TemplateBuildStatus.SUCCESS, fail=None):
        self.calls = []
        self.usable = list(usable)
        self.build_status = build_status
        self.fail = fail or {}

    @property
    def provider(self):
        self.calls.append("provider")
        if "provider" in self.fail:
            raise self.fail["provider"]
        return SandboxProvider.OPENSANDBOX

    @property
    def supports_build(self):
        return True

    def is_usable(self, template_id):
        self.calls.append("is_usable")
        if "is_usable" in self.fail and self.calls.count("is_usable") > self.fail.get("after", 0):
            raise self.fail["is_usable"]
        return self.usable.pop(0)

    def build(self, spec):
        self.calls.append("build")
        if "build" in self.fail:
            raise self.fail["build"]
        self.result = TemplateBuildResult(
            status=self.build_status,
            template_ref=self._make_ref(spec.template_id) if self.build_status is TemplateBuildStatus.SUCCESS else None,
            detail="from build",
            logs="build logs",
        )
        return self.result


S, F, K, U = (
    TemplateBuildStatus.SUCCESS,
    TemplateBuildStatus.FAILED,
    TemplateBuildStatus.SKIPPED,
    TemplateBuildStatus.UNSUPPORTED,
)


@pytest.mark.parametrize(
    "force, usable, built, calls, status, detail",
    [
        (False, [True], S, ["is_usable", "provider"], K, "already usable"),
        (False, [False], S, ["is_usable", "build"], S, "from build"),
        (False, [False], U, ["is_usable", "build"], U, "from build"),
        (False, [False], K, ["is_usable", "build"], K, "from build"),
        (
            False,
            [False, True],
            F,
            ["is_usable", "build", "is_usable", "provider"],
            K,
            "usable after failed build (concurrent build?)",
        ),
        (False, [False, False], F, ["is_usable", "build", "is_usable"], F, "from build"),
        (True, [True], F, ["build"], F, "from build"),
        (True, [], S, ["build"], S, "from build"),
    ],
    ids=["usable", "built", "unsupported", "skipped by build", "concurrent", "failed", "forced failure", "forced"],
)
def test_ensure_outcomes(force, usable, built, calls, status, detail, caplog):
    builder = Recorder(usable, built)
    with caplog.at_level(logging.DEBUG, logger="vorn_tools"):
        result = builder.ensure(TemplateSpec(template_id="tid", force_rebuild=force))
    assert builder.calls[: len(calls)] == calls and builder.calls.count("build") == calls.count("build")
    assert (result.status, result.detail) == (status, detail)
    if status is K and detail != "from build":
        assert result.template_ref == TemplateRef(provider=SandboxProvider.OPENSANDBOX, value="tid")
        assert result.logs == ""
    else:
        assert result is builder.result  # passed on unchanged
    assert caplog.records == []


def _warnings(caplog):
    return [
        r.getMessage() for r in caplog.records if r.name.endswith("template_builder") and r.levelno == logging.WARNING
    ]


@pytest.mark.parametrize(
    "fail, usable, detail",
    [
        ({"build": ValueError("boom")}, [False], "boom"),
        ({"build": RuntimeError()}, [False], ""),
        ({"is_usable": OSError("lookup down")}, [], "lookup down"),
        ({"is_usable": KeyError("second"), "after": 1}, [False], "'second'"),
        ({"provider": TypeError("no provider")}, [True], "no provider"),
    ],
    ids=["build raises", "empty text", "lookup raises", "second lookup raises", "provider raises"],
)
def test_ensure_turns_errors_into_failed_results(fail, usable, detail, caplog):
    builder = Recorder(usable, F, fail)
    with caplog.at_level(logging.WARNING):
        result = builder.ensure(TemplateSpec(template_id="it's"))
    assert (result.status, result.template_ref, result.detail, result.logs) == (F, None, detail, "")
    assert _warnings(caplog) == [f'ensure failed for template "it\'s": {detail}']


def test_ensure_lets_interruptions_through():
    with pytest.raises(KeyboardInterrupt):
        Recorder([False], fail={"build": KeyboardInterrupt()}).ensure(TemplateSpec(template_id="t"))


@pytest.mark.parametrize("answer", [None, 0, "", [], False])
def test_a_falsy_usability_answer_means_not_usable(answer):
    builder = Recorder([answer, answer])
    assert builder._resolve_ref("t") is None
    assert builder.ensure(TemplateSpec(template_id="t")).status is S


def test_resolve_ref_gives_the_handle_itself_and_an_empty_override_counts():
    tid = "".join(["t", "id"])
    assert Recorder([True])._resolve_ref(tid) is tid

    class EmptyRef(Recorder):
        def _resolve_ref(self, template_id):
            self.calls.append("_resolve_ref")
            return ""

    builder = EmptyRef()
    result = builder.ensure(TemplateSpec(template_id="t"))
    assert (result.status, result.template_ref.value, builder.calls) == (K, "", ["_resolve_ref", "provider"])


def test_the_contract_is_abstract():
    with pytest.raises(TypeError):
        BaseTemplateBuilder()

    class Partial(BaseTemplateBuilder):
        provider = SandboxProvider.E2B
        supports_build = True

        def is_usable(self, template_id):
            return super().is_usable(template_id)

    with pytest.raises(TypeError):
        Partial()
    assert sorted(BaseTemplateBuilder.__abstractmethods__) == ["build", "is_usable", "provider", "supports_build"]

    class Full(Partial):
        def build(self, spec):
            return super().build(spec)

    with pytest.raises(NotImplementedError) as caught:
        Full().is_usable("t")
    assert caught.value.args == ()
    result = Full().ensure(TemplateSpec(template_id="t"))  # the bare error becomes a FAILED result
    assert (result.status, result.detail) == (F, "")


def test_make_ref_and_skipped_read_the_provider_each_time():
    builder = Recorder()
    ref = builder._make_ref("v")
    assert ref == TemplateRef(provider="opensandbox", value="v") and builder.calls == ["provider"]
    skipped = builder._skipped("v", "why")
    assert (skipped.status, skipped.template_ref, skipped.detail, skipped.logs) == (K, ref, "why", "")
