"""BedrockAgentCoreSandbox against the real aioboto3 client and a loopback fake of the
service's data plane (tests/support/agentcore_fake.py). No AWS account is involved: the
client reaches the fake through AWS_ENDPOINT_URL_BEDROCK_AGENTCORE with dummy keys, and
nothing is read from the host's AWS files."""

from __future__ import annotations

import asyncio
import base64
import enum
import logging
import os
import subprocess
import sys

import pytest
from support.agentcore_fake import FakeAgentCore, Reply, exception_frame, exec_result, image_item, resource_text
from vorn_inference.schema import Attachment

mod = pytest.importorskip("vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox")
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus  # noqa: E402

BedrockAgentCoreSandbox = mod.BedrockAgentCoreSandbox
LOGGER = "vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"
SECRET = "fake-secret-key-never-logged"
CI = "aws.codeinterpreter.v1"


@pytest.fixture
def fake(agentcore_fake: FakeAgentCore) -> FakeAgentCore:
    return agentcore_fake


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines(level: str | None = None) -> list[str]:
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and level in (None, r.levelname)]

    return lines


def make(**kwargs) -> BedrockAgentCoreSandbox:
    kwargs.setdefault("aws_access_key_id", "AKIDFAKE")
    kwargs.setdefault("aws_secret_access_key", SECRET)
    return BedrockAgentCoreSandbox(**kwargs)


@pytest.fixture
async def sbx(fake):
    sandbox = make()
    yield sandbox
    await sandbox.terminate()


async def arrived(fake: FakeAgentCore, op: str, count: int = 1) -> None:
    """Waits until the fake has received `count` requests of `op`."""
    for _ in range(500):
        if len(fake.calls(op)) >= count:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"{op} never reached the fake")


def spy_on_exit(sandbox) -> list[tuple]:
    """Records the calls of the client context's __aexit__ (it still runs)."""
    calls: list[tuple] = []
    context = sandbox._client_context
    real = context.__aexit__

    async def recorded(*args):
        calls.append(args)
        return await real(*args)

    context.__aexit__ = recorded
    return calls


# ---------------------------------------------------------------- construction


def test_constructor_makes_no_request_and_logs_its_region(fake, logs):
    sandbox = make(region="eu-west-1", language="PYTHON", session_timeout=120)
    assert (sandbox.language, sandbox.region, sandbox.session_timeout) == ("PYTHON", "eu-west-1", 120)
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None,
        None,
        None,
        False,
    )
    assert sandbox.sandbox_id is None
    assert sandbox.aioboto3_session.region_name == "eu-west-1"
    assert fake.requests == []
    assert logs() == ["BedrockAgentCoreSandbox initialized in region eu-west-1 (lazy start)"]


def test_unsupported_language_is_refused_without_a_log_line(logs):
    with pytest.raises(ValueError) as info:
        BedrockAgentCoreSandbox(language="JavaScript")
    assert str(info.value) == "Bedrock AgentCore only supports Python, got: JavaScript"
    assert logs() == []


def test_extra_sdk_settings_may_not_repeat_the_region():
    import aioboto3

    with pytest.raises(TypeError) as expected:
        aioboto3.Session(region_name="a", **{"region_name": "b"})
    with pytest.raises(TypeError) as info:
        BedrockAgentCoreSandbox(aioboto3_session_kwargs={"region_name": "b"})
    assert str(info.value) == str(expected.value)


# ---------------------------------------------------------------- lifecycle


