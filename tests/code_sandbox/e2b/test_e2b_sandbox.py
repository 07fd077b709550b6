"""E2BSandbox driven through the real E2B SDK (debug mode) against the loopback E2B fake."""

from __future__ import annotations

import asyncio
import logging
import shlex
from importlib.metadata import version

import pytest
from e2b.exceptions import AuthenticationException, SandboxException
from e2b_code_interpreter import AsyncSandbox
from packaging.version import Version
from support.e2b_fake import FAKE_API_KEY, CodeReply, CommandReply, ExecError, LifecycleCall
from support.e2b_fixtures import sdk_has_loop_bound_transport
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus

LOGGER = "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox"
BINARY = bytes(range(256)) + b"\r\n\x00tail"
S, E, T = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT
# The e2b extra admits two lines of the E2B libraries: 2.14.1-2.19 and the current one from 2.55.1.
CURRENT_LINE = Version(version("e2b")) >= Version("2.55.1")


@pytest.fixture
def warnings(caplog):
    """The warning texts this module logs, in order."""
    caplog.set_level(logging.DEBUG)

    def texts() -> list[str]:
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]

    return texts


@pytest.fixture
async def sandbox(e2b_fake):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    yield sbx
    await sbx.terminate()


# ---------------------------------------------------------------- creation


async def test_create_hands_its_options_to_the_provider(e2b_fake, warnings):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, metadata={"owner": "tests"}, debug=True)

    (call,) = e2b_fake.creates
    assert call.cls is AsyncSandbox and call.args == ()
    assert call.kwargs == {
        "api_key": FAKE_API_KEY,
        "domain": None,
        "template": None,
        "metadata": {"owner": "tests"},
        "debug": True,
    }
    assert type(sbx) is E2BSandbox and sbx.language == "python"
    assert isinstance(sbx.sandbox, AsyncSandbox)
    assert (sbx.files, sbx.commands) == (sbx.sandbox.files, sbx.sandbox.commands)
    assert sbx.additional_packages == [] and e2b_fake.commands == []
    assert sbx.sandbox_id == "debug_sandbox_id"
    # The key goes to the provider only: not kept on the instance, never sent to the sandbox.
    assert FAKE_API_KEY not in repr(vars(sbx))
    assert e2b_fake.requests_containing(FAKE_API_KEY) == []
    assert warnings() == []


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"bogus_option": 1}, TypeError),  # the provider refuses an unknown option before any request
        ({"api_key": "again"}, TypeError),  # a repeated named option is a call error
    ],
)
async def test_create_refuses_bad_keywords(e2b_fake, kwargs, error):
    with pytest.raises(error):
        await E2BSandbox.create(FAKE_API_KEY, debug=True, **kwargs)
    assert e2b_fake.requests == []


async def test_create_failure_of_the_provider_reaches_the_caller(e2b_fake):
    e2b_fake.create_error = AuthenticationException("Invalid API key")
    with pytest.raises(AuthenticationException, match="Invalid API key"):
        await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True, additional_packages=["numpy"])
    assert e2b_fake.commands == []


async def test_create_builds_the_class_it_is_called_on(e2b_fake):
    class Mine(E2BSandbox):
        def __init__(self, language="python"):
            super().__init__(language=language)
            self.made_with = language

    sbx = await Mine.create(api_key=FAKE_API_KEY, language="Python3", debug=True)
    assert type(sbx) is Mine and sbx.made_with == "Python3"


@pytest.mark.parametrize("language", ["python", "Python3", "python3.11", "py", "PY"])
async def test_create_installs_packages_for_python(e2b_fake, language):
    packages = ["numpy", "pandas>=2"]
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, language=language, additional_packages=packages, debug=True)

    (cmd,) = e2b_fake.commands
    assert cmd.cmd == "pip install numpy 'pandas>=2'"
    assert cmd.timeout_ms == 120_000
    assert sbx.additional_packages == packages


