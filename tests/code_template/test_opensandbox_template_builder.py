"""OpenSandbox template builder: the real synchronous client against the loopback fake, ECR
logins against moto."""

from __future__ import annotations

import base64
import logging
import re
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import UTC, datetime, timedelta
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber
from moto import mock_aws
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.sandboxes import SandboxImageSpec
from opensandbox.sync.manager import SandboxManagerSync
from opensandbox.sync.sandbox import SandboxSync
from support.opensandbox_fake import CommandReply
from support.opensandbox_fixtures import FAKE_API_KEY, connection_kwargs

from vorn_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import newest_ready_snapshot_id
from vorn_tools.code_interpreter.code_template import opensandbox_template_builder as mod
from vorn_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)

LOGGER = mod.__name__
SNAPSHOTS_LOGGER = "vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots"
AUTH_NEEDS_IMAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
PASSWORD = "pw-9f3c-never-logged"

# Every build reads `dockerfile` (to tell the caller it is ignored), and `base_template` when
# there is no image: both warn by design.
pytestmark = [
    pytest.mark.filterwarnings("ignore:dockerfile is deprecated:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:base_template is deprecated:DeprecationWarning"),
]


@pytest.fixture
def builder(opensandbox_fake):
    return mod.OpenSandboxTemplateBuilder(
        api_key=FAKE_API_KEY,
        domain=opensandbox_fake.domain,
        ready_timeout=5,
        snapshot_ready_timeout=10,
        snapshot_poll_interval=0.01,
    )


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG)

    def ours(*names: str) -> list[tuple[str, str]]:
        names = names or (LOGGER,)
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name in names]

    return ours


@pytest.fixture
def managers(monkeypatch):
    """Every manager the builder makes, each knowing whether it was closed."""
    made: list = []

    class Recording(SandboxManagerSync):
        @classmethod
        def create(cls, connection_config=None):
            manager = super().create(connection_config=connection_config)
            manager.closed = False
            made.append(manager)
            return manager

        def close(self):
            self.closed = True
            super().close()

    monkeypatch.setattr(mod, "SandboxManagerSync", Recording)
    return made


def at(minute: int) -> datetime:
    return datetime(2026, 1, 1, 12, minute, tzinfo=UTC)


def paths(fake, *, prefix: str = "") -> list[str]:
    return [
        f"{r['method']} {r['path']}"
        for r in fake.requests
        if r["path"].startswith(prefix) and not r["path"].endswith("/metrics/events")
    ]


# ------------------------------------------------------------------ settings and lookup


def test_defaults_and_identity_answer_without_a_server():
    b = mod.OpenSandboxTemplateBuilder()
    assert (b._api_key, b._domain, b._protocol, b._use_server_proxy) == (None, "localhost:8080", "http", False)
    assert (b._ready_timeout, b._snapshot_ready_timeout, b._snapshot_poll_interval) == (60, 180, 2.0)
    assert b.provider is SandboxProvider.OPENSANDBOX and b.supports_build is True
    assert (mod._SNAPSHOT_POLL_INTERVAL_SECONDS, mod._SNAPSHOT_READY_TIMEOUT_SECONDS) == (2.0, 180)


def test_keyword_only_parameters():
    b = mod.OpenSandboxTemplateBuilder()
    with pytest.raises(TypeError):
        mod.OpenSandboxTemplateBuilder("key")
    with pytest.raises(TypeError):
        b._snapshots_named("x")
    with pytest.raises(TypeError):
        b._snapshots_named("x", True)
    with pytest.raises(TypeError):
        b._failed("d", "logs")
    failed = b._failed("why")
    assert (failed.status, failed.template_ref, failed.detail, failed.logs) == (
        TemplateBuildStatus.FAILED,
        None,
        "why",
        "",
    )
    assert b._failed("why", logs="out").logs == "out"


def test_connection_settings_and_managers_are_fresh(managers):
    b = mod.OpenSandboxTemplateBuilder(api_key="k", domain="127.0.0.1:9", ready_timeout=45)
    one, two = b._connection_config(), b._connection_config()
    assert one is not two and one.request_timeout == two.request_timeout == timedelta(seconds=45)
    assert (one.domain, one.protocol, one.api_key, one.use_server_proxy) == ("127.0.0.1:9", "http", "k", False)
    first, second = b._manager(), b._manager()
    assert first is not second and len(managers) == 2


