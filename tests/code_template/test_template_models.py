"""Template models: specs, references, results, registry credentials, and the package root."""

import enum
import json
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pydantic
import pytest

from vorn_tools.code_interpreter import code_template
from vorn_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)

AUTH_NEEDS_IMAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
DEPRECATED = {
    "base_template": "base_template is deprecated; use 'image' (an image registry reference) instead.",
    "dockerfile": "dockerfile is deprecated; use 'image' (an image registry reference) instead.",
}
SECRET = "hunter2-s3cret"
BASIC = BasicAuth(username="robot", password=SECRET)
AWS = AwsAuth(access_key_id="AKIA123", secret_access_key=SECRET, region="eu-west-1")
GCP = GcpAuth(service_account_json='{"private_key": "' + SECRET + '"}')


# ---------------------------------------------------------------- models


def test_a_template_spec_needs_only_its_id():
    spec = TemplateSpec(template_id="t")
    assert spec.model_dump() == {
        "template_id": "t",
        "image": None,
        "registry_auth": None,
        "packages": None,
        "start_cmd": None,
        "ready_cmd": None,
        "base_template": None,
        "dockerfile": None,
        "force_rebuild": False,
    }
    with pytest.raises(pydantic.ValidationError, match="template_id"):
        TemplateSpec()


@pytest.mark.parametrize(
    "extra",
    [{}, {"base_template": "base"}, {"dockerfile": "FROM python:3.12"}],
    ids=["alone", "with base_template", "with dockerfile"],
)
def test_credentials_need_an_image(extra):
    with pytest.raises(pydantic.ValidationError, match=re.escape(AUTH_NEEDS_IMAGE)):
        TemplateSpec(template_id="t", registry_auth=BASIC, **extra)


def test_credentials_with_an_empty_image_are_valid_and_later_changes_are_not_checked():
    spec = TemplateSpec(template_id="t", image="", registry_auth=AWS)
    assert spec.registry_auth is AWS
    spec.image = None  # not validated again
    assert spec.image is None


def test_registry_auth_mapping_is_chosen_by_its_tag():
    fields = {"access_key_id": "A", "secret_access_key": "S", "region": "r"}
    spec = TemplateSpec(template_id="t", image="i", registry_auth={"type": "aws", **fields})
    assert type(spec.registry_auth) is AwsAuth and spec.registry_auth.reveal_secret_key() == "S"
    spec = TemplateSpec.model_validate(
        {"template_id": "t", "image": "i", "registry_auth": {"type": "gcp", "service_account_json": "{}"}}
    )
    assert type(spec.registry_auth) is GcpAuth
    for bad in [
        fields,
        {"type": "azure", **fields},
        {"type": "AWS", **fields},
        {"type": "aws", "access_key_id": "A", "secret_access_key": "S"},
    ]:
        with pytest.raises(pydantic.ValidationError):
            TemplateSpec(template_id="t", image="i", registry_auth=bad)


def test_each_kind_accepts_only_its_own_tag():
    assert (BASIC.type, AWS.type, GCP.type) == ("basic", "aws", "gcp")
    with pytest.raises(pydantic.ValidationError):
        BasicAuth(type="aws", username="u", password="p")
    assert list(BasicAuth.model_fields) == ["type", "username", "password"]
    assert list(AwsAuth.model_fields) == ["type", "access_key_id", "secret_access_key", "region"]


@pytest.mark.parametrize("field", ["base_template", "dockerfile"])
def test_every_read_of_a_deprecated_field_warns(field):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spec = TemplateSpec(template_id="t", **{field: "value"})
        assert caught == []  # setting it does not warn
        assert getattr(spec, field) == "value"
        getattr(TemplateSpec(template_id="t"), field)  # a None value warns too
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATED[field])] * 2