@pytest.mark.parametrize(
    "language, packages",
    [("javascript", ["numpy"]), ("py3", ["numpy"]), ("cpython", ["numpy"]), ("python", None), ("python", [])],
)
async def test_create_installs_nothing_otherwise(e2b_fake, language, packages):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, language=language, additional_packages=packages, debug=True)
    assert e2b_fake.commands == []
    if packages:
        assert sbx.additional_packages is packages
    else:
        assert sbx.additional_packages == [] and sbx.additional_packages is not packages


@pytest.mark.parametrize(
    "names, command",
    [
        (["requests==2.31", "a_b@c%d+e=f:g,h./i-j"], "pip install requests==2.31 a_b@c%d+e=f:g,h./i-j"),
        (["it's"], "pip install 'it'\"'\"'s'"),
        (["two words"], "pip install 'two words'"),
        ([""], "pip install ''"),
        (["numpy; rm -rf /", "$(id)", "`id`", "a\nb", "ünï"], None),  # checked against shlex below
    ],
)
async def test_each_package_name_is_one_shell_word(e2b_fake, names, command):
    await E2BSandbox.create(api_key=FAKE_API_KEY, additional_packages=names, debug=True)

    (cmd,) = e2b_fake.commands
    assert cmd.cmd == (command or "pip install " + " ".join(shlex.quote(n) for n in names))
    assert shlex.split(cmd.cmd) == ["pip", "install", *names]


@pytest.mark.parametrize(
    "reply, packages, said",
    [
        # The real library raises for a non-zero exit: that is the failed installation.
        (CommandReply(exit_code=1, stderr="ERROR: No matching distribution\n"), ["nopkg"], "No matching distribution"),
        (CommandReply(connect_error=("unavailable", "sandbox gone")), ["numpy"], "sandbox gone"),
        # Ours: the whole text is known.
        (None, ["numpy", 5], "package name must be str, not int"),
        (None, [None], "package name must be str, not NoneType"),
    ],
)
async def test_failed_installation_is_logged_and_the_sandbox_stays_live(e2b_fake, warnings, reply, packages, said):
    if reply is not None:
        e2b_fake.queue_command(reply)
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, additional_packages=packages, debug=True)

    (text,) = warnings()
    assert text.startswith("Failed to install dependencies: ") and said in text  # the SDK's words around it
    if reply is None:
        assert text == f"Failed to install dependencies: {said}"
    assert len(e2b_fake.commands) == (1 if reply is not None else 0)
    assert (await sbx.execute_command("true")).status is S


async def test_cancelled_creation_shuts_the_new_sandbox_down(e2b_fake):
    e2b_fake.queue_command(CommandReply(delay=30))
    task = asyncio.ensure_future(E2BSandbox.create(api_key=FAKE_API_KEY, additional_packages=["numpy"], debug=True))
    for _ in range(500):
        if e2b_fake.commands:
            break
        await asyncio.sleep(0.01)
    assert e2b_fake.commands, "the installation never started"
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_fake.lifecycle == [LifecycleCall("kill", "debug_sandbox_id")]


async def test_failing_constructor_of_a_derived_class_shuts_the_sandbox_down(e2b_fake):
    class Broken(E2BSandbox):
        def __init__(self, language="python"):
            raise ValueError("bad subclass")

    with pytest.raises(ValueError, match="bad subclass"):
        await Broken.create(api_key=FAKE_API_KEY, debug=True)
    assert e2b_fake.lifecycle == [LifecycleCall("kill", "debug_sandbox_id")]


# ---------------------------------------------------------------- code


async def test_code_run_with_outputs_and_an_error(e2b_fake, sandbox):
    e2b_fake.queue_code(
        CodeReply(
            stdout=["a\n", "b\n"],
            stderr=["warning\n"],
            error=ExecError(
                "ZeroDivisionError", "division by zero", 'Traceback (most recent call last):\n  File "<cell>", line 1\n'
            ),
        )
    )
    result = await sandbox.execute_code("print('a'); print('b'); 1/0")

    error = 'Traceback (most recent call last):\n  File "<cell>", line 1\n\nZeroDivisionError: division by zero'
    assert result.status is E
    assert (result.stdout, result.stderr, result.error, result.text) == ("a\nb\n", "warning\n", error, error)
    assert result.code == "print('a'); print('b'); 1/0"
    assert result.exit_code == 1 and isinstance(result.duration_ms, int) and result.duration_ms >= 0
    (run,) = e2b_fake.code_runs
    assert (run.code, run.language, run.env_vars) == ("print('a'); print('b'); 1/0", "python", None)