def test_usable_only_with_a_ready_snapshot_of_exactly_that_name(builder, opensandbox_fake, managers):
    opensandbox_fake.add_snapshot("tpl", state="Creating")
    opensandbox_fake.add_snapshot("tpl", state="Failed")
    opensandbox_fake.add_snapshot("tpl-2", state="Ready")
    assert builder.is_usable("tpl") is False and builder._resolve_ref("tpl") is None
    opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=at(1))
    opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=at(2))
    assert builder._resolve_ref("tpl") == "tpl" and builder.is_usable("tpl") is True
    assert managers and all(m.closed for m in managers)


def test_all_states_newest_first(builder, opensandbox_fake):
    old = opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=at(1))
    new = opensandbox_fake.add_snapshot("tpl", state="Creating", created_at=at(3))
    mid = opensandbox_fake.add_snapshot("tpl", state="Failed", created_at=at(2))
    assert [s.id for s in builder._snapshots_named("tpl", ready_only=False)] == [new, mid, old]
    assert [s.id for s in builder._snapshots_named("tpl", ready_only=True)] == [old]


@pytest.mark.parametrize("where", ["unreachable", "listing"])
def test_failed_lookup_logs_once_and_counts_as_absent(opensandbox_fake, logs, managers, where):
    opensandbox_fake.add_snapshot("tpl", state="Ready")
    domain = "127.0.0.1:1" if where == "unreachable" else opensandbox_fake.domain
    opensandbox_fake.list_error_on_page = 1
    b = mod.OpenSandboxTemplateBuilder(domain=domain, ready_timeout=2)
    assert b.is_usable("tpl") is False
    warnings = [m for level, m in logs(LOGGER, SNAPSHOTS_LOGGER) if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith("OpenSandbox snapshot lookup failed for 'tpl': ")
    assert all(m.closed for m in managers)


# ------------------------------------------------------------------ image and credentials


@pytest.mark.parametrize(
    ("image", "base", "expected"),
    [
        ("repo/img:1", "base:2", "repo/img:1"),
        (None, "base:2", "base:2"),
        ("", "base:2", "base:2"),
        (None, None, "opensandbox/code-interpreter:v1.0.2"),
        ("", "", "opensandbox/code-interpreter:v1.0.2"),
    ],
)
def test_image_reference_without_credentials_is_plain_text(image, base, expected):
    spec = TemplateSpec(template_id="t", image=image, base_template=base)
    assert mod.OpenSandboxTemplateBuilder()._image_arg(spec) == expected


def test_image_wins_without_reading_base_template(recwarn):
    spec = TemplateSpec(template_id="t", image="repo/img:1", base_template="base:2")
    assert mod.OpenSandboxTemplateBuilder()._image_arg(spec) == "repo/img:1"
    assert not [w for w in recwarn if issubclass(w.category, DeprecationWarning)]


def test_basic_and_gcp_logins(tmp_path):
    b = mod.OpenSandboxTemplateBuilder()
    spec = TemplateSpec(
        template_id="t", image="reg.example/img:1", registry_auth=BasicAuth(username="bob", password=PASSWORD)
    )
    arg = b._image_arg(spec)
    assert isinstance(arg, SandboxImageSpec)
    assert (arg.image, arg.auth.username, arg.auth.password) == ("reg.example/img:1", "bob", PASSWORD)

    key_file = tmp_path / "sa.json"
    key_file.write_text('{"type": "service_account", "k": "é"}', encoding="utf-8")
    assert b._to_basic_credentials(GcpAuth(service_account_json=str(key_file))) == (
        "_json_key",
        '{"type": "service_account", "k": "é"}',
    )
    assert b._to_basic_credentials(GcpAuth(service_account_json='{"a": 1}')) == ("_json_key", '{"a": 1}')
    with pytest.raises(ValueError, match="^Unsupported registry auth: dict$"):
        b._to_basic_credentials({"type": "basic"})


@pytest.mark.parametrize("base", [None, "base:2"])
def test_credentials_without_an_image_are_refused_and_start_nothing(builder, opensandbox_fake, logs, base):
    spec = TemplateSpec(
        template_id="t", image="", base_template=base, registry_auth=BasicAuth(username="bob", password=PASSWORD)
    )
    with pytest.raises(ValueError, match=f"^{re.escape(AUTH_NEEDS_IMAGE)}$"):
        builder.build(spec)
    result = builder.ensure(spec.model_copy(update={"force_rebuild": True}))
    assert (result.status, result.detail) == (TemplateBuildStatus.FAILED, AUTH_NEEDS_IMAGE)
    assert opensandbox_fake.creates == [] and logs() == []


def test_blank_user_name_is_refused_by_the_client_before_any_start(builder, opensandbox_fake):
    spec = TemplateSpec(template_id="t", image="reg/img:1", registry_auth=BasicAuth(username=" ", password=PASSWORD))
    result = builder.ensure(spec)
    assert result.status is TemplateBuildStatus.FAILED and "Username cannot be blank" in result.detail
    assert PASSWORD not in result.detail and opensandbox_fake.creates == []


def test_ecr_login_against_moto():
    with mock_aws():
        auth = AwsAuth(access_key_id="AKIDEXAMPLE", secret_access_key="aws-secret-never-logged", region="eu-west-1")
        user, password = mod.OpenSandboxTemplateBuilder._ecr_credentials(auth)
    assert (user, password) == ("AWS", "123456789012-auth-token")


@pytest.fixture
def ecr_reply(monkeypatch):
    """A real ECR client whose reply the test chooses (shape-checked by botocore's stubber)."""
    calls = []

    def stubbed(tokens: list[str]):
        def client(service, **kwargs):
            calls.append((service, kwargs))
            real = boto3.session.Session().client(service, **kwargs)
            stubber = Stubber(real)
            data = [{"authorizationToken": t} for t in tokens]
            stubber.add_response("get_authorization_token", {"authorizationData": data}, {})
            stubber.activate()
            return real

        monkeypatch.setattr(boto3, "client", client)
        return calls

    return stubbed


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def test_ecr_token_splits_at_the_first_colon_and_uses_the_first_entry(ecr_reply):
    calls = ecr_reply([b64("AWS:pa:ss:word"), b64("other:x")])
    auth = AwsAuth(access_key_id="AKID", secret_access_key="sk", region="us-east-2")
    assert mod.OpenSandboxTemplateBuilder()._to_basic_credentials(auth) == ("AWS", "pa:ss:word")
    assert calls == [("ecr", {"aws_access_key_id": "AKID", "aws_secret_access_key": "sk", "region_name": "us-east-2"})]


def test_ecr_token_without_colon_fails_the_build_through_ensure(builder, opensandbox_fake, ecr_reply):
    ecr_reply([b64("no-colon-here")])
    spec = TemplateSpec(
        template_id="t",
        image="1.dkr.ecr.us-east-2.amazonaws.com/img:1",
        registry_auth=AwsAuth(access_key_id="AKID", secret_access_key="sk", region="us-east-2"),
    )
    with pytest.raises(ValueError):
        builder.build(spec)
    result = builder.ensure(spec)
    assert result.status is TemplateBuildStatus.FAILED and result.detail
    assert opensandbox_fake.creates == []


def test_aws_build_pulls_with_the_ecr_login_and_logs_no_secret(builder, opensandbox_fake, caplog):
    caplog.set_level(logging.DEBUG)
    spec = TemplateSpec(
        template_id="tpl",
        image="123456789012.dkr.ecr.eu-west-1.amazonaws.com/img:1",
        registry_auth=AwsAuth(
            access_key_id="AKIDEXAMPLE", secret_access_key="aws-secret-never-logged", region="eu-west-1"
        ),
    )
    with mock_aws():
        result = builder.build(spec)
    assert result.status is TemplateBuildStatus.SUCCESS
    assert opensandbox_fake.creates[0]["image"]["auth"] == {"username": "AWS", "password": "123456789012-auth-token"}
    for secret in ("aws-secret-never-logged", "123456789012-auth-token"):
        assert secret not in caplog.text and secret not in result.model_dump_json()


# ------------------------------------------------------------------ package installation


def run_with(record):
    commands = []

    def run(command):
        commands.append(command)
        return record

    return SimpleNamespace(commands=SimpleNamespace(run=run)), commands


def msgs(*texts):
    return [SimpleNamespace(text=t) for t in texts]


def record(*, stdout=(), stderr=(), **fields):
    return SimpleNamespace(logs=SimpleNamespace(stdout=msgs(*stdout), stderr=msgs(*stderr)), **fields)


@pytest.mark.parametrize(
    ("execution", "outcome"),
    [
        (record(stdout=("ok",), exit_code=0, error="CommandExecError"), "pip install failed: CommandExecError"),
        (record(stdout=("out",), exit_code=0, success=False), "pip install failed: out"),
        (record(stderr=("bad\n",), exit_code=2), "pip install failed: bad"),
        (record(exit_code=2), "pip install failed: "),
        (record(stdout=("out",), stderr=("err",), exit_code=None, success=None, error=None), "out\nerr"),
        (record(stdout=("a\n\n", "b\n"), success=0), "a\nb"),
        (record(stderr=("warn",)), "warn"),
        (SimpleNamespace(), ""),
    ],
)
def test_install_outcome(execution, outcome):
    sandbox, commands = run_with(execution)
    b = mod.OpenSandboxTemplateBuilder()
    if outcome.startswith("pip install failed: "):
        with pytest.raises(RuntimeError) as raised:
            b._install_packages(sandbox, ["x"])
        assert str(raised.value) == outcome
    else:
        assert b._install_packages(sandbox, ["x"]) == outcome
    assert commands == ["pip install -q x"]


def test_execution_output_keeps_inner_lines_and_other_endings():
    execution = record(stdout=("\nlead\r\n", "", "tail\n\n"), stderr=())
    assert mod.OpenSandboxTemplateBuilder._execution_output(execution) == ("\nlead\r\n\ntail", "")
    assert mod.OpenSandboxTemplateBuilder._execution_output(SimpleNamespace(logs=None)) == ("", "")
    sandbox, commands = run_with(SimpleNamespace())
    assert mod.OpenSandboxTemplateBuilder()._install_packages(sandbox, []) == ""
    assert commands == ["pip install -q "]


def unpacking_error(value) -> tuple[type, str]:
    """What `a, b = value` raises in Python."""
    try:
        a, b = value
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    raise AssertionError(f"{value!r} unpacks into two")


class Unpairing(mod.OpenSandboxTemplateBuilder):
    """A builder whose two overridable steps hand back something other than a pair."""

    value = None

    def _to_basic_credentials(self, auth):
        return self.value

    @staticmethod
    def _execution_output(execution):
        return Unpairing.value


@pytest.mark.parametrize("step", ["login", "install output"])
@pytest.mark.parametrize("value", [None, 7, ("only",), ("a", "b", "c"), "abc"])
def test_a_step_that_gives_no_pair_fails_as_python_unpacking_does(monkeypatch, step, value):
    kind, text = unpacking_error(value)
    monkeypatch.setattr(Unpairing, "value", value)
    b = Unpairing()
    with pytest.raises(kind, match=f"^{re.escape(text)}$"):
        if step == "login":
            b._image_arg(
                TemplateSpec(template_id="t", image="r/i:1", registry_auth=BasicAuth(username="u", password="p"))
            )
        else:
            b._install_packages(run_with(SimpleNamespace())[0], ["x"])


# ------------------------------------------------------------------ snapshot build


def test_successful_build_call_order_and_clean_up(builder, opensandbox_fake, logs, managers):
    older = [
        opensandbox_fake.add_snapshot("tpl", state=state, created_at=at(i))
        for i, state in enumerate(("Ready", "Failed"))
    ]
    # Another build's: one still being made, one newer than this build's.
    making = opensandbox_fake.add_snapshot("tpl", state="Creating", created_at=at(2))
    newer = opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=datetime.now(UTC) + timedelta(hours=1))
    other = opensandbox_fake.add_snapshot("tpl-other", state="Ready")
    opensandbox_fake.on_command(
        "pip install -q numpy 'pandas>=2' 'it'\"'\"'s'", CommandReply(stdout=("done\n",), stderr=("note\n",))
    )
    opensandbox_fake.queue_snapshot(polls=2)

    spec = TemplateSpec(template_id="tpl", image="repo/img:1", packages=["numpy", "pandas>=2", "it's"])
    result = builder.build(spec)

    assert result.status is TemplateBuildStatus.SUCCESS
    assert (result.template_ref.provider, result.template_ref.value) == (SandboxProvider.OPENSANDBOX, "tpl")
    assert (result.detail, result.logs) == ("", "done\nnote")
    assert opensandbox_fake.creates[0]["image"] == {"uri": "repo/img:1"}
    [sandbox] = opensandbox_fake.sandboxes
    [new] = [s for s in opensandbox_fake.snapshots if s not in (*older, making, newer, other)]
    assert set(opensandbox_fake.snapshots) == {new, making, newer, other}
    assert opensandbox_fake.snapshot_deletes == older[::-1]
    assert opensandbox_fake.snapshot_gets == [new] * 3

    seen = [p for p in paths(opensandbox_fake) if "/endpoints/" not in p]
    first_ping = seen.index(f"GET /execd/{sandbox}/ping")
    assert seen[0] == "POST /v1/sandboxes" and first_ping < seen.index(f"POST /execd/{sandbox}/command")
    key = [p for p in seen if "/ping" not in p]
    assert key == [
        "POST /v1/sandboxes",
        f"POST /execd/{sandbox}/command",
        f"POST /v1/sandboxes/{sandbox}/snapshots",
        *[f"GET /v1/snapshots/{new}"] * 3,
        f"DELETE /v1/sandboxes/{sandbox}",
        "GET /v1/snapshots",
        *[f"DELETE /v1/snapshots/{s}" for s in older[::-1]],
    ]
    assert len(managers) == 3 and all(m.closed for m in managers)
    assert logs() == [
        ("INFO", "Installing packages into OpenSandbox build sandbox: numpy 'pandas>=2' 'it'\"'\"'s'"),
        *[("INFO", f"Deleted old OpenSandbox snapshot {s} (name=tpl)") for s in older[::-1]],
        ("INFO", f"OpenSandbox snapshot built: name=tpl id={new}"),
    ]


