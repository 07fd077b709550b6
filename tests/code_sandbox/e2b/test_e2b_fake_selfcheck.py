"""The real E2B SDK, in debug mode, against the loopback E2B fake."""

from __future__ import annotations

import asyncio
import re

import httpcore
import httpx
import pytest
from e2b.exceptions import (
    AuthenticationException,
    NotEnoughSpaceException,
    NotFoundException,
    SandboxException,
    TimeoutException,
)
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b_code_interpreter import AsyncSandbox, OutputMessage
from support.e2b_fake import (
    FAKE_API_KEY,
    CodeReply,
    CommandReply,
    ExecError,
    LifecycleCall,
)
from support.e2b_fixtures import sdk_has_loop_bound_transport

BINARY = bytes(range(256)) + b"\r\n\n\r\x00tail"


@pytest.fixture
async def sandbox(e2b_fake):
    return await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)


async def test_create_in_debug_mode_is_offline_and_ignores_remote_options(e2b_fake):
    sbx = await AsyncSandbox.create(
        api_key=FAKE_API_KEY,
        domain=None,
        template="my-template",
        timeout=600,
        envs={"SANDBOX_ENV": "1"},
        metadata={"owner": "tests"},
        debug=True,
    )
    assert sbx.sandbox_id == "debug_sandbox_id"
    assert e2b_fake.requests == []
    (call,) = e2b_fake.creates
    assert call.cls is AsyncSandbox and call.args == ()
    assert call.kwargs == {
        "api_key": FAKE_API_KEY,
        "domain": None,
        "template": "my-template",
        "timeout": 600,
        "envs": {"SANDBOX_ENV": "1"},
        "metadata": {"owner": "tests"},
        "debug": True,
    }
    assert await sbx.is_running() is True
    assert [(r.service, r.method, r.path) for r in e2b_fake.requests] == [("envd", "GET", "/health")]


async def test_create_refuses_unknown_keyword_before_any_request(e2b_fake):
    with pytest.raises(TypeError):
        await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True, bogus_option=1)
    assert e2b_fake.requests == []


async def test_scripted_create_failure_reaches_the_caller(e2b_fake):
    e2b_fake.create_error = AuthenticationException("Invalid API key")
    with pytest.raises(AuthenticationException, match="Invalid API key"):
        await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)
    assert len(e2b_fake.creates) == 1


async def test_run_code_streams_outputs_results_and_error(e2b_fake, sandbox):
    e2b_fake.on_code(
        "print('a'); 1/0",
        CodeReply(
            stdout=["a\n", "b\n"],
            stderr=["warning\n"],
            results=["42"],
            error=ExecError("ZeroDivisionError", "division by zero", "Traceback (most recent call last):\n  ...\n"),
        ),
    )
    seen_out: list[OutputMessage] = []
    seen_err: list[OutputMessage] = []

    async def on_stderr(msg: OutputMessage) -> None:  # async callbacks are awaited
        seen_err.append(msg)

    execution = await sandbox.run_code(
        "print('a'); 1/0",
        language="python",
        timeout=12,
        envs={"K": "v"},
        on_stdout=seen_out.append,
        on_stderr=on_stderr,
    )

    assert execution.logs.stdout == ["a\n", "b\n"]
    assert execution.logs.stderr == ["warning\n"]
    assert [str(m) for m in seen_out] == ["a\n", "b\n"]
    assert [(m.line, m.error) for m in seen_err] == [("warning\n", True)]
    assert [r.text for r in execution.results] == ["42"]
    assert execution.text == "42"
    assert (execution.error.name, execution.error.value) == ("ZeroDivisionError", "division by zero")
    assert execution.error.traceback.endswith("...\n")
    assert execution.execution_count == 1

    (run,) = e2b_fake.code_runs
    assert (run.code, run.language, run.env_vars, run.context_id) == ("print('a'); 1/0", "python", {"K": "v"}, None)


async def test_run_code_without_outputs_has_empty_logs(e2b_fake, sandbox):
    execution = await sandbox.run_code("x = 1", language="javascript")
    assert (execution.logs.stdout, execution.logs.stderr, execution.error, execution.results) == ([], [], None, [])
    assert e2b_fake.code_runs[0].language == "javascript"
    assert e2b_fake.code_runs[0].env_vars is None


async def test_run_code_timeout_raises_and_the_sandbox_stays_usable(e2b_fake, sandbox):
    e2b_fake.queue_code(CodeReply(stdout=["started\n"], delay=60))
    seen: list[str] = []
    with pytest.raises(TimeoutException, match="^Execution timed out"):
        await sandbox.run_code("while True: pass", timeout=0.3, on_stdout=lambda m: seen.append(m.line))
    assert seen == ["started\n"]

    e2b_fake.queue_code(CodeReply(stdout=["ok\n"]))
    assert (await sandbox.run_code("print('ok')")).logs.stdout == ["ok\n"]