async def test_code_run_success_keeps_stderr_out_of_the_text(e2b_fake, sandbox):
    e2b_fake.queue_code(CodeReply(stdout=["42\n"], stderr=["DeprecationWarning\n"], results=["42"]))
    result = await sandbox.execute_code("print(42)")
    assert (result.status, result.text, result.stdout, result.stderr, result.error, result.exit_code) == (
        S,
        "42\n",
        "42\n",
        "DeprecationWarning\n",
        "",
        0,
    )


async def test_code_run_without_output(e2b_fake, sandbox):
    result = await sandbox.execute_code("x = 1")
    assert (result.status, result.stdout, result.stderr, result.text) == (S, "", "", "")


@pytest.mark.parametrize("env", [None, {}, {"K": "v"}])
async def test_code_run_language_and_env_reach_the_sandbox(e2b_fake, env):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, language="Python3", debug=True)
    await sbx.execute_code("x", env=env)
    (run,) = e2b_fake.code_runs
    assert (run.language, run.env_vars) == ("Python3", env)  # the language as given, not lower-cased


async def test_output_callbacks_receive_text_and_may_be_async(e2b_fake, sandbox):
    e2b_fake.queue_code(CodeReply(stdout=["one\n", "two\n"], stderr=["err\n"]))
    out: list = []
    err: list = []

    async def on_stderr(text):
        err.append(text)

    await sandbox.execute_code("x", on_stdout=out.append, on_stderr=on_stderr)
    assert out == ["one\n", "two\n"] and err == ["err\n"]
    assert all(type(t) is str for t in out + err)


async def test_code_run_timeout_is_a_timeout_result(e2b_fake, sandbox):
    e2b_fake.queue_code(CodeReply(stdout=["started\n"], delay=30))
    result = await sandbox.execute_code("while True: pass", timeout=1)

    assert result.status is T
    assert result.error and result.text == result.error
    assert (result.stdout, result.stderr, result.exit_code) == ("", "", 1)
    assert result.duration_ms >= 900
    # The sandbox stays usable.
    assert (await sandbox.execute_code("x")).status is S


async def test_a_run_that_keeps_printing_is_bounded_as_the_sdk_line_bounds_it(e2b_fake, sandbox):
    # The bound is the E2B library's. Up to e2b 2.19 it counts the silence between outputs only;
    # from 2.55 it is a deadline on the whole run (twice the timeout up to 2.64, then the timeout).
    e2b_fake.queue_code(CodeReply(tick=0.1, delay=2.5))
    seen: list[str] = []
    result = await sandbox.execute_code("while True: print('tick')", timeout=1, on_stdout=seen.append)

    if CURRENT_LINE:
        assert result.status is T and result.error and (result.stdout, result.stderr) == ("", "")
    else:
        assert result.status is S and result.stdout == "tick\n" * len(seen)
    assert seen and set(seen) == {"tick\n"}  # what it printed reached the callback either way


async def test_a_command_that_keeps_printing_is_stopped_at_its_timeout(e2b_fake, sandbox):
    e2b_fake.queue_command(CommandReply(tick=0.1, delay=3))
    result = await sandbox.execute_command("yes", timeout=0.5)  # run to its end, it would succeed
    assert result.status is T and result.error and (result.stdout, result.stderr) == ("", "")