@pytest.mark.parametrize(("dockerfile", "lines"), [("FROM x", 1), ("", 0)])
def test_dockerfile_is_ignored_with_one_line(builder, logs, dockerfile, lines):
    result = builder.build(TemplateSpec(template_id="t", dockerfile=dockerfile))
    assert result.status is TemplateBuildStatus.SUCCESS and result.logs == ""
    note = ("INFO", "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages")
    assert logs().count(note) == lines


def test_start_waits_until_execd_answers(builder, opensandbox_fake):
    opensandbox_fake.ping_failures = 3
    result = builder.build(TemplateSpec(template_id="t", packages=["x"]))
    assert result.status is TemplateBuildStatus.SUCCESS
    [sandbox] = opensandbox_fake.sandboxes
    seen = paths(opensandbox_fake, prefix=f"/execd/{sandbox}")
    assert seen[:5] == [f"GET /execd/{sandbox}/ping"] * 4 + [f"POST /execd/{sandbox}/command"]


def test_start_that_never_gets_ready_fails_within_ready_timeout(opensandbox_fake, logs):
    opensandbox_fake.ping_failures = 10**9
    b = mod.OpenSandboxTemplateBuilder(domain=opensandbox_fake.domain, ready_timeout=1, snapshot_poll_interval=0.01)
    result = b.build(TemplateSpec(template_id="t", packages=["x"]))
    assert result.status is TemplateBuildStatus.FAILED and result.detail.startswith("snapshot build failed: ")
    assert opensandbox_fake.commands == [] and opensandbox_fake.snapshots == {}
    [sandbox] = opensandbox_fake.sandboxes
    assert opensandbox_fake.kills == [sandbox]  # the client ends a start that never got ready
    assert logs()[0][1].startswith("OpenSandbox snapshot build failed for 't': ")


