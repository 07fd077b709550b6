"""Self-check of the fake_run_python stand-in, driven over raw pipes as the executor sandbox does."""

from __future__ import annotations

import base64
import hashlib
import itertools
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support.run_python_fixtures import (
    CANCELLED_LINE,
    DENO_ARGS,
    ENV_OPTIONS,
    INITIALIZE_LINE,
    INITIALIZED_LINE,
    split_lines,
    tools_call_line,
)

# A safety net against a stand-in that never answers; no test measures speed.
pytestmark = pytest.mark.timeout(120)


def _preamble(files: list[tuple[str, bytes]], upload_dir: str | None = None) -> str:
    """The attachment code the executor sandbox puts in front of the caller's code."""
    lines = ["import base64", "import os"]
    directory = "/files" if upload_dir is None else upload_dir
    for i, (name, data) in enumerate(files):
        path = f"{directory.rstrip('/')}/{name}" if directory else name
        var = f"content_{i}"
        b64 = base64.b64encode(data).decode("ascii")
        lines += [
            f"{var} = base64.b64decode('{b64}')",
            f"os.makedirs(os.path.dirname({path!r}) or '.', exist_ok=True)",
            f"with open({path!r}, 'wb') as f:",
            f"    f.write({var})",
            f"print('File uploaded: ' + {path!r} + f' ({{len({var})}} bytes)')",
            "",
        ]
    return "\n".join(lines) + "\n"


def _wait_for(predicate, what: str, limit: float = 60.0) -> None:
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.02)


def test_handshake_answers_like_the_real_server_and_logs_exact_bytes(fake_run_python_child, raw_run_python):
    child = raw_run_python()
    reply = child.handshake()
    assert reply["jsonrpc"] == "2.0" and reply["id"] == 1
    result = reply["result"]
    assert result["protocolVersion"] == "2024-11-05"
    assert set(result["capabilities"]) == {"logging", "tools"}
    assert set(result["serverInfo"]) == {"name", "version"}

    tools = child.request("tools/list")
    assert tools["id"] == 2
    [tool] = tools["result"]["tools"]
    assert tool["name"] == "run_python_code"
    assert tool["inputSchema"]["required"] == ["python_code"]

    child.close_input()
    assert child.proc.wait() == 0
    assert fake_run_python_child.received_lines() == [
        INITIALIZE_LINE,
        INITIALIZED_LINE,
        b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n',
    ]
    info = fake_run_python_child.info()
    assert info["passthrough"] == list(DENO_ARGS)
    assert info["pid"] == child.proc.pid


def test_reply_line_layout_matches_the_sdk(raw_run_python):
    child = raw_run_python()
    child.handshake()
    child.send(tools_call_line(2, "'é'"))
    assert (
        child.read_line()
        == (
            '{"result":{"content":[{"type":"text","text":"<status>success</status>\\n<return_value>\\n'
            'é\\n</return_value>"}]},"jsonrpc":"2.0","id":2}\n'
        ).encode()
    )


_OK = "<status>success</status>"


@pytest.mark.parametrize(
    ("code", "text"),
    [
        ('print("hi")\n42', f"{_OK}\n<output>\nhi\n</output>\n<return_value>\n42\n</return_value>"),
        ("x = 1", _OK),
        ("None", _OK),
        ("1 + 1;", _OK),
        ("1 + 1  # the comment does not hide the value", f"{_OK}\n<return_value>\n2\n</return_value>"),
        ("1 + 1;  # nor does it show it", _OK),
        ("1 + 1  # ;", f"{_OK}\n<return_value>\n2\n</return_value>"),
        ("1 + 1; \\\n\n", _OK),
        ("'quiet;'", f"{_OK}\n<return_value>\nquiet;\n</return_value>"),
        ("'plain text'", f"{_OK}\n<return_value>\nplain text\n</return_value>"),
        ("''", _OK),
        (
            "{'a': [1, None], 'b': True}",
            f'{_OK}\n<return_value>\n{{\n  "a": [\n    1,\n    null\n  ],\n  "b": true\n}}\n</return_value>',
        ),
        ("object", f"{_OK}\n<return_value>\n\"<class 'object'>\"\n</return_value>"),
        ('print("a", end="")\nprint("b")\nprint()', f"{_OK}\n<output>\nab\n\n</output>"),
        ('for c in "abc":\n    print(c, end="")\nprint("d\\ne", end="")', f"{_OK}\n<output>\nabcd\ne\n</output>"),
        ('import sys\nprint("out")\nprint("err", file=sys.stderr)', f"{_OK}\n<output>\nout\nerr\n</output>"),
        ('import os\nos.write(1, b"raw fd\\n")\nprint("py")', f"{_OK}\n<output>\npy\nraw fd\n</output>"),
        ("import asyncio\nawait asyncio.sleep(0)\n'awaited'", f"{_OK}\n<return_value>\nawaited\n</return_value>"),
        (
            'print("<output>x</output> </ OUTPUT>")',
            f"{_OK}\n<output>\n&lt;output&gt;x&lt;/output&gt; &lt;/ OUTPUT&gt;\n</output>",
        ),
        ("'</return_value>'", f"{_OK}\n<return_value>\n&lt;/return_value&gt;\n</return_value>"),
        ("__name__", f"{_OK}\n<return_value>\n__main__\n</return_value>"),
    ],
    ids=lambda value: value if len(value) < 30 else value[:27] + "...",
)
def test_successful_runs(raw_run_python, code, text):
    child = raw_run_python()
    child.handshake()
    assert child.run_text(code) == text