@pytest.mark.parametrize("auth", [BASIC, AWS, GCP], ids=["basic", "aws", "gcp"])
def test_secrets_are_masked_everywhere_but_the_reveal(auth):
    spec = TemplateSpec(template_id="t", image="reg/img:1", registry_auth=auth)
    for shown in (str(auth), repr(auth), auth.model_dump_json(), str(spec), repr(spec), spec.model_dump_json()):
        assert SECRET not in shown and "**********" in shown
    dumped = json.loads(spec.model_dump_json())
    assert list(dumped["registry_auth"])[0] == "type"
    assert "robot" in str(BASIC) and BASIC.reveal_password() == SECRET
    assert (
        AWS.reveal_secret_key() == SECRET
        and GCP.resolved_service_account_json() == GCP.service_account_json.get_secret_value()
    )
    assert str(BasicAuth(username="u", password="").password) == ""


# Each kind as a mapping, its secret field, and a required field that is not the secret.
KINDS = {
    "basic": ({"type": "basic", "username": "robot", "password": SECRET}, "password", "username"),
    "aws": (
        {"type": "aws", "access_key_id": "AKIA123", "secret_access_key": SECRET, "region": "eu-west-1"},
        "secret_access_key",
        "region",
    ),
    "gcp": ({"type": "gcp", "service_account_json": SECRET}, "service_account_json", None),
}


def without(mapping: dict, key: str) -> dict:
    return {k: v for k, v in mapping.items() if k != key}


def misspelled(auth: dict, secret: str) -> dict:
    """The secret under a misspelled key: its field is missing, the secret still in the input."""
    return {**without(auth, secret), secret[:-1]: SECRET}


def missing(auth: dict, secret: str, plain: str | None) -> dict:
    return without(auth, plain) if plain else misspelled(auth, secret)


# (model, data) of an invalid shape, made from one kind's mapping.
SHAPES = {
    "kind: a required field missing": lambda auth, secret, plain: (type_of(auth), missing(auth, secret, plain)),
    "kind: the secret's key misspelled": lambda auth, secret, plain: (type_of(auth), misspelled(auth, secret)),
    "kind: another kind's tag": lambda auth, secret, plain: (type_of(auth), {**auth, "type": other_tag(auth)}),
    "kind: the secret not a text": lambda auth, secret, plain: (type_of(auth), {**auth, secret: [SECRET]}),
    "spec: no image": lambda auth, secret, plain: (TemplateSpec, {"template_id": "t", "registry_auth": auth}),
    "spec: no image, kind made": lambda auth, secret, plain: (
        TemplateSpec,
        {"template_id": "t", "registry_auth": type_of(auth)(**auth)},
    ),
    "spec: no template id": lambda auth, secret, plain: (TemplateSpec, {"image": "i", "registry_auth": auth}),
    "spec: unknown tag": lambda auth, secret, plain: (
        TemplateSpec,
        {"template_id": "t", "image": "i", "registry_auth": {**auth, "type": "azure"}},
    ),
    "spec: no tag": lambda auth, secret, plain: (
        TemplateSpec,
        {"template_id": "t", "image": "i", "registry_auth": without(auth, "type")},
    ),
    "spec: the kind invalid": lambda auth, secret, plain: (
        TemplateSpec,
        {"template_id": "t", "image": "i", "registry_auth": missing(auth, secret, plain)},
    ),
    "spec: another field invalid": lambda auth, secret, plain: (
        TemplateSpec,
        {"template_id": "t", "image": "i", "registry_auth": auth, "packages": "numpy"},
    ),
}


def type_of(auth: dict) -> type:
    return {"basic": BasicAuth, "aws": AwsAuth, "gcp": GcpAuth}[auth["type"]]


def other_tag(auth: dict) -> str:
    return "gcp" if auth["type"] != "gcp" else "basic"


