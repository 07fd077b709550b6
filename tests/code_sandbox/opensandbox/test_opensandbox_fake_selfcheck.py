"""The real OpenSandbox SDK against the loopback OpenSandbox fake."""

from __future__ import annotations

import asyncio
from datetime import UTC, datetime, timedelta

import pytest
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox
from opensandbox.config import ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.execd import ExecutionHandlers, RunCommandOpts
from opensandbox.models.sandboxes import SandboxImageAuth, SandboxImageSpec, SnapshotFilter
from opensandbox.sync.manager import SandboxManagerSync
from opensandbox.sync.sandbox import SandboxSync
from support.opensandbox_fake import CodeError, CodeReply, CommandReply
from support.opensandbox_fixtures import FAKE_API_KEY, connection_kwargs

IMAGE = "opensandbox/code-interpreter:v1.0.2"
PROBE = "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"


@pytest.fixture
async def sandbox(opensandbox_fake):
    sbx = await Sandbox.create(
        IMAGE, connection_config=ConnectionConfig(**connection_kwargs(opensandbox_fake)), skip_health_check=True
    )
    yield sbx
    await sbx.kill()
    await sbx.close()


@pytest.fixture
def manager(opensandbox_fake):
    with SandboxManagerSync.create(connection_config=ConnectionConfigSync(**connection_kwargs(opensandbox_fake))) as m:
        yield m


async def test_create_sends_what_it_was_given_and_get_info_reads_it_back(opensandbox_fake, sandbox):
    body = opensandbox_fake.creates[-1]
    assert body["image"] == {"uri": IMAGE} and body["timeout"] == 600
    assert opensandbox_fake.requests[0]["headers"]["open-sandbox-api-key"] == FAKE_API_KEY
    assert sandbox.id.startswith("sbx-") and not hasattr(sandbox, "sandbox_id")
    assert (await sandbox.get_info()).image.image == IMAGE


async def test_commands_exit_codes_envs_and_the_jupyter_probe(opensandbox_fake, sandbox):
    opensandbox_fake.queue_command(CommandReply(stdout=("x\n", "y\n"), stderr=(" oops \n",), exit_code=2))
    failed = await sandbox.commands.run("false", opts=RunCommandOpts(envs={"A": "1"}))
    assert (failed.exit_code, failed.error.name, failed.error.value) == (2, "CommandExecError", "2")
    assert [m.text for m in failed.logs.stdout] == ["x\n", "y\n"]
    assert opensandbox_fake.commands[-1]["envs"] == {"A": "1"}
    ok = await sandbox.commands.run("true")
    assert (ok.exit_code, ok.error) == (0, None)
    assert [m.text for m in (await sandbox.commands.run(PROBE)).logs.stdout] == ["OK\n"]
    opensandbox_fake.jupyter_ready = False
    assert [m.text for m in (await sandbox.commands.run(PROBE)).logs.stdout] == ["FAIL\n"]
    opensandbox_fake.on_command("boom", CommandReply(status=500, body="broken"))
    with pytest.raises(Exception):  # noqa: B017 - the SDK's own exception type
        await sandbox.commands.run("boom")


async def test_code_run_reports_init_output_and_error(opensandbox_fake, sandbox):
    interpreter = await CodeInterpreter.create(sandbox=sandbox, skip_health_check=True)
    seen = []

    async def on_init(message):
        seen.append(message.id)

    opensandbox_fake.queue_code(
        CodeReply(stdout=("a\n",), stderr=("warn\n",), results=("42",), error=CodeError("ZeroDivisionError", "x"))
    )
    run = await interpreter.codes.run("1/0", language="python", handlers=ExecutionHandlers(on_init=on_init))
    assert seen == [run.id] and opensandbox_fake.code_runs[-1]["language"] == "python"
    assert run.text == "a\n42"
    assert [m.text for m in run.logs.stderr] == ["warn\n"]
    assert (run.error.name, run.error.value) == ("ZeroDivisionError", "x")
    await interpreter.aclose()


async def test_a_delayed_run_ends_early_on_interrupt(opensandbox_fake, sandbox):
    interpreter = await CodeInterpreter.create(sandbox=sandbox, skip_health_check=True)
    ids = []

    async def on_init(message):
        ids.append(message.id)

    opensandbox_fake.queue_code(CodeReply(delay=20, execution_id="exec-slow"))
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(
            interpreter.codes.run("loop", language="python", handlers=ExecutionHandlers(on_init=on_init)), 0.5
        )
    await interpreter.codes.interrupt(ids[0])
    assert opensandbox_fake.interrupts == [("code", sandbox.id, "exec-slow")]
    await interpreter.aclose()


