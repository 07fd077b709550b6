"""The OpenSandbox backend: the real OpenSandbox SDK against the loopback OpenSandbox fake,
and stand-ins for what the SDK cannot be made to do (a run that never starts, a kill that
hangs, an exit code without an error record)."""

from __future__ import annotations

import asyncio
import logging
import subprocess
import sys
import textwrap
import threading
from datetime import UTC, datetime, timedelta
from types import SimpleNamespace

import pytest
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox
from support.opensandbox_fake import RUNTIME_PROBE_PREFIX, CodeError, CodeReply, CommandReply
from support.opensandbox_fixtures import FAKE_API_KEY
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb
from vorn_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

LOGGER = "vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox"
IMAGE = "opensandbox/code-interpreter:v1.0.2"
ENTRYPOINT = ["bash", "/opt/opensandbox/code-interpreter.sh"]
HOST = "http://127.0.0.1:44771"
TOKEN = "mockkernelaccesstokenvaluesampleq"
PROBE = f"curl -sf {HOST}/api && echo OK || echo FAIL"
NOT_INITIALIZED = "Sandbox is not initialized"


def own_lines(caplog) -> list[tuple[str, str]]:
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def server(opensandbox_fake):
    """Keyword arguments of `create` that reach the fake."""
    return {"domain": opensandbox_fake.domain, "protocol": "http", "api_key": FAKE_API_KEY, "ready_timeout": 10}


@pytest.fixture
def closings(monkeypatch):
    """Records every Sandbox.close and CodeInterpreter.aclose (then runs the real one)."""
    seen = []
    close, aclose = Sandbox.close, CodeInterpreter.aclose

    async def spy_close(self):
        seen.append(("close", self.id))
        await close(self)

    async def spy_aclose(self):
        seen.append(("aclose", self.sandbox.id))
        await aclose(self)

    monkeypatch.setattr(Sandbox, "close", spy_close)
    monkeypatch.setattr(CodeInterpreter, "aclose", spy_aclose)
    return seen


@pytest.fixture
async def sbx(server, closings):
    sandbox = await OpenSandbox.create(**server)
    yield sandbox
    await sandbox.terminate()


@pytest.fixture
def quick_probe(monkeypatch):
    monkeypatch.setattr(osb, "_JUPYTER_POLL_INTERVAL", 0.05)
    monkeypatch.setattr(osb, "_JUPYTER_PROBE_TIMEOUT", 0.3)


# ---------------------------------------------------------------- module and object


def test_module_constants():
    assert (osb._JUPYTER_PORT, osb._JUPYTER_POLL_INTERVAL, osb._JUPYTER_PROBE_TIMEOUT) == (44771, 2, 15)
    assert osb._JUPYTER_TOKEN == TOKEN and len(TOKEN) == 33
    assert osb._JUPYTER_HOST == HOST and osb._DEFAULT_ENTRYPOINT == ENTRYPOINT
    assert osb.logger.name == LOGGER


@pytest.mark.parametrize(
    ("blocked", "module"),
    [("code_interpreter", "opensandbox_sandbox"), ("opensandbox.models.execd", "opensandbox_sandbox")],
)
def test_missing_client_libraries_fail_the_import_with_the_install_hint(blocked, module):
    code = (
        f"import sys; sys.modules[{blocked!r}] = None\n"
        "try:\n"
        f"    import vorn_tools.code_interpreter.code_sandbox.{module}\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(type(e.__cause__).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [
        "opensandbox and opensandbox-code-interpreter packages are required. "
        "Install them with: pip install 'vorn-tools[opensandbox]'",
        "ModuleNotFoundError",
    ], out.stderr


async def test_a_new_object_is_not_initialised():
    assert OpenSandbox(language="r").language == "r"
    box = OpenSandbox()
    assert (box.language, box.sandbox_id, box._sandbox, box._interpreter) == ("python", None, None, None)
    for call in (box.execute_code("1"), box.execute_command("ls"), box.download_file("/x")):
        with pytest.raises(RuntimeError, match=f"^{NOT_INITIALIZED}$"):
            await call
    assert await box.terminate() is None


@pytest.mark.parametrize(
    ("remote", "expected"),
    [
        (SimpleNamespace(id="a", sandbox_id="b"), "a"),
        (SimpleNamespace(id="", sandbox_id="b"), "b"),
        (SimpleNamespace(sandbox_id=""), ""),
        (SimpleNamespace(id=""), None),
    ],
)
def test_sandbox_id_prefers_a_non_empty_id(remote, expected):
    box = OpenSandbox()
    box._sandbox = remote
    assert box.sandbox_id == expected


