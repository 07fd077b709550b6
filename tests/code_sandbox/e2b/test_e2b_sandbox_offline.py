"""E2BSandbox over stand-ins made from the real E2B classes (create_autospec: a wrong
keyword fails), for the provider behaviours the loopback fake cannot produce."""

from __future__ import annotations

import asyncio
import gc
import logging
import subprocess
import sys
from unittest.mock import AsyncMock, MagicMock, call, create_autospec

import httpcore
import httpx
import pytest
from e2b.exceptions import SandboxException
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b_code_interpreter import AsyncSandbox
from e2b_code_interpreter.models import Execution, ExecutionError, Logs
from support.awaiting import await_refusal
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox import e2b_sandbox
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import CodeInterpreterSandbox

LOGGER = "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox"
S, E, T = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def sbx():
    """An instance over autospec stand-ins of the SDK's sandbox, filesystem and commands."""
    sandbox = E2BSandbox()
    remote = create_autospec(AsyncSandbox, instance=True)
    remote.sandbox_id = "sbx-1"
    remote.run_code.return_value = Execution()
    remote.download_url.return_value = 5  # neither text nor awaitable unless a test says so
    sandbox.sandbox = remote
    sandbox.files = create_autospec(Filesystem, instance=True)
    sandbox.files.read.return_value = bytearray(b"from read")
    sandbox.commands = create_autospec(Commands, instance=True)
    sandbox.commands.run.return_value = CommandResult(stderr="", stdout="", exit_code=0, error="")
    return sandbox


# ---------------------------------------------------------------- the module and the class


def test_module_surface():
    assert e2b_sandbox.__doc__ == "E2B Sandbox implementation."
    assert e2b_sandbox.logger is logging.getLogger(LOGGER)
    assert e2b_sandbox._SANDBOX_NOT_INITIALIZED_MSG == "Sandbox is not initialized"
    assert issubclass(E2BSandbox, CodeInterpreterSandbox)
    assert E2BSandbox.__doc__.startswith("Implementation of Sandbox interface for E2B.")
    assert [n for n in vars(E2BSandbox) if not n.startswith("__") and n != "_abc_impl" or n == "__init__"] == [
        "__init__",
        "create",
        "execute_code",
        "_format_execution_error",
        "execute_command",
        "set_timeout",
        "sandbox_id",
        "reset_transport_singleton",
        "terminate",
        "download_file",
        "_download_via_url",
        "_install_language_dependencies",
        "_upload_files",
    ]
    assert "reset_transport" not in vars(E2BSandbox)  # inherited unchanged


# Imports the backend with the installed releases of the E2B libraries read as the arguments say.
PAIR_PROGRAM = """\
import importlib.metadata, sys
releases = {"e2b-code-interpreter": sys.argv[1], "e2b": sys.argv[2]}
installed = importlib.metadata.version
importlib.metadata.version = lambda name: releases.get(name) or installed(name)
try:
    import vorn_tools.code_interpreter.code_sandbox.e2b_sandbox
except ImportError as error:
    print(type(error).__name__, "|", error)
else:
    print("imported")
"""


@pytest.mark.parametrize(
    ("interpreter", "e2b", "refused"),
    [
        ("2.6.0", "2.14.1", False),
        ("2.6.0", "2.19.0", False),
        ("2.6.0", "2.37.0", False),  # the last e2b with the sandbox's `_transport`, which 2.6.0 reaches
        ("2.6.0", "2.38.0", True),
        ("2.6.0", "2.55.1", True),
        ("2.6.0", "2.67.1", True),
        ("2.10.5", "2.55.1", True),
        ("2.11.0", "2.55.1", False),
        ("2.11.9", "2.67.1", False),
        ("2.11.9", "3.0.0rc1", False),
    ],
)
def test_a_pair_of_e2b_libraries_that_fails_every_run_is_refused_at_import(interpreter, e2b, refused):
    run = subprocess.run(
        [sys.executable, "-c", PAIR_PROGRAM, interpreter, e2b], capture_output=True, text=True, timeout=60, check=True
    )
    expected = (
        f"ImportError | e2b-code-interpreter {interpreter} does not work with e2b {e2b}: every run would fail. "
        "The E2B backend works with e2b-code-interpreter 2.6.0 and e2b 2.14.1 to 2.19, or "
        "e2b-code-interpreter 2.11 or later and e2b 2.55.1 or later. "
        "Install them with: pip install 'e2b-code-interpreter>=2.11,<3'"
    )
    assert run.stdout.strip() == (expected if refused else "imported")