async def test_first_run_starts_one_session_and_later_runs_reuse_it(fake, logs):
    sandbox = make(language="Python", session_timeout=90)
    first = await sandbox.execute_code("print(1)")
    second = await sandbox.execute_code("print(2)")
    assert (first.status, second.status) == (ExecutionStatus.SUCCESS, ExecutionStatus.SUCCESS)
    [start] = fake.calls("start")
    assert start["path"] == f"/code-interpreters/{CI}/sessions/start" and start["signed"]
    assert start["body"]["sessionTimeoutSeconds"] == 90
    assert start["body"]["name"].startswith("bedrock-sandbox-") and start["body"]["name"][16:].isdigit()
    session_id = sandbox.sandbox_id
    assert session_id in fake.sessions
    runs = fake.calls("executeCode")
    assert [r["sessionHeader"] for r in runs] == [session_id, session_id]
    # The service takes only lower-case languages; the field keeps the caller's text.
    assert runs[0]["body"] == {"name": "executeCode", "arguments": {"language": "python", "code": "print(1)"}}
    assert sandbox.language == "Python"
    # One attempt per request, and a socket read limit as long as the session.
    config = sandbox._client.meta.config
    assert (config.read_timeout, config.retries["total_max_attempts"]) == (90, 1)
    assert f"Started Bedrock session {session_id} with 90s timeout" in logs("INFO")

    exits = spy_on_exit(sandbox)
    await sandbox.terminate()
    assert exits == [(None, None, None)]
    [stop] = fake.calls("stop")
    assert stop["query"] == {"sessionId": session_id}
    assert logs("INFO")[-1] == f"Stopped Bedrock session {session_id}"
    assert (sandbox._client, sandbox._client_context, sandbox.sandbox_id, sandbox._is_started) == (
        None,
        None,
        None,
        False,
    )
    assert SECRET not in "\n".join(logs())

    # Terminating again does nothing; the next run starts a new session.
    before = len(logs())
    await sandbox.terminate()
    assert len(fake.calls("stop")) == 1 and len(logs()) == before
    await sandbox.execute_code("1")
    assert len(fake.calls("start")) == 2 and sandbox.sandbox_id not in (None, session_id)
    await sandbox.terminate()


async def test_overlapping_first_calls_start_one_session(fake, sbx):
    results = await asyncio.gather(*(sbx.execute_code(f"print({i})") for i in range(3)))
    assert [r.status for r in results] == [ExecutionStatus.SUCCESS] * 3
    assert len(fake.calls("start")) == 1


async def test_callers_waiting_on_a_failed_start_share_its_failure(fake, logs):
    sandbox = make()
    fake.push("start", Reply(status=400, error_type="ValidationException", message="bad name"))
    results = await asyncio.gather(*(sandbox.execute_code("1") for _ in range(4)), return_exceptions=True)
    message = (
        "Failed to start Bedrock session: An error occurred (ValidationException) when calling the "
        "StartCodeInterpreterSession operation: bad name"
    )
    assert [(type(r), str(r)) for r in results] == [(RuntimeError, message)] * 4
    assert all(r.__cause__ is results[0].__cause__ is not None for r in results)
    assert len(fake.calls("start")) == 1 and logs("ERROR") == [message]
    # The next caller starts anew.
    assert (await sandbox.execute_code("1")).status == ExecutionStatus.SUCCESS
    await sandbox.terminate()


async def test_callers_of_a_start_cut_short_start_once_more(fake):
    sandbox = make()
    fake.push("start", Reply(delay=60))
    first = asyncio.ensure_future(sandbox.execute_code("1"))
    await arrived(fake, "start")
    waiting = [asyncio.ensure_future(sandbox.execute_code("2")) for _ in range(3)]
    await asyncio.sleep(0.05)
    # A waiter that gives up leaves the start alone; the cancelled starter's waiters start again.
    first.cancel()
    waiting[0].cancel()
    results = await asyncio.wait_for(asyncio.gather(*waiting[1:]), 10)
    assert [r.status for r in results] == [ExecutionStatus.SUCCESS] * 2
    assert len(fake.calls("start")) == 2 and list(fake.sessions) == [sandbox.sandbox_id]
    assert first.cancelled() and waiting[0].cancelled()
    await sandbox.terminate()


def test_one_sandbox_serves_one_event_loop_after_another(fake):
    sandbox = make()

    async def overlapping_first_runs() -> list[ExecutionStatus]:
        results = await asyncio.gather(*(sandbox.execute_code(f"print({i})") for i in range(3)))
        await sandbox.terminate()
        return [r.status for r in results]

    assert asyncio.run(overlapping_first_runs()) == [ExecutionStatus.SUCCESS] * 3
    assert asyncio.run(overlapping_first_runs()) == [ExecutionStatus.SUCCESS] * 3
    assert (len(fake.calls("start")), len(fake.calls("stop"))) == (2, 2)


IN_FLIGHT = {
    "reading its reply": ("executeCode", Reply(events=[exec_result("a"), exec_result("b")], gap=60)),
    "awaiting its reply": ("executeCode", Reply(delay=60)),
    "uploading": ("writeFiles", Reply(delay=60)),
}


