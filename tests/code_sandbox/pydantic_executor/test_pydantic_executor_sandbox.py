"""The Pydantic executor sandbox against the run-python stand-in: the line exchange, the
handshake, runs and their reply kinds, bounds on every wait, and shutdown."""

from __future__ import annotations

import asyncio
import copy
import gc
import json
import logging
import os
import pickle
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref
from concurrent.futures import ThreadPoolExecutor

import pydantic
import pytest
from support.run_python_fixtures import (
    CANCELLED_LINE,
    DENO_ARGS,
    INITIALIZE_LINE,
    INITIALIZED_LINE,
    tools_call_line,
)
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pes
from vorn_tools.code_interpreter.code_sandbox.constants import Language
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus

PydanticExecutorSandbox = pes.PydanticExecutorSandbox
S, E, T = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT
HANDSHAKE = [INITIALIZE_LINE, INITIALIZED_LINE]

# A safety net against a child that never answers; no test measures speed.
pytestmark = pytest.mark.timeout(120)


def _gone(pid: int) -> bool:
    """True when no process (not even an unreaped zombie) has this id."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def _faulty(make_fake_run_python, *faults: str):
    return make_fake_run_python(*[w for f in faults for w in ("--fault", f)])


# ---------------------------------------------------------------- the exchange on the wire


async def test_exact_lines_ids_and_command_line(fake_run_python_child, make_executor_sandbox):
    sandbox = make_executor_sandbox()
    assert {name: value for name, value in vars(sandbox).items() if not name.startswith("_")} == {
        "language": Language.PYTHON,
        "initialized": True,
        "mcp_process": sandbox.mcp_process,
        "request_id": 1,
        "mcp_server_path": str(fake_run_python_child.launcher),
        "mcp_args": list(DENO_ARGS),
    }
    proc = sandbox.mcp_process
    first = await sandbox.execute_code("print('héllo ✓')")
    second = await sandbox.execute_code("6 * 7")
    assert (first.status, first.stdout, second.stdout) == (S, "\nhéllo ✓\n", "\n42\n")
    assert sandbox.request_id == 3
    await sandbox.terminate()
    assert fake_run_python_child.received_lines() == [
        *HANDSHAKE,
        tools_call_line(2, "print('héllo ✓')"),
        tools_call_line(3, "6 * 7"),
        CANCELLED_LINE,
    ]
    info = fake_run_python_child.info()
    assert info["argv"][-len(DENO_ARGS) :] == list(DENO_ARGS) and info["passthrough"] == list(DENO_ARGS)
    assert info["pid"] == proc.pid and proc.returncode == -signal.SIGTERM
    assert (sandbox.mcp_process, sandbox.initialized, sandbox.request_id) == (None, False, 3)


@pytest.mark.parametrize("program", [None, ""])
async def test_default_program_is_deno_found_on_the_search_path(make_fake_run_python, tmp_path, program):
    fake = make_fake_run_python()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "deno").symlink_to(fake.launcher)
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    sandbox = PydanticExecutorSandbox(program, env=env, cwd=tmp_path)
    try:
        assert sandbox.mcp_server_path == "deno"
        assert (await sandbox.execute_code("1")).stdout == "\n1\n"
        info = fake.info()
        assert info["passthrough"] == list(DENO_ARGS) and info["cwd"] == str(tmp_path)
    finally:
        await sandbox.terminate()


async def test_launcher_options_reach_the_child(make_fake_run_python, make_executor_sandbox):
    fake = make_fake_run_python()
    env = {**os.environ, "FAKE_RUN_PYTHON_OPTIONS": "--fault tools/call:tool-error=from-env"}
    sandbox = make_executor_sandbox(fake, env=env)
    result = await sandbox.execute_code("1")
    assert (result.status, result.error) == (E, "from-env")
    assert fake.info()["env_options"] == ["--fault", "tools/call:tool-error=from-env"]


@pytest.mark.parametrize("language", ["python", "PYTHON", "Python", Language.PYTHON])
async def test_language_in_any_letter_case_runs(make_executor_sandbox, language):
    sandbox = make_executor_sandbox(language=language)
    assert sandbox.language is language
    result = await sandbox.execute_code("'ok'")
    assert (result.status, result.stdout) == (S, "\nok\n")


def test_other_languages_start_no_child(fake_run_python_child):
    with pytest.raises(ValueError, match=r"^PydanticCodeExecutor only supports Python language$"):
        PydanticExecutorSandbox(str(fake_run_python_child.launcher), language="javascript")
    assert not fake_run_python_child.info_path.exists()


async def test_concurrent_runs_take_turns(fake_run_python_child, make_executor_sandbox):
    sandbox = make_executor_sandbox()
    results = await asyncio.gather(*(sandbox.execute_code(f"{i} * 10") for i in range(3)))
    assert [r.stdout for r in results] == ["\n0\n", "\n10\n", "\n20\n"]
    assert fake_run_python_child.received_lines()[2:] == [tools_call_line(i + 2, f"{i} * 10") for i in range(3)]


def test_threads_each_get_their_own_replies(make_executor_sandbox):
    sandbox = make_executor_sandbox()

    def caller(t):
        return [(n, asyncio.run(sandbox.execute_code(f"print({n})"))) for n in range(t * 100, t * 100 + 15)]

    with ThreadPoolExecutor(4) as pool:
        runs = [run for chunk in pool.map(caller, range(4)) for run in chunk]
    assert [(r.status, r.stdout) for _, r in runs] == [(S, f"\n{n}\n") for n, _ in runs]
    assert sandbox.request_id == 61


# ---------------------------------------------------------------- handshake failures


@pytest.mark.parametrize(
    "fault, inner, cause",
    [
        ("initialize:close", "No response from MCP server", RuntimeError),
        ("initialize:blank", "No response from MCP server", RuntimeError),
        ("initialize:error", "MCP initialization error: {'code': -32603, 'message': 'Internal error'}", RuntimeError),
        ("initialize:error=-32000,boom", "MCP initialization error: {'code': -32000, 'message': 'boom'}", RuntimeError),
        ("initialize:raw", "Expecting value: line 1 column 1 (char 0)", json.JSONDecodeError),
        ("initialize:null-id", None, pydantic.ValidationError),
        ("initialize:drop", "No response from MCP server within 2 seconds", TimeoutError),
    ],
)
def test_handshake_failures_leave_no_child(make_fake_run_python, monkeypatch, fault, inner, cause):
    # Only the dropped reply waits out the bound; the others must not race a slow start. The
    # bound leaves a loaded machine's child time to start and record itself.
    monkeypatch.setattr(pes, "_STARTUP_TIMEOUT", 2 if fault.endswith(":drop") else 30)
    fake = _faulty(make_fake_run_python, fault)
    with pytest.raises(RuntimeError) as info:
        PydanticExecutorSandbox(str(fake.launcher))
    assert type(info.value.__cause__) is cause
    assert str(info.value) == f"Failed to initialize MCP server: {inner or info.value.__cause__}"
    assert _gone(fake.info()["pid"])
    assert fake.received_lines()[:1] == [INITIALIZE_LINE]


def test_handshake_failure_carries_the_child_stderr_as_a_note(make_fake_run_python):
    fake = _faulty(make_fake_run_python, "initialize:stderr=2K", "initialize:error")
    with pytest.raises(RuntimeError, match="^Failed to initialize MCP server: MCP initialization error") as info:
        PydanticExecutorSandbox(str(fake.launcher))
    [note] = info.value.__notes__
    assert note.startswith("MCP server standard error (last lines):\n") and len(note) > 1000
    assert _gone(fake.info()["pid"])


# Deno's own start-up output: coloured progress lines, a window title, a coloured error.
COLOURED_START = """\
#!/bin/sh
read line
printf '\\033[0m\\033[32mDownload\\033[0m https://jsr.io/@pydantic/mcp-run-python\\n' >&2
printf '\\033]0;deno\\007\\033[1;31merror\\033[0m: boom\\033[K\\n' >&2
exit 1
"""


def test_the_child_stderr_in_an_error_has_no_terminal_codes(tmp_path):
    program = tmp_path / "coloured"
    program.write_text(COLOURED_START)
    program.chmod(0o755)
    with pytest.raises(RuntimeError) as info:
        PydanticExecutorSandbox(str(program))
    assert str(info.value) == "Failed to initialize MCP server: No response from MCP server"
    assert info.value.__notes__ == [
        "MCP server standard error (last lines):\nDownload https://jsr.io/@pydantic/mcp-run-python\nerror: boom\n"
    ]


@pytest.mark.parametrize(
    "program, kwargs, cause, text",
    [
        ("/no/such/program", {}, FileNotFoundError, "[Errno 2] No such file or directory: '/no/such/program'"),
        (None, {"text": False}, TypeError, "subprocess.Popen() got multiple values for keyword argument 'text'"),
        (None, {"stdin": None}, TypeError, "subprocess.Popen() got multiple values for keyword argument 'stdin'"),
        (
            None,
            {"no_such_option": 1},
            TypeError,
            "Popen.__init__() got an unexpected keyword argument 'no_such_option'",
        ),
    ],
)
def test_launcher_failures(fake_run_python_child, program, kwargs, cause, text):
    with pytest.raises(RuntimeError) as info:
        PydanticExecutorSandbox(program or str(fake_run_python_child.launcher), **kwargs)
    assert str(info.value) == f"Failed to initialize MCP server: {text}"
    assert type(info.value.__cause__) is cause
    assert not fake_run_python_child.info_path.exists()


def test_a_child_that_only_writes_notifications_first_still_completes_the_handshake(make_fake_run_python):
    fake = _faulty(make_fake_run_python, "initialize:notify=3", "initialize:stderr=1M")
    sandbox = PydanticExecutorSandbox(str(fake.launcher))
    try:
        assert sandbox.initialized
    finally:
        asyncio.run(sandbox.terminate())


# ---------------------------------------------------------------- runs and reply kinds


async def test_runs_with_attachments(fake_run_python_child, make_executor_sandbox):
    sandbox = make_executor_sandbox()
    files = [Attachment(filename="notes.txt", data=b"hello"), Attachment(filename="sub/b.bin", data=bytes(range(256)))]
    code = "print(open('/files/notes.txt').read())\nlen(open('/files/sub/b.bin', 'rb').read())"
    result = await sandbox.execute_code(code, files=files)
    assert result.status is S and result.code == code
    assert result.stdout == (
        "\nFile uploaded: /files/notes.txt (5 bytes)\nFile uploaded: /files/sub/b.bin (256 bytes)\nhello\n\n\n256\n"
    )
    [_, _, line] = fake_run_python_child.received_lines()
    sent = json.loads(line)["params"]["arguments"]["python_code"]
    assert sent == sandbox._prepare_code_with_files(code, files, 0.0)


async def test_hostile_file_names_are_written_as_named_and_run_nothing(make_fake_run_python, make_executor_sandbox):
    fake = make_fake_run_python("--keep-workdirs")
    sandbox = make_executor_sandbox(fake)
    names = ["x'); print('INJECTED'); ('", 'q"); print("INJECTED"); ("', "new\nline.txt", "it's.txt"]
    files = [Attachment(filename=n, data=n.encode()) for n in names]
    result = await sandbox.execute_code("import os\nsorted(os.listdir('/files'))", files=files, upload_dir="/files")
    assert result.status is S and "INJECTED" not in result.stdout.split("\n")
    [work] = fake.work_dirs()
    written = {p.name: p.read_bytes() for p in (work / "work" / "files").iterdir()}
    assert written == {n: n.encode() for n in names}


@pytest.mark.parametrize(
    "code, status, stdout, error",
    [
        ("print('hi')\n42", S, "\nhi\n\n\n42\n", ""),
        ("x = None\nx", S, "", ""),
        ("1/0", E, "", "ZeroDivisionError: division by zero"),
        ("print('before')\nraise SystemExit(3)", E, "\nbefore\n", "SystemExit: 3"),
    ],
)
async def test_real_runs(make_executor_sandbox, code, status, stdout, error):
    result = await make_executor_sandbox().execute_code(code)
    assert (result.status, result.stdout, result.code) == (status, stdout, code)
    assert error in result.error and result.stderr == result.error
    assert result.text == (result.error or result.stdout) and isinstance(result.duration_ms, int)


def _text(*texts):
    return json.dumps({"content": [{"type": "text", "text": t} for t in texts]})


REPLY_KINDS = [
    # (fault on the run, status, stdout, stderr, error)
    ("tool-error=boom", E, "", "", "boom"),
    ('result={"isError": true}', E, "", "", "Unknown error"),
    ('result={"isError": 1, "content": [{"type": "image"}]}', E, "", "", "Unknown error"),
    ('result={"isError": true, "content": [{"type": "text", "text": ""}]}', E, "", "", ""),
    ('result={"isError": true, "content": [{"type": "text", "text": null}]}', E, "", "", "Unknown error"),
    ('result={"isError": true, "content": [{"type": "text", "text": 7}]}', E, "", "", "7"),
    ('result={"isError": true, "content": []}', E, "", "", "Execution failed: list index out of range"),
    ("result={}", E, "", "", "Empty XML response from MCP server"),
    ('result={"content": [{"type": "image", "data": "x"}]}', E, "", "", "Empty XML response from MCP server"),
    (f"result={_text(' ', chr(10))}", E, "", "", "Empty XML response from MCP server"),
    (
        'result={"content": [{"type": "text", "text": 5}]}',
        E,
        "",
        "",
        "Execution failed: sequence item 0: expected str instance, int found",
    ),
    (f"result={_text('<status>succ', 'ess</status><output>hi</output>')}", S, "hi", "", ""),
    (f"result={_text('<status>run-error</status><output>o</output><error>bad</error>')}", E, "o", "bad", "bad"),
    (
        f"result={_text('<output>o</output>')}",
        E,
        "o",
        "Execution failed with status: ",
        "Execution failed with status: ",
    ),
    ("error", E, "", "", "MCP communication error: {'code': -32603, 'message': 'Internal error'}"),
    ('raw={"jsonrpc": "2.0", "id": 2, "error": {}}', E, "", "", "Empty XML response from MCP server"),
    (
        'raw={"jsonrpc": "2.0", "id": 2, "error": {"code": 1}, "result": {"content": []}}',
        E,
        "",
        "",
        "MCP communication error: {'code': 1}",
    ),
    ("raw", E, "", "", "Execution failed: Expecting value: line 1 column 1 (char 0)"),
    ("blank", E, "", "", "No response from MCP server"),
    ("null-id", E, "", "", "Validation error: 1 validation error for MCPResponse\nid\n"),
    ("no-id", E, "", "", "Validation error: 1 validation error for MCPResponse\nid\n"),
    ("raw=[1, 2]", E, "", "", "Validation error: 1 validation error for MCPResponse\n"),
]


@pytest.mark.parametrize("fault, status, stdout, stderr, error", REPLY_KINDS, ids=[k[0][:40] for k in REPLY_KINDS])
async def test_reply_kinds(make_fake_run_python, make_executor_sandbox, fault, status, stdout, stderr, error):
    sandbox = make_executor_sandbox(_faulty(make_fake_run_python, f"tools/call#1:{fault}"))
    result = await sandbox.execute_code("code")
    assert (result.status, result.code, result.stdout, result.stderr) == (status, "code", stdout, stderr)
    if error.endswith("\n"):  # the rest of a validation report is the library's wording
        assert result.error.startswith(error)
    else:
        assert result.error == error
    assert result.text == (result.error or result.stdout)
    assert result.exit_code == (0 if status is S else 1) and isinstance(result.duration_ms, int)
    # The exchange stays in step: the next run gets its own reply.
    assert (await sandbox.execute_code("'next'")).stdout == "\nnext\n"


async def test_server_messages_and_stale_replies_are_not_taken_as_the_reply(
    make_fake_run_python, make_executor_sandbox
):
    stale = json.dumps(
        {"result": json.loads(_text("<status>success</status><output>STALE</output>")), "jsonrpc": "2.0", "id": 1}
    )
    fake = _faulty(
        make_fake_run_python, "tools/call#1:notify=3", f"tools/call#1:line={stale}", "tools/call#2:line=not json"
    )
    sandbox = make_executor_sandbox(fake)
    assert (await sandbox.execute_code("'first'")).stdout == "\nfirst\n"
    # A stray line before the reply fails this run; its real reply, still in the pipe, is
    # stale for the next run and skipped there.
    second = await sandbox.execute_code("'second'")
    assert second.error == "Execution failed: Expecting value: line 1 column 1 (char 0)"
    assert (await sandbox.execute_code("'third'")).stdout == "\nthird\n"


def _reply_line(request_id, output):
    result = json.loads(_text(f"<status>success</status><output>{output}</output>"))
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result})


@pytest.mark.parametrize("foreign_id", [99, "99", 3, 1], ids=["higher", "higher-as-text", "next", "stale"])
async def test_only_the_reply_with_the_request_id_is_taken(make_fake_run_python, make_executor_sandbox, foreign_id):
    fake = _faulty(make_fake_run_python, f"tools/call#1:line={_reply_line(foreign_id, 'NOT YOURS')}")
    sandbox = make_executor_sandbox(fake)
    assert (await sandbox.execute_code("'first'")).stdout == "\nfirst\n"
    # Nothing of the passed-over line is left for the next run either.
    assert (await sandbox.execute_code("'second'")).stdout == "\nsecond\n"


async def test_a_server_that_never_answers_the_request_id_times_the_run_out(
    make_fake_run_python, make_executor_sandbox, monkeypatch
):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2)
    fake = _faulty(make_fake_run_python, f"tools/call#1:raw={_reply_line(99, 'NOT YOURS')}")
    sandbox = make_executor_sandbox(fake)
    proc = sandbox.mcp_process
    result = await sandbox.execute_code("'first'", timeout=1)
    assert (result.status, result.stdout) == (T, "") and sandbox.mcp_process is None and _gone(proc.pid)


async def test_a_flood_on_stderr_does_not_block_the_child(make_fake_run_python, make_executor_sandbox):
    sandbox = make_executor_sandbox(_faulty(make_fake_run_python, "tools/call:stderr=4M"))
    for _ in range(2):
        assert (await sandbox.execute_code("'ok'")).status is S


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"code": ""}, "Validation error: 1 validation error for CodeExecutionRequest\ncode\n"),
        ({"timeout": 300.5}, "Validation error: 1 validation error for CodeExecutionRequest\ntimeout\n"),
        (
            {"max_output_length": 0},
            "Validation error: 1 validation error for CodeExecutionRequest\nmax_output_length\n",
        ),
        # `code` and `timeout` are parameters of the run itself; `language` is the one extra
        # keyword that can collide with the request model's own.
        (
            {"language": "python"},
            "Execution failed: vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox."
            "CodeExecutionRequest() got multiple values for keyword argument 'language'",
        ),
        (
            {"files": [Attachment.model_construct(filename="f.bin", data="text")]},
            "Failed to process file f.bin: a bytes-like object is required, not 'str'",
        ),
    ],
    ids=["empty-code", "timeout", "max-output", "language-kw", "bad-file"],
)
async def test_runs_refused_before_anything_is_sent(fake_run_python_child, make_executor_sandbox, kwargs, error):
    sandbox = make_executor_sandbox()
    kwargs = {"code": "x = 1", **kwargs}
    result = await sandbox.execute_code(**kwargs)
    assert result.status is E and result.error.startswith(error) and result.text == result.error
    assert (result.stdout, result.stderr, result.exit_code, result.code) == ("", "", 1, kwargs["code"])
    assert fake_run_python_child.received_lines(at_least=2) == HANDSHAKE
    assert sandbox.request_id == 1


@pytest.mark.parametrize(
    "kwargs",
    [
        {"timeout": None},
        {"timeout": 0},
        {"timeout": -5},
        {"timeout": 300},
        {"timeout": 2.5},
        {"max_output_length": 1},
        {"unknown_option": True},
        {"code": "", "files": [Attachment(filename="a", data=b"")]},
    ],
    ids=str,
)
async def test_runs_accepted(make_executor_sandbox, kwargs):
    result = await make_executor_sandbox().execute_code(**{"code": "'done'", **kwargs})
    assert result.status is S


SLOW = "import time\ntime.sleep(60)"


async def test_a_run_past_its_timeout_ends_the_child_and_the_next_run_starts_a_new_one(
    fake_run_python_child, make_executor_sandbox, monkeypatch
):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2)
    sandbox = make_executor_sandbox()
    first = sandbox.mcp_process.pid
    result = await sandbox.execute_code(SLOW, timeout=1)
    assert (result.status, result.stdout, result.stderr, result.exit_code) == (T, "", "", 1)
    assert (
        result.error
        == result.text
        == (
            "Execution exceeded timeout of 1 seconds; the MCP server was stopped and the next run starts a new one, "
            "so the interpreter's state is reset"
        )
    )
    # No reply can arrive late: the child is gone.
    assert (sandbox.mcp_process, sandbox.initialized) == (None, True) and _gone(first)

    # The next run starts a fresh child, handshake first; ids go on counting.
    again = await sandbox.execute_code("'again'")
    assert (again.status, again.stdout) == (S, "\nagain\n") and sandbox.mcp_process.pid != first
    assert fake_run_python_child.received_lines() == [
        *HANDSHAKE,
        tools_call_line(2, SLOW),
        INITIALIZE_LINE.replace(b'"id":1', b'"id":3'),
        INITIALIZED_LINE,
        tools_call_line(4, "'again'"),
    ]
    await sandbox.terminate()
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")


async def test_a_restart_that_fails_is_the_run_result_and_is_tried_again(
    fake_run_python_child, make_executor_sandbox, monkeypatch
):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2)
    sandbox = make_executor_sandbox(cwd=fake_run_python_child.work_root)
    assert (await sandbox.execute_code(SLOW, timeout=1)).status is T
    launcher = fake_run_python_child.launcher
    script = launcher.read_text()
    launcher.write_text("#!/bin/sh\nread line\nexit 3\n")  # takes the request, answers nothing
    failed = await sandbox.execute_code("1")
    assert (failed.status, failed.error) == (E, "Failed to initialize MCP server: No response from MCP server")
    assert (sandbox.mcp_process, sandbox.initialized) == (None, True)
    launcher.write_text(script)
    assert (await sandbox.execute_code("'back'")).stdout == "\nback\n"
    # The constructor's launcher options (cwd here) start every child.
    info = fake_run_python_child.info()
    assert (info["pid"], info["cwd"]) == (sandbox.mcp_process.pid, str(fake_run_python_child.work_root))


async def test_no_timeout_means_no_bound(make_fake_run_python, make_executor_sandbox, monkeypatch):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.0)
    sandbox = make_executor_sandbox(_faulty(make_fake_run_python, "tools/call:delay=1"))
    assert (await sandbox.execute_code("'late'", timeout=0)).stdout == "\nlate\n"


async def test_an_interrupted_wait_ends_the_child(make_executor_sandbox):
    sandbox = make_executor_sandbox()
    pid = sandbox.mcp_process.pid
    # The plain interrupt, not the event loop runner's own SIGINT handling.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            await sandbox.execute_code(SLOW)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert (sandbox.mcp_process, sandbox.initialized) == (None, True) and _gone(pid)
    assert (await sandbox.execute_code("'next'")).stdout == "\nnext\n"


async def test_a_child_that_went_away(make_fake_run_python, make_executor_sandbox, caplog):
    fake = _faulty(make_fake_run_python, "tools/call:close")
    sandbox = make_executor_sandbox(fake)
    first = await sandbox.execute_code("1")
    second = await sandbox.execute_code("2")
    assert first.error == "No response from MCP server"
    assert second.error == "MCP server connection lost: [Errno 32] Broken pipe"
    assert sandbox.initialized and sandbox.request_id == 3  # the failed write used its id
    with caplog.at_level(logging.WARNING, logger=pes.logger.name):
        await sandbox.terminate()
    assert [r.getMessage() for r in caplog.records] == ["Error during MCP shutdown: [Errno 32] Broken pipe"]
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)


# ---------------------------------------------------------------- direct requests


async def test_direct_requests(make_fake_run_python, make_executor_sandbox):
    fake = _faulty(
        make_fake_run_python,
        'ping#2:raw={"jsonrpc": "2.0", "id": 4, "error": {}}',
        'ping#3:raw={"jsonrpc": "2.0", "id": 5, "result": {"a": 1}, "error": {"code": 9}}',
    )
    sandbox = make_executor_sandbox(fake)
    assert sandbox._send_mcp_request("ping", {}) == {}
    assert sandbox._send_mcp_request("tools/list", {})["tools"][0]["name"] == "run_python_code"
    assert sandbox._send_mcp_request("ping", {}) == {}  # error {} and no result
    with pytest.raises(RuntimeError, match=r"^MCP communication error: \{'code': 9\}$"):
        sandbox._send_mcp_request("ping", {})
    with pytest.raises(
        RuntimeError, match=r"^MCP communication error: \{'code': -32601, 'message': 'Method not found'\}$"
    ):
        sandbox._send_mcp_request("no/such", {})
    with pytest.raises(pydantic.ValidationError):
        sandbox._send_mcp_request("ping", "not a mapping")
    assert sandbox._send_mcp_request("ping", {}) == {}
    assert [m.get("id") for m in fake.received_messages()] == [1, None, 2, 3, 4, 5, 6, 8]

    sandbox.initialized = False
    with pytest.raises(RuntimeError, match="^MCP server not initialized$"):
        sandbox._send_mcp_request("ping", {})
    assert sandbox._send_mcp_request("ping", {}, bypass_init_check=True) == {}
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")
    assert len(fake.received_lines()) == 9
    await sandbox.terminate()
    with pytest.raises(RuntimeError, match="^MCP server process not started$"):
        sandbox._send_mcp_request("ping", {}, True)
    assert fake.received_lines()[-1] == b'{"jsonrpc":"2.0","id":9,"method":"ping","params":{}}\n'


@pytest.mark.parametrize("fault, timeout", [("ping:drop", 0.3), ("ping:delay=0.5", None), ("ping:delay=0.5", 5)])
def test_a_direct_request_waits_as_long_as_the_module_bound_says(
    make_fake_run_python, make_executor_sandbox, monkeypatch, fault, timeout
):
    sandbox = make_executor_sandbox(_faulty(make_fake_run_python, fault))
    monkeypatch.setattr(pes, "_REQUEST_TIMEOUT", timeout)
    proc = sandbox.mcp_process
    if fault.endswith(":drop"):
        with pytest.raises(TimeoutError, match=r"^No response from MCP server within 0\.3 seconds$"):
            sandbox._send_mcp_request("ping", {})
        # The reply may still come: the child that owes it is gone.
        assert sandbox.mcp_process is None and _gone(proc.pid)
    else:
        assert sandbox._send_mcp_request("ping", {}) == {}


class _HookWithItsDocumentedSignature(PydanticExecutorSandbox):
    """A host's override of the request hook, written with the hook's documented signature."""

    def _send_mcp_request(self, method, params, bypass_init_check=False):
        self.hooked = [*getattr(self, "hooked", []), method]
        return super()._send_mcp_request(method, params, bypass_init_check=bypass_init_check)


async def test_an_override_with_the_documented_signature_gets_every_request_and_its_bound(
    make_fake_run_python, monkeypatch
):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2)
    fake = _faulty(make_fake_run_python, "tools/call#2:drop")
    sandbox = _HookWithItsDocumentedSignature(str(fake.launcher))
    try:
        assert (await sandbox.execute_code("'first'", timeout=30)).stdout == "\nfirst\n"
        # The run's own bound reaches the exchange through the override: a dropped reply is
        # this run's TIMEOUT, not a wait for the default bound.
        assert (await sandbox.execute_code("'second'", timeout=1)).status is T
        assert (await sandbox.execute_code("'third'")).stdout == "\nthird\n"  # on a new child
        assert sandbox.hooked == ["initialize", "tools/call", "tools/call", "initialize", "tools/call"]
    finally:
        await sandbox.terminate()


class TimeoutErrorsOfItsOwn(PydanticExecutorSandbox):
    """A host's sandbox whose own steps of a run raise TimeoutError: `fault` says where."""

    fault = None

    def _send_mcp_request(self, method, params, bypass_init_check=False):
        if method == "tools/call" and self.fault == "before the request":
            raise TimeoutError("gateway timed out")
        result = super()._send_mcp_request(method, params, bypass_init_check=bypass_init_check)
        if method == "tools/call" and self.fault == "after the reply":
            raise TimeoutError("post-processing timed out")
        return result

    def _prepare_code_with_files(self, code, files, start_time=None, upload_dir=None):
        if self.fault == "preparing the code":
            raise TimeoutError("attachment store timed out")
        return super()._prepare_code_with_files(code, files, start_time, upload_dir)