def test_start_failure(builder, opensandbox_fake, logs):
    opensandbox_fake.create_error = (500, "no capacity")
    result = builder.build(TemplateSpec(template_id="t", packages=["x"]))
    assert (result.status, result.logs) == (TemplateBuildStatus.FAILED, "")
    assert result.detail.startswith("snapshot build failed: ") and "no capacity" in result.detail
    assert opensandbox_fake.kills == [] and [lvl for lvl, _ in logs()] == ["WARNING"]


def test_install_failure_disposes_and_takes_no_snapshot(builder, opensandbox_fake, logs):
    opensandbox_fake.queue_command(CommandReply(stderr=("No matching distribution\n",), exit_code=1))
    result = builder.build(TemplateSpec(template_id="t", packages=["nope"]))
    assert (result.status, result.logs) == (TemplateBuildStatus.FAILED, "")
    assert result.detail == "snapshot build failed: pip install failed: No matching distribution"
    assert opensandbox_fake.kills == list(opensandbox_fake.sandboxes) and opensandbox_fake.snapshots == {}
    assert logs()[-1] == (
        "WARNING",
        "OpenSandbox snapshot build failed for 't': pip install failed: No matching distribution",
    )


def test_snapshot_creation_failure_keeps_the_install_log(builder, opensandbox_fake):
    opensandbox_fake.queue_command(CommandReply(stdout=("installed\n",)))
    opensandbox_fake.create_snapshot_error = (500, "snapshot refused")
    result = builder.build(TemplateSpec(template_id="t", packages=["x"]))
    assert (result.status, result.logs) == (TemplateBuildStatus.FAILED, "installed")
    assert result.detail.startswith("snapshot build failed: ")
    assert opensandbox_fake.kills == list(opensandbox_fake.sandboxes)