@pytest.mark.parametrize(
    ("code", "output", "frame", "last_line"),
    [
        (
            "print('before')\n1/0",
            ["before"],
            'File "main.py", line 2, in <module>\n    1/0\n',
            "ZeroDivisionError: division by zero",
        ),
        ("def f(:\n    pass", [], 'File "main.py", line 1\n    def f(:\n', "SyntaxError: invalid syntax"),
        ("import sys\nsys.exit(3)", [], 'File "main.py", line 2, in <module>\n', "SystemExit: 3"),
        (
            "raise ValueError('</error> inside')",
            [],
            'File "main.py", line 1, in <module>\n',
            "ValueError: &lt;/error&gt; inside",
        ),
        (
            "import asyncio\nasync def f():\n    raise KeyError('k')\nawait f()",
            [],
            'File "main.py", line 3, in f\n',
            "KeyError: 'k'",
        ),
    ],
    ids=["division", "syntax", "sys.exit", "escaped", "awaited"],
)
def test_run_errors(raw_run_python, code, output, frame, last_line):
    child = raw_run_python()
    child.handshake()
    reply = child.run(code)
    assert "isError" not in reply["result"]
    text = reply["result"]["content"][0]["text"]
    head = "<status>run-error</status>\n"
    if output:
        head += "<output>\n" + "\n".join(output) + "\n</output>\n"
    assert text.startswith(head + "<error>\nTraceback (most recent call last):\n")
    assert frame in text
    assert text.endswith(f"\n{last_line}\n\n</error>")
    assert "_runner.py" not in text and "asyncio" not in text.partition(frame)[0]
    assert "<return_value>" not in text


def test_a_run_that_kills_its_interpreter_is_a_run_error(raw_run_python):
    child = raw_run_python()
    child.handshake()
    text = child.run_text("print('bye', flush=True)\nimport os\nos._exit(7)")
    assert text == (
        "<status>run-error</status>\n<error>\nPython process exited with code 7 before reporting a result\n</error>"
    )


def test_every_run_starts_fresh(raw_run_python):
    child = raw_run_python()
    child.handshake()
    first = child.run_text("import os\nopen('left.txt', 'w').write('x')\nseen = 1\n[os.getpid(), os.getcwd()]")
    second = child.run_text("import os\n[os.getpid(), os.getcwd(), os.path.exists('left.txt'), 'seen' in globals()]")
    pid1, cwd1 = json.loads(first.split("<return_value>\n")[1].split("\n</return_value>")[0])
    pid2, cwd2, left, seen = json.loads(second.split("<return_value>\n")[1].split("\n</return_value>")[0])
    assert pid1 != pid2 and cwd1 != cwd2
    assert not left and not seen
    assert not Path(cwd1).exists()


def test_attachment_preamble_writes_under_mapped_files_dir(raw_run_python):
    child = raw_run_python()
    child.handshake()
    files = [("notes.txt", b"hello"), ("sub/b.bin", bytes(range(256)))]
    code = (
        _preamble(files)
        + "import hashlib\n[open('/files/notes.txt').read(), hashlib.md5(open('/files/sub/b.bin', 'rb').read()).hexdigest()]"
    )
    text = child.run_text(code)
    expected_value = json.dumps(["hello", hashlib.md5(bytes(range(256))).hexdigest()], indent=2)
    assert text == (
        f"{_OK}\n<output>\nFile uploaded: /files/notes.txt (5 bytes)\nFile uploaded: /files/sub/b.bin (256 bytes)\n"
        f"</output>\n<return_value>\n{expected_value}\n</return_value>"
    )