OVERRAN = (
    "Execution exceeded timeout of 1 seconds; the MCP server was stopped and the next run starts a new one, "
    "so the interpreter's state is reset"
)


@pytest.mark.parametrize(
    "fault, code, timeout, status, error, child_stopped",
    [
        # The one TimeoutError that is a TIMEOUT: the run outlived its timeout plus the grace.
        (None, SLOW, 1, T, OVERRAN, True),
        # Just under that bound: past its own timeout but within the grace, the answer stands.
        (None, "import time\ntime.sleep(1.5)\n'slow'", 1, S, "", False),
        # Any other TimeoutError is an ordinary failure, and the child goes on running.
        ("before the request", "'x'", 1, E, "Execution failed: gateway timed out", False),
        ("before the request", "'x'", 0, E, "Execution failed: gateway timed out", False),
        ("after the reply", "'x'", 1, E, "Execution failed: post-processing timed out", False),
        ("preparing the code", "'x'", 1, E, "Execution failed: attachment store timed out", False),
    ],
    ids=["overrun", "within-the-grace", "override-at-once", "override-unbounded", "wrapped-call", "preparation"],
)
async def test_only_a_run_that_outlived_its_bound_is_a_timeout(
    fake_run_python_child, monkeypatch, fault, code, timeout, status, error, child_stopped
):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2 if child_stopped else 30)
    sandbox = TimeoutErrorsOfItsOwn(str(fake_run_python_child.launcher))
    sandbox.fault = fault
    try:
        proc = sandbox.mcp_process
        result = await sandbox.execute_code(code, timeout=timeout)
        assert (result.status, result.error) == (status, error)
        if status is not S:
            assert (result.text, result.exit_code, result.stdout) == (error, 1, "")
        if child_stopped:
            assert sandbox.mcp_process is None and _gone(proc.pid)
        else:
            assert sandbox.mcp_process is proc and proc.poll() is None
        # The next run answers, on the same child unless the overrun stopped it.
        sandbox.fault = None
        assert (await sandbox.execute_code("'next'")).stdout == "\nnext\n"
        assert (sandbox.mcp_process is proc) is not child_stopped
    finally:
        await sandbox.terminate()