def test_first_poll_ready_means_one_request(builder, opensandbox_fake):
    opensandbox_fake.queue_snapshot(polls=0)
    result = builder.build(TemplateSpec(template_id="t"))
    assert (result.status, result.logs) == (TemplateBuildStatus.SUCCESS, "")
    assert len(opensandbox_fake.snapshot_gets) == 1 and opensandbox_fake.commands == []


@pytest.mark.parametrize("how", ["failed", "status request", "timeout", "no time"])
def test_not_ready_keeps_every_snapshot(opensandbox_fake, logs, managers, how):
    older = opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=at(1))
    timeout = {"timeout": 1, "no time": 0}.get(how, 10)
    b = mod.OpenSandboxTemplateBuilder(
        domain=opensandbox_fake.domain, ready_timeout=5, snapshot_ready_timeout=timeout, snapshot_poll_interval=0.05
    )
    if how == "failed":
        opensandbox_fake.queue_snapshot(polls=1, state="Failed", message="disk full")
    elif how == "status request":
        opensandbox_fake.get_snapshot_error = (500, "status unavailable")
    else:
        opensandbox_fake.queue_snapshot(polls=10**6)

    result = b.build(TemplateSpec(template_id="tpl"))

    [new] = [s for s in opensandbox_fake.snapshots if s != older]
    assert (result.status, result.template_ref) == (TemplateBuildStatus.FAILED, None)
    assert result.detail == f"snapshot {new} did not reach 'Ready' state"
    assert opensandbox_fake.snapshot_deletes == [] and set(opensandbox_fake.snapshots) == {older, new}
    assert opensandbox_fake.kills == list(opensandbox_fake.sandboxes)
    warnings = [m for level, m in logs() if level == "WARNING"]
    assert len(warnings) == 1
    expected = {
        "failed": f"OpenSandbox snapshot {new} failed: disk full",
        "status request": f"OpenSandbox get_snapshot failed for {new}: ",
        "timeout": f"OpenSandbox snapshot {new} not Ready within 1s",
        "no time": f"OpenSandbox snapshot {new} not Ready within 0s",
    }[how]
    assert warnings[0].startswith(expected)
    gets = {"failed": 2, "status request": 1, "no time": 0}
    if how in gets:
        assert len(opensandbox_fake.snapshot_gets) == gets[how]
    assert all(m.closed for m in managers)


