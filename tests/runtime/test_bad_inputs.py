"""Odd text and wrong types get what the same code written in Python gives: the same result
where Python gives one (a lone surrogate is just text), Python's own error where it raises,
and never a C++ type name."""

from __future__ import annotations

import logging
import re
from unittest.mock import create_autospec

import pytest
from e2b.sandbox.commands.command_handle import CommandResult
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b_code_interpreter import AsyncSandbox
from e2b_code_interpreter.models import Execution
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.utils import (
    build_upload_path,
    calculate_duration_ms,
    get_execution_command,
    resolve_timeout,
)

SURROGATE = "caf\udcff.csv"
CPP_TEXT = re.compile(r"C\+\+|Unable to cast|std::|pybind11")

# Each case: the call, then either the value Python gives or the exception type it raises.
CASES = [
    (lambda: build_upload_path(SURROGATE, None, "/files"), "/files/caf\udcff.csv"),
    (lambda: build_upload_path(SURROGATE, None, None), SURROGATE),
    (lambda: build_upload_path("a.csv", "/d\udcff//", None), "/d\udcff/a.csv"),
    (lambda: build_upload_path(5, None, "/files"), "/files/5"),  # the file name in its text form
    (lambda: build_upload_path("a.csv", [], "/files"), "a.csv"),  # an empty directory of any kind
    (lambda: build_upload_path("a.csv", 5, "/files"), TypeError),
    (lambda: build_upload_path("a.csv", None, 5), TypeError),
    (lambda: build_upload_path("a.csv", b"/data", None), TypeError),
    (lambda: get_execution_command("python", "print('\udcff')"), "python3 -c \"print('\udcff')\""),
    (lambda: get_execution_command("py\udcff", "x"), ValueError),
    (lambda: get_execution_command("python", 5), AttributeError),  # 5 has no replace()
    (lambda: get_execution_command(5, "x"), AttributeError),  # 5 has no lower()
    (lambda: resolve_timeout("10"), TypeError),
    (lambda: resolve_timeout([1]), TypeError),
    (lambda: calculate_duration_ms("soon"), TypeError),
]


@pytest.mark.parametrize("call, expected", CASES)
def test_utilities_answer_as_python_does(call, expected):
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            call()
        assert not CPP_TEXT.search(str(info.value))
    else:
        assert call() == expected


def test_unsupported_language_keeps_its_text():
    with pytest.raises(ValueError) as info:
        get_execution_command("go\udcff", "x")
    assert str(info.value) == "Language 'go\udcff' is not supported for direct execution"


@pytest.fixture
def sbx():
    sandbox = E2BSandbox()
    sandbox.sandbox = create_autospec(AsyncSandbox, instance=True)
    sandbox.sandbox.run_code.return_value = Execution()
    sandbox.files = create_autospec(Filesystem, instance=True)
    sandbox.commands = create_autospec(Commands, instance=True)
    sandbox.commands.run.return_value = CommandResult(stderr="", stdout="", exit_code=0, error="")
    return sandbox


@pytest.mark.parametrize(
    "filename, upload_dir, written, warning",
    [
        (SURROGATE, None, "/files/caf\udcff.csv", None),
        (SURROGATE, "/d\udcff/", "/d\udcff/caf\udcff.csv", None),
        (
            "a.csv",
            5,
            None,
            "Failed to upload file a.csv: descriptor 'rstrip' for 'str' objects doesn't apply to a 'int' object",
        ),
    ],
)
async def test_e2b_run_with_odd_upload_inputs(sbx, caplog, filename, upload_dir, written, warning):
    caplog.set_level(logging.WARNING)
    result = await sbx.execute_code("x", files=[Attachment(filename=filename, data=b"1")], upload_dir=upload_dir)
    assert result.status is ExecutionStatus.SUCCESS
    messages = [r.getMessage() for r in caplog.records]
    if written is None:
        sbx.files.write.assert_not_called()
        assert messages == [warning]
    else:
        sbx.files.write.assert_awaited_once_with(written, b"1")
        assert messages == []


async def test_e2b_package_names_with_odd_text_are_one_shell_word_each(sbx):
    sbx.additional_packages = ["caf\udcff", "a b"]
    await sbx._install_language_dependencies()
    sbx.commands.run.assert_awaited_once_with("pip install 'caf\udcff' 'a b'", timeout=120)


def pair_unpacking_error(value) -> tuple[type[Exception], str]:
    """What `a, b = value` raises on this interpreter (3.14 counts an exact list, tuple or dict)."""
    try:
        _a, _b = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError(f"{value!r} unpacks into two")


@pytest.mark.parametrize(
    "pair",
    [5, ("a", "b", "c"), ["a", "b", "c"], {"a": 1, "b": 2, "c": 3}, "abc", ("a",)],
    ids=["int", "tuple of three", "list of three", "dict of three", "str of three", "tuple of one"],
)
def test_tool_results_that_are_not_pairs(pair):
    error, text = pair_unpacking_error(pair)
    with pytest.raises(error, match=f"^{re.escape(text)}$"):
        SandboxCodeInterpreter._build_tool_result_messages(None, [pair])


def test_interpreter_keeps_odd_text():
    entries = SandboxCodeInterpreter._prepare_uploaded_files(None, [Attachment(filename=SURROGATE, data=b"")])
    assert entries == [{"filename": SURROGATE, "file_path": "/files/" + SURROGATE}]
    found = SandboxCodeInterpreter._parse_output_files_from_response(None, "[x\udcff](sandbox:/files/\udcff.png)")
    assert found == ["/files/\udcff.png"]
