"""The sandbox contract, its result model, constants and utilities."""

import asyncio
import enum
import importlib
import inspect
import time

import pydantic
import pytest

from vorn_tools.code_interpreter.code_sandbox import BaseSandbox, CodeInterpreterSandbox
from vorn_tools.code_interpreter.code_sandbox import constants as C
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.utils import (
    build_upload_path,
    calculate_duration_ms,
    get_execution_command,
    resolve_timeout,
)

S, E, T = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT


# ---------------------------------------------------------------- result model


@pytest.mark.parametrize(
    "status, stdout, stderr, error, text, exit_code",
    [
        (S, "out", "", "", "out", 0),
        (S, "out", "", "bad", "bad", 0),  # exit code follows the status, text the error
        (E, "out", "", "bad", "bad", 1),
        (T, "partial", "", "", "partial", 1),
        (E, "", "only stderr", "", "", 1),  # stderr never becomes the text
    ],
)
def test_create_derives_text_and_exit_code(status, stdout, stderr, error, text, exit_code):
    r = ExecutionResult.create(status, "code", stdout, stderr, error)
    assert (r.text, r.exit_code, r.stdout, r.stderr, r.error, r.duration_ms) == (
        text,
        exit_code,
        stdout,
        stderr,
        error,
        None,
    )


def test_create_on_a_derived_model_builds_that_model():
    class Mine(ExecutionResult):
        pass

    r = Mine.create(status=S, code="c", duration_ms=5)
    assert type(r) is Mine and r.duration_ms == 5


@pytest.mark.parametrize(
    "module, name",
    [
        ("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionResult"),
        ("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox", "E2BSandbox"),
    ],
)
def test_a_factory_names_its_own_class_as_its_result(module, name):
    cls = getattr(importlib.import_module(module), name)
    factory = vars(cls)["create"].__func__
    assert inspect.signature(cls.create).return_annotation is cls
    assert factory.__annotations__["return"] is cls


def test_constructor_applies_no_rule_and_validates():
    r = ExecutionResult(status=E)
    assert (r.code, r.stdout, r.stderr, r.text, r.error, r.exit_code, r.duration_ms) == ("", "", "", "", "", 0, None)
    assert list(ExecutionResult.model_fields) == [
        "status",
        "code",
        "stdout",
        "stderr",
        "text",
        "error",
        "exit_code",
        "duration_ms",
    ]
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult()
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult.create(S, None)


def test_status_is_a_plain_enum():
    assert issubclass(ExecutionStatus, enum.Enum) and not issubclass(ExecutionStatus, str)
    assert S.value == "success" and S != "success"
    assert [m.value for m in ExecutionStatus] == ["success", "error", "timeout"]


# ---------------------------------------------------------------- constants


def test_language_is_a_text_enum():
    assert C.Language.PYTHON == "python" and "Python".lower() == C.Language.PYTHON
    assert f"{C.Language.PYTHON}" == "python" and str(C.Language.PYTHON) == "python"
    assert len(C.Language) == 1
    assert [m.value for m in C.BedrockAgentCoreSandboxContentType] == ["text", "image", "resource", "blob"]


def test_constant_groups():
    assert (C.DEFAULT_UPLOAD_DIR, C.DEFAULT_EXECUTION_TIMEOUT) == ("/files", 30)
    assert C.OpenSandboxConfig.UPLOAD_DIR == C.DEFAULT_UPLOAD_DIR
    assert C.OpenSandboxConfig.DEFAULT_DOMAIN.endswith(":8080") and "://" not in C.OpenSandboxConfig.DEFAULT_DOMAIN
    assert C.OpenSandboxErrorMessage.EXECUTION_TIMEOUT == C.BedrockAgentCoreSandboxErrorMessage.EXECUTION_TIMEOUT
    assert C.OpenSandboxErrorMessage.EXECUTION_TIMEOUT.format(30) == "Execution exceeded timeout of 30 seconds"
    f = C.BedrockAgentCoreSandboxField
    assert (f.SESSION_ID, f.IS_ERROR, f.STRUCTURED_CONTENT) == ("sessionId", "isError", "structuredContent")
    for group in (
        C.BedrockClientConfig,
        C.BedrockAgentCoreSandboxOperation,
        f,
        C.OpenSandboxConfig,
        C.OpenSandboxErrorMessage,
        C.BedrockAgentCoreSandboxErrorMessage,
    ):
        assert group.__bases__ == (object,)
        values = [v for k, v in vars(group).items() if k.isupper()]
        assert values and all(type(v) in (str, int) for v in values)
    assert C.BedrockClientConfig.DEFAULT_SESSION_TIMEOUT == 60


# ---------------------------------------------------------------- utilities