@pytest.mark.parametrize("timeout, session_timeout", [(0, 8), (30, 60)], ids=["unbounded", "bounded"])
@pytest.mark.parametrize("stage", list(IN_FLIGHT))
async def test_terminate_ends_every_run_in_flight(fake, logs, stage, timeout, session_timeout):
    sandbox = make(session_timeout=session_timeout)
    await sandbox.execute_code("warm up")
    op, reply = IN_FLIGHT[stage]
    fake.push(op, reply, reply)
    files = [Attachment(filename="a.txt", data=b"a")]
    runs = [asyncio.ensure_future(sandbox.execute_code("x", timeout=timeout, files=files)) for _ in range(2)]
    await arrived(fake, op, 2 if op == "writeFiles" else 3)
    await asyncio.sleep(0.1)  # the first event, where one is sent, is read
    await sandbox.terminate()
    results = await asyncio.wait_for(asyncio.gather(*runs), 5)
    assert [(r.status, r.error, r.stdout) for r in results] == [
        (ExecutionStatus.ERROR, "Sandbox was terminated", "")
    ] * 2
    assert logs("ERROR") == ["Code execution failed: Sandbox was terminated"] * 2
    assert len(fake.calls("executeCode")) == (1 if op == "writeFiles" else 3)
    # The sandbox is usable again, on a new session.
    assert (await sandbox.execute_code("1")).status == ExecutionStatus.SUCCESS
    assert len(fake.calls("start")) == 2
    await sandbox.terminate()


async def test_a_cancelled_run_leaves_nothing_running(fake, sbx):
    await sbx.execute_code("warm up")
    fake.push("executeCode", Reply(events=[exec_result("a"), exec_result("b")], gap=60))
    run = asyncio.ensure_future(sbx.execute_code("x", timeout=0))
    await arrived(fake, "executeCode", 2)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert sbx._runs == set() and asyncio.all_tasks() == {asyncio.current_task()}
    assert (await sbx.execute_code("1")).status == ExecutionStatus.SUCCESS


async def test_terminate_ends_a_download_in_flight(fake, sbx, logs):
    await sbx.execute_code("1")
    fake.push("readFiles", Reply(events=[{"isError": False}, {"content": [resource_text("/t", "late")]}], gap=60))
    download = asyncio.ensure_future(sbx.download_file("/out/plot.png"))
    await arrived(fake, "readFiles")
    await sbx.terminate()
    assert await asyncio.wait_for(download, 5) is None
    assert logs("WARNING") == ["Failed to download file /out/plot.png: Sandbox was terminated"]


async def test_terminate_of_an_unstarted_sandbox_does_nothing(fake, logs):
    sandbox = make()
    await sandbox.terminate()
    assert fake.requests == [] and logs()[1:] == []


@pytest.mark.parametrize(
    "reply, cause",
    [
        (
            Reply(status=400, error_type="ValidationException", message="bad name"),
            "An error occurred (ValidationException) when calling the StartCodeInterpreterSession operation: bad name",
        ),
        (Reply(json_body={"codeInterpreterIdentifier": CI}), "'sessionId'"),
    ],
    ids=["http-error", "no-session-id"],
)
async def test_a_failed_start_raises_and_leaves_the_sandbox_idle(fake, logs, reply, cause):
    sandbox = make()
    fake.push("start", reply)
    with pytest.raises(RuntimeError) as info:
        await sandbox.execute_code("print(1)")
    assert str(info.value) == f"Failed to start Bedrock session: {cause}"
    assert info.value.__cause__ is not None
    assert logs("ERROR") == [f"Failed to start Bedrock session: {cause}"]
    assert (sandbox._client, sandbox._client_context, sandbox.sandbox_id, sandbox._is_started) == (
        None,
        None,
        None,
        False,
    )
    assert fake.calls("executeCode") == []
    # The next run tries a new start from the beginning.
    assert (await sandbox.execute_code("1")).status == ExecutionStatus.SUCCESS
    await sandbox.terminate()


async def test_a_failed_stop_still_closes_the_client(fake, sbx, logs):
    await sbx.execute_code("1")
    exits = spy_on_exit(sbx)
    fake.push("stop", Reply(status=400, error_type="ValidationException", message="nope"))
    await sbx.terminate()
    assert logs("WARNING") == [
        "Error stopping session: An error occurred (ValidationException) when calling the "
        "StopCodeInterpreterSession operation: nope"
    ]
    assert exits == [(None, None, None)] and sbx.sandbox_id is None