def validation_error(model: type, data: dict, via: str) -> pydantic.ValidationError:
    host = pydantic.create_model("Request", body=(model, ...))  # a web framework's request model
    text = json.dumps(data, default=lambda made: made.model_dump(mode="json"))
    with pytest.raises(pydantic.ValidationError) as caught:
        if via == "construct":
            model(**data)
        elif via == "mapping":
            model.model_validate(data)
        elif via == "json":
            model.model_validate_json(text)
        elif via == "unparsable json":  # cut short: it fails before any field is read
            model.model_validate_json(text[:-1])
        elif via == "adapter mapping":  # how hosts validate what is not a model of theirs
            pydantic.TypeAdapter(model).validate_python(data)
        elif via == "adapter json":
            pydantic.TypeAdapter(model).validate_json(text)
        elif via == "adapter unparsable json":
            pydantic.TypeAdapter(model).validate_json(text[:-1])
        elif via == "list adapter json":
            pydantic.TypeAdapter(list[model]).validate_json(f"[{text}]")
        else:
            host.model_validate({"body": data})
    return caught.value


@pytest.mark.parametrize(
    "via",
    [
        "construct",
        "mapping",
        "json",
        "unparsable json",
        "adapter mapping",
        "adapter json",
        "adapter unparsable json",
        "list adapter json",
        "inside a host model",
    ],
)
@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("kind", list(KINDS))
def test_no_part_of_a_validation_error_carries_the_secret(kind, shape, via):
    model, data = SHAPES[shape](*KINDS[kind])
    error = validation_error(model, data, via)
    errors = error.errors()
    assert errors and all(SECRET not in repr(e.get("input")) and SECRET not in repr(e.get("ctx")) for e in errors)
    chain, seen = [], error
    while seen is not None:  # the error and whatever it was raised from or during
        chain.append(seen)
        seen = seen.__cause__ or seen.__context__
    for shown in (str(error), repr(error), repr(errors), error.json(), *map(repr, chain[1:])):
        assert SECRET not in shown


def test_a_masked_error_keeps_its_location_type_message_and_context():
    auth = {"type": "azure", "password": SECRET}
    errors = validation_error(
        TemplateSpec, {"template_id": "t", "image": "i", "registry_auth": auth}, "mapping"
    ).errors()
    assert [(e["type"], e["loc"], e["input"], e["ctx"]["tag"]) for e in errors] == [
        ("union_tag_invalid", ("registry_auth",), "**********", "azure")
    ]
    [rule] = validation_error(TemplateSpec, {"template_id": "t", "registry_auth": BASIC}, "mapping").errors()
    assert rule["msg"] == f"Value error, {AUTH_NEEDS_IMAGE}" and str(rule["ctx"]["error"]) == AUTH_NEEDS_IMAGE
    host = pydantic.create_model("Request", body=(BasicAuth, ...), count=(int, ...))
    with pytest.raises(pydantic.ValidationError) as caught:
        host.model_validate({"body": {"password": SECRET}, "count": "many"})
    assert [(e["loc"], e["input"]) for e in caught.value.errors()] == [
        (("body", "username"), "**********"),
        (("count",), "many"),  # the host's own fields are not ours to mask
    ]


def test_enumerations():
    assert issubclass(TemplateBuildStatus, enum.Enum) and not issubclass(TemplateBuildStatus, str)
    assert [m.value for m in TemplateBuildStatus] == ["success", "skipped", "unsupported", "failed"]
    assert TemplateBuildStatus.SUCCESS != "success"
    assert [m.value for m in SandboxProvider] == ["e2b", "opensandbox", "bedrock"]
    assert SandboxProvider.E2B == "e2b" and str(SandboxProvider.OPENSANDBOX) == "opensandbox"