@pytest.mark.parametrize("seconds", [0, -3, 10**9])
async def test_set_timeout_only_logs(seconds, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert await OpenSandbox().set_timeout(seconds) is None
    assert own_lines(caplog) == [("DEBUG", f"set_timeout({seconds}) is a no-op for OpenSandbox")]


# ---------------------------------------------------------------- start-up


async def test_start_from_the_default_image(opensandbox_fake, sbx, closings):
    (body,) = opensandbox_fake.creates
    assert body["image"] == {"uri": IMAGE} and "snapshotId" not in body
    assert body["entrypoint"] == ENTRYPOINT
    assert list(body["env"].items()) == [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", TOKEN)]
    assert body["timeout"] == 600  # the client's default lifetime
    assert opensandbox_fake.requests[0]["headers"]["open-sandbox-api-key"] == FAKE_API_KEY
    assert [c["command"] for c in opensandbox_fake.commands] == ["mkdir -p /files", PROBE]
    assert sbx.sandbox_id in opensandbox_fake.sandboxes
    assert isinstance(sbx._sandbox, Sandbox) and isinstance(sbx._interpreter, CodeInterpreter)
    assert not any(r["path"].endswith("/ping") for r in opensandbox_fake.requests)


async def test_start_from_a_snapshot_id(opensandbox_fake, server, closings):
    snap = opensandbox_fake.add_snapshot("base")
    box = await OpenSandbox.create(**server, snapshot_id=snap, image="ignored:1")
    (body,) = opensandbox_fake.creates
    assert body["snapshotId"] == snap and "image" not in body
    await box.terminate()


async def test_start_from_the_newest_ready_snapshot_of_a_name_looked_up_off_the_loop(
    opensandbox_fake, server, closings, monkeypatch
):
    t0 = datetime(2026, 1, 1, tzinfo=UTC)
    for i in range(120):
        opensandbox_fake.add_snapshot(f"other-{i}", created_at=t0 + timedelta(seconds=i))
    opensandbox_fake.add_snapshot("base", created_at=t0 + timedelta(seconds=5))
    newest = opensandbox_fake.add_snapshot("base", created_at=t0 + timedelta(seconds=500))
    opensandbox_fake.add_snapshot("base", state="Failed", created_at=t0 + timedelta(seconds=900))
    threads = []
    lookup = osb.newest_ready_snapshot_id

    def spy(*args, **kwargs):
        threads.append(threading.current_thread())
        return lookup(*args, **kwargs)

    monkeypatch.setattr(osb, "newest_ready_snapshot_id", spy)
    box = await OpenSandbox.create(**server, snapshot_name="base")
    assert opensandbox_fake.creates[0]["snapshotId"] == newest
    assert [(q["page"], q["states"], q["page_size"]) for q in opensandbox_fake.snapshot_queries] == [
        (1, ["Ready"], 100),
        (2, ["Ready"], 100),
    ]
    assert threads and threads[0] is not threading.main_thread()
    await box.terminate()


class HeldListing:
    """A snapshot manager whose first page is held until released. Every page announces a next
    one, up to page `last` (None: never), and carries `record` when given."""

    def __init__(self, last=None, record=None):
        self.last, self.record = last, record
        self.asked, self.release, self.closed = threading.Event(), threading.Event(), threading.Event()
        self.pages = []

    def list_snapshots(self, snapshot_filter):
        self.pages.append(snapshot_filter.page)
        if snapshot_filter.page == 1:
            self.asked.set()
            self.release.wait(30)
        more = self.last is None or snapshot_filter.page < self.last
        infos = [] if self.record is None else [self.record]
        return SimpleNamespace(snapshot_infos=infos, pagination=SimpleNamespace(has_next_page=more))

    def close(self):
        self.closed.set()


async def stop_by_cancel(start):
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start


async def stop_by_wait_for(start):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(start, 0.05)


@pytest.mark.parametrize("stop", [stop_by_cancel, stop_by_wait_for])
async def test_a_start_that_stops_waiting_stops_its_snapshot_lookup_at_the_next_page(
    opensandbox_fake, server, monkeypatch, stop
):
    held = HeldListing()
    monkeypatch.setattr(snaps.SandboxManagerSync, "create", staticmethod(lambda **kwargs: held))
    start = asyncio.ensure_future(OpenSandbox.create(**server, snapshot_name="base"))
    assert await asyncio.to_thread(held.asked.wait, 30)
    await stop(start)
    held.release.set()  # page 1 answers, announcing page 2, after the caller has gone
    assert await asyncio.to_thread(held.closed.wait, 30)
    assert held.pages == [1] and opensandbox_fake.creates == []


async def test_a_start_that_waits_for_its_snapshot_lookup_is_not_disturbed(opensandbox_fake, server, monkeypatch):
    snapshot = opensandbox_fake.add_snapshot("base")
    held = HeldListing(last=3, record=SimpleNamespace(name="base", created_at=1, id=snapshot))
    monkeypatch.setattr(snaps.SandboxManagerSync, "create", staticmethod(lambda **kwargs: held))
    start = asyncio.ensure_future(OpenSandbox.create(**server, snapshot_name="base"))
    assert await asyncio.to_thread(held.asked.wait, 30)
    held.release.set()
    box = await start
    assert held.pages == [1, 2, 3] and opensandbox_fake.creates[0]["snapshotId"] == snapshot
    await box.terminate()


def test_a_cancelled_start_lets_asyncio_run_return_without_paging_on():
    code = textwrap.dedent(
        """
        import asyncio
        import threading
        from types import SimpleNamespace

        from vorn_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps
        from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

        pages, asked, release = [], threading.Event(), threading.Event()


        class Manager:
            def list_snapshots(self, snapshot_filter):
                pages.append(snapshot_filter.page)
                if snapshot_filter.page == 1:
                    asked.set()
                    release.wait(30)
                return SimpleNamespace(snapshot_infos=[], pagination=SimpleNamespace(has_next_page=True))

            def close(self):
                pass


        snaps.SandboxManagerSync.create = staticmethod(lambda **kwargs: Manager())


        async def main():
            start = asyncio.ensure_future(OpenSandbox.create(domain="127.0.0.1:9", snapshot_name="base"))
            await asyncio.to_thread(asked.wait, 30)
            start.cancel()
            try:
                await start
            except asyncio.CancelledError:
                pass
            release.set()


        asyncio.run(main())  # waits for the worker thread of the lookup
        print(pages)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "[1]", out.stderr


async def test_a_snapshot_listing_that_never_ends_fails_the_start_naming_its_bound(
    opensandbox_fake, server, monkeypatch
):
    monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", 3)
    opensandbox_fake.endless_listing = True
    opensandbox_fake.endless_listing_name = "base"
    with pytest.raises(RuntimeError) as info:
        await OpenSandbox.create(**server, snapshot_name="base")
    assert str(info.value) == (
        "OpenSandbox snapshot lookup for 'base' stopped: the server still announced a next page after 3 pages "
        "(SNAPSHOT_LIST_MAX_PAGES)"
    )
    assert [q["page"] for q in opensandbox_fake.snapshot_queries] == [1, 2, 3] and opensandbox_fake.creates == []


@pytest.mark.parametrize("snapshot_id", ["snap-1", ""])
async def test_a_snapshot_id_and_a_name_together_are_refused(opensandbox_fake, server, snapshot_id):
    with pytest.raises(ValueError, match="^Provide at most one of snapshot_id or snapshot_name$"):
        await OpenSandbox.create(**server, snapshot_id=snapshot_id, snapshot_name="base")
    assert opensandbox_fake.requests == []


@pytest.mark.parametrize("name", ["x", ""])
async def test_a_name_without_a_ready_snapshot_starts_nothing(opensandbox_fake, server, name):
    opensandbox_fake.add_snapshot(name, state="Failed")
    with pytest.raises(RuntimeError) as info:
        await OpenSandbox.create(**server, snapshot_name=name)
    assert str(info.value) == f"No Ready OpenSandbox snapshot named {name!r}"
    assert info.value.__cause__ is None and opensandbox_fake.creates == []


@pytest.mark.parametrize(
    ("extra", "env"),
    [
        ({}, [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", "tok")]),
        ({"env": None}, [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", "tok")]),
        ({"env": {}}, [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", "tok")]),
        ({"env": {"A": "1"}}, [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", "tok"), ("A", "1")]),
        ({"env": {"B": "2", "JUPYTER_TOKEN": "mine"}}, [("JUPYTER_HOST", HOST), ("JUPYTER_TOKEN", "mine"), ("B", "2")]),
    ],
)
async def test_start_environment_order(opensandbox_fake, server, closings, extra, env):
    box = await OpenSandbox.create(**server, jupyter_token="tok", **extra)
    assert list(opensandbox_fake.creates[0]["env"].items()) == env
    await box.terminate()


async def test_start_keywords_and_their_overrides(opensandbox_fake, server, closings, monkeypatch):
    seen = []
    real_create = Sandbox.create

    async def spy_create(*args, **kwargs):
        seen.append((args, kwargs))
        return await real_create(*args, **kwargs)

    monkeypatch.setattr(osb, "Sandbox", SimpleNamespace(create=spy_create))
    box = await OpenSandbox.create(**server, entrypoint=[], timeout=timedelta(minutes=30), metadata={"k": "v"})
    args, kwargs = seen[0]
    assert args == (IMAGE,)
    assert list(kwargs) == [
        "connection_config",
        "ready_timeout",
        "skip_health_check",
        "entrypoint",
        "env",
        "timeout",
        "metadata",
    ]
    assert kwargs["ready_timeout"] == timedelta(seconds=10) and kwargs["skip_health_check"] is True
    assert kwargs["connection_config"].domain == server["domain"]
    assert kwargs["connection_config"].request_timeout == timedelta(seconds=10)
    assert opensandbox_fake.creates[0]["entrypoint"] == ENTRYPOINT
    assert opensandbox_fake.creates[0]["timeout"] == 1800 and opensandbox_fake.creates[0]["metadata"] == {"k": "v"}
    await box.terminate()
    own = osb.ConnectionConfig(domain=server["domain"], protocol="http", api_key=FAKE_API_KEY)
    box = await OpenSandbox.create(**server, skip_health_check=False, connection_config=own, entrypoint=["sh", "x"])
    kwargs = seen[1][1]
    assert kwargs["skip_health_check"] is False and kwargs["connection_config"] is own
    assert kwargs["entrypoint"] == ["sh", "x"]
    await box.terminate()


async def test_resolution_failures_reach_the_caller_unwrapped(opensandbox_fake, server, monkeypatch):
    with pytest.raises(ValueError) as info:  # the settings refuse a request timeout of zero
        await OpenSandbox.create(**{**server, "ready_timeout": 0}, snapshot_name="base")
    assert "Failed to start" not in str(info.value)

    def broken(*args, **kwargs):
        raise LookupError("lookup broke")

    monkeypatch.setattr(osb, "newest_ready_snapshot_id", broken)
    with pytest.raises(LookupError, match="^lookup broke$"):
        await OpenSandbox.create(**server, snapshot_name="base")
    assert opensandbox_fake.creates == []


async def test_an_env_that_is_not_a_mapping_fails_the_start_before_any_sandbox(opensandbox_fake, server):
    with pytest.raises(RuntimeError, match="^Failed to start OpenSandbox: 'list' object is not a mapping$") as info:
        await OpenSandbox.create(**server, env=[("A", "1")])
    assert type(info.value.__cause__) is TypeError and opensandbox_fake.creates == []


async def test_a_failing_exit_status_of_the_directory_command_is_not_checked(opensandbox_fake, server, closings):
    opensandbox_fake.on_command("mkdir -p /files", CommandReply(stderr=("denied\n",), exit_code=1))
    box = await OpenSandbox.create(**server)
    assert box._interpreter is not None and opensandbox_fake.kills == []
    await box.terminate()


def test_startup_kwargs_takes_env_out_of_the_extras():
    extras = {"env": {"A": "1"}, "metadata": {}}
    out = OpenSandbox._startup_kwargs(None, extras)
    assert list(out) == ["entrypoint", "env"] and out["entrypoint"] is osb._DEFAULT_ENTRYPOINT
    assert out["env"] == {"JUPYTER_HOST": HOST, "JUPYTER_TOKEN": TOKEN, "A": "1"} and extras == {"metadata": {}}
    with pytest.raises(TypeError, match="^'list' object is not a mapping$"):
        OpenSandbox._startup_kwargs(None, {"env": [("A", "1")]})


async def test_the_probe_answers_at_once_and_the_client_check_is_off(opensandbox_fake, sbx):
    probes = [c["command"] for c in opensandbox_fake.commands if c["command"] == PROBE]
    assert probes == [PROBE]
    assert not any(c["command"].startswith(RUNTIME_PROBE_PREFIX) for c in opensandbox_fake.commands)


async def test_an_image_without_jupyter_still_starts(opensandbox_fake, server, closings, quick_probe):
    opensandbox_fake.jupyter_ready = False
    box = await OpenSandbox.create(**server, image="python:3.12")
    assert box._interpreter is not None
    assert len([c for c in opensandbox_fake.commands if c["command"] == PROBE]) >= 2
    result = await box.execute_command("echo hi")
    assert result.status is ExecutionStatus.SUCCESS
    await box.terminate()


async def test_ok_inside_a_longer_word_counts_as_ready(opensandbox_fake, server, closings):
    opensandbox_fake.on_command(PROBE, CommandReply(stdout=("BOOKED\n",)))
    box = await OpenSandbox.create(**server)
    assert len([c for c in opensandbox_fake.commands if c["command"] == PROBE]) == 1
    await box.terminate()


class VirtualClock:
    """Loop time that moves only when the probe sleeps: attempts are instant."""

    def __init__(self, monkeypatch):
        self.now = 0.0
        self.sleeps = []
        loop = asyncio.get_running_loop()
        real_sleep = asyncio.sleep
        main = threading.current_thread()

        async def sleep(delay, result=None):
            if threading.current_thread() is not main:
                return await real_sleep(delay, result)
            self.sleeps.append(delay)
            self.now += delay
            return result

        monkeypatch.setattr(loop, "time", lambda: self.now)
        monkeypatch.setattr(asyncio, "sleep", sleep)


class ProbeSandbox:
    def __init__(self, *outputs):
        self.outputs = list(outputs)
        self.runs = []
        self.commands = self

    async def run(self, command, *, opts=None):
        self.runs.append(command)
        out = self.outputs.pop(0) if self.outputs else "FAIL\n"
        if isinstance(out, BaseException):
            raise out
        return SimpleNamespace(logs=SimpleNamespace(stdout=[SimpleNamespace(text=out)]))


async def test_the_probe_gives_up_after_its_budget(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock = VirtualClock(monkeypatch)
    remote = ProbeSandbox(ConnectionError("no"), SimpleNamespace())
    assert await OpenSandbox._probe_jupyter(remote, timeout=15) is None
    assert len(remote.runs) == 8 and clock.sleeps == [2] * 8 and clock.now == 16
    assert own_lines(caplog) == []


@pytest.mark.parametrize("timeout", [0, -1])
async def test_the_probe_without_budget_runs_nothing(timeout):
    remote = ProbeSandbox()
    await OpenSandbox._probe_jupyter(remote, timeout=timeout)
    assert remote.runs == []


async def test_a_hung_probe_attempt_is_cut_at_the_budget(monkeypatch):
    monkeypatch.setattr(osb, "_JUPYTER_POLL_INTERVAL", 0)
    cancelled = []

    class Hung(ProbeSandbox):
        async def run(self, command, *, opts=None):
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.append(command)
                raise

    await asyncio.wait_for(OpenSandbox._probe_jupyter(Hung(), timeout=0.2), 10)
    assert cancelled == [PROBE]


async def test_a_refused_start_kills_nothing(opensandbox_fake, server, closings):
    opensandbox_fake.create_error = (500, "no capacity")
    with pytest.raises(RuntimeError, match="^Failed to start OpenSandbox: .*no capacity") as info:
        await OpenSandbox.create(**server)
    assert info.value.__cause__ is not None
    assert opensandbox_fake.kills == [] and closings == []


@pytest.mark.parametrize(
    ("source", "shown"), [("image", "custom:2"), ("snapshot", "snap-x")], ids=["image", "snapshot"]
)
async def test_a_sandbox_without_execd_is_ended(opensandbox_fake, server, closings, source, shown):
    opensandbox_fake.on_command("mkdir -p /files", CommandReply(status=500, body="no execd"))
    where = (
        {"image": "custom:2"}
        if source == "image"
        else {"snapshot_id": opensandbox_fake.add_snapshot("b", snapshot_id="snap-x")}
    )
    with pytest.raises(RuntimeError) as info:
        await OpenSandbox.create(**server, **where)
    inner = (
        f"Image '{shown}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
        "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."
    )
    assert str(info.value) == f"Failed to start OpenSandbox: {inner}"
    assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__) == inner
    assert info.value.__cause__.__cause__ is not None
    sid = opensandbox_fake.kills[0]
    assert opensandbox_fake.kills == [sid] and closings == [("close", sid)]


@pytest.mark.parametrize(("delay", "starts"), [(25, False), (0.5, True)], ids=["stalled", "slow"])
async def test_the_command_service_answers_within_ready_timeout(opensandbox_fake, server, closings, delay, starts):
    # execd takes the command and keeps its stream alive with pings: the client alone would wait
    # as long as the command runs.
    opensandbox_fake.on_command("mkdir -p /files", CommandReply(delay=delay, keepalive=0.2))
    start = asyncio.wait_for(OpenSandbox.create(**{**server, "ready_timeout": 2}), 15)
    if starts:
        box = await start
        assert [c["command"] for c in opensandbox_fake.commands] == ["mkdir -p /files", PROBE]
        await box.terminate()
        return
    with pytest.raises(RuntimeError) as info:
        await start
    assert str(info.value).startswith(f"Failed to start OpenSandbox: Image '{IMAGE}' does not appear to have")
    assert type(info.value.__cause__.__cause__) is TimeoutError
    assert [c["command"] for c in opensandbox_fake.commands] == ["mkdir -p /files"]
    sid = opensandbox_fake.kills[0]
    assert opensandbox_fake.kills == [sid] and closings == [("close", sid)]


async def test_the_actual_image_falls_back_to_the_image_argument(monkeypatch):
    class Remote:
        id = "r1"
        calls = []

        async def get_info(self):
            return SimpleNamespace(image=None)

        @property
        def commands(self):
            async def run(command, *, opts=None):
                raise ConnectionError("refused")

            return SimpleNamespace(run=run)

        async def kill(self):
            self.calls.append("kill")
            raise ConnectionError("gone")

        async def close(self):
            self.calls.append("close")

    remote = Remote()

    async def create(*args, **kwargs):
        assert kwargs["snapshot_id"] == "" and not args
        return remote

    monkeypatch.setattr(osb, "Sandbox", SimpleNamespace(create=create))
    with pytest.raises(RuntimeError, match="^Failed to start OpenSandbox: Image 'img:9' does not appear"):
        await OpenSandbox.create(snapshot_id="", image="img:9")
    assert remote.calls == ["kill", "close"]


@pytest.mark.parametrize("failure", ["info", "kill_too", "interpreter"])
async def test_any_later_start_failure_ends_the_sandbox(opensandbox_fake, server, closings, monkeypatch, failure):
    if failure == "info":
        opensandbox_fake.info_error = (500, "info broken")
    elif failure == "kill_too":
        opensandbox_fake.info_error = (500, "info broken")
        opensandbox_fake.kill_error = (500, "kill broken")
    else:

        async def refuse(**kwargs):
            raise ValueError("interpreter refused")

        monkeypatch.setattr(osb, "_OSCiInterpreter", SimpleNamespace(create=refuse))
    with pytest.raises(RuntimeError, match="^Failed to start OpenSandbox: .*(broken|refused)"):
        await OpenSandbox.create(**server)
    sid = opensandbox_fake.kills[0]
    assert closings == [("close", sid)]


@pytest.mark.parametrize("stage", ["execd", "probe"])
async def test_a_cancelled_start_ends_the_sandbox(opensandbox_fake, server, closings, stage):
    command = "mkdir -p /files" if stage == "execd" else PROBE
    opensandbox_fake.on_command(command, CommandReply(delay=20))
    task = asyncio.create_task(OpenSandbox.create(**server))
    for _ in range(500):
        if any(c["command"] == command for c in opensandbox_fake.commands):
            break
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (sid,) = opensandbox_fake.sandboxes
    assert opensandbox_fake.kills == [sid] and ("close", sid) in closings


async def test_a_start_closed_while_parked_ends_the_sandbox_without_waiting(
    opensandbox_fake, server, closings, monkeypatch
):
    attaching = asyncio.Event()

    async def attach(**options):
        attaching.set()
        await asyncio.get_running_loop().create_future()

    monkeypatch.setattr(osb, "_OSCiInterpreter", SimpleNamespace(create=attach))
    start = OpenSandbox.create(**server)

    async def drive():
        await start

    task = asyncio.create_task(drive())
    await asyncio.wait_for(attaching.wait(), 10)
    assert start.close() is None  # the discard is not waited for: nothing left to ignore GeneratorExit
    (sid,) = opensandbox_fake.sandboxes
    for _ in range(500):
        if ("close", sid) in closings:
            break
        await asyncio.sleep(0.01)
    assert opensandbox_fake.kills == [sid] and ("close", sid) in closings
    task.cancel()
    await asyncio.wait([task], timeout=5)
    assert task.cancelled() or task.exception()


async def test_a_failing_subclass_constructor_ends_everything(opensandbox_fake, server, closings):
    class Broken(OpenSandbox):
        def __init__(self, language="python"):
            raise LookupError("no")

    with pytest.raises(LookupError, match="^no$"):
        await Broken.create(**server)
    sid = list(opensandbox_fake.sandboxes)[0]
    assert opensandbox_fake.kills == [sid] and closings == [("close", sid), ("aclose", sid)]


async def test_create_returns_the_subclass(server, closings):
    class Mine(OpenSandbox):
        pass

    box = await Mine.create(**server, language="python3")
    assert type(box) is Mine and box.language == "python3"
    await box.terminate()


# ---------------------------------------------------------------- shutdown


async def test_terminate_kills_and_closes_once(opensandbox_fake, sbx, closings, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    sid = sbx.sandbox_id
    await sbx.terminate()
    await sbx.terminate()
    assert opensandbox_fake.kills == [sid] and closings == [("close", sid), ("aclose", sid)]
    assert (sbx._sandbox, sbx._interpreter, sbx.sandbox_id) == (None, None, None)
    for call in (sbx.execute_code("1"), sbx.execute_command("ls"), sbx.download_file("/x")):
        with pytest.raises(RuntimeError, match=f"^{NOT_INITIALIZED}$"):
            await call
    assert own_lines(caplog) == []


async def test_terminate_swallows_a_failed_kill(opensandbox_fake, sbx, closings, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    opensandbox_fake.kill_error = (500, "kill broken")
    await sbx.terminate()
    assert [c[0] for c in closings] == ["close", "aclose"] and sbx._sandbox is None and own_lines(caplog) == []


class LifecycleStandIn:
    def __init__(self, kill=None, close=None):
        self.calls = []
        self._kill, self._close = kill, close

    async def kill(self):
        self.calls.append("kill")
        if self._kill == "hang":
            await asyncio.Event().wait()
        if self._kill:
            raise self._kill

    async def close(self):
        self.calls.append("close")
        if self._close:
            raise self._close


@pytest.mark.parametrize(
    ("kill", "close"), [(ValueError("k"), None), (None, ValueError("c")), (ValueError("k"), ValueError("c"))]
)
async def test_terminate_runs_both_steps_whatever_fails(kill, close):
    box = OpenSandbox()
    box._sandbox = remote = LifecycleStandIn(kill, close)
    box._interpreter = SimpleNamespace()
    await box.terminate()
    assert remote.calls == ["kill", "close"] and (box._sandbox, box._interpreter) == (None, None)


async def test_a_cancelled_terminate_still_closes():
    box = OpenSandbox()
    box._sandbox = remote = LifecycleStandIn(kill="hang")
    task = asyncio.create_task(box.terminate())
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert remote.calls == ["kill", "close"] and box._sandbox is None


# ---------------------------------------------------------------- files


@pytest.mark.parametrize(
    ("upload_dir", "path"),
    [(None, "/files/report.csv"), ("/data/", "/data/report.csv"), ("", "report.csv"), ("/", "/report.csv")],
)
async def test_upload_paths(opensandbox_fake, sbx, upload_dir, path):
    await sbx.execute_code("1", files=[Attachment(filename="report.csv", data=b"a")], upload_dir=upload_dir)
    assert [u[1:] for u in opensandbox_fake.uploads] == [(path, b"a")]


async def test_uploads_go_in_order_and_a_failed_one_is_skipped(opensandbox_fake, sbx, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    opensandbox_fake.upload_error_paths.add("/files/b.txt")
    files = [
        Attachment(filename="sub/in.txt", data=b"1"),
        Attachment(filename="b.txt", data=b"2"),
        Attachment(filename="sub/in.txt", data=b"3"),
    ]
    result = await sbx.execute_code("1", files=files)
    assert result.status is ExecutionStatus.SUCCESS
    assert [u[1:] for u in opensandbox_fake.uploads] == [("/files/sub/in.txt", b"1"), ("/files/sub/in.txt", b"3")]
    assert own_lines(caplog) == []
    opensandbox_fake.uploads.clear()
    for none in (None, []):
        await sbx.execute_code("1", files=none)
    assert opensandbox_fake.uploads == []


async def test_download(opensandbox_fake, sbx, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    await sbx.execute_code(
        "1", files=[Attachment(filename="out.bin", data=b"\x00\x01"), Attachment(filename="e", data=b"")]
    )
    assert await sbx.download_file("/files/out.bin") == b"\x00\x01"
    assert await sbx.download_file("/files/e") == b""
    assert await sbx.download_file("/files/missing") is None
    assert own_lines(caplog) == []


# ---------------------------------------------------------------- code


async def test_a_code_run_reports_output_and_error(opensandbox_fake, sbx, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    opensandbox_fake.queue_code(
        CodeReply(
            stdout=("a\n",),
            stderr=("warn\n", "bad\n\n", "x \n"),
            results=("42",),
            error=CodeError("ZeroDivisionError", "division by zero"),
        )
    )
    result = await sbx.execute_code("1/0", timeout=5, unknown_option=True)
    assert opensandbox_fake.code_runs[0]["code"] == "1/0" and opensandbox_fake.code_runs[0]["language"] == "python"
    assert result.status is ExecutionStatus.ERROR and result.exit_code == 1
    assert result.error == result.text == "ZeroDivisionError: division by zero"
    assert result.stdout == "a\n42" and result.stderr == "warn\nbad\nx "
    assert result.code == "1/0" and result.duration_ms >= 0
    assert own_lines(caplog) == []


async def test_a_run_with_stderr_and_no_error_succeeds(opensandbox_fake, sbx):
    opensandbox_fake.queue_code(CodeReply(stdout=("ok\n",), stderr=("careful\n",)))
    result = await sbx.execute_code("print('ok')")
    assert result.status is ExecutionStatus.SUCCESS and result.exit_code == 0
    assert (result.text, result.stderr, result.error) == ("ok", "careful", "")


@pytest.mark.parametrize(("timeout", "shown"), [(0.3, "0.3"), (1, "1")])
async def test_a_timed_out_run_interrupts_its_own_execution(opensandbox_fake, sbx, caplog, timeout, shown):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    opensandbox_fake.on_code("slow", CodeReply(stdout=("started\n",), delay=20, execution_id="exec-slow"))
    opensandbox_fake.on_code("fast", CodeReply(stdout=("done\n",), delay=timeout + 0.5, execution_id="exec-fast"))
    slow, fast = await asyncio.gather(sbx.execute_code("slow", timeout=timeout), sbx.execute_code("fast", timeout=30))
    assert slow.status is ExecutionStatus.TIMEOUT and slow.exit_code == 1
    assert slow.error == slow.text == f"Execution exceeded timeout of {shown} seconds"
    assert (slow.stdout, slow.stderr, slow.code) == ("", "", "slow")
    assert fast.status is ExecutionStatus.SUCCESS and fast.text == "done"
    assert opensandbox_fake.interrupts == [("code", sbx.sandbox_id, "exec-slow")]
    assert own_lines(caplog) == []


class CodesStandIn:
    """The interpreter's `codes` service with scripted behaviour."""

    def __init__(self, run, interrupt=None):
        self._run, self._interrupt = run, interrupt
        self.interrupts = []

    async def run(self, code, *, language=None, handlers=None, context=None):
        return await self._run(handlers)

    async def interrupt(self, execution_id):
        self.interrupts.append(execution_id)
        if self._interrupt is not None:
            await self._interrupt()


def stand_in_box(codes):
    box = OpenSandbox()
    box._sandbox = SimpleNamespace(id="s")
    box._interpreter = SimpleNamespace(codes=codes)
    return box


async def started_then_hangs(handlers):
    await handlers.on_init(SimpleNamespace(id="exec-1"))
    await asyncio.Event().wait()


async def test_a_run_that_never_started_is_not_interrupted(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    async def never_starts(handlers):
        await asyncio.Event().wait()

    codes = CodesStandIn(never_starts)
    result = await stand_in_box(codes).execute_code("x", timeout=0.1)
    assert result.status is ExecutionStatus.TIMEOUT and codes.interrupts == [] and own_lines(caplog) == []


async def test_a_failed_interrupt_is_a_warning(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    async def refuse():
        raise ConnectionError("kernel gone")

    codes = CodesStandIn(started_then_hangs, refuse)
    result = await stand_in_box(codes).execute_code("x", timeout=0.1)
    assert result.status is ExecutionStatus.TIMEOUT and codes.interrupts == ["exec-1"]
    assert own_lines(caplog) == [("WARNING", "Failed to interrupt kernel execution exec-1: kernel gone")]


async def test_the_interrupt_has_its_own_bound(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    monkeypatch.setattr(osb, "_INTERRUPT_TIMEOUT", 0.1)

    async def hang():
        await asyncio.Event().wait()

    codes = CodesStandIn(started_then_hangs, hang)
    result = await asyncio.wait_for(stand_in_box(codes).execute_code("x", timeout=0.1), 10)
    assert result.status is ExecutionStatus.TIMEOUT
    assert own_lines(caplog) == [
        ("WARNING", "Failed to interrupt kernel execution exec-1: no answer within 0.1 seconds")
    ]


@pytest.mark.parametrize(("raised", "text"), [(TimeoutError("read timed out"), "read timed out"), (TimeoutError(), "")])
async def test_a_timeout_error_without_a_bound_is_an_error(raised, text):
    async def fail(handlers):
        raise raised

    codes = CodesStandIn(fail)
    result = await stand_in_box(codes).execute_code("x", timeout=0)
    assert result.status is ExecutionStatus.ERROR and result.error == text and codes.interrupts == []


async def test_a_timeout_error_under_a_bound_takes_the_timeout_path():
    async def fail(handlers):
        await handlers.on_init(SimpleNamespace(id="exec-9"))
        raise TimeoutError("client gave up")

    codes = CodesStandIn(fail)
    result = await stand_in_box(codes).execute_code("x", timeout=30.0)
    assert result.error == "Execution exceeded timeout of 30.0 seconds" and codes.interrupts == ["exec-9"]


async def test_client_failures_are_error_results_and_cancellation_passes(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    async def fail(handlers):
        raise ValueError("bad request")

    result = await stand_in_box(CodesStandIn(fail)).execute_code("x")
    assert (result.status, result.error, result.text) == (ExecutionStatus.ERROR, "bad request", "bad request")

    async def cancelled(handlers):
        raise asyncio.CancelledError

    codes = CodesStandIn(cancelled)
    with pytest.raises(asyncio.CancelledError):
        await stand_in_box(codes).execute_code("x", timeout=1)
    assert codes.interrupts == [] and own_lines(caplog) == []
    with pytest.raises(TypeError):
        await stand_in_box(codes).execute_code("x", timeout="soon")


async def test_a_result_the_model_rejects_is_an_error_result():
    async def odd(handlers):
        return SimpleNamespace(text=42, logs=SimpleNamespace(stderr=[]), error=None)

    result = await stand_in_box(CodesStandIn(odd)).execute_code("x")
    assert result.status is ExecutionStatus.ERROR and "validation error" in result.error


# ---------------------------------------------------------------- commands


async def test_commands_exit_zero_and_non_zero(opensandbox_fake, sbx):
    opensandbox_fake.on_command("two", CommandReply(stdout=("a\n", "b\n")))
    ok = await sbx.execute_command("two")
    assert (ok.status, ok.stdout, ok.stderr, ok.exit_code) == (ExecutionStatus.SUCCESS, "a\n b\n", "", 0)
    assert opensandbox_fake.commands[-1]["envs"] is None
    opensandbox_fake.on_command("fail", CommandReply(stderr=(" oops \n",), exit_code=2))
    failed = await sbx.execute_command("fail", env={})
    assert (failed.status, failed.error, failed.text) == (ExecutionStatus.ERROR, "oops", "oops")
    assert failed.stderr == " oops \n" and failed.exit_code == 1 and failed.code == "fail"
    assert opensandbox_fake.commands[-1]["envs"] == {}
    opensandbox_fake.on_command("quiet", CommandReply(stderr=("  \n",), exit_code=2))
    quiet = await sbx.execute_command("quiet", env={"A": "1"})
    assert quiet.error == "CommandExecError: 2" and opensandbox_fake.commands[-1]["envs"] == {"A": "1"}


async def test_a_command_past_its_bound_is_not_stopped(opensandbox_fake, sbx):
    opensandbox_fake.on_command("sleep", CommandReply(delay=20))
    result = await sbx.execute_command("sleep", timeout=0.3)
    assert (result.status, result.error, result.code) == (
        ExecutionStatus.TIMEOUT,
        "Execution exceeded timeout of 0.3 seconds",
        "sleep",
    )
    assert opensandbox_fake.interrupts == []


async def test_failures_before_the_run_are_error_results(opensandbox_fake, sbx):
    result = await sbx.execute_command("echo", env={"A": 1})
    assert result.status is ExecutionStatus.ERROR and "validation error" in result.error
    result = await sbx.execute_code("print(1)", files=5)
    assert (result.status, result.error) == (ExecutionStatus.ERROR, "'int' object is not iterable")
    assert [c["command"] for c in opensandbox_fake.commands if c["command"] == "echo"] == []
    assert opensandbox_fake.code_runs == []


async def test_commands_need_no_interpreter(opensandbox_fake, sbx):
    sbx._interpreter = None
    assert (await sbx.execute_command("true")).status is ExecutionStatus.SUCCESS


def err(name="CommandExecError", value="2"):
    return SimpleNamespace(name=name, value=value)


def record(exit_code, error=None, stdout=(), stderr=()):
    def msgs(texts):
        return [SimpleNamespace(text=t) for t in texts]

    return SimpleNamespace(
        exit_code=exit_code, error=error, logs=SimpleNamespace(stdout=msgs(stdout), stderr=msgs(stderr))
    )


@pytest.mark.parametrize(
    ("reply", "status", "error"),
    [
        (record(2), ExecutionStatus.ERROR, "command exited with code 2"),
        (record(2, stderr=(" ",)), ExecutionStatus.ERROR, "command exited with code 2"),
        (record(0, err("Boom", "x"), stderr=(" why \n",)), ExecutionStatus.ERROR, "why"),
        (record(0, err("Boom", "x")), ExecutionStatus.ERROR, "Boom: x"),
        (record(None, stderr=("noise",)), ExecutionStatus.SUCCESS, ""),
        (
            SimpleNamespace(exit_code=0, error=None, logs=SimpleNamespace(stdout=None, stderr=None)),
            ExecutionStatus.SUCCESS,
            "",
        ),
    ],
)
async def test_command_outcomes(reply, status, error):
    async def run(cmd, *, opts=None):
        return reply

    box = OpenSandbox()
    box._sandbox = SimpleNamespace(commands=SimpleNamespace(run=run))
    result = await box.execute_command("c")
    assert (result.status, result.error) == (status, error)
    assert result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)


async def test_command_failures_without_a_bound():
    async def run(cmd, *, opts=None):
        raise TimeoutError("stream idle")

    box = OpenSandbox()
    box._sandbox = SimpleNamespace(commands=SimpleNamespace(run=run))
    result = await box.execute_command("c", timeout=-5)
    assert (result.status, result.error) == (ExecutionStatus.ERROR, "stream idle")
    result = await box.execute_command("c", timeout=2.5)
    assert (result.status, result.error) == (ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 2.5 seconds")