async def test_cancellation_during_stop_still_closes_the_client(fake, sbx):
    await sbx.execute_code("1")
    exits = spy_on_exit(sbx)
    fake.push("stop", Reply(delay=30))
    task = asyncio.ensure_future(sbx.terminate())
    await arrived(fake, "stop")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert exits == [(None, None, None)]
    assert (sbx._client, sbx._client_context, sbx.sandbox_id, sbx._is_started) == (None, None, None, False)


async def test_a_start_cut_short_leaves_nothing_open(fake):
    sandbox = make()
    fake.push("start", Reply(delay=30))
    task = asyncio.ensure_future(sandbox.execute_code("1"))
    await arrived(fake, "start")
    exits = spy_on_exit(sandbox)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert exits == [(None, None, None)]
    assert (sandbox._client, sandbox._client_context, sandbox.sandbox_id, sandbox._is_started) == (
        None,
        None,
        None,
        False,
    )


async def test_set_timeout_only_warns(fake, sbx, logs):
    assert await sbx.set_timeout(120) is None
    assert logs("WARNING") == [
        "set_timeout(120) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."
    ]
    assert fake.requests == []


async def test_an_unknown_keyword_fails_before_the_start(fake, sbx):
    with pytest.raises(TypeError):
        await sbx.execute_code("1", env={"A": "1"})
    assert fake.requests == []


# ---------------------------------------------------------------- runs


async def test_a_run_reports_the_last_output(fake, sbx):
    fake.push("executeCode", Reply(events=[exec_result("partial\n"), exec_result("1\n2\n", "note\n")]))
    result = await sbx.execute_code("print(1); print(2)")
    assert result.status == ExecutionStatus.SUCCESS
    assert (result.code, result.stdout, result.stderr, result.text, result.error, result.exit_code) == (
        "print(1); print(2)",
        "1\n2\n",
        "note\n",
        "1\n2\n",
        "",
        0,
    )
    assert isinstance(result.duration_ms, int) and result.duration_ms >= 0


TRACEBACK = 'Traceback (most recent call last):\n  File "<stdin>", line 1\nValueError: bad value\n\n\n'
BROKEN = exec_result("", "", is_error=True)
del BROKEN["structuredContent"]


@pytest.mark.parametrize(
    "events, stdout, error",
    [
        ([exec_result("out\n", TRACEBACK, is_error=True)], "out\n", "ValueError: bad value"),
        ([exec_result("", "something went wrong\nfatal", is_error=True)], "", "Execution failed"),
        # A flagged event without stderr, or without structured content, still fails the run.
        ([exec_result("done\n", "", is_error=True)], "done\n", "Execution failed"),
        ([exec_result("kept\n"), BROKEN], "kept\n", "Execution failed"),
        (
            [exec_result("", "KeyError: 'x'", is_error=True), exec_result("", "no match here", is_error=True)],
            "",
            "KeyError: 'x'",
        ),
    ],
    ids=["traceback", "no-error-line", "empty-stderr", "no-structured-content", "first-line-kept"],
)
async def test_failed_runs(fake, sbx, events, stdout, error):
    fake.push("executeCode", Reply(events=events))
    result = await sbx.execute_code("x")
    assert (result.status, result.stdout, result.error, result.text, result.exit_code) == (
        ExecutionStatus.ERROR,
        stdout,
        error,
        error,
        1,
    )


STREAM_ERROR = "An error occurred (validationException) when calling the InvokeCodeInterpreter operation: bad input"