@pytest.mark.parametrize(
    ("status", "exc_type", "pattern"),
    [
        (502, TimeoutException, "sandbox timeout"),
        (404, NotFoundException, "no such context"),
        (500, SandboxException, "boom"),
    ],
)
async def test_run_code_http_errors_map_to_sdk_exceptions(e2b_fake, sandbox, status, exc_type, pattern):
    e2b_fake.queue_code(CodeReply(status=status, body={404: "no such context", 500: "boom"}.get(status, "bad gateway")))
    with pytest.raises(exc_type, match=pattern):
        await sandbox.run_code("x")


async def test_code_scripts_queue_first_then_latest_matching_rule(e2b_fake, sandbox):
    e2b_fake.on_code(re.compile("^print"), CodeReply(stdout=["rule 1\n"]))
    e2b_fake.on_code(lambda code: "later" in code, CodeReply(stdout=["rule 2\n"]))
    e2b_fake.queue_code(CodeReply(stdout=["queued\n"]))
    outputs = [
        (await sandbox.run_code(code)).logs.stdout for code in ("print('later')", "print('later')", "print(1)", "other")
    ]
    assert outputs == [["queued\n"], ["rule 2\n"], ["rule 1\n"], []]


@pytest.mark.parametrize(
    ("timeout", "expected_ms"),
    [(None, 60000), (120, 120000), (2.5, 2500), (0, None)],
)
async def test_commands_run_success_and_the_deadline_header(e2b_fake, sandbox, timeout, expected_ms):
    e2b_fake.queue_command(CommandReply(stdout="out\n", stderr="note\n"))
    kwargs = {} if timeout is None else {"timeout": timeout}
    result = await sandbox.commands.run("pip install numpy 'pandas>=2'", envs={"A": "1"}, **kwargs)

    assert isinstance(result, CommandResult)
    assert (result.exit_code, result.stdout, result.stderr) == (0, "out\n", "note\n")
    assert not result.error  # "" up to e2b 2.54, None after
    (cmd,) = e2b_fake.commands
    assert cmd.cmd == "pip install numpy 'pandas>=2'"
    assert (cmd.program, cmd.args[:2]) == ("/bin/bash", ["-l", "-c"])
    assert cmd.envs == {"A": "1"}
    assert cmd.timeout_ms == expected_ms
    assert cmd.user is None


async def test_commands_run_nonzero_exit_raises_command_exit_exception(e2b_fake, sandbox):
    e2b_fake.on_command("ls /missing", CommandReply(exit_code=2, stdout="partial", stderr="ls: cannot access\n"))
    with pytest.raises(CommandExitException) as info:
        await sandbox.commands.run("ls /missing")
    exc = info.value
    assert isinstance(exc, SandboxException) and isinstance(exc, CommandResult)
    assert (exc.exit_code, exc.stdout, exc.stderr, exc.error) == (2, "partial", "ls: cannot access\n", "exit status 2")
    assert str(exc) == "Command exited with code 2 and error:\nls: cannot access\n"


async def test_commands_run_past_its_deadline_raises_timeout(e2b_fake, sandbox):
    e2b_fake.queue_command(CommandReply(stdout="working\n", delay=60))
    # The sandbox's deadline ends it up to e2b 2.54, the client's own from 2.55. In between
    # (2.15.3 on) the client also reads the stream with the same timeout, and when it wins the race
    # the raw httpcore ReadTimeout arrives instead (the backend reads it as a timeout too).
    with pytest.raises((TimeoutException, httpcore.ReadTimeout)):
        await sandbox.commands.run("sleep 60", timeout=0.3)


async def test_commands_connect_error_maps_to_sdk_exception(e2b_fake, sandbox):
    e2b_fake.queue_command(CommandReply(connect_error=("unavailable", "sandbox gone")))
    with pytest.raises(TimeoutException, match="sandbox gone"):
        await sandbox.commands.run("true")


async def test_files_write_then_read_back_byte_for_byte(e2b_fake, sandbox):
    info = await sandbox.files.write("/files/data.bin", BINARY)
    assert (info.name, info.path) == ("data.bin", "/files/data.bin")
    (upload,) = e2b_fake.uploads
    assert (upload.path, upload.data, upload.username) == ("/files/data.bin", BINARY, None)

    data = await sandbox.files.read("/files/data.bin", format="bytes")
    assert type(data) is bytearray and bytes(data) == BINARY
    await sandbox.files.write("/files/note.txt", "héllo")
    assert await sandbox.files.read("/files/note.txt") == "héllo"
    assert all(read.from_sdk for read in e2b_fake.reads)


@pytest.mark.parametrize(
    ("status", "exc_type"),
    [(500, SandboxException), (404, NotFoundException), (507, NotEnoughSpaceException)],
)
async def test_files_write_failure_raises(e2b_fake, sandbox, status, exc_type):
    e2b_fake.fail_file("/files/b.txt", status, "disk trouble")
    await sandbox.files.write("/files/a.txt", b"a")
    with pytest.raises(exc_type, match="disk trouble"):
        await sandbox.files.write("/files/b.txt", b"b")
    assert [u.path for u in e2b_fake.uploads] == ["/files/a.txt"]