async def test_a_timeout_error_after_an_overrun_is_not_taken_for_another(fake_run_python_child, monkeypatch):
    monkeypatch.setattr(pes, "_REPLY_GRACE", 0.2)
    sandbox = TimeoutErrorsOfItsOwn(str(fake_run_python_child.launcher))
    try:
        assert (await sandbox.execute_code(SLOW, timeout=1)).error == OVERRAN
        sandbox.fault = "before the request"
        result = await sandbox.execute_code("'x'", timeout=1)  # starts a new child, then raises
        assert (result.status, result.error) == (E, "Execution failed: gateway timed out")
        assert sandbox.mcp_process.poll() is None
    finally:
        await sandbox.terminate()


@pytest.mark.parametrize(
    "fields, step, error",
    [
        ({"initialized": False, "mcp_process": None}, "run", "^Executor is not initialized$"),
        ({"initialized": True, "mcp_process": None}, "request", "^MCP server process not started$"),
        ({"initialized": False, "mcp_process": None}, "request", "^MCP server process not started$"),
        ({"initialized": True, "mcp_process": None}, "terminate", None),
    ],
)
def test_a_sandbox_made_without_the_constructor_fails_as_documented(fields, step, error):
    sandbox = PydanticExecutorSandbox.__new__(PydanticExecutorSandbox)
    vars(sandbox).update({"language": "python", "request_id": 0, **fields})
    steps = {
        "run": lambda: asyncio.run(sandbox.execute_code("1")),
        "request": lambda: sandbox._send_mcp_request("ping", {}, True),
        "terminate": lambda: asyncio.run(sandbox.terminate()),
    }
    if error is None:
        assert steps[step]() is None and sandbox.initialized is False
    else:
        with pytest.raises(RuntimeError, match=error):
            steps[step]()