@pytest.mark.parametrize("how", ["map-to-host-dir", "no-map-with-host-upload-dir", "relative-upload-dir"])
def test_attachment_locations(make_fake_run_python, raw_run_python, tmp_path, how):
    host_dir = tmp_path / "uploads"
    if how == "map-to-host-dir":
        fake = make_fake_run_python("--map-path", f"/files={host_dir}")
        code = _preamble([("a.csv", b"1,2\n")])
    elif how == "no-map-with-host-upload-dir":
        fake = make_fake_run_python("--no-map")
        code = _preamble([("a.csv", b"1,2\n")], upload_dir=str(host_dir) + "/")
    else:
        fake = make_fake_run_python("--keep-workdirs")
        code = _preamble([("a.csv", b"1,2\n")], upload_dir="")
    child = raw_run_python(fake)
    child.handshake()
    text = child.run_text(code + "import os\nos.path.abspath('a.csv')")
    assert text.startswith(f"{_OK}\n<output>\nFile uploaded: ")
    if how == "relative-upload-dir":
        [run_dir] = fake.work_dirs()
        assert (run_dir / "work" / "a.csv").read_bytes() == b"1,2\n"
    else:
        assert (host_dir / "a.csv").read_bytes() == b"1,2\n"


def test_stderr_flood_does_not_block_a_reader_that_drains_it(make_fake_run_python, raw_run_python):
    flood = 4 * 1024 * 1024
    child = raw_run_python(make_fake_run_python("--fault", "tools/call:stderr=4M", "--fault", "initialize:stderr=100K"))
    child.handshake()
    assert child.run_text("'done'") == f"{_OK}\n<return_value>\ndone\n</return_value>"
    child.close_input()
    assert child.proc.wait() == 0
    child.close()
    assert child.stderr_bytes == flood + 100 * 1024


def _expect_normal_ping(reply: dict, request_id: int) -> None:
    assert reply == {"result": {}, "jsonrpc": "2.0", "id": request_id}