async def test_files_round_trip_and_failures(opensandbox_fake, sandbox):
    await sandbox.files.write_file("/files/in.csv", b"a,b\n")
    await sandbox.files.write_file("/files/empty", b"")
    assert await sandbox.files.read_bytes("/files/in.csv") == b"a,b\n"
    assert await sandbox.files.read_bytes("/files/empty") == b""
    with pytest.raises(Exception):  # noqa: B017
        await sandbox.files.read_bytes("/missing")
    opensandbox_fake.upload_error_paths.add("/files/bad")
    with pytest.raises(Exception):  # noqa: B017
        await sandbox.files.write_file("/files/bad", b"x")
    assert [u[1] for u in opensandbox_fake.uploads] == ["/files/in.csv", "/files/empty"]


async def test_injected_lifecycle_failures(opensandbox_fake):
    config = ConnectionConfig(**connection_kwargs(opensandbox_fake))
    opensandbox_fake.create_error = (500, "no capacity")
    with pytest.raises(Exception, match="no capacity"):
        await Sandbox.create(IMAGE, connection_config=config, skip_health_check=True)
    opensandbox_fake.create_error = None
    sbx = await Sandbox.create(
        snapshot_id=opensandbox_fake.add_snapshot("t"), connection_config=config, skip_health_check=True
    )
    assert (await sbx.get_info()).image is None
    opensandbox_fake.info_error = (500, "info broken")
    with pytest.raises(Exception, match="info broken"):
        await sbx.get_info()
    opensandbox_fake.kill_error = (500, "kill broken")
    with pytest.raises(Exception, match="kill broken"):
        await sbx.kill()
    await sbx.close()


def test_snapshot_listing_pages_and_filters(opensandbox_fake, manager):
    base = datetime(2026, 1, 1, tzinfo=UTC)
    for i, (name, state) in enumerate([("t", "Ready"), ("o", "Ready"), ("t", "Failed"), ("t", "Ready")]):
        opensandbox_fake.add_snapshot(name, state=state, created_at=base + timedelta(minutes=i))
    first = manager.list_snapshots(SnapshotFilter(states=["Ready"], page_size=2, page=1))
    second = manager.list_snapshots(SnapshotFilter(states=["Ready"], page_size=2, page=2))
    assert [s.name for s in first.snapshot_infos] == ["t", "o"] and first.pagination.has_next_page
    assert [s.name for s in second.snapshot_infos] == ["t"] and not second.pagination.has_next_page
    everything = manager.list_snapshots(SnapshotFilter(states=None, page_size=100, page=1))
    assert len(everything.snapshot_infos) == 4
    assert [q["states"] for q in opensandbox_fake.snapshot_queries] == [["Ready"], ["Ready"], []]
    opensandbox_fake.list_error_on_page = 1
    with pytest.raises(Exception, match="listing failed"):
        manager.list_snapshots(SnapshotFilter(states=None, page_size=100, page=1))


def test_snapshot_build_flow_states_get_and_delete(opensandbox_fake, manager):
    config = ConnectionConfigSync(**connection_kwargs(opensandbox_fake))
    image = SandboxImageSpec(image="reg.example/private:1", auth=SandboxImageAuth(username="u", password="p"))
    sbx = SandboxSync.create(image, connection_config=config, skip_health_check=True)
    assert opensandbox_fake.creates[-1]["image"]["auth"] == {"username": "u", "password": "p"}
    opensandbox_fake.queue_snapshot(polls=2, state="Ready")
    opensandbox_fake.queue_snapshot(polls=1, state="Failed", message="disk full")
    ready = sbx.create_snapshot(name="t")
    failed = sbx.create_snapshot(name="t")
    assert [manager.get_snapshot(ready.id).status.state for _ in range(3)] == ["Creating", "Creating", "Ready"]
    manager.get_snapshot(failed.id)
    status = manager.get_snapshot(failed.id).status
    assert (status.state, status.message) == ("Failed", "disk full")
    manager.delete_snapshot(failed.id)
    assert opensandbox_fake.snapshot_deletes == [failed.id] and failed.id not in opensandbox_fake.snapshots
    for attr in ("get_snapshot_error", "delete_snapshot_error"):
        setattr(opensandbox_fake, attr, (500, attr))
    with pytest.raises(Exception, match="get_snapshot_error"):
        manager.get_snapshot(ready.id)
    with pytest.raises(Exception, match="delete_snapshot_error"):
        manager.delete_snapshot(ready.id)
    opensandbox_fake.create_snapshot_error = (500, "capture refused")
    with pytest.raises(Exception, match="capture refused"):
        sbx.create_snapshot(name="t")
    sbx.kill()
    sbx.close()
    assert not opensandbox_fake.unhandled