# ---------------------------------------------------------------- shutdown and downloads


async def test_terminate_once_and_again(fake_run_python_child, make_executor_sandbox):
    sandbox = make_executor_sandbox()
    proc = sandbox.mcp_process
    await sandbox.terminate()
    await sandbox.terminate()
    assert fake_run_python_child.received_lines() == [*HANDSHAKE, CANCELLED_LINE]
    assert proc.returncode == -signal.SIGTERM and all(s.closed for s in (proc.stdin, proc.stdout, proc.stderr))
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")


async def test_terminate_kills_a_child_that_ignores_sigterm(make_fake_run_python, make_executor_sandbox):
    sandbox = make_executor_sandbox(make_fake_run_python("--ignore-sigterm"))
    proc = sandbox.mcp_process
    await sandbox.terminate()  # five seconds of grace, then SIGKILL
    assert proc.returncode == -signal.SIGKILL
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)


async def test_download_file_is_not_supported(make_executor_sandbox, caplog):
    sandbox = make_executor_sandbox()
    await sandbox.execute_code("open('/files/out.txt', 'w').write('x')", files=[Attachment(filename="in", data=b"")])
    with caplog.at_level(logging.WARNING, logger=pes.logger.name):
        assert await sandbox.download_file("/files/out.txt") is None
        await sandbox.terminate()
        assert await sandbox.download_file("/elsewhere") is None
    assert [r.getMessage() for r in caplog.records] == [
        "File download not supported for Pydantic MCP sandbox: /files/out.txt",
        "File download not supported for Pydantic MCP sandbox: /elsewhere",
    ]