@pytest.mark.parametrize(
    "reply, status, said",
    [
        (CodeReply(status=502, body="bad gateway"), T, ""),  # the SDK reads a 502 as a sandbox timeout
        (CodeReply(status=500, body="boom"), E, "boom"),
    ],
)
async def test_provider_errors_become_results(e2b_fake, sandbox, warnings, reply, status, said):
    e2b_fake.queue_code(reply)
    result = await sandbox.execute_code("x")
    assert result.status is status and (result.stdout, result.stderr) == ("", "")
    assert result.error and said in result.error and result.text == result.error  # the SDK's words around it
    assert warnings() == []


async def test_cancelled_code_run_passes_the_cancellation_on(e2b_fake, sandbox):
    e2b_fake.queue_code(CodeReply(stdout=["started\n"], delay=30))
    started = asyncio.Event()
    task = asyncio.ensure_future(sandbox.execute_code("x", timeout=0, on_stdout=lambda _: started.set()))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---------------------------------------------------------------- uploads


@pytest.mark.parametrize(
    "filename, upload_dir, path",
    [
        ("a.csv", None, "/files/a.csv"),
        ("a.csv", "/data/", "/data/a.csv"),
        ("a.csv", "", "a.csv"),
        ("tools/x.py", None, "/files/tools/x.py"),
    ],
)
async def test_attachments_are_uploaded_byte_for_byte(e2b_fake, sandbox, filename, upload_dir, path):
    await sandbox.execute_code("x", files=[Attachment(filename=filename, data=BINARY)], upload_dir=upload_dir)
    (upload,) = e2b_fake.uploads
    assert (upload.path, upload.data) == (path, BINARY)


async def test_attachments_are_uploaded_again_on_every_run(e2b_fake, sandbox):
    files = [Attachment(filename="a.txt", data=b"a"), Attachment(filename="b.txt", data=b"b")]
    await sandbox.execute_code("x", files=files)
    await sandbox.execute_code("y", files=files)
    assert [u.path for u in e2b_fake.uploads] == ["/files/a.txt", "/files/b.txt"] * 2


async def test_failed_upload_is_logged_and_skipped(e2b_fake, sandbox, warnings):
    e2b_fake.fail_file("/files/b.txt", 500, "disk trouble")
    files = [
        Attachment(filename="a.txt", data=b"first-content"),
        Attachment(filename="b.txt", data=b"second-content"),
        object(),  # not an attachment at all
        Attachment(filename="c.txt", data=b"third-content"),
    ]
    result = await sandbox.execute_code("x", files=files)

    assert result.status is S and len(e2b_fake.code_runs) == 1
    assert [u.path for u in e2b_fake.uploads] == ["/files/a.txt", "/files/c.txt"]
    assert warnings() == [
        "Failed to upload file b.txt: 500: disk trouble",
        "Failed to upload file None: 'object' object has no attribute 'filename'",
    ]


async def test_attachment_list_that_cannot_be_walked_is_an_error_result(e2b_fake, sandbox, warnings):
    result = await sandbox.execute_code("x", files=5)
    assert (result.status, result.error) == (E, "'int' object is not iterable")
    assert e2b_fake.code_runs == [] and warnings() == []


# ---------------------------------------------------------------- commands


@pytest.mark.parametrize(
    "timeout, timeout_ms",
    [(None, 30_000), (12, 12_000), (2.5, 2_500), (0, None), (-5, None)],
)
async def test_command_timeout_reaches_the_sandbox(e2b_fake, sandbox, timeout, timeout_ms):
    await sandbox.execute_command("true", timeout=timeout)
    (cmd,) = e2b_fake.commands
    assert cmd.timeout_ms == timeout_ms  # 0 is sent as no deadline at all