def test_references_and_results_cross_a_service_boundary_as_plain_data():
    ref = TemplateRef.model_validate_json('{"provider": "e2b", "value": "ci-tmpl"}')
    assert ref.provider is SandboxProvider.E2B and ref.provider == "e2b"
    with pytest.raises(pydantic.ValidationError):
        TemplateRef.model_validate_json('{"provider": "E2B", "value": "x"}')
    result = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS, template_ref=ref)
    assert result.model_dump_json() == (
        '{"status":"success","template_ref":{"provider":"e2b","value":"ci-tmpl"},"detail":"","logs":""}'
    )
    assert TemplateBuildResult.model_validate_json(result.model_dump_json()) == result
    with pytest.raises(pydantic.ValidationError):
        TemplateBuildResult(status="SUCCESS")
    skipped = TemplateBuildResult(status=TemplateBuildStatus.SKIPPED)
    assert (skipped.template_ref, skipped.detail, skipped.logs) == (None, "", "")


def test_unknown_keys_are_dropped_and_instances_stay_mutable():
    spec = TemplateSpec(template_id="t", imgae="typo")
    assert "imgae" not in spec.model_dump() and not hasattr(spec, "imgae")
    spec.force_rebuild = "not validated"
    assert TemplateRef(provider="bedrock", value="v", extra=1).provider is SandboxProvider.BEDROCK


# ---------------------------------------------------------------- service-account JSON


def _gcp(value) -> GcpAuth:
    return GcpAuth(service_account_json=str(value))


def test_service_account_file_is_read_afresh_each_time(tmp_path, monkeypatch):
    path = tmp_path / "sa.json"
    path.write_text('{"type": "service_account"}', encoding="utf-8")
    auth = _gcp(path)
    assert auth.resolved_service_account_json() == '{"type": "service_account"}'
    path.write_text('{"v": 2}', encoding="utf-8")
    assert auth.resolved_service_account_json() == '{"v": 2}'
    monkeypatch.chdir(tmp_path)
    assert _gcp("sa.json").resolved_service_account_json() == '{"v": 2}'  # relative to the working directory
    (tmp_path / "link.json").symlink_to(path)
    assert _gcp(tmp_path / "link.json").resolved_service_account_json() == '{"v": 2}'


@pytest.mark.parametrize(
    "value",
    ['{"type": "service_account"}', "/nonexistent/sa.json", "x" * 5000, "a\0b", "~/sa.json", ""],
    ids=["content", "missing file", "too long for a path", "NUL", "tilde not expanded", "empty"],
)
def test_a_value_that_names_no_file_is_the_content(value):
    assert _gcp(value).resolved_service_account_json() == value


def test_a_directory_is_not_a_file(tmp_path):
    assert _gcp(tmp_path).resolved_service_account_json() == str(tmp_path)


def _no_permission(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads any file: the process's memory case runs instead")
    path = tmp_path / "sa.json"
    path.write_text("{}")
    path.chmod(0)
    return path


def _own_memory(tmp_path):
    # A regular file no one reads from the start, root included: address 0 is never mapped, so
    # the read fails (EIO), an OSError as a refused permission is.
    return Path("/proc/self/mem")


@pytest.mark.parametrize("make", [_no_permission, _own_memory], ids=["no read permission", "read fails"])
def test_an_unreadable_file_gives_the_value(tmp_path, make):
    path = make(tmp_path)
    assert os.path.isfile(path)
    assert _gcp(path).resolved_service_account_json() == str(path)


def test_a_file_that_is_not_utf8_raises(tmp_path):
    path = tmp_path / "sa.json"
    path.write_bytes(b"\xff\xfe{}")
    with pytest.raises(UnicodeDecodeError):
        _gcp(path).resolved_service_account_json()


# ---------------------------------------------------------------- package root


def test_package_root_exports_the_models_and_the_contract_only():
    assert code_template.__all__ == [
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
    code = (
        "import sys; import vorn_tools.code_interpreter.code_template; "
        "print(sorted(m for m in sys.modules if m.startswith(('e2b', 'opensandbox', 'boto', 'vorn_tools.code_interpreter.code_template.'))))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(
        [
            "vorn_tools.code_interpreter.code_template.models",
            "vorn_tools.code_interpreter.code_template.template_builder",
        ]
    )
