"""The run-python sandbox's line channel on its own: lines in the pipes' codec, the reply to one
request, the standard error's tail as a note, and stopping the child."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import types

import _vorn_runtime_testing as T
import pydantic
import pytest

from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import MCPResponse

# Bytes in, the same bytes out, line by line, until the input ends.
ECHO = "import sys\nfor line in sys.stdin.buffer:\n    sys.stdout.buffer.write(line); sys.stdout.buffer.flush()"


@pytest.fixture
def popen():
    started = []

    def start(code: str, **options) -> subprocess.Popen:
        options = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
        proc = subprocess.Popen([sys.executable, "-c", code], text=True, bufsize=0, **options)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture
def fake_proc():
    """The pipes of a child without the child: the test writes what the child would say (`say`),
    before or after the channel waits for it."""
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()
    proc = types.SimpleNamespace(
        stdin=open(to_child_w, "w", encoding="utf-8"),
        stdout=open(from_child_r, encoding="utf-8"),
        stderr=None,
    )

    def say(*lines: str) -> None:
        os.write(from_child_w, "".join(line + "\n" for line in lines).encode())

    proc.say = say
    yield proc
    proc.stdin.close()
    proc.stdout.close()
    os.close(to_child_r)
    os.close(from_child_w)


# ---------------------------------------------------------------- lines in the pipes' codec


@pytest.mark.parametrize(
    "encoding, errors, text",
    [
        ("utf-8", "strict", 'héllo ✓ {"a": 1}'),
        ("latin-1", "strict", "héllo"),
        ("utf-8", "surrogateescape", "raw \udcff byte"),  # a byte that is no UTF-8, written and read back
        ("ascii", "replace", "naïve"),  # what the codec cannot write becomes "?"
    ],
)
def test_a_line_goes_and_comes_back_in_the_pipes_codec(popen, encoding, errors, text):
    proc = popen(ECHO, encoding=encoding, errors=errors)
    channel = T.channel_open(proc)
    assert T.channel_write_line(channel, text, 10.0)
    # What a Python text pipe of the same codec would write, and read back.
    assert T.channel_read_line(channel, 10.0) == text.encode(encoding, errors).decode(encoding, errors)


def test_a_read_past_its_deadline_gives_none_and_the_line_comes_later(fake_proc):
    channel = T.channel_open(fake_proc)
    assert T.channel_read_line(channel, 0.05) is None
    fake_proc.say("late")
    assert T.channel_read_line(channel, 10.0) == "late"


def test_the_channel_keeps_its_own_descriptors(fake_proc):
    # The pipes' file objects closed by whoever holds the handle: the channel still reads.
    channel = T.channel_open(fake_proc)
    fake_proc.say("kept")
    fake_proc.stdout.close()
    assert T.channel_read_line(channel, 10.0) == "kept"


@pytest.mark.parametrize(
    "code, tail",
    [
        ("import sys; sys.stderr.write('last words')", b"last words"),
        ("import sys; sys.stderr.write('x' * 10000 + 'end')", (b"x" * 10000 + b"end")[-4096:]),
        ("pass", b""),
    ],
    ids=["short", "only the last 4 KiB", "none"],
)
def test_the_standard_error_is_drained_and_its_tail_kept(popen, code, tail):
    proc = popen(code)
    channel = T.channel_open(proc)
    proc.wait()
    assert T.channel_read_line(channel, 10.0) == ""
    assert T.channel_stop_drain(channel) == tail


def test_a_child_without_a_standard_error_pipe_has_no_tail(fake_proc):
    assert T.channel_stop_drain(T.channel_open(fake_proc)) == b""


# ---------------------------------------------------------------- the reply to one request


def twin_reply(lines: list[str], request_id: object) -> MCPResponse | None:
    """The reply rule as Python: the first line that replies to the request, passing over the
    child's own messages and replies to other requests; None when the lines run out first."""
    for line in lines:
        text = line.strip()
        if not text:
            raise RuntimeError("blank reply")
        value = json.loads(text)
        if isinstance(value, dict):
            if "method" in value:
                continue
            if "id" in value and type(value["id"]) is int and value["id"] != request_id:
                continue
        response = MCPResponse.model_validate(value)
        if response.id != request_id:
            continue
        return response
    return None


def outcome(run) -> object:
    try:
        reply = run()
    except Exception as error:  # noqa: BLE001 (the error is the outcome compared)
        return (type(error), str(error))
    return None if reply is None else reply.model_dump()


def reply(request_id, **fields) -> str:
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {}, **fields})