@pytest.mark.parametrize(
    "reply, status, stdout, stderr, error",
    [
        (CommandReply(stdout="out\n", stderr="note\n"), S, "out\n", "note\n", ""),
        (
            CommandReply(exit_code=2, stdout="partial\n", stderr="ls: cannot access\n"),
            E,
            "partial\n",
            "ls: cannot access\n",
            "ls: cannot access\n",
        ),
        (CommandReply(exit_code=3, stdout="only out\n"), E, "only out\n", "", ""),
    ],
)
async def test_command_exit_status_decides_the_result(e2b_fake, sandbox, reply, status, stdout, stderr, error):
    e2b_fake.queue_command(reply)
    result = await sandbox.execute_command("ls /x", env={"A": "1"})

    assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.text == (error or stdout)
    assert result.exit_code == (0 if status is S else 1) and result.code == "ls /x"
    (cmd,) = e2b_fake.commands
    assert (cmd.cmd, cmd.envs) == ("ls /x", {"A": "1"})


async def test_command_past_its_deadline_is_a_timeout_result(e2b_fake, sandbox):
    e2b_fake.queue_command(CommandReply(stdout="working\n", delay=30))
    result = await sandbox.execute_command("sleep 60", timeout=0.3)
    assert result.status is T and result.error and result.text == result.error
    assert (result.stdout, result.stderr) == ("", "")


async def test_command_provider_error_is_an_error_result(e2b_fake, sandbox):
    e2b_fake.queue_command(CommandReply(connect_error=("internal", "envd broke")))
    result = await sandbox.execute_command("true")
    assert result.status is E and "envd broke" in result.error  # after the code's name, in the SDK's spelling


async def test_command_does_not_need_the_filesystem_handle(e2b_fake, sandbox):
    sandbox.files = None
    assert (await sandbox.execute_command("true")).status is S
    with pytest.raises(RuntimeError, match="^Sandbox is not initialized$"):
        await sandbox.execute_code("x")


# ---------------------------------------------------------------- downloads


async def test_download_goes_through_the_url(e2b_fake, sandbox, warnings):
    e2b_fake.files["/home/user/out dir/plot.png"] = BINARY
    assert await sandbox.download_file("/home/user/out dir/plot.png") == BINARY
    assert [(r.path, r.from_sdk) for r in e2b_fake.reads] == [("/home/user/out dir/plot.png", False)]
    assert warnings() == []


async def test_empty_body_from_the_url_is_returned_without_a_file_read(e2b_fake, sandbox):
    e2b_fake.files["/files/empty"] = b""
    assert await sandbox.download_file("/files/empty") == b""
    assert [r.from_sdk for r in e2b_fake.reads] == [False]


@pytest.mark.parametrize("status", [404, 206])  # only 200 counts: another 2xx is no success either
async def test_url_refused_falls_back_to_the_file_read(e2b_fake, sandbox, warnings, status):
    e2b_fake.files["/files/x.bin"] = BINARY
    e2b_fake.fail_file("/files/x.bin", status, via="url")
    data = await sandbox.download_file("/files/x.bin")
    assert type(data) is bytes and data == BINARY
    assert [(r.from_sdk, r.status) for r in e2b_fake.reads] == [(False, status), (True, 200)]
    assert warnings() == [f"URL download for /files/x.bin returned status {status}"]


async def test_both_ways_failing_logs_twice_and_gives_none(e2b_fake, sandbox, warnings):
    assert await sandbox.download_file("/nowhere") is None
    assert warnings() == [
        "URL download for /nowhere returned status 404",
        "Failed to download file /nowhere: path '/nowhere' does not exist",
    ]


# ---------------------------------------------------------------- lease, identity, shutdown, transport


async def test_lease_renewal_reaches_the_provider(e2b_fake, sandbox, warnings):
    assert await sandbox.set_timeout(300) is None
    assert e2b_fake.lifecycle == [LifecycleCall("set_timeout", "debug_sandbox_id", 300)]
    e2b_fake.set_timeout_error = SandboxException("lease refused")
    assert await sandbox.set_timeout(300) is None
    assert warnings() == ["Failed to set sandbox timeout to 300s: lease refused"]


async def test_terminate_kills_once_and_clears_the_handles(e2b_fake, warnings):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    await sbx.terminate()
    await sbx.terminate()
    assert e2b_fake.lifecycle == [LifecycleCall("kill", "debug_sandbox_id")]
    assert (sbx.sandbox, sbx.files, sbx.commands, sbx.sandbox_id) == (None, None, None, None)
    assert warnings() == []