def test_constructor_starts_nothing():
    sandbox = E2BSandbox()
    assert (sandbox.language, sandbox.additional_packages) == ("python", [])
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    assert E2BSandbox(language="javascript").language == "javascript"
    assert E2BSandbox().additional_packages is not sandbox.additional_packages


async def test_command_options_are_keyword_only(sbx):
    with pytest.raises(TypeError):
        await sbx.execute_command("ls", {"A": "1"})


# ---------------------------------------------------------------- not initialised


@pytest.mark.parametrize(
    "operation, args",
    [("execute_code", ("x",)), ("execute_command", ("ls",)), ("download_file", ("/files/a",))],
)
async def test_work_without_a_sandbox_raises(warnings, operation, args):
    with pytest.raises(RuntimeError, match="^Sandbox is not initialized$"):
        await getattr(E2BSandbox(), operation)(*args)
    assert warnings() == []


async def test_lifecycle_without_a_sandbox_does_nothing(warnings):
    sandbox = E2BSandbox()
    assert await sandbox.set_timeout(300) is None
    assert await sandbox.terminate() is None
    assert await sandbox._install_language_dependencies() is None
    assert await sandbox._download_via_url("/files/a") is None
    assert sandbox.sandbox_id is None
    assert warnings() == []


# ---------------------------------------------------------------- code runs


@pytest.mark.parametrize(
    "kwargs, options",
    [
        ({}, {"timeout": 30}),
        ({"timeout": 12}, {"timeout": 12}),
        ({"timeout": 0}, {"timeout": 0}),  # no limit is 0 for the provider
        ({"timeout": -5}, {"timeout": 0}),
        ({"env": None}, {"timeout": 30}),
        ({"env": {}}, {"timeout": 30, "envs": {}}),
        ({"on_stdout": None, "on_stderr": None}, {"timeout": 30}),
        ({"request_timeout": 1, "context": "c", "anything": 2}, {"timeout": 30}),  # further keywords go nowhere
    ],
)
async def test_run_options_handed_to_the_provider(sbx, kwargs, options):
    await sbx.execute_code("print(1)", **kwargs)
    assert sbx.sandbox.run_code.call_args == call("print(1)", language="python", **options)


async def test_callbacks_are_handed_on_as_text_callbacks(sbx):
    seen = []

    async def run_code(code, **options):
        from e2b_code_interpreter.models import OutputMessage

        options["on_stdout"](OutputMessage("out\n", 1, False))
        await options["on_stderr"](OutputMessage("err\n", 2, True))
        return Execution()

    async def on_stderr(text):
        seen.append(("err", text))

    sbx.sandbox.run_code.side_effect = run_code
    await sbx.execute_code("x", on_stdout=lambda t: seen.append(("out", t)), on_stderr=on_stderr)
    assert seen == [("out", "out\n"), ("err", "err\n")]


@pytest.mark.parametrize(
    "stdout, expected",
    [
        (["a", "b"], "a\nb"),
        (["a\n", "b\n"], "a\nb\n"),  # chunks that keep their line ends are not spaced out
        (["a\n", "b", "c"], "a\nb\nc"),
        (["", "x"], "\nx"),
        ([], ""),
    ],
)
async def test_output_chunks_make_one_text(sbx, stdout, expected):
    sbx.sandbox.run_code.return_value = Execution(logs=Logs(stdout=stdout, stderr=list(stdout)))
    result = await sbx.execute_code("x")
    assert (result.stdout, result.stderr, result.text) == (expected, expected, expected)


async def test_unreadable_execution_is_an_error_result(sbx, warnings):
    sbx.sandbox.run_code.return_value = Execution(logs=Logs(stdout=[1, 2]))
    result = await sbx.execute_code("x")
    assert result.status is E and "expected str instance" in result.error
    assert warnings() == []


_TB = 'Traceback (most recent call last):\n  File "<cell>", line 1\n'


@pytest.mark.parametrize(
    "error, text",
    [
        (None, ""),
        (ExecutionError("ZeroDivisionError", "division by zero", _TB), _TB + "\nZeroDivisionError: division by zero"),
        (ExecutionError("", "only value", ""), "only value"),
        (ExecutionError("NameOnly", "", ""), "NameOnly"),
        (ExecutionError("KeyError", "missing:", ""), "KeyError: missing"),
        (ExecutionError("", "", "  \n  trace only \n"), "trace only"),
        (ExecutionError(" ", " : ", "tb\n"), "tb"),
        (ExecutionError("", "", ""), "ExecutionError(name='', value='', traceback='')"),
    ],
)
async def test_execution_error_text(sbx, error, text):
    assert E2BSandbox._format_execution_error(error) == text
    sbx.sandbox.run_code.return_value = Execution(error=error)
    result = await sbx.execute_code("x")
    assert (result.status, result.error, result.text) == (E if error else S, text, text)