def _fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def _threads() -> int:
    return len(os.listdir("/proc/self/task"))  # native threads too (the stderr drains)


def _eventually(check, seconds: float = 20.0) -> bool:
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


DROPPED = r"^PydanticExecutorSandbox was not terminated; its MCP server \(pid \d+\) is being stopped$"


def test_dropped_sandboxes_leave_no_child_descriptor_or_thread(fake_run_python_child):
    gc.collect()
    fds, threads = _fds(), _threads()
    pids = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(5):
            sandbox = PydanticExecutorSandbox(str(fake_run_python_child.launcher))
            pids.append(sandbox.mcp_process.pid)
            del sandbox
            gc.collect()
        assert _eventually(lambda: all(_gone(p) for p in pids) and _fds() == fds and _threads() == threads)
    assert [w.category for w in caught] == [ResourceWarning] * 5
    assert all(re.match(DROPPED, str(w.message)) for w in caught)


# Answers the handshake, then ignores SIGTERM and the end of its input.
STUBBORN_SERVER = """\
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.stdin.readline()
print('{"jsonrpc": "2.0", "id": 1, "result": {}}', flush=True)
time.sleep(120)
"""


def test_the_collector_does_not_wait_for_a_child_that_ignores_sigterm(tmp_path):
    program = tmp_path / "stubborn"
    program.write_text(f"#!{sys.executable}\n{STUBBORN_SERVER}")
    program.chmod(0o755)
    sandbox = PydanticExecutorSandbox(str(program))
    proc = sandbox.mcp_process
    with pytest.warns(ResourceWarning, match=DROPPED):
        del sandbox
        gc.collect()
    assert proc.returncode is None and not _gone(proc.pid)  # signalled, not waited for
    # Killed after the grace period, off the collector's path; the reaper's wait sets the code just
    # after the process is gone, so wait for the code itself.
    assert _eventually(lambda: proc.returncode is not None)
    assert proc.returncode == -signal.SIGKILL and _gone(proc.pid)


