"""The E2B template builder, running the real e2b library against a loopback build API."""

import json
import logging
import os
import subprocess
import sys
import warnings

import pytest
from e2b import Template, wait_for_port
from support.e2b_build_fake import E2BBuildFake

from vorn_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template import e2b_template_builder as module
from vorn_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder

SECRET = "hunter2-s3cret"
START = "sudo /root/.jupyter/start-up.sh"
READY = wait_for_port(49999).get_cmd()
LOGGER = "vorn_tools.code_interpreter.code_template.e2b_template_builder"
NO_SOURCE = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"
BAD_SA = (
    "GCP service_account_json must be a service-account JSON object: JSON content or the path of a readable JSON file"
)
SA = {"type": "service_account", "project_id": "p", "private_key": SECRET}


@pytest.fixture(scope="session")
def build_server():
    with E2BBuildFake() as fake:
        yield fake


@pytest.fixture
def fake(build_server, monkeypatch):
    for name in ("E2B_API_KEY", "E2B_ACCESS_TOKEN", "E2B_DOMAIN", "E2B_DEBUG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("E2B_API_URL", build_server.url)  # wins over the builder's domain
    build_server.reset()
    return build_server


@pytest.fixture
def builder():
    return E2BTemplateBuilder(api_key="e2b_test_key", domain="example.invalid")


def ours(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def built(fake, spec, builder):
    result = builder.build(spec)
    assert result.status is TemplateBuildStatus.SUCCESS, result.detail
    (definition,) = fake.definitions()
    return definition


def run_steps(definition):
    return [s["args"] for s in definition["steps"] if s["type"] == "RUN"]


# ---------------------------------------------------------------- the definition


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"image": "reg/ci:1"}, {"fromImage": "reg/ci:1", "startCmd": START, "readyCmd": READY}),
        (
            {"image": "reg/ci:1", "registry_auth": BasicAuth(username="robot", password=SECRET)},
            {"fromImageRegistry": {"type": "registry", "username": "robot", "password": SECRET}},
        ),
        (
            {
                "image": "1.dkr.ecr/ci:1",
                "registry_auth": AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="eu-west-1"),
            },
            {
                "fromImageRegistry": {
                    "type": "aws",
                    "awsAccessKeyId": "AKIA",
                    "awsSecretAccessKey": SECRET,
                    "awsRegion": "eu-west-1",
                }
            },
        ),
        (
            {"image": "gcr.io/p/ci:1", "registry_auth": GcpAuth(service_account_json=json.dumps(SA))},
            {"fromImageRegistry": {"type": "gcp", "serviceAccountJson": json.dumps(SA)}},
        ),
        ({"image": "i", "start_cmd": ""}, {"startCmd": START, "readyCmd": READY}),
        (
            {"image": "i", "ready_cmd": "curl -sf localhost:8888"},
            {"startCmd": START, "readyCmd": "curl -sf localhost:8888"},
        ),
        ({"image": "i", "start_cmd": "run.sh", "ready_cmd": "true"}, {"startCmd": "run.sh", "readyCmd": "true"}),
        ({"image": "i", "dockerfile": "FROM x", "base_template": "b"}, {"fromImage": "i"}),
        ({"dockerfile": "FROM python:3.12\nRUN echo hi", "base_template": "b"}, {"fromImage": "python:3.12"}),
        ({"dockerfile": "FROM python:3.12", "start_cmd": "serve"}, {"startCmd": "serve", "readyCmd": READY}),
        ({"dockerfile": "FROM python:3.12", "ready_cmd": "true"}, {"startCmd": None, "readyCmd": None}),
        ({"base_template": "base-alias"}, {"fromTemplate": "base-alias", "startCmd": None}),
        ({"image": "", "base_template": "base-alias"}, {"fromTemplate": "base-alias", "fromImage": None}),
    ],
    ids=[
        "public image",
        "basic",
        "aws",
        "gcp content",
        "empty start",
        "ready only",
        "start and ready",
        "image wins",
        "dockerfile wins",
        "dockerfile with start",
        "dockerfile with ready only",
        "base template",
        "empty image",
    ],
)
def test_definitions(fake, builder, fields, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        definition = built(fake, TemplateSpec(template_id="ci", **fields), builder)
    for key, value in expected.items():
        assert definition.get(key) == value, key
    if "registry_auth" not in fields:
        assert "fromImageRegistry" not in definition
    assert run_steps(definition) == ([["echo hi"]] if "RUN" in fields.get("dockerfile", "") else [])


@pytest.mark.parametrize(
    "packages, command",
    [
        (["numpy", "pandas>=2.0"], "pip install -q numpy 'pandas>=2.0'"),
        (
            ["a b", "", "it's", "x;rm -rf /", "ok_@%+=:,./-"],
            "pip install -q 'a b' '' 'it'\"'\"'s' 'x;rm -rf /' ok_@%+=:,./-",
        ),
        ([], None),
        (None, None),
    ],
)
def test_packages_are_one_quoted_pip_step(fake, builder, caplog, packages, command):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        definition = built(fake, TemplateSpec(template_id="ci", image="i", packages=packages), builder)
    assert run_steps(definition) == ([[command]] if command else [])
    baking = [m for m in ours(caplog) if m.startswith("Baking")]
    assert baking == ([f"Baking packages into template: {command.removeprefix('pip install -q ')}"] if command else [])


def test_gcp_credentials_from_a_file_reach_the_library_as_the_parsed_object(fake, builder, tmp_path, monkeypatch):
    path = tmp_path / "sa.json"
    path.write_text(json.dumps(SA, indent=2), encoding="utf-8")
    spec = TemplateSpec(template_id="ci", image="gcr.io/p/ci:1", registry_auth=GcpAuth(service_account_json=str(path)))
    monkeypatch.chdir("/")  # the library would resolve a text against its own context directory
    registry = built(fake, spec, builder)["fromImageRegistry"]
    assert registry["type"] == "gcp" and json.loads(registry["serviceAccountJson"]) == SA


@pytest.mark.parametrize(
    "value",
    ["not json " + SECRET, '"' + SECRET + '"', "[1, 2]", "/nonexistent/" + SECRET + ".json"],
    ids=["not json", "a JSON string", "a JSON list", "missing file"],
)
def test_gcp_credentials_that_are_no_service_account_fail_without_showing_them(fake, builder, caplog, value):
    spec = TemplateSpec(template_id="ci", image="gcr.io/p/ci:1", registry_auth=GcpAuth(service_account_json=value))
    with caplog.at_level(logging.DEBUG):
        result = builder.build(spec)
    assert (result.status, result.detail) == (TemplateBuildStatus.FAILED, "template creation failed: " + BAD_SA)
    assert SECRET not in " ".join(r.getMessage() for r in caplog.records)
    assert fake.requests == []
    with pytest.raises(ValueError) as caught:
        builder._from_registry("gcr.io/p/ci:1", spec.registry_auth)
    assert caught.value.__cause__ is None and caught.value.__context__ is None


def test_gcp_file_that_is_not_utf8_fails_the_definition(fake, builder, tmp_path):
    path = tmp_path / "sa.json"
    path.write_bytes(b"\xff{}")
    result = builder.build(
        TemplateSpec(template_id="ci", image="i", registry_auth=GcpAuth(service_account_json=str(path)))
    )
    assert result.status is TemplateBuildStatus.FAILED and result.detail.startswith(
        "template creation failed: 'utf-8' codec"
    )


def test_secrets_stay_out_of_our_log_lines(fake, builder, caplog):
    auths = [
        BasicAuth(username="robot", password=SECRET),
        AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="r"),
        GcpAuth(service_account_json=json.dumps(SA)),
    ]
    with caplog.at_level(logging.DEBUG, logger="vorn_tools"):
        for auth in auths:
            spec = TemplateSpec(template_id="ci", image="reg/ci:1", registry_auth=auth, force_rebuild=True)
            assert builder.ensure(spec).status is TemplateBuildStatus.SUCCESS
    lines = [r.getMessage() for r in caplog.records if r.name.startswith("vorn_tools")]
    assert lines and not any(SECRET in line for line in lines)