# ---------------------------------------------------------------- commands


@pytest.mark.parametrize(
    "kwargs, options",
    [
        ({}, {"timeout": 30}),
        ({"timeout": 2.5, "env": {"A": "1"}}, {"timeout": 2.5, "envs": {"A": "1"}}),
        ({"timeout": 0, "env": {}}, {"timeout": 0, "envs": {}}),
    ],
)
async def test_command_options_handed_to_the_provider(sbx, kwargs, options):
    await sbx.execute_command("ls -l", **kwargs)
    assert sbx.commands.run.call_args == call("ls -l", **options)


@pytest.mark.parametrize(
    "result, status, stdout, stderr, error",
    [
        # A provider that returns a failed result instead of raising is read the same way.
        (
            CommandResult(stderr="bad\n", stdout="out\n", exit_code=1, error="exit status 1"),
            E,
            "out\n",
            "bad\n",
            "bad\n",
        ),
        (CommandResult(stderr=None, stdout=None, exit_code=7, error=None), E, "", "", ""),
        (CommandResult(stderr=None, stdout="ok", exit_code=0, error=None), S, "ok", "", ""),
    ],
)
async def test_command_results_as_returned(sbx, result, status, stdout, stderr, error):
    sbx.commands.run.return_value = result
    r = await sbx.execute_command("x")
    assert (r.status, r.stdout, r.stderr, r.error) == (status, stdout, stderr, error)


class _Silent(Exception):
    """An error without a text of its own."""


@pytest.mark.parametrize(
    "error, status, text",
    [
        # e2b 2.15.3-2.19: a silent command's stream times out on the client before the
        # sandbox's deadline arrives, and httpcore's ReadTimeout comes through unconverted.
        (httpcore.ReadTimeout(), T, "httpcore.ReadTimeout"),
        (httpx.ReadTimeout("read timed out"), T, "read timed out"),
        (_Silent(), E, f"{__name__}._Silent"),
    ],
)
async def test_raw_failures_of_a_command_have_a_status_and_a_text(sbx, error, status, text):
    sbx.commands.run.side_effect = error
    result = await sbx.execute_command("sleep 60", timeout=1)
    assert (result.status, result.error, result.text, result.stdout) == (status, text, text, "")


# ---------------------------------------------------------------- installation


async def test_installation_call(sbx, warnings):
    sbx.additional_packages = ["numpy", "pandas>=2"]
    await sbx._install_language_dependencies()
    assert sbx.commands.run.call_args_list == [call("pip install numpy 'pandas>=2'", timeout=120)]
    # Only a raising call counts as a failure: a returned exit status is not looked at.
    sbx.commands.run.return_value = CommandResult(stderr="x", stdout="", exit_code=1, error="exit status 1")
    await sbx._install_language_dependencies()
    assert warnings() == []


# ---------------------------------------------------------------- downloads


async def test_awaitable_download_url_is_awaited(e2b_fake, sbx, warnings):
    e2b_fake.files["/files/a.bin"] = b"\x00via url\xff"
    sbx.sandbox.download_url = AsyncMock(return_value=f"{e2b_fake.envd_url}/files?path=%2Ffiles%2Fa.bin")
    assert await sbx.download_file("/files/a.bin") == b"\x00via url\xff"
    sbx.files.read.assert_not_called()
    assert warnings() == []


@pytest.mark.parametrize(
    "setup, warning",
    [
        (lambda remote: None, "URL download failed for /files/a: " + await_refusal(42)),
        (
            lambda remote: setattr(remote.download_url, "side_effect", ValueError("no URL for you")),
            "URL download failed for /files/a: no URL for you",
        ),
        (lambda remote: delattr(remote, "download_url"), None),  # no URL way at all: straight to the read
    ],
)
async def test_url_way_unavailable_falls_back_to_the_read(sbx, warnings, setup, warning):
    setup(sbx.sandbox)
    data = await sbx.download_file("/files/a")
    assert type(data) is bytes and data == b"from read"
    assert sbx.files.read.call_args == call("/files/a", format="bytes")
    assert warnings() == ([warning] if warning else [])