def test_a_sandbox_whose_child_has_ended_is_dropped_quietly(make_fake_run_python):
    sandbox = PydanticExecutorSandbox(str(_faulty(make_fake_run_python, "ping:close").launcher))
    proc = sandbox.mcp_process
    with pytest.raises(RuntimeError, match="^No response from MCP server$"):
        sandbox._send_mcp_request("ping", {})
    proc.wait(timeout=30)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del sandbox
        gc.collect()
    assert proc.stdin.closed and proc.stdout.closed and proc.stderr.closed


class _LaunchEnv(dict):
    """An environment for the child that can be watched for going away."""


class _KeepsItsOwnDel(PydanticExecutorSandbox):
    def __del__(self):  # does not call the base's
        pass


def _dropped_sandbox_address(launcher, **options):
    """Starts a sandbox whose own __del__ skips the base's, terminates it and drops it."""
    sandbox = _KeepsItsOwnDel(str(launcher), **options)
    asyncio.run(sandbox.terminate())
    address = id(sandbox)
    del sandbox
    gc.collect()
    return address


def test_a_dropped_sandbox_keeps_nothing_alive(fake_run_python_child):
    env = _LaunchEnv(os.environ)
    env_alive = weakref.ref(env)
    _dropped_sandbox_address(fake_run_python_child.launcher, env=env)
    del env
    # Its launcher options (an environment often holds credentials) went with it.
    assert env_alive() is None