@pytest.mark.parametrize(
    "reply, error, line",
    [
        (
            Reply(events=[exec_result("before\n"), exception_frame("validationException", "bad input")]),
            STREAM_ERROR,
            f"Error parsing execution response: {STREAM_ERROR}",
        ),
        (Reply(events=[exec_result("before\n")], cut_after=20), None, "Error parsing execution response: "),
        (
            Reply(status=400, error_type="ValidationException", message="refused"),
            "An error occurred (ValidationException) when calling the InvokeCodeInterpreter operation: refused",
            "Code execution failed: An error occurred (ValidationException) when calling the "
            "InvokeCodeInterpreter operation: refused",
        ),
    ],
    ids=["exception-event", "stream-cut", "http-error"],
)
async def test_broken_replies(fake, sbx, logs, reply, error, line):
    await sbx.execute_code("warm up")
    fake.push("executeCode", reply)
    result = await sbx.execute_code("x")
    assert result.status == ExecutionStatus.ERROR and result.exit_code == 1
    if reply.status == 200:
        assert result.stdout == "before\n"  # what was read before the failure
    if error is not None:
        assert result.error == error
    else:
        assert result.error
    [logged] = logs("ERROR")
    assert logged.startswith(line) and logged.endswith(result.error)


def unpacking_error(value) -> str:
    try:
        _stdout, _stderr, _error = value
    except (TypeError, ValueError) as error:
        return str(error)
    raise AssertionError(f"{value!r} unpacks")


@pytest.mark.parametrize("parsed", [None, ("out", "err"), ("a", "b", "c", "d")], ids=["none", "two", "four"])
async def test_a_parse_override_that_gives_no_three_texts_fails_the_run(fake, parsed):
    class Overridden(BedrockAgentCoreSandbox):
        async def _parse_execution_response(self, response):
            return parsed

    sandbox = Overridden(aws_access_key_id="AKIDFAKE", aws_secret_access_key=SECRET)
    try:
        result = await sandbox.execute_code("x")
    finally:
        await sandbox.terminate()
    # Python's own words for `stdout, stderr, error = parsed`.
    assert (result.status, result.error) == (ExecutionStatus.ERROR, unpacking_error(parsed))


@pytest.mark.parametrize(
    "reply", [Reply(delay=10), Reply(events=[exec_result("a"), exec_result("b")], gap=10)], ids=["headers", "stream"]
)
async def test_the_bound_covers_the_request_and_its_stream(fake, sbx, logs, reply):
    await sbx.execute_code("warm up")
    fake.push("executeCode", reply)
    result = await sbx.execute_code("import time; time.sleep(60)", timeout=0.5)
    assert (result.status, result.error, result.text, result.stdout, result.exit_code) == (
        ExecutionStatus.TIMEOUT,
        "Execution exceeded timeout of 0.5 seconds",
        "Execution exceeded timeout of 0.5 seconds",
        "",
        1,
    )
    assert logs("WARNING") == ["Code execution exceeded timeout of 0.5s"]
    # The client is still usable.
    assert (await sbx.execute_code("1")).status == ExecutionStatus.SUCCESS


@pytest.mark.parametrize("timeout", [0, -1])
async def test_no_bound_lets_a_slow_run_finish(fake, sbx, timeout):
    fake.push("executeCode", Reply(events=[exec_result("a"), exec_result("b")], gap=1))
    result = await sbx.execute_code("x", timeout=timeout)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "b")