def test_failed_without_message_reads_none(builder, opensandbox_fake, logs):
    opensandbox_fake.queue_snapshot(polls=0, state="Failed")
    builder.build(TemplateSpec(template_id="t"))
    [new] = opensandbox_fake.snapshots
    assert ("WARNING", f"OpenSandbox snapshot {new} failed: None") in logs()


def test_one_failed_deletion_leaves_the_others_going(builder, opensandbox_fake, logs):
    ids = [opensandbox_fake.add_snapshot("tpl", state="Ready", created_at=at(i)) for i in range(3)]
    opensandbox_fake.delete_snapshot_error_ids = {ids[1]}
    result = builder.build(TemplateSpec(template_id="tpl"))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert opensandbox_fake.snapshot_deletes == ids[::-1] and ids[1] in opensandbox_fake.snapshots
    warnings = [m for level, m in logs() if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith(f"Failed to delete old snapshot {ids[1]}: ")


def test_listing_failure_during_clean_up_deletes_nothing(builder, opensandbox_fake, logs, managers):
    older = opensandbox_fake.add_snapshot("tpl", state="Ready")
    opensandbox_fake.list_error_on_page = 1
    result = builder.build(TemplateSpec(template_id="tpl"))
    assert result.status is TemplateBuildStatus.SUCCESS and older in opensandbox_fake.snapshots
    assert opensandbox_fake.snapshot_deletes == []
    warnings = [m for level, m in logs(LOGGER, SNAPSHOTS_LOGGER) if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith("OpenSandbox snapshot lookup failed for 'tpl': ")
    assert all(m.closed for m in managers)


def test_a_listing_that_never_ends_stops_at_the_bound_as_a_failed_lookup(
    builder, opensandbox_fake, logs, managers, monkeypatch
):
    monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", 3)
    opensandbox_fake.add_snapshot("tpl", state="Ready")
    opensandbox_fake.endless_listing = True
    opensandbox_fake.endless_listing_name = "tpl"
    result = builder.ensure(TemplateSpec(template_id="tpl"))
    # Neither the usability check nor the clean-up reads more than the bound: the name counts
    # as having no usable snapshot, the build goes on and deletes nothing.
    assert result.status is TemplateBuildStatus.SUCCESS and opensandbox_fake.snapshot_deletes == []
    stopped = (
        "OpenSandbox snapshot lookup failed for 'tpl': OpenSandbox snapshot lookup for 'tpl' stopped: the server "
        "still announced a next page after 3 pages (SNAPSHOT_LIST_MAX_PAGES)"
    )
    assert [m for level, m in logs(LOGGER, SNAPSHOTS_LOGGER) if level == "WARNING"] == [stopped, stopped]
    assert [q["page"] for q in opensandbox_fake.snapshot_queries] == [1, 2, 3, 1, 2, 3]
    assert all(m.closed for m in managers)


@pytest.mark.parametrize("breaks", ["kill", "close", "both"])
def test_kill_or_close_failures_are_only_logged(builder, opensandbox_fake, logs, monkeypatch, breaks):
    closes = []
    real_close = SandboxSync.close

    def close(self):
        closes.append(self.id)
        real_close(self)
        if breaks in ("close", "both"):
            raise RuntimeError("transport stuck")

    monkeypatch.setattr(SandboxSync, "close", close)
    if breaks in ("kill", "both"):
        opensandbox_fake.kill_error = (500, "kill refused")
    opensandbox_fake.queue_command(CommandReply(stderr=("boom",), exit_code=1))

    result = builder.build(TemplateSpec(template_id="t", packages=["x"]))

    assert result.detail == "snapshot build failed: pip install failed: boom"
    assert closes == list(opensandbox_fake.sandboxes)
    warnings = [m for level, m in logs() if level == "WARNING"]
    assert warnings[0] == "OpenSandbox snapshot build failed for 't': pip install failed: boom"
    expected = []
    if breaks in ("kill", "both"):
        expected.append("Error killing build sandbox: ")
    if breaks in ("close", "both"):
        expected.append("Error closing build sandbox: transport stuck")
    assert [w[: len(e)] for w, e in zip(warnings[1:], expected, strict=True)] == expected


def test_interruption_disposes_and_propagates(builder, opensandbox_fake, monkeypatch):
    def interrupted(self, sandbox, packages):
        raise KeyboardInterrupt

    monkeypatch.setattr(mod.OpenSandboxTemplateBuilder, "_install_packages", interrupted)
    with pytest.raises(KeyboardInterrupt):
        builder.build(TemplateSpec(template_id="t", packages=["x"]))
    assert opensandbox_fake.kills == list(opensandbox_fake.sandboxes) != []


def test_dispose_of_nothing_does_nothing():
    assert mod.OpenSandboxTemplateBuilder._dispose_build_sandbox(None) is None


def test_ensure_reuses_then_builds(builder, opensandbox_fake):
    first = builder.ensure(TemplateSpec(template_id="tpl"))
    assert first.status is TemplateBuildStatus.SUCCESS
    again = builder.ensure(TemplateSpec(template_id="tpl"))
    assert (again.status, again.template_ref.value, again.detail) == (
        TemplateBuildStatus.SKIPPED,
        "tpl",
        "already usable",
    )
    assert len(opensandbox_fake.creates) == 1


# ------------------------------------------------------------------ builds of one name at once


def ensure_together(builder, count: int) -> list:
    """`count` ensure() of one template on threads of their own, all at once."""
    spec = TemplateSpec(template_id="tpl")
    with ThreadPoolExecutor(count) as pool:
        futures = [pool.submit(builder.ensure, spec) for _ in range(count)]
        return [f.result(timeout=60) for f in futures]


def by_age(fake) -> list[str]:
    """The snapshots of the fake, oldest first."""
    return [s.id for s in sorted(fake.snapshots.values(), key=lambda s: s.created_at)]


def resolved(fake) -> str | None:
    """What the OpenSandbox backend starts from for the name."""
    return newest_ready_snapshot_id("tpl", connection_config=ConnectionConfigSync(**connection_kwargs(fake)))


@pytest.fixture
def hooks(monkeypatch):
    """Runs `before(snapshot_id)` ahead of the wait, `after(keep_id)` after the clean-up of a build."""
    cls = mod.OpenSandboxTemplateBuilder
    wait, replace = cls._wait_until_ready, cls._replace_older_snapshots
    hooks = SimpleNamespace(before=lambda snapshot_id: None, after=lambda keep_id: None, cleaning=lambda: None)

    def waiting(self, snapshot_id):
        hooks.before(snapshot_id)
        return wait(self, snapshot_id)

    def cleaning(self, name, *, keep_id):
        hooks.cleaning()
        replace(self, name, keep_id=keep_id)
        hooks.after(keep_id)

    monkeypatch.setattr(cls, "_wait_until_ready", waiting)
    monkeypatch.setattr(cls, "_replace_older_snapshots", cleaning)
    return hooks


def test_builds_that_clean_up_together_keep_the_newest_snapshot(builder, opensandbox_fake, hooks):
    both_ready = threading.Barrier(2, timeout=30)
    hooks.cleaning = both_ready.wait  # each build's snapshot is Ready before either cleans up

    results = ensure_together(builder, 2)

    assert [(r.status, r.template_ref.value) for r in results] == [(TemplateBuildStatus.SUCCESS, "tpl")] * 2
    assert len(opensandbox_fake.creates) == 2 and len(opensandbox_fake.snapshot_deletes) == 1
    older, newer = opensandbox_fake.snapshot_deletes[0], resolved(opensandbox_fake)
    assert list(opensandbox_fake.snapshots) == [newer] != [older]


def test_a_build_that_ends_first_leaves_the_snapshot_another_is_making(builder, opensandbox_fake, hooks):
    both_taken, newer_done = threading.Barrier(2, timeout=30), threading.Event()

    def before(snapshot_id):
        both_taken.wait()
        if snapshot_id == by_age(opensandbox_fake)[0]:
            assert newer_done.wait(30)  # the older snapshot is still being made meanwhile

    def after(keep_id):
        if keep_id == by_age(opensandbox_fake)[-1]:
            newer_done.set()

    hooks.before, hooks.after = before, after

    results = ensure_together(builder, 2)

    assert [r.status for r in results] == [TemplateBuildStatus.SUCCESS] * 2
    older, newer = by_age(opensandbox_fake)
    assert opensandbox_fake.snapshot_deletes == [] and resolved(opensandbox_fake) == newer
    assert {s.state for s in opensandbox_fake.snapshots.values()} == {"Ready"}


def allowed_at_once(result) -> bool:
    """What the ensure() rule lets one of several builds of one name at once give."""
    status, detail = result.status, result.detail or ""
    return (
        status is TemplateBuildStatus.SUCCESS
        # A call that finds another's snapshot Ready already builds nothing.
        or (status is TemplateBuildStatus.SKIPPED and detail == "already usable")
        # A build whose Ready snapshot a newer build removed before its own poll saw it failed; the
        # newer one makes the name usable again.
        or (status is TemplateBuildStatus.SKIPPED and detail == "usable after failed build (concurrent build?)")
        or (status is TemplateBuildStatus.FAILED and "did not reach" in detail)
    )


@pytest.mark.parametrize("round_", range(3))  # interleavings differ from run to run
def test_builds_at_once_always_leave_the_newest_snapshot(builder, opensandbox_fake, round_):
    results = ensure_together(builder, 3)
    seen = [(r.status.name, r.detail) for r in results]
    assert opensandbox_fake.snapshots, f"no snapshot of the name is left; results: {seen}"
    newest = max(opensandbox_fake.snapshots.values(), key=lambda s: s.created_at)
    assert newest.state == "Ready" and resolved(opensandbox_fake) == newest.id, seen
    assert TemplateBuildStatus.SUCCESS in [r.status for r in results], seen
    assert all(allowed_at_once(r) for r in results), seen


@pytest.mark.parametrize(
    ("auth", "username"),
    [
        (BasicAuth(username="bob", password=PASSWORD), "bob"),
        (GcpAuth(service_account_json=PASSWORD), "_json_key"),
    ],
)
def test_credentials_reach_the_server_and_no_log_or_result(builder, opensandbox_fake, caplog, auth, username):
    caplog.set_level(logging.DEBUG)
    spec = TemplateSpec(template_id="t", image="reg.example/private:1", registry_auth=auth, packages=["x"])
    opensandbox_fake.queue_command(CommandReply(stderr=("boom",), exit_code=1))
    result = builder.ensure(spec)
    assert result.status is TemplateBuildStatus.FAILED
    assert opensandbox_fake.creates[0]["image"] == {
        "uri": "reg.example/private:1",
        "auth": {"username": username, "password": PASSWORD},
    }
    assert PASSWORD not in caplog.text and PASSWORD not in result.model_dump_json()


def test_missing_client_names_the_extra():
    script = (
        "import sys\n"
        "sys.modules['opensandbox.sync.sandbox'] = None\n"
        "try:\n"
        f"    import {mod.__name__}\n"
        "except ImportError as e:\n"
        "    print(type(e.__cause__).__name__, '|', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == (
        "ModuleNotFoundError | opensandbox is required for OpenSandboxTemplateBuilder. "
        "Install it with: pip install 'vorn-tools[opensandbox]'"
    )


def test_the_aws_sdk_loads_only_for_aws_credentials():
    script = (
        "import sys\n"
        f"from {mod.__name__} import OpenSandboxTemplateBuilder\n"
        "from vorn_tools.code_interpreter.code_template import BasicAuth, GcpAuth, TemplateSpec\n"
        "b = OpenSandboxTemplateBuilder()\n"
        "for auth in (BasicAuth(username='u', password='p'), GcpAuth(service_account_json='{}')):\n"
        "    b._image_arg(TemplateSpec(template_id='t', image='i', registry_auth=auth))\n"
        "print('boto3' in sys.modules, 'botocore' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "False False"