# A sandbox is dropped, and a bare object of the same class made at the very address it had: one
# that skipped the constructor gets state of its own at its first run, and takes none from the
# sandbox that was there before (its child starts without the first one's options). Run in an interpreter of its own, where a freed address is handed
# out again at once (a test process that ran other tests may hold it elsewhere), with the address
# sanitizer's quarantine, which holds freed memory back, turned off.
FREED_ADDRESS_PROGRAM = """\
import asyncio, gc, json, sys
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

class KeepsItsOwnDel(PydanticExecutorSandbox):
    def __del__(self):  # does not call the base's
        pass

launcher, first_dir, *deno_args = sys.argv[1:]
for attempt in range(20):
    sandbox = KeepsItsOwnDel(launcher, cwd=first_dir)
    address, last_child = id(sandbox), sandbox.mcp_process.pid
    asyncio.run(sandbox.terminate())
    del sandbox
    gc.collect()
    held = [KeepsItsOwnDel.__new__(KeepsItsOwnDel)]
    while id(held[-1]) != address and len(held) < 100_000:
        held.append(KeepsItsOwnDel.__new__(KeepsItsOwnDel))
    if id(held[-1]) == address:
        break
else:
    sys.exit("the freed address was never handed out again")
second = held.pop()
second.language, second.initialized, second.mcp_process, second.request_id = "python", True, None, 0
second.mcp_server_path, second.mcp_args = launcher, deno_args
try:
    print(json.dumps([asyncio.run(second.execute_code("1")).status.name, last_child]))
finally:
    asyncio.run(second.terminate())
"""


def test_a_sandbox_at_a_freed_sandbox_address_inherits_nothing(fake_run_python_child, tmp_path):
    first_dir = tmp_path / "first"
    first_dir.mkdir()
    env = {
        **os.environ,
        "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"])),
    }
    out = subprocess.run(
        [sys.executable, "-c", FREED_ADDRESS_PROGRAM, str(fake_run_python_child.launcher), str(first_dir), *DENO_ARGS],
        capture_output=True,
        text=True,
        timeout=90,
        env=env,
    )
    assert out.returncode == 0, out.stderr
    status, last_child = json.loads(out.stdout)
    assert status == "SUCCESS"
    # Its child is its own, started without the first one's options.
    info = fake_run_python_child.info()
    assert info["pid"] != last_child and info["cwd"] != str(first_dir)


# ---------------------------------------------------------------- copies and forks


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
async def test_a_sandbox_is_neither_copied_nor_pickled(make_executor_sandbox, copier):
    sandbox = make_executor_sandbox()
    with pytest.raises(TypeError, match=r"^cannot copy or pickle 'PydanticExecutorSandbox' object"):
        copier(sandbox)
    assert (await sandbox.execute_code("'still mine'")).stdout == "\nstill mine\n"


def _copy_by_hand_and_drop(sandbox):
    """What copy.copy did: a second object sharing the first one's attributes, then dropped."""
    clone = object.__new__(type(sandbox))
    vars(clone).update(vars(sandbox))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del clone
        gc.collect()


def _close_the_pipe_objects(sandbox):
    for stream in (sandbox.mcp_process.stdin, sandbox.mcp_process.stdout, sandbox.mcp_process.stderr):
        stream.close()


@pytest.mark.parametrize(
    "drop, status",
    [(_copy_by_hand_and_drop, E), (_close_the_pipe_objects, S)],
    ids=["a copy made by hand dropped", "the pipe objects closed"],
)
async def test_no_run_writes_into_a_host_file_that_reuses_a_pipe_number(make_executor_sandbox, tmp_path, drop, status):
    sandbox = make_executor_sandbox()
    drop(sandbox)
    # Files opened now take the lowest free descriptor numbers, the pipes' numbers among them.
    files = [open(tmp_path / f"host-{i}.txt", "w+b") for i in range(8)]  # noqa: SIM115
    try:
        result = await sandbox.execute_code("'secret code of the user'")
        assert result.status is status
        assert [f.name for f in files if os.path.getsize(f.name)] == []
    finally:
        for f in files:
            f.close()


# Forks the process that holds a sandbox; the child does `action` and exits; the parent's next
# run has its server write 256 KiB to standard error, which only a running drain takes. Prints
# the parent's result per round, and whether its server is still the one it started. `Twin` is
# the same sandbox written in Python.
FORK_SCRIPT = textwrap.dedent(
    """\
    import asyncio, json, os, subprocess, sys, threading, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

    class Twin:
        def __init__(self, program):
            self.mcp_process = subprocess.Popen(
                [program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1
            )
            threading.Thread(target=lambda: [None for _ in iter(lambda: self.mcp_process.stderr.read(65536), "")],
                             daemon=True).start()
            self.request_id = 0
            self._request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {}})
            self._write({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})

        def _write(self, message):
            self.mcp_process.stdin.write(json.dumps(message) + "\\n")
            self.mcp_process.stdin.flush()

        def _request(self, method, params):
            self.request_id += 1
            self._write({"jsonrpc": "2.0", "id": self.request_id, "method": method, "params": params})
            while (reply := json.loads(self.mcp_process.stdout.readline())).get("id") != self.request_id:
                pass
            return reply["result"]

        async def execute_code(self, code, timeout=None):
            result = self._request("tools/call", {"name": "run_python_code", "arguments": {"python_code": code}})
            return "SUCCESS" if "<status>success</status>" in result["content"][0]["text"] else "ERROR"

        async def terminate(self):
            self.mcp_process.terminate()
            self.mcp_process.wait()

    program, kind, action, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    sandbox = (PydanticExecutorSandbox if kind == "native" else Twin)(program)
    server = sandbox.mcp_process.pid
    for _ in range(rounds):
        child = os.fork()
        if child == 0:
            if action == "run":
                asyncio.run(sandbox.execute_code("'in the child'"))
            elif action == "terminate":
                asyncio.run(sandbox.terminate())
            sys.exit(0)
        os.waitpid(child, 0)
        result = asyncio.run(sandbox.execute_code("'ok'", timeout=10))
        status = result if kind == "twin" else result.status.name
        print(status, getattr(sandbox.mcp_process, "pid", None) == server, flush=True)
    asyncio.run(sandbox.terminate())
    """
)