SHAPES = {
    "the reply": reply(7),
    "a notification": json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}),
    "a request of the child's": json.dumps({"jsonrpc": "2.0", "id": 7, "method": "roots/list"}),
    "a stale reply": reply(6),
    "a reply to no request": reply(99, error={"code": -1, "message": "no"}),
    "an id as text": reply("7"),
    "another id as text": reply("8"),
    "an error reply": reply(7, error={"code": -32000, "message": "boom"}),
    "no id": json.dumps({"jsonrpc": "2.0", "result": {}}),
    "an id of None": reply(None),
    "a list": "[1, 2]",
    "no JSON": "{not json",
    "a blank line": "   ",
}


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_each_shape_before_the_reply_reads_as_the_twin_reads_it(fake_proc, shape):
    lines = [SHAPES[shape], reply(7, result={"answer": 42})]
    fake_proc.say(*lines)
    channel = T.channel_open(fake_proc)
    native = outcome(lambda: T.channel_exchange(channel, "request", 7, 10.0, MCPResponse))
    assert native == outcome(lambda: twin_reply(lines, 7))


@pytest.mark.parametrize("seed", range(40))
def test_random_sequences_read_as_the_twin_reads_them(fake_proc, seed):
    rng = random.Random(seed)
    lines = [SHAPES[rng.choice(list(SHAPES))] for _ in range(rng.randint(0, 6))]
    fake_proc.say(*lines)
    channel = T.channel_open(fake_proc)
    native = outcome(lambda: T.channel_exchange(channel, "request", 7, 0.05, MCPResponse))
    assert native == outcome(lambda: twin_reply(lines, 7))


def test_the_childs_own_message_is_passed_over_until_the_reply_comes(popen):
    proc = popen(ECHO)  # the child says each request back: the first is its own message, the second the reply
    channel = T.channel_open(proc)
    assert T.channel_exchange(channel, json.dumps({"method": "x", "params": {"é": 1}}), 7, 0.2, MCPResponse) is None
    assert T.channel_exchange(channel, reply(7), 7, 10.0, MCPResponse) == MCPResponse.model_validate_json(reply(7))


def test_a_reply_that_does_not_validate_fails_the_request(fake_proc):
    fake_proc.say(json.dumps({"jsonrpc": "2.0", "id": 7, "result": "not a mapping"}))
    with pytest.raises(pydantic.ValidationError):
        T.channel_exchange(T.channel_open(fake_proc), "request", 7, 10.0, MCPResponse)


def test_a_notification_is_one_line_of_json_rpc():
    line = T.child_notification_line("notifications/initialized")
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    assert json.loads(line) == {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}


# ---------------------------------------------------------------- the tail as a note


@pytest.mark.parametrize(
    "raw, shown",
    [
        (b"plain text\n", b"plain text\n"),
        (b"\x1b[0m\x1b[32mDownload\x1b[0m https://jsr.io\n", b"Download https://jsr.io\n"),
        (b"\x1b[1;31merror\x1b[0m: x", b"error: x"),
        (b"a\x1b]0;title\x07b", b"ab"),  # OSC ended by BEL
        (b"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", b"alinkb"),  # OSC ended by ESC \
        (b"a\x1bMb", b"ab"),  # ESC and one character
        (b"cut\x1b", b"cut"),  # ESC at the end
        (b"cut\x1b[12", b"cut"),  # CSI cut off
        (b"cut\x1b]0;no end", b"cut"),  # OSC cut off
    ],
)
def test_terminal_codes_are_taken_out(raw, shown):
    assert T.child_without_terminal_codes(raw) == shown


@pytest.mark.parametrize(
    "tail, notes",
    [
        (b"\x1b[31mdied\x1b[0m\n", ["Last words:\ndied\n"]),
        (b"bad \xff byte", ["Last words:\nbad \ufffd byte"]),
        (b"\x1b[0m", None),  # nothing left to show: no note
        (b"", None),
    ],
)
def test_the_tail_goes_with_the_error_as_a_note(tail, notes):
    error = TimeoutError("no reply")
    T.child_add_tail_note(error, tail, "Last words:\n")
    assert getattr(error, "__notes__", None) == notes
    assert str(error) == "no reply"


# ---------------------------------------------------------------- stopping the child

IGNORES_SIGTERM = (
    "import signal, sys, time\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "sys.stdout.write('ready\\n'); sys.stdout.flush()\n"
    "time.sleep(60)"
)
WAITS = "import sys, time\nsys.stdout.write('ready\\n'); sys.stdout.flush()\ntime.sleep(60)"


@pytest.mark.parametrize(
    "code, returncode", [(WAITS, -signal.SIGTERM), (IGNORES_SIGTERM, -signal.SIGKILL)], ids=["goes", "stays"]
)
def test_a_child_is_stopped_and_reaped(popen, code, returncode):
    proc = popen(code)
    assert proc.stdout.readline() == "ready\n"  # its signal handling is in place
    T.child_stop(proc, 0.2)
    assert proc.returncode == returncode


def test_the_pipes_are_closed_whatever_each_close_raises(popen):
    proc = popen(WAITS)

    class Failing:
        def close(self):
            raise OSError("cannot close")

    real = proc.stdin
    proc.stdin = Failing()
    T.child_close_pipes(proc)
    assert proc.stdout.closed and proc.stderr.closed
    proc.stdin = real