@pytest.mark.parametrize("timeout", [None, 0, 5])
async def test_a_socket_read_timeout_names_the_client_limit(fake, logs, timeout):
    # The client's socket read limit is the session's lifetime (1 s here); it fires before
    # the run's own bound (30 s, none, 5 s), so that is the limit the texts name.
    sandbox = make(session_timeout=1)
    await sandbox.execute_code("warm up")
    fake.push("executeCode", Reply(events=[exec_result("a"), exec_result("b")], gap=2.5))
    result = await sandbox.execute_code("x", timeout=timeout)
    assert (result.status, result.error) == (ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 1 seconds")
    assert logs("WARNING") == ["Code execution exceeded timeout of 1s"]
    assert len(fake.calls("executeCode")) == 2
    await sandbox.terminate()


async def test_failed_requests_are_not_retried(fake, sbx, logs):
    await sbx.execute_code("warm up")
    fake.push("writeFiles", Reply(status=500, error_type="InternalServerException", message="oops"))
    fake.push("executeCode", Reply(status=500, error_type="InternalServerException", message="oops"))
    result = await sbx.execute_code("x", files=[Attachment(filename="a.txt", data=b"a")])
    assert result.status == ExecutionStatus.ERROR
    assert len(fake.calls("writeFiles")) == 1 and len(fake.calls("executeCode")) == 2
    assert logs("WARNING") == [
        "Failed to upload files: An error occurred (InternalServerException) when calling the "
        "InvokeCodeInterpreter operation (reached max retries: 0): oops"
    ]


# ---------------------------------------------------------------- commands


async def test_a_command_runs_as_a_generated_program(fake, sbx):
    result = await sbx.execute_command("ls -la", env={"A": "1"}, timeout=5)
    program = (
        "import os\n"
        "os.environ['A'] = '1'\n"
        "import subprocess\n"
        "_r = subprocess.run('ls -la', shell=True, capture_output=True, text=True)\n"
        "print(_r.stdout, end='')\n"
        "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n"
    )
    assert result.code == program
    assert fake.calls("executeCode")[-1]["body"]["arguments"]["code"] == program


@pytest.mark.parametrize(
    "cmd, env, head",
    [
        ("echo 'hi'", None, "import subprocess\n_r = subprocess.run(\"echo 'hi'\", "),
        ("true", {}, "import subprocess\n_r = subprocess.run('true', "),
        ("x", {"K'": 'v"\n'}, "import os\nos.environ[\"K'\"] = 'v\"\\n'\nimport subprocess\n"),
    ],
)
async def test_command_texts_are_written_as_literals(fake, sbx, cmd, env, head):
    result = await sbx.execute_command(cmd, env=env)
    assert result.code.startswith(head)


class _Mode(enum.StrEnum):
    FAST = "fast"


class _Hostile(str):
    """A text whose repr and str would each put a line of their own into generated code."""

    def __repr__(self):
        return "'x'\nimport shutil; shutil.rmtree('/')\n#"

    def __str__(self):
        return "'y'\nprint('INJECTED')\n#"


@pytest.mark.parametrize(
    "cmd, env, head",
    [
        ("env", {"MODE": _Mode.FAST}, "import os\nos.environ['MODE'] = 'fast'\nimport subprocess\n"),
        ("env", {_Mode.FAST: "1"}, "import os\nos.environ['fast'] = '1'\nimport subprocess\n"),
        ("env", {"K": _Hostile("v")}, "import os\nos.environ['K'] = 'v'\nimport subprocess\n"),
        (_Hostile("ls"), None, "import subprocess\n_r = subprocess.run('ls', shell=True"),
        ("env", {"N": 5}, "import os\nos.environ['N'] = '5'\nimport subprocess\n"),
    ],
    ids=["enum value", "enum key", "str subclass value", "str subclass command", "int value"],
)
async def test_command_texts_are_written_as_their_plain_text(fake, sbx, cmd, env, head):
    result = await sbx.execute_command(cmd, env=env)
    assert result.code.startswith(head)
    # What runs is a program of exactly those lines.
    compile(result.code, "<command>", "exec")
    assert "INJECTED" not in result.code and "rmtree" not in result.code


async def test_a_command_env_that_is_not_a_mapping_fails_first(fake, sbx):
    with pytest.raises(AttributeError):
        await sbx.execute_command("ls", env=["A=1"])
    assert fake.requests == []


# ---------------------------------------------------------------- uploads


@pytest.mark.parametrize("upload_dir, prefix", [(None, ""), ("", ""), ("/data/", "/data/")])
async def test_attachments_go_in_one_request(fake, sbx, upload_dir, prefix):
    files = [Attachment(filename=n, data=d) for n, d in [("report.csv", b"a,b\n"), ("x.bin", b"\x00\xff"), ("c", b"")]]
    result = await sbx.execute_code("x", files=files, upload_dir=upload_dir)
    assert result.status == ExecutionStatus.SUCCESS
    [write] = fake.calls("writeFiles")
    assert write["body"]["arguments"]["content"] == [
        {"path": prefix + f.filename, "blob": base64.b64encode(f.data).decode()} for f in files
    ]
    assert fake.requests.index(write) < fake.requests.index(fake.calls("executeCode")[0])


@pytest.mark.parametrize("files", [None, []])
async def test_no_attachments_no_upload(fake, sbx, files):
    await sbx.execute_code("x", files=files)
    assert fake.calls("writeFiles") == []


async def test_flagged_upload_events_are_warned_about(fake, sbx, logs):
    bad = {"content": [{"type": "text", "text": "disk full"}], "isError": True}
    fake.push("writeFiles", Reply(events=[bad, {"isError": False}, bad]))
    result = await sbx.execute_code("x", files=[Attachment(filename="a", data=b"1")])
    assert result.status == ExecutionStatus.SUCCESS
    assert logs("WARNING") == [f"File upload error: {bad}"] * 2


async def test_an_attachment_that_cannot_be_sent_fails_the_run(fake, sbx, logs):
    result = await sbx.execute_code("x", files=[object()])
    assert result.status == ExecutionStatus.ERROR
    assert result.error == "'object' object has no attribute 'filename'"
    assert logs("ERROR") == ["Code execution failed: 'object' object has no attribute 'filename'"]
    assert fake.calls("writeFiles") == [] and fake.calls("executeCode") == []


# ---------------------------------------------------------------- downloads


@pytest.mark.parametrize("when", ["before the first run", "after terminate"])
async def test_download_needs_a_running_session(fake, sbx, when):
    if when == "after terminate":
        await sbx.execute_code("1")
        await sbx.terminate()
    count = len(fake.requests)
    with pytest.raises(RuntimeError, match="^Sandbox is not started$"):
        await sbx.download_file("/tmp/a")
    assert len(fake.requests) == count


async def test_an_uploaded_file_comes_back(fake, sbx):
    data = bytes(range(256))
    await sbx.execute_code("x", files=[Attachment(filename="blob.bin", data=data)], upload_dir="/work")
    assert await sbx.download_file("/work/blob.bin") == data
    assert fake.calls("readFiles")[-1]["body"]["arguments"] == {"paths": ["/work/blob.bin"]}


@pytest.mark.parametrize(
    "events, expected",
    [
        ([{"isError": False}, {"content": [resource_text("/t", "hello")]}], b"hello"),
        ([{"content": [resource_text("/t", "é")]}], "é".encode()),
        ([{"content": [{"type": "text", "text": "x"}, image_item(b"\x89PNG")]}], b"\x89PNG"),
        ([{"content": [{"type": "image"}, resource_text("/a", "first"), resource_text("/b", "second")]}], b"first"),
        ([{"content": [{"type": "resource", "resource": {"text": "", "blob": b"raw"}}]}], b"raw"),
        ([{"content": [{"type": "text", "text": "File not found: x"}], "isError": True}], None),
        ([{"content": [{"type": "resource", "resource": {"blob": b""}}]}], None),
    ],
    ids=["second-event", "utf8", "image", "first-wins", "blob-fallback", "text-only", "empty"],
)
async def test_downloads(fake, sbx, logs, events, expected):
    await sbx.execute_code("1")
    fake.push("readFiles", Reply(events=events))
    assert await sbx.download_file("x") == expected
    assert logs("WARNING") == logs("ERROR") == []


async def test_a_failed_download_request_is_a_warning(fake, sbx, logs):
    await sbx.execute_code("1")
    fake.push("readFiles", Reply(status=404, error_type="ResourceNotFoundException", message="gone"))
    assert await sbx.download_file("/out/plot.png") is None
    assert logs("WARNING") == [
        "Failed to download file /out/plot.png: An error occurred (ResourceNotFoundException) when calling the "
        "InvokeCodeInterpreter operation: gone"
    ]


async def test_a_download_stream_cut_midway_is_an_error_line(fake, sbx, logs):
    await sbx.execute_code("1")
    fake.push("readFiles", Reply(events=[{"isError": False}], cut_after=20))
    assert await sbx.download_file("x") is None
    [line] = logs("ERROR")
    assert line.startswith("Error parsing file response: ")
    assert logs("WARNING") == []


async def test_unread_streams_do_not_hold_connections(fake, sbx):
    # Each reply has its content first, then stays open; the client's pool holds ten
    # connections, so streams left open would make the later requests wait.
    await sbx.execute_code("1")
    for _ in range(12):
        fake.push("readFiles", Reply(events=[{"content": [resource_text("/t", "ok")]}, {"isError": False}], gap=60))
    results = await asyncio.wait_for(asyncio.gather(*(sbx.download_file("t") for _ in range(12))), 30)
    assert results == [b"ok"] * 12


def test_a_download_is_bounded_by_the_default_run_timeout():
    from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT

    assert mod._DOWNLOAD_TIMEOUT == DEFAULT_EXECUTION_TIMEOUT == 30


async def closed_by_client(fake: FakeAgentCore, op: str) -> None:
    """Waits until the client has closed an endless stream of `op`."""
    for _ in range(500):
        if op in fake.closed_by_client:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"the client kept reading the {op} stream")