async def test_files_read_of_missing_path_raises_not_found(e2b_fake, sandbox):
    with pytest.raises(NotFoundException):
        await sandbox.files.read("/nowhere", format="bytes")


async def test_download_url_is_a_plain_envd_files_url(e2b_fake, sandbox):
    e2b_fake.files["/home/user/out dir/plot.png"] = BINARY
    url = sandbox.download_url("/home/user/out dir/plot.png")
    assert url == f"{e2b_fake.envd_url}/files?path=%2Fhome%2Fuser%2Fout%20dir%2Fplot.png"

    async with httpx.AsyncClient(timeout=30.0) as client:
        response = await client.get(url)
    assert response.status_code == httpx.codes.OK and response.content == BINARY
    (read,) = e2b_fake.reads
    assert (read.path, read.from_sdk, read.status) == ("/home/user/out dir/plot.png", False, 200)


async def test_url_only_failure_leaves_the_sdk_read_working(e2b_fake, sandbox):
    e2b_fake.files["/files/x.bin"] = b"payload"
    e2b_fake.fail_file("/files/x.bin", 404, via="url")
    async with httpx.AsyncClient() as client:
        assert (await client.get(sandbox.download_url("/files/x.bin"))).status_code == 404
    assert bytes(await sandbox.files.read("/files/x.bin", format="bytes")) == b"payload"
    assert [(r.from_sdk, r.status) for r in e2b_fake.reads] == [(False, 404), (True, 200)]


async def test_empty_file_downloads_as_empty_body(e2b_fake, sandbox):
    e2b_fake.files["/files/empty"] = b""
    async with httpx.AsyncClient() as client:
        response = await client.get(sandbox.download_url("/files/empty"))
    assert (response.status_code, response.content) == (200, b"")


async def test_set_timeout_and_kill_are_offline_and_recorded(e2b_fake, sandbox):
    assert await sandbox.set_timeout(300) is None
    assert await sandbox.kill() is True
    assert e2b_fake.lifecycle == [
        LifecycleCall("set_timeout", "debug_sandbox_id", 300),
        LifecycleCall("kill", "debug_sandbox_id"),
    ]
    assert e2b_fake.requests == []


async def test_scripted_lifecycle_failures_surface_from_the_sdk(e2b_fake, sandbox):
    e2b_fake.set_timeout_error = SandboxException("lease refused")
    e2b_fake.kill_error = SandboxException("kill refused")
    with pytest.raises(SandboxException, match="lease refused"):
        await sandbox.set_timeout(300)
    with pytest.raises(SandboxException, match="kill refused"):
        await sandbox.kill()


async def test_api_key_never_reaches_the_sandbox_servers(e2b_fake, sandbox):
    e2b_fake.files["/files/out.txt"] = b"x"
    await sandbox.run_code("print(1)", envs={"E": "1"})
    await sandbox.commands.run("true")
    await sandbox.files.write("/files/in.txt", b"data")
    await sandbox.files.read("/files/out.txt")
    async with httpx.AsyncClient() as client:
        await client.get(sandbox.download_url("/files/out.txt"))
    await sandbox.set_timeout(60)
    await sandbox.kill()

    assert {r.service for r in e2b_fake.requests} == {"envd", "code"}
    assert e2b_fake.requests_containing(FAKE_API_KEY) == []
    assert e2b_fake.requests_containing("e2b_fake_api") == []
    for req in e2b_fake.requests:
        assert not {"x-api-key", "x-access-token", "authorization"} & req.headers.keys()
    envd_sdk = [r for r in e2b_fake.requests if r.service == "envd" and "e2b-sandbox-id" in r.headers]
    assert envd_sdk and all(r.headers["e2b-sandbox-id"] == "debug_sandbox_id" for r in envd_sdk)
    assert e2b_fake.unhandled == []


@pytest.mark.skipif(not sdk_has_loop_bound_transport(), reason="this e2b keeps no loop-bound transport")
async def test_transport_singleton_is_shared_and_replaced_after_reset(e2b_fake):
    from e2b.api.client_async import AsyncTransportWithLogger

    first = await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)
    second = await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)
    assert first._transport is second._transport is AsyncTransportWithLogger.singleton

    AsyncTransportWithLogger.singleton = None
    third = await AsyncSandbox.create(api_key=FAKE_API_KEY, debug=True)
    assert third._transport is AsyncTransportWithLogger.singleton is not first._transport
    assert (await third.run_code("x")).error is None
    await first._transport.aclose()


async def test_concurrent_runs_are_answered_independently(e2b_fake, sandbox):
    e2b_fake.on_code("slow", CodeReply(stdout=["slow\n"], delay=0.2))
    e2b_fake.on_code("fast", CodeReply(stdout=["fast\n"]))
    slow, fast = await asyncio.gather(sandbox.run_code("slow"), sandbox.run_code("fast"))
    assert (slow.logs.stdout, fast.logs.stdout) == (["slow\n"], ["fast\n"])