@pytest.mark.parametrize(
    "filename, upload_dir, default_dir, expected",
    [
        ("a.csv", None, "/files", "/files/a.csv"),
        ("a.csv", "/data/", "/files", "/data/a.csv"),
        ("a.csv", "", "/files", "a.csv"),
        ("a.csv", None, None, "a.csv"),
        ("a.csv", None, "", "a.csv"),
        ("a.csv", "/", "/files", "/a.csv"),
        ("a.csv", "///", None, "/a.csv"),
        ("a.csv", "//data//", "/files", "//data/a.csv"),
        ("tools/x.py", None, "/files", "/files/tools/x.py"),
        ("/x.py", None, "/files", "/files//x.py"),
    ],
)
def test_build_upload_path(filename, upload_dir, default_dir, expected):
    assert build_upload_path(filename, upload_dir, default_dir) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((None,), 30),
        ((None, 5), 5),
        ((None, 0), 0),
        ((0, 7), None),
        ((-1,), None),
        ((0.5,), 0.5),
        ((10,), 10),
        ((10**30,), 10**30),  # beyond a machine word, either way
        ((-(10**30),), None),
        ((True,), True),
    ],
)
def test_resolve_timeout(args, expected):
    result = resolve_timeout(*args)
    assert result == expected and type(result) is type(expected)


def test_resolve_timeout_rejects_what_cannot_be_compared():
    with pytest.raises(TypeError):
        resolve_timeout("10")


def test_calculate_duration_ms_truncates():
    assert calculate_duration_ms(time.time() - 0.9999) in (999, 1000)
    assert calculate_duration_ms(time.time() + 0.0005) == 0
    assert type(calculate_duration_ms(time.time())) is int


@pytest.mark.parametrize(
    "language, code, expected",
    [
        ("Python", "print(1)", 'python3 -c "print(1)"'),
        ("JS", "x", 'node -e "x"'),
        ("rb", "x", 'ruby -e "x"'),
        ("sh", "a\nb", 'bash -c "a\\nb"'),
        ("python", 'say "hi" $HOME', 'python3 -c "say \\"hi\\" $HOME"'),
        ("python", "a\\b", 'python3 -c "a\\\\b"'),
        ("python", '\\"', 'python3 -c "\\\\\\""'),  # backslash doubled first, then the quote escaped
    ],
)
def test_get_execution_command(language, code, expected):
    assert get_execution_command(language, code) == expected


@pytest.mark.parametrize("language", [" python", "go"])
def test_get_execution_command_unsupported(language):
    with pytest.raises(ValueError) as info:
        get_execution_command(language, "x")
    assert str(info.value) == f"Language '{language}' is not supported for direct execution"


# ---------------------------------------------------------------- contract


class Minimal(BaseSandbox):
    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        return await super().execute_code(code)

    async def terminate(self):
        return await super().terminate()

    async def download_file(self, file_path):
        return await super().download_file(file_path)


class Full(CodeInterpreterSandbox, Minimal):
    resets = 0

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return await super().execute_command(cmd)

    async def set_timeout(self, seconds):
        return await super().set_timeout(seconds)

    @property
    def sandbox_id(self):
        return CodeInterpreterSandbox.sandbox_id.fget(self)

    @staticmethod
    def reset_transport_singleton():
        Full.resets += 1


def test_instances_and_language():
    s = Minimal(extra=1, other="x")
    assert s.language == C.Language.PYTHON and vars(s) == {"language": "python"}
    assert Minimal(language="Ruby").language == "Ruby"


@pytest.mark.parametrize("cls", [BaseSandbox, CodeInterpreterSandbox])
def test_abstract_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_code_interpreter_sandbox_needs_all_six():
    class Partial(CodeInterpreterSandbox, Minimal):
        pass

    with pytest.raises(TypeError):
        Partial()
    Full()


async def test_default_bodies_raise_bare_not_implemented():
    s = Full()
    for call in (s.execute_code("x"), s.terminate(), s.download_file("p"), s.execute_command("ls"), s.set_timeout(5)):
        with pytest.raises(NotImplementedError) as info:
            await call
        assert str(info.value) == ""
    with pytest.raises(NotImplementedError):
        s.sandbox_id  # noqa: B018 (the property itself raises)


def test_calling_an_abstract_coroutine_starts_nothing():
    c = BaseSandbox.execute_code(Minimal(), "x")
    assert asyncio.iscoroutine(c)
    c.close()


def test_execute_command_options_are_keyword_only():
    with pytest.raises(TypeError):
        CodeInterpreterSandbox.execute_command(Full(), "ls", {"A": "1"})


def test_transport_reset():
    assert CodeInterpreterSandbox.reset_transport_singleton() is None
    Full().reset_transport()
    assert Full.resets == 1


def test_wildcard_import_of_the_package_root():
    ns = {}
    exec("from vorn_tools.code_interpreter.code_sandbox import *", ns)
    assert sorted(k for k in ns if not k.startswith("__")) == ["BaseSandbox", "CodeInterpreterSandbox"]