@pytest.mark.parametrize(
    "error, raises, logged",
    [
        (SandboxException("kill refused"), None, ["Error during sandbox shutdown: kill refused"]),
        (asyncio.CancelledError(), asyncio.CancelledError, []),
    ],
)
async def test_terminate_clears_the_handles_whatever_the_kill_does(e2b_fake, warnings, error, raises, logged):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    e2b_fake.kill_error = error
    if raises is None:
        await sbx.terminate()
    else:
        with pytest.raises(raises):
            await sbx.terminate()
    assert (sbx.sandbox, sbx.files, sbx.commands) == (None, None, None)
    assert warnings() == logged


@pytest.mark.parametrize("operation", ["execute_code", "execute_command", "download_file"])
async def test_terminated_sandbox_refuses_work(e2b_fake, warnings, operation):
    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    await sbx.terminate()
    with pytest.raises(RuntimeError, match="^Sandbox is not initialized$"):
        await getattr(sbx, operation)("x")
    assert warnings() == []


@pytest.mark.skipif(not sdk_has_loop_bound_transport(), reason="this e2b keeps no loop-bound transport")
async def test_transport_reset_gives_the_next_sandbox_a_fresh_transport(e2b_fake):
    from e2b.api.client_async import AsyncTransportWithLogger

    first = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    old = AsyncTransportWithLogger.singleton
    assert old is not None
    assert E2BSandbox.reset_transport_singleton() is None
    assert AsyncTransportWithLogger.singleton is None
    second = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    assert AsyncTransportWithLogger.singleton not in (None, old)
    assert (await second.execute_code("x")).status is S
    first.reset_transport()  # the instance form reaches the same override
    assert AsyncTransportWithLogger.singleton is None
    await old.aclose()


@pytest.mark.skipif(sdk_has_loop_bound_transport(), reason="this e2b keeps one process-wide transport")
async def test_transport_reset_is_a_quiet_no_op_on_later_sdks(e2b_fake, sandbox, warnings):
    import e2b.api.client_async as client_async

    # 2.15.2 to 2.54 keep one transport per event loop in this class; later releases have none.
    cls = getattr(client_async, "AsyncTransportWithLogger", None)
    state = dict(vars(cls)) if cls is not None else None
    assert E2BSandbox.reset_transport_singleton() is None
    sandbox.reset_transport()
    assert (dict(vars(cls)) if cls is not None else None) == state
    assert (await sandbox.execute_code("x")).status is S
    assert warnings() == []


# ---------------------------------------------------------------- what reaches the log


async def test_no_key_signed_url_or_file_content_reaches_the_log(e2b_fake, caplog):
    caplog.set_level(logging.DEBUG)
    secret = b"FILE-CONTENT-7d1e"
    e2b_fake.fail_file("/files/in.bin", 500, "refused")
    e2b_fake.files["/files/out.bin"] = secret
    e2b_fake.fail_file("/files/out.bin", 403, via="url")
    e2b_fake.queue_command(CommandReply(exit_code=1, stderr="pip failed\n"))
    e2b_fake.set_timeout_error = SandboxException("lease refused")
    e2b_fake.kill_error = SandboxException("kill refused")

    sbx = await E2BSandbox.create(api_key=FAKE_API_KEY, additional_packages=["numpy"], debug=True)
    await sbx.execute_code("x", files=[Attachment(filename="in.bin", data=secret)], env={"TOKEN": "env-secret-9"})
    await sbx.execute_command("true", env={"TOKEN": "env-secret-9"})
    assert await sbx.download_file("/files/out.bin") == secret
    await sbx.set_timeout(60)
    await sbx.terminate()

    ours = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(ours) == 5  # install, upload, URL status, lease, shutdown
    everything = "\n".join(r.getMessage() for r in caplog.records)
    for needle in (FAKE_API_KEY, secret.decode(), "env-secret-9"):
        assert needle not in everything
