"""The test run's own settings (pyproject.toml), as a test meets them."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

PROBE = """
import gc
import sys


class RaisesWhenCollected:
    def __del__(self):
        raise RuntimeError("raised by a finaliser")


def test_drops_one():
    # In a cycle: only the collector ends it, after the test's own code has returned.
    dropped = RaisesWhenCollected()
    dropped.cycle = dropped


def test_runs_after_it():
    gc.collect()


def test_asserts_one(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    RaisesWhenCollected()
    gc.collect()
    assert [str(u.exc_value) for u in seen] == ["raised by a finaliser"]
"""


def test_an_exception_nothing_could_catch_fails_the_test_that_caused_it(tmp_path):
    (tmp_path / "test_probe.py").write_text(PROBE, encoding="utf-8")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-c",
            str(ROOT / "pyproject.toml"),
            "-p",
            "support.harness",
            "-p",
            "no:cacheprovider",
            "-rA",
        ],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": str(ROOT / "tests")},
        capture_output=True,
        text=True,
        timeout=120,
    )
    # The summary's lines: "PASSED test_probe.py::test_x", "ERROR ... - why". The error is the test's
    # that dropped the object, not the next one's, whose collection would have met it otherwise.
    outcomes = {}
    for line in done.stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("PASSED", "FAILED", "ERROR") and "::" in rest:
            outcomes.setdefault(rest.split()[0].split("::")[-1], set()).add(word)
    assert outcomes == {
        "test_drops_one": {"PASSED", "ERROR"},  # its code passed; its teardown met what it dropped
        "test_runs_after_it": {"PASSED"},
        "test_asserts_one": {"PASSED"},
    }, done.stdout
    assert "RuntimeError: raised by a finaliser" in done.stdout