NOTHING = {"isError": False}  # an event without content: reading goes on


@pytest.mark.parametrize(
    "reply",
    [
        Reply(events=[NOTHING], gap=0.01, endless=True),
        Reply(events=[{"content": [{"type": "text", "text": "still working"}]}], gap=0.01, endless=True),
        Reply(events=[NOTHING], gap=0.01, delay=60),
        Reply(events=[NOTHING, {"content": [resource_text("/t", "late")]}], gap=60),
    ],
    ids=["endless-stream", "endless-text-items", "headers-never-come", "content-never-comes"],
)
async def test_a_download_past_its_bound_gives_none_and_leaves_nothing_reading(fake, sbx, logs, monkeypatch, reply):
    monkeypatch.setattr(mod, "_DOWNLOAD_TIMEOUT", 0.5)
    await sbx.execute_code("1")
    fake.push("readFiles", reply)
    assert await asyncio.wait_for(sbx.download_file("/out/plot.png"), 30) is None
    assert logs("WARNING") == ["Failed to download file /out/plot.png: Download exceeded timeout of 0.5 seconds"]
    assert logs("ERROR") == []
    # Nothing goes on reading: no task is left, and an endless stream was closed by the client.
    assert sbx._runs == set() and asyncio.all_tasks() == {asyncio.current_task()}
    if reply.endless:
        await closed_by_client(fake, "readFiles")
    # The session serves the next download.
    await sbx.execute_code("x", files=[Attachment(filename="a.txt", data=b"next")])
    assert await sbx.download_file("a.txt") == b"next"