@pytest.mark.parametrize(
    ("fault", "check"),
    [
        ("ping:blank", lambda line: line == b"\n"),
        ("ping:raw", lambda line: line == b"fake_run_python: this line is not JSON\n"),
        ("#2:raw=[1, 2", lambda line: line == b"[1, 2\n"),
        ("ping:null-id", lambda line: json.loads(line) == {"result": {}, "jsonrpc": "2.0", "id": None}),
        ("ping#1:no-id", lambda line: json.loads(line) == {"result": {}, "jsonrpc": "2.0"}),
        (
            "*:error",
            lambda line: json.loads(line)
            == {"jsonrpc": "2.0", "id": 2, "error": {"code": -32603, "message": "Internal error"}},
        ),
        (
            "ping:error=-32000,boom, really",
            lambda line: json.loads(line)["error"] == {"code": -32000, "message": "boom, really"},
        ),
        (
            "ping:tool-error=boom",
            lambda line: json.loads(line)["result"] == {"content": [{"type": "text", "text": "boom"}], "isError": True},
        ),
        (
            'ping:result={"content": [{"type": "image"}]}',
            lambda line: json.loads(line)["result"] == {"content": [{"type": "image"}]},
        ),
        ("ping:delay=0.2", lambda line: json.loads(line) == {"result": {}, "jsonrpc": "2.0", "id": 2}),
        (
            "ping:notify",
            lambda line: json.loads(line)
            == {
                "method": "notifications/message",
                "params": {"level": "info", "data": "fake_run_python: unsolicited notification"},
                "jsonrpc": "2.0",
            },
        ),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_reply_faults_hit_only_the_selected_request(make_fake_run_python, raw_run_python, fault, check):
    child = raw_run_python(make_fake_run_python("--fault", fault))
    assert child.handshake()["id"] == 1
    child.send_message({"jsonrpc": "2.0", "id": 2, "method": "ping"})
    assert check(child.read_line())
    if fault == "ping:notify":
        _expect_normal_ping(child.read_message(), 2)
    # A later request of another kind is answered normally: the process goes on serving.
    child.send_message({"jsonrpc": "2.0", "id": 3, "method": "tools/list"})
    assert child.read_message()["id"] == 3


def test_drop_sends_nothing_and_keeps_serving(make_fake_run_python, raw_run_python):
    child = raw_run_python(make_fake_run_python("--fault", "tools/call#1:drop"))
    child.handshake()
    child.send(tools_call_line(2, "1"))
    child.send_message({"jsonrpc": "2.0", "id": 3, "method": "ping"})
    _expect_normal_ping(child.read_message(), 3)


@pytest.mark.parametrize("selector", ["initialize", "tools/call", "notifications/initialized"])
def test_close_ends_output_and_input_then_exits(make_fake_run_python, raw_run_python, selector):
    fake = make_fake_run_python("--fault", f"{selector}:close")
    child = raw_run_python(fake)
    child.send(INITIALIZE_LINE)
    if selector != "initialize":
        child.read_message()
        child.send(INITIALIZED_LINE)
    if selector == "tools/call":
        child.send(tools_call_line(2, "print('never run')"))
    assert child.read_line() == b""
    assert child.proc.wait() == 0
    with pytest.raises(BrokenPipeError):
        child.send(CANCELLED_LINE)
    assert CANCELLED_LINE not in fake.received_lines()


def test_failed_handshake_is_an_error_reply_to_id_1(make_fake_run_python, raw_run_python):
    child = raw_run_python(make_fake_run_python("--fault", "initialize:error=-32001,no start"))
    assert child.handshake() == {"jsonrpc": "2.0", "id": 1, "error": {"code": -32001, "message": "no start"}}


def test_lines_that_are_no_message_get_no_reply(fake_run_python_child, raw_run_python):
    junk = [
        b"\n",
        b"   \r\n",
        b"not json\n",
        b'{"id": 5, "method": "ping"}\n',
        b'{"jsonrpc": "2.0", "id": null, "method": "ping"}\n',
        b'{"jsonrpc": "2.0", "id": 6, "method": "ping", "params": [1]}\n',
        b'{"jsonrpc": "2.0", "id": 7, "result": {}}\n',
        b"\xff\xfe\n",
    ]
    child = raw_run_python()
    child.handshake()
    for line in junk:
        child.send(line)
    child.send(b'{"jsonrpc":"2.0","id":9,"method":"ping"}\r\n')
    _expect_normal_ping(child.read_message(), 9)
    assert (
        fake_run_python_child.received()
        == INITIALIZE_LINE + INITIALIZED_LINE + b"".join(junk) + b'{"jsonrpc":"2.0","id":9,"method":"ping"}\r\n'
    )


def test_lines_are_framed_whatever_the_writes(raw_run_python):
    # A line longer than several pipe reads, then two short ones, written in pieces that cut
    # lines anywhere and hold more than one line end.
    long_line = tools_call_line(2, "len('" + "x" * 300_000 + "')")
    pings = b'{"jsonrpc":"2.0","id":3,"method":"ping"}\n{"jsonrpc":"2.0","id":4,"method":"ping"}\n'
    stream = long_line + pings
    child = raw_run_python()
    child.handshake()
    cuts = [0, 1, 70_000, len(long_line) - 1, len(long_line) + 10, len(stream) - 1, len(stream)]
    for start, end in itertools.pairwise(cuts):
        child.send(stream[start:end])
    assert child.read_message()["result"]["content"][0]["text"].endswith("<return_value>\n300000\n</return_value>")
    _expect_normal_ping(child.read_message(), 3)
    _expect_normal_ping(child.read_message(), 4)


@pytest.mark.parametrize(
    ("method", "params", "error"),
    [
        ("resources/list", {}, {"code": -32601, "message": "Method not found"}),
        ("tools/call", {"name": "other", "arguments": {}}, {"code": -32602, "message": "Tool other not found"}),
        (
            "tools/call",
            {"name": "run_python_code", "arguments": {"code": "1"}},
            {"code": -32602, "message": "Invalid arguments for tool run_python_code: python_code must be a string"},
        ),
    ],
)
def test_unknown_methods_and_bad_tool_calls_are_error_replies(raw_run_python, method, params, error):
    child = raw_run_python()
    child.handshake()
    assert child.request(method, params) == {"jsonrpc": "2.0", "id": 2, "error": error}


def test_log_notifications_only_after_the_client_asks(raw_run_python):
    child = raw_run_python()
    child.handshake()
    code = "import sys\nprint('out')\nprint('err', file=sys.stderr)"
    assert child.run(code)["id"] == 2
    assert child.request("logging/setLevel", {"level": "info"}) == {"result": {}, "jsonrpc": "2.0", "id": 3}
    child.send(tools_call_line(4, code))
    assert [child.read_message() for _ in range(2)] == [
        {"method": "notifications/message", "params": {"level": "info", "data": "out"}, "jsonrpc": "2.0"},
        {"method": "notifications/message", "params": {"level": "warning", "data": "err"}, "jsonrpc": "2.0"},
    ]
    assert child.read_message()["id"] == 4


@pytest.mark.parametrize("during_run", [False, True], ids=["idle", "during-run"])
def test_sigterm_logs_what_was_sent_before_it_and_ends_the_run(
    fake_run_python_child, raw_run_python, tmp_path, during_run
):
    child = raw_run_python()
    child.handshake()
    pid_file = tmp_path / "runner.pid"
    if during_run:
        child.send(
            tools_call_line(
                2, f"import os, time\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\ntime.sleep(600)"
            )
        )
        _wait_for(lambda: pid_file.exists() and pid_file.read_text(), "the run to start")
    child.send(CANCELLED_LINE)
    child.proc.send_signal(signal.SIGTERM)
    assert child.proc.wait() == -signal.SIGTERM
    assert fake_run_python_child.received_lines()[-1] == CANCELLED_LINE
    if during_run:
        with pytest.raises(ProcessLookupError):
            os.kill(int(pid_file.read_text()), 0)
        assert list(fake_run_python_child.work_root.iterdir()) == []


def test_ignore_sigterm_keeps_serving_until_input_ends(make_fake_run_python, raw_run_python):
    child = raw_run_python(make_fake_run_python("--ignore-sigterm"))
    child.handshake()
    child.send(CANCELLED_LINE)
    child.proc.send_signal(signal.SIGTERM)
    child.send_message({"jsonrpc": "2.0", "id": 2, "method": "ping"})
    _expect_normal_ping(child.read_message(), 2)
    child.close_input()
    assert child.proc.wait() == 0


def test_options_from_the_environment(make_fake_run_python, raw_run_python):
    fake = make_fake_run_python()
    env = dict(os.environ, **{ENV_OPTIONS: "--fault 'ping:error=-5,from env'"})
    child = raw_run_python(fake, env=env)
    child.handshake()
    assert child.request("ping")["error"] == {"code": -5, "message": "from env"}
    assert fake.info()["env_options"] == ["--fault", "ping:error=-5,from env"]


@pytest.mark.parametrize(
    "args",
    [
        ["--fault", "ping"],
        ["--fault", "ping:explode"],
        ["--fault", "ping:delay"],
        ["--fault", "#0:blank"],
        ["--fault", "ping:result={not json"],
        ["--map-path", "files=/tmp/x"],
        ["--no-map", "--map-path", "/files=x"],
        ["--log"],
        ["run", "jsr:@pydantic/mcp-run-python", "streamable-http"],
    ],
)
def test_bad_command_lines_exit_with_status_2(args):
    proc = subprocess.run(
        [sys.executable, "-m", "fake_run_python", *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == 2
    assert proc.stderr.startswith("fake_run_python: ")


def test_module_entry_point_and_launcher_writer(tmp_path):
    launcher = tmp_path / "deno"
    log = tmp_path / "log"
    made = subprocess.run(
        [sys.executable, "-m", "fake_run_python", "--write-launcher", str(launcher), "--log", str(log)],
        capture_output=True,
        text=True,
        check=True,
    )
    assert made.stdout.strip() == str(launcher) and os.access(launcher, os.X_OK)
    line = tools_call_line(2, "6 * 7")
    proc = subprocess.run(
        [str(launcher), *DENO_ARGS],
        input=INITIALIZE_LINE + INITIALIZED_LINE + line,
        capture_output=True,
        check=True,
    )
    replies = [json.loads(reply) for reply in split_lines(proc.stdout)]
    assert [reply["id"] for reply in replies] == [1, 2]
    assert replies[1]["result"]["content"][0]["text"] == f"{_OK}\n<return_value>\n42\n</return_value>"
    assert log.read_bytes() == INITIALIZE_LINE + INITIALIZED_LINE + line