async def test_signed_url_never_reaches_the_log(sbx, warnings):
    # httpx puts the repr of a URL it cannot take into its error text.
    signed = b"https://49983-sbx.e2b.app/files?path=%2Ffiles%2Fa&signature=v1_S3CR3T&signature_expiration=9"
    sbx.sandbox.download_url = AsyncMock(return_value=signed)
    sbx.files.read.side_effect = RuntimeError("read failed")
    for _ in range(3):  # the failed GET leaves the client's context with its error each time
        assert await sbx.download_file("/files/a") is None
    logged = warnings()
    assert len(logged) == 6 and logged[1] == "Failed to download file /files/a: read failed"
    assert logged[0].startswith("URL download failed for /files/a: Invalid type for url.")
    assert "v1_S3CR3T" not in "".join(logged) and "signature=<redacted>" in logged[0]


# ---------------------------------------------------------------- lease, identity, shutdown, transport


@pytest.mark.parametrize(
    "setup, warning",
    [
        (lambda remote: setattr(remote, "set_timeout", MagicMock(return_value="done")), None),  # not awaited
        (lambda remote: delattr(remote, "set_timeout"), None),
        (
            lambda remote: setattr(remote, "set_timeout", MagicMock(side_effect=ValueError("nope"))),
            "Failed to set sandbox timeout to 300s: nope",
        ),
        (
            lambda remote: setattr(remote, "set_timeout", AsyncMock(side_effect=ValueError("later"))),
            "Failed to set sandbox timeout to 300s: later",
        ),
    ],
)
async def test_lease_renewal_variants(sbx, warnings, setup, warning):
    setup(sbx.sandbox)
    assert await sbx.set_timeout(300) is None
    assert warnings() == ([warning] if warning else [])


def test_sandbox_id_of_a_sandbox_without_one(sbx):
    assert sbx.sandbox_id == "sbx-1"
    del sbx.sandbox.sandbox_id
    assert sbx.sandbox_id is None


async def test_terminate_closed_while_waiting_still_clears_the_handles(sbx):
    never = asyncio.get_running_loop().create_future()
    sbx.sandbox.kill = MagicMock(return_value=never)
    coro = sbx.terminate()
    coro.send(None)  # now suspended in kill
    coro.close()
    assert (sbx.sandbox, sbx.files, sbx.commands) == (None, None, None)
    never.cancel()


def test_transport_reset_is_safe_without_the_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "e2b.api.client_async", None)
    assert E2BSandbox.reset_transport_singleton() is None
    assert E2BSandbox.reset_transport_singleton() is None


async def test_results_are_execution_results(sbx):
    assert isinstance(await sbx.execute_code("x"), ExecutionResult)
    assert isinstance(await sbx.execute_command("x"), ExecutionResult)


class _Remote:
    """A bare provider stand-in (no call recording, so references can be counted)."""

    sandbox_id = "sbx-2"

    def __init__(self, fail: bool):
        self.fail = fail

    async def run_code(self, code, language=None, timeout=None, envs=None, on_stdout=None, on_stderr=None):
        if self.fail:
            raise SandboxException("run failed")
        return Execution(logs=Logs(stdout=["out\n"]), error=ExecutionError("E", "v", "tb"))

    async def run(self, cmd, envs=None, timeout=60):
        raise CommandExitException(stderr="bad\n", stdout="", exit_code=2, error="exit status 2")

    async def write(self, path, data):
        raise SandboxException("write failed")

    async def read(self, path, format="text"):
        return bytearray(b"data")

    def download_url(self, path):
        return 5


@pytest.mark.parametrize("fail", [False, True])
async def test_no_reference_is_leaked(fail, caplog):
    caplog.set_level(logging.CRITICAL)
    remote = _Remote(fail)
    sandbox = E2BSandbox()
    sandbox.sandbox = sandbox.files = sandbox.commands = remote
    code = "".join(["print", "(1)"])  # a fresh object whose count only this test holds
    files = [Attachment(filename="a.txt", data=b"a")]

    async def round_trip():
        await sandbox.execute_code(code, files=files, env={"A": "1"}, on_stdout=print)
        await sandbox.execute_command(code, env={"A": "1"})
        await sandbox.download_file(code)
        await sandbox.set_timeout(10)

    await round_trip()
    gc.collect()
    before = (sys.getrefcount(code), sys.getrefcount(files), sys.getrefcount(remote))
    for _ in range(20):
        await round_trip()
    gc.collect()
    assert (sys.getrefcount(code), sys.getrefcount(files), sys.getrefcount(remote)) == before