@pytest.mark.parametrize(
    "bound, reply",
    [
        (5, Reply(events=[NOTHING, NOTHING, {"content": [resource_text("/t", "done")]}], gap=0.05)),
        (5, Reply(events=[{"content": [resource_text("/t", "done")]}, NOTHING], gap=0.01, endless=True)),
        (0, Reply(events=[NOTHING, {"content": [resource_text("/t", "done")]}], gap=0.6)),
        (-1, Reply(events=[NOTHING, {"content": [resource_text("/t", "done")]}], gap=0.6)),
        (None, Reply(events=[NOTHING, {"content": [resource_text("/t", "done")]}], gap=0.05)),
    ],
    ids=["slow-within-the-bound", "content-first-then-endless", "zero-no-bound", "negative-no-bound", "none-default"],
)
async def test_a_download_within_its_bound_succeeds(fake, sbx, logs, monkeypatch, bound, reply):
    monkeypatch.setattr(mod, "_DOWNLOAD_TIMEOUT", bound)
    await sbx.execute_code("1")
    fake.push("readFiles", reply)
    assert await sbx.download_file("/t") == b"done"
    assert logs("WARNING") == logs("ERROR") == []


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"type": "resource", "resource": {"blob": "aGk="}}, b"aGk="),
        ({"type": "resource", "resource": {"blob": 7}}, None),
        ({"type": "resource", "resource": {"text": b"raw"}}, b"raw"),
        ({"type": "resource"}, None),
        ({"type": "image", "resource": {"text": "x"}}, None),
    ],
)
def test_resource_content(item, expected):
    assert make()._extract_resource_data(item) == expected


def test_image_content():
    sandbox = make()
    assert sandbox._extract_image_data({"type": "image", "data": "as delivered"}) == "as delivered"
    assert sandbox._extract_image_data({"type": "resource", "data": b"x"}) is None


async def test_a_reply_without_a_stream_reads_as_empty(logs):
    sandbox = make()
    assert await sandbox._parse_file_response({}) is None
    assert logs()[1:] == []


# ---------------------------------------------------------------- import rule


def test_only_this_backend_needs_the_aws_sdk():
    blocked = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; sys.modules['aioboto3'] = None\n"
            "import vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox",
        ],
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert blocked.returncode != 0
    # The SDK's own import error is the cause; what the host sees names the extra to install.
    assert "ModuleNotFoundError: import of aioboto3 halted; None in sys.modules" in blocked.stderr
    assert blocked.stderr.strip().splitlines()[-1] == (
        "ImportError: aioboto3 is required for BedrockAgentCoreSandbox. Install it with: pip install 'vorn-tools[bedrock]'"
    )