@pytest.mark.parametrize("action", ["exit", "run", "terminate"])
def test_a_forked_child_leaves_the_parent_sandbox_alone(make_fake_run_python, tmp_path, action):
    fake = _faulty(make_fake_run_python, "tools/call:stderr=256K")
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    rounds = 5

    def outcome(kind, child_action):
        done = subprocess.run(
            [sys.executable, str(script), str(fake.launcher), kind, child_action, str(rounds)],
            capture_output=True,
            text=True,
            timeout=100,
        )
        return done.returncode, done.stdout.split("\n")

    # A child that only exits leaves the Python twin's server, pipes and drain alone. (The twin's
    # child would run on the parent's server or stop it: the sandbox's child starts its own.)
    expected = outcome("twin", "exit")
    assert expected == (0, ["SUCCESS True"] * rounds + [""])
    assert outcome("native", action) == expected


def test_without_deno_on_the_path_the_deno_distribution_is_started(tmp_path, monkeypatch):
    deno = pytest.importorskip("deno")
    empty = tmp_path / "bin"
    empty.mkdir()
    env = {
        "PATH": str(empty),
        "HOME": str(tmp_path),
        "DENO_DIR": str(tmp_path / "deno-cache"),
        "NO_COLOR": "1",
        # Nothing reaches the internet: Deno's downloads go to a closed local port.
        "HTTPS_PROXY": "http://127.0.0.1:9",
        "HTTP_PROXY": "http://127.0.0.1:9",
    }
    with pytest.raises(RuntimeError, match="^Failed to initialize MCP server: ") as info:
        PydanticExecutorSandbox(env=env, cwd=tmp_path)
    # Deno itself ran, and failed to load the server without the internet.
    assert "@pydantic/mcp-run-python" in "".join(getattr(info.value, "__notes__", []))
    assert deno.find_deno_bin() and shutil.which("deno", path=str(empty)) is None

    # Without the distribution, the launcher's own search is all there is.
    monkeypatch.setitem(sys.modules, "deno", None)
    with pytest.raises(RuntimeError, match="^Failed to initialize MCP server: ") as info:
        PydanticExecutorSandbox(env=env, cwd=tmp_path)
    assert type(info.value.__cause__) is FileNotFoundError


# ---------------------------------------------------------------- bad inputs


def _py_upload_path(name, upload_dir):
    base = "/files" if upload_dir is None else upload_dir
    return name if not base else base.rstrip("/") + "/" + name


@pytest.mark.parametrize(
    "name, upload_dir",
    [
        ("\ud800.txt", ""),
        ("a\udcff/b.txt", ""),
        ("a\udcff/b.txt", "/up"),
        ("\ud800.txt", None),
        ("a.txt", "/up\udfff"),
    ],
)
async def test_a_lone_surrogate_in_a_path_is_just_text(fake_run_python_child, make_executor_sandbox, name, upload_dir):
    sandbox = make_executor_sandbox()
    files = [Attachment(filename=name, data=b"x")]
    await sandbox.execute_code("pass", files=files, upload_dir=upload_dir)
    [*_, line] = fake_run_python_child.received_lines()
    sent = json.loads(line)["params"]["arguments"]["python_code"]
    literal = repr(_py_upload_path(name, upload_dir))
    assert f"with open({literal}, 'wb') as f:" in sent.split("\n")


@pytest.mark.parametrize(
    "code, files, upload_dir, error",
    [
        (
            "print('\ud800')",
            None,
            None,
            "Validation error: 1 validation error for CodeExecutionRequest\ncode\n"
            "  Input should be a valid string, unable to parse raw data as a unicode string",
        ),
        (
            "1",
            [Attachment(filename="a.txt", data=b"x")],
            5,
            "Failed to process file a.txt: upload_dir must be a str or None, not int",
        ),
        (
            "1",
            [Attachment(filename="a.txt", data=b"x")],
            b"/up",
            "Failed to process file a.txt: upload_dir must be a str or None, not bytes",
        ),
        (
            "1",
            [Attachment.model_construct(filename=5, data=b"x")],
            "",
            "Failed to process file 5: file name must be a str, not int",
        ),
        (
            "1",
            [Attachment.model_construct(filename=None, data=b"x")],
            "",
            "Failed to process file None: file name must be a str, not NoneType",
        ),
        (
            "1",
            [Attachment.model_construct(filename="a\ud800", data="text")],
            "",
            "Failed to process file a\ud800: a bytes-like object is required, not 'str'",
        ),
    ],
    ids=["surrogate-code", "upload-dir-int", "upload-dir-bytes", "name-int", "name-none", "surrogate-name-bad-data"],
)
async def test_bad_inputs_fail_as_in_python(
    fake_run_python_child, make_executor_sandbox, code, files, upload_dir, error
):
    sandbox = make_executor_sandbox()
    result = await sandbox.execute_code(code, files=files, upload_dir=upload_dir)
    assert result.status is E and result.error.startswith(error) and result.code == code
    assert fake_run_python_child.received_lines(at_least=2) == HANDSHAKE


async def test_code_that_is_no_text_fails_like_the_result_model(make_executor_sandbox):
    # The failure result carries the caller's code, which the result model refuses.
    with pytest.raises(pydantic.ValidationError, match="validation error for ExecutionResult"):
        await make_executor_sandbox().execute_code(5, files=[Attachment(filename="a", data=b"")])


# ---------------------------------------------------------------- the real server


def _real_server_reachable() -> bool:
    # Opt-in: the real server is fetched from the internet, which test runs must not reach
    # unless asked to.
    if os.environ.get("VORN_TEST_REAL_DENO") != "1" or shutil.which("deno") is None:
        return False
    try:
        socket.create_connection(("jsr.io", 443), timeout=3).close()
    except OSError:
        return False
    return True


@pytest.mark.timeout(400)  # a first start downloads the server and Pyodide
async def test_real_deno_server():
    if not _real_server_reachable():
        pytest.skip("set VORN_TEST_REAL_DENO=1 with deno installed and jsr.io reachable to run it")
    sandbox = PydanticExecutorSandbox()
    try:
        result = await sandbox.execute_code(
            "print(open('/files/in.txt').read())\n6 * 7", files=[Attachment(filename="in.txt", data=b"hello")]
        )
        assert result.status is S, result.error
        assert "File uploaded: /files/in.txt (5 bytes)" in result.stdout and "hello" in result.stdout
        assert result.stdout.rstrip().endswith("42")
        failed = await sandbox.execute_code("1/0")
        assert failed.status is E and "ZeroDivisionError" in failed.error
    finally:
        await sandbox.terminate()