# ---------------------------------------------------------------- build


def test_build_without_a_source_never_reaches_the_service(fake, builder, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = builder.build(TemplateSpec(template_id="my-alias", image=""))
    assert (result.status, result.template_ref, result.detail, result.logs) == (
        TemplateBuildStatus.FAILED,
        None,
        "template creation failed: " + NO_SOURCE,
        "",
    )
    assert ours(caplog) == [f"E2B template creation failed for 'my-alias': {NO_SOURCE}"]
    assert sorted(str(w.message).split()[0] for w in caught) == ["base_template", "dockerfile"]
    assert fake.requests == []


def test_an_unsupported_credential_object_fails_the_definition(fake, builder, caplog):
    class Token:
        pass

    spec = TemplateSpec(template_id="ci", image="reg/ci:1")
    spec.registry_auth = Token()  # assignment is not validated
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = builder.build(spec)
    assert result.detail == "template creation failed: Unsupported registry auth: Token"
    assert ours(caplog) == [
        "Creating E2B template from image registry: reg/ci:1",
        "E2B template creation failed for 'ci': Unsupported registry auth: Token",
    ]


def test_a_successful_build(fake, builder, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = builder.build(TemplateSpec(template_id="my-alias", image="reg/ci:1", packages=["numpy"]))
    assert (result.status, result.template_ref, result.detail, result.logs) == (
        TemplateBuildStatus.SUCCESS,
        TemplateRef(provider=SandboxProvider.E2B, value="my-alias"),
        "",
        "",
    )
    assert ours(caplog) == [
        "Creating E2B template from image registry: reg/ci:1",
        "Baking packages into template: numpy",
        f"Setting E2B start command: {START}",
        "E2B template built: my-alias",
    ]
    (build,) = fake.builds.values()
    assert build["request"]["name"] == "my-alias"
    assert fake.requests[0]["headers"]["x-api-key"] == "e2b_test_key"


def test_a_failed_build_is_a_result(fake, builder, caplog):
    fake.build_error = "apt failed"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = builder.build(TemplateSpec(template_id="my-alias", image="reg/ci:1"))
    assert (result.status, result.template_ref, result.detail) == (
        TemplateBuildStatus.FAILED,
        None,
        "build failed: apt failed",
    )
    assert warnings_of(caplog) == ["E2B template build failed for 'my-alias': apt failed"]


def test_build_always_builds_and_ensure_reuses(fake, builder):
    spec = TemplateSpec(template_id="ci", image="reg/ci:1")
    first = builder.ensure(spec)
    assert first.status is TemplateBuildStatus.SUCCESS
    again = builder.ensure(spec)
    assert (again.status, again.detail, again.template_ref) == (
        TemplateBuildStatus.SKIPPED,
        "already usable",
        first.template_ref,
    )
    assert len(fake.builds) == 1
    assert builder.build(spec).status is TemplateBuildStatus.SUCCESS  # force_rebuild false, still rebuilds
    assert builder.ensure(spec.model_copy(update={"force_rebuild": True})).status is TemplateBuildStatus.SUCCESS
    assert len(fake.builds) == 3


# ---------------------------------------------------------------- look-ups


def test_usable_needs_an_alias_with_a_tag(fake, builder, caplog):
    fake.add_alias("tagged", tags=["default"])
    fake.add_alias("untagged")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert builder.is_usable("tagged") is True
        assert builder.is_usable("untagged") is False
        assert builder.is_usable("absent") is False
    assert warnings_of(caplog) == []
    assert fake.paths() == [
        "GET /templates/aliases/tagged",
        "GET /templates/tagged/tags",
        "GET /templates/aliases/untagged",
        "GET /templates/untagged/tags",
        "GET /templates/aliases/absent",
    ]


def test_a_failed_alias_lookup_is_not_usable(fake, builder, caplog):
    fake.lookup_error = 500
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert builder.is_usable("my-alias") is False
    (line,) = warnings_of(caplog)
    assert line.startswith("E2B template exists check failed for 'my-alias': ")
    assert fake.paths() == ["GET /templates/aliases/my-alias"]


def test_a_forbidden_alias_exists_but_its_tags_cannot_be_read(fake, builder, caplog):
    fake.add_alias("theirs", tags=["default"])
    fake.forbidden_aliases.add("theirs")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert builder._alias_exists("theirs") is True  # the library answers True on 403
        assert builder.is_usable("theirs") is False
    (line,) = warnings_of(caplog)
    assert line.startswith("E2B template tag check failed for 'theirs': ")


@pytest.mark.parametrize(
    "settings, opts",
    [
        ({}, {}),
        ({"domain": "example.invalid"}, {"domain": "example.invalid"}),
        ({"api_key": ""}, {"api_key": ""}),
        ({"api_key": "k", "domain": "d"}, {"api_key": "k", "domain": "d"}),
    ],
)
def test_api_options_reach_every_service_call(fake, monkeypatch, settings, opts):
    monkeypatch.setenv("E2B_API_KEY", "from-env")
    seen = []
    for name in ("exists", "get_tags", "build"):
        real = getattr(Template, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            seen.append((_name, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(Template, name, spy)
    builder = E2BTemplateBuilder(**settings)
    assert builder._api_opts() == opts and builder._api_opts() is not builder._api_opts()
    fake.add_alias("tagged", tags=["default"])
    builder.is_usable("tagged")
    builder.build(TemplateSpec(template_id="ci", image="i"))
    assert [(n, {k: v for k, v in kw.items() if k in ("api_key", "domain")}) for n, kw in seen] == [
        ("exists", opts),
        ("get_tags", opts),
        ("build", opts),
    ]
    assert list(seen[2][1])[:2] == ["alias", "on_build_logs"] and seen[2][1]["alias"] == "ci"


def test_builder_shape():
    builder = E2BTemplateBuilder()
    assert (builder.provider, builder.supports_build) == (SandboxProvider.E2B, True)
    assert (builder._api_key, builder._domain) == (None, None)
    assert (module._DEFAULT_CI_START_CMD, module._DEFAULT_CI_PORT) == (START, 49999)
    assert module.logger.name == LOGGER
    with pytest.raises(TypeError):
        E2BTemplateBuilder("positional-key")


@pytest.mark.parametrize("blocked", ["e2b", "e2b.template.main"])
def test_import_guard_names_the_extra(blocked):
    code = (
        f"import sys; sys.modules[{blocked!r}] = None\n"
        "try:\n    import vorn_tools.code_interpreter.code_template.e2b_template_builder\n"
        "except ImportError as e:\n    print(e); print(type(e.__cause__).__name__)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], env=os.environ.copy(), capture_output=True, text=True, timeout=60
    )
    assert out.stdout.splitlines() == [
        "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vorn-tools[e2b]'",
        "ModuleNotFoundError",
    ], out.stderr
