"""The run-python sandbox's pipe layer on its own: line framing, deadlines, the stderr drain."""

from __future__ import annotations

import os
import threading

import _vorn_runtime_testing as T
import pytest


@pytest.fixture
def pipe():
    r, w = os.pipe()
    ends = {"r": r, "w": w}
    yield ends
    for fd in ends.values():
        try:
            os.close(fd)
        except OSError:
            pass


def _close(ends, which):
    os.close(ends[which])
    ends[which] = -1


@pytest.mark.parametrize(
    "chunks, lines",
    [
        ([b"one\ntwo\n"], [b"one", b"two", b""]),  # two lines in one read, then the end
        ([b"par", b"tial\n", b"rest"], [b"partial", b"rest", b""]),  # a line over reads; a last one without "\n"
        ([b"\n\n"], [b"", b"", b""]),
        ([b"x" * 200_000 + b"\ny\n"], [b"x" * 200_000, b"y", b""]),  # a line longer than one read
    ],
)
def test_lines_across_reads_and_at_the_end(pipe, chunks, lines):
    def feed():
        for chunk in chunks:
            os.write(pipe["w"], chunk)
        _close(pipe, "w")

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        assert T.child_read_lines(pipe["r"], len(lines), 30.0) == lines
    finally:
        writer.join()


def test_a_read_past_its_deadline_gives_none(pipe):
    os.write(pipe["w"], b"a\nhal")  # one line, then part of one
    assert T.child_read_lines(pipe["r"], 2, 0.05) == [b"a", None]


def test_a_write_into_a_full_pipe_stops_at_its_deadline(pipe):
    assert T.child_write_all(pipe["w"], b"small\n", 1.0)
    assert not T.child_write_all(pipe["w"], b"z" * (4 << 20), 0.05)  # nobody reads


def test_a_write_to_a_closed_pipe_is_a_broken_pipe(pipe):
    _close(pipe, "r")
    with pytest.raises(BrokenPipeError):
        T.child_write_all(pipe["w"], b"x\n", 1.0)


def test_the_drain_keeps_up_and_keeps_the_tail(pipe):
    fds = len(os.listdir("/proc/self/fd"))
    data = bytes(range(256)) * 8192  # 2 MiB: far more than a pipe holds, so the drain must keep reading

    def feed():
        os.write(pipe["w"], data[:1])
        view = memoryview(data)[1:]
        while view:
            view = view[os.write(pipe["w"], view) :]
        _close(pipe, "w")

    assert T.child_drain_tail(pipe["r"], feed) == data[-4096:]
    assert len(os.listdir("/proc/self/fd")) == fds - 1  # its own descriptors closed; the write end was closed


def test_the_drain_takes_what_is_left_when_stopped(pipe):
    assert T.child_drain_tail(pipe["r"], lambda: os.write(pipe["w"], b"last words")) == b"last words"
