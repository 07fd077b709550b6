"""The sandbox code interpreter against a scripted model and an in-memory sandbox.

The model is the stand-in `ScriptedLMInvoker`; the sandbox is `MemorySandbox` below, a real
`BaseSandbox` subclass that keeps its files in a dict and answers runs from a table.
"""

import asyncio
import gc
import inspect
import logging
import weakref
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

import pytest
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.lm_invoker.scripted import ScriptedLMInvoker, ScriptExhaustedError
from vorn_inference.schema import Attachment, CodeExecResult, LMOutput, Message, ToolCall, ToolResult

from vorn_tools.code_interpreter.code_interpreter import code_interpreter as ci_module
from vorn_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
from vorn_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox

LOGGER = "vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter"

SYSTEM_WITH_TWO_FILES = "\n".join(
    [
        "You are a helpful assistant with code execution capabilities.",
        "",
        "Available files:",
        "- report.csv [file_path: /files/report.csv]",
        "- notes.txt [file_path: /files/notes.txt]",
        "",
        "These files are accessible in the code execution environment.",
        "",
        "If you create any files during code execution, provide download links in this format:",
        "[Download filename.csv](sandbox:/files/filename.csv)",
        "",
        "Only include files you actually created or modified.",
    ]
)
SYSTEM_WITHOUT_FILES = "\n".join(
    [
        "You are a helpful assistant with code execution capabilities.",
        "",
        "If you create any files during code execution, provide download links in this format:",
        "[Download filename.csv](sandbox:/files/filename.csv)",
        "",
        "Only include files you actually created or modified.",
    ]
)


@dataclass
class Run:
    code: Any
    timeout: Any
    files: Any
    upload_dir: Any
    kwargs: dict


@dataclass
class MemorySandbox(BaseSandbox):
    """Files live in `stored` (path -> bytes, or an exception to raise on download).

    A run answers from `outcomes` by code: an ExecutionResult, an exception to raise, or
    (when absent) a success whose output is "ran <code>" and a line feed.
    """

    outcomes: dict = field(default_factory=dict)
    stored: dict = field(default_factory=dict)
    runs: list = field(default_factory=list)
    downloads: list = field(default_factory=list)
    active_downloads: int = 0
    max_active_downloads: int = 0

    def __post_init__(self):
        BaseSandbox.__init__(self)

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        self.runs.append(Run(code, timeout, files, upload_dir, kwargs))
        for f in files or []:
            self.stored[f"/files/{f.filename}"] = f.data
        await asyncio.sleep(0)
        outcome = self.outcomes.get(code)
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome is None:
            return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout=f"ran {code}\n")
        return outcome

    async def download_file(self, file_path):
        self.downloads.append(file_path)
        self.active_downloads += 1
        self.max_active_downloads = max(self.max_active_downloads, self.active_downloads)
        try:
            await asyncio.sleep(0)
            value = self.stored.get(file_path)
            if isinstance(value, BaseException):
                raise value
            return value
        finally:
            self.active_downloads -= 1

    async def terminate(self):
        raise AssertionError("the interpreter never terminates the sandbox")


def run_call(call_id, code=None, **args):
    if code is not None:
        args["code"] = code
    return ToolCall(id=call_id, name="execute_code_tool", args=args)


def answer(*parts):
    return LMOutput(outputs=list(parts))


def make(outputs, sandbox=None):
    sandbox = sandbox if sandbox is not None else MemorySandbox()
    invoker = ScriptedLMInvoker(outputs)
    return SandboxCodeInterpreter(sandbox, invoker), sandbox, invoker


def attachment(name, data=b"x"):
    return Attachment(filename=name, data=data)


# ---------------------------------------------------------------- system message


async def test_system_message_lists_files_and_asks_for_links():
    files = [attachment("report.csv"), attachment("notes.txt")]
    interp, _, invoker = make([answer("done")])
    await interp.execute("Summarise {the} files", files)
    system, user = invoker.calls[0].messages
    assert (system.role, system.text) == ("system", SYSTEM_WITH_TWO_FILES)
    # The user's text goes in unchanged: braces are not placeholders.
    assert (user.role, user.text) == ("user", "Summarise {the} files")
    assert len(SYSTEM_WITH_TWO_FILES.split("\n")) == 12


@pytest.mark.parametrize("files", [None, []])
async def test_system_message_without_files_has_no_files_section(files):
    interp, _, invoker = make([answer("done")])
    await interp.execute("hi", files)
    assert invoker.calls[0].messages[0].text == SYSTEM_WITHOUT_FILES
    assert len(SYSTEM_WITHOUT_FILES.split("\n")) == 6
    assert interp._build_system_message(files) == SYSTEM_WITHOUT_FILES
    assert BaseCodeInterpreter._build_system_message(interp, files) == ci_module._DEFAULT_SYSTEM_MESSAGE


def test_module_texts():
    assert ci_module._DEFAULT_SYSTEM_MESSAGE == "You are a helpful assistant with code execution capabilities."
    assert ci_module._FILES_SECTION_TEMPLATE == (
        "\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution environment."
    )
    assert sci_module._FORMAT_INSTRUCTIONS == (
        "\n\nIf you create any files during code execution, provide download links in this format:\n"
        "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or modified."
    )
    assert sci_module._MARKDOWN_LINK_PATTERN == r"\[[^\]]+\]\(sandbox:(/[^\)]+)\)"
    assert sci_module.logger is logging.getLogger(LOGGER)


@pytest.mark.parametrize(
    ("entry", "line"),
    [
        ({"filename": "a.csv"}, "- a.csv"),
        ({"size": 3}, "- unknown [size: 3]"),
        # "filename" is left out wherever it stands; the others keep their order.
        ({"size": 3, "filename": "a.csv", "kind": "csv"}, "- a.csv [size: 3, kind: csv]"),
        ({"filename": None}, "- None"),
        # Nothing is escaped, and braces in values are not placeholders.
        ({"filename": "we]ird, {x}\nname", "note": "{y}"}, "- we]ird, {x}\nname [note: {y}]"),
    ],
)
def test_format_single_file(entry, line):
    interp, _, _ = make([])
    assert interp._format_single_file(entry) == line


def test_format_files_section_and_prepared_entries():
    interp, _, _ = make([])
    assert interp._format_files_section([]) == ""
    assert interp._format_files_section(["- a", "- {b}"]) == (
        "\n\nAvailable files:\n- a\n- {b}\n\nThese files are accessible in the code execution environment."
    )
    assert interp._prepare_uploaded_files(None) == [] and interp._prepare_uploaded_files([]) == []
    entries = interp._prepare_uploaded_files([attachment("a/b.csv"), attachment("x.csv"), attachment("x.csv")])
    assert entries == [
        {"filename": "a/b.csv", "file_path": "/files/a/b.csv"},
        {"filename": "x.csv", "file_path": "/files/x.csv"},
        {"filename": "x.csv", "file_path": "/files/x.csv"},
    ]
    assert list(entries[0]) == ["filename", "file_path"]


async def test_builders_are_called_through_the_instance():
    class Tagged(SandboxCodeInterpreter):
        def _prepare_uploaded_files(self, files):
            return [{"filename": "only.txt", "owner": "me"}]

        def _format_single_file(self, file_item):
            return "* " + file_item["filename"]

    interp = Tagged(MemorySandbox(), ScriptedLMInvoker([answer("ok")]))
    await interp.execute("hi")
    assert (
        interp.lm_invoker.calls[0]
        .messages[0]
        .text.startswith(ci_module._DEFAULT_SYSTEM_MESSAGE + "\n\nAvailable files:\n* only.txt\n\n")
    )


async def test_base_contract_is_abstract():
    with pytest.raises(TypeError):
        BaseCodeInterpreter()

    class Minimal(BaseCodeInterpreter):
        async def execute(self, message, files=None, **kwargs):
            return await BaseCodeInterpreter.execute(self, message, files, **kwargs)

    with pytest.raises(NotImplementedError) as caught:
        await Minimal().execute("hi")
    assert caught.value.args == ()


@pytest.mark.parametrize("invoker", [object(), None, ScriptedLMInvoker])
def test_constructor_requires_an_invoker_instance(invoker):
    with pytest.raises(TypeError, match=r"^lm_invoker must be a BaseLMInvoker instance$"):
        SandboxCodeInterpreter(MemorySandbox(), invoker)


def test_constructor_stores_sandbox_unexamined():
    invoker = ScriptedLMInvoker([])
    interp = SandboxCodeInterpreter("not a sandbox", lm_invoker=invoker)
    assert interp.sandbox == "not a sandbox" and interp.lm_invoker is invoker


# ---------------------------------------------------------------- the loop


async def test_multi_turn_exchange():
    sandbox = MemorySandbox(stored={"/files/out.csv": b"a,b"})
    c1, c2 = run_call("c1", "print(1)"), run_call("c2", "print(2)", timeout=5)
    other, c3 = ToolCall(id="w1", name="web_search", args={"q": "x"}), run_call("c3", "make()")
    final = "Done: [Download out.csv](sandbox:/files/out.csv)"
    interp, _, invoker = make([answer("Let me look.", c1, c2), answer(other, c3), answer(final)], sandbox)
    files = [attachment("in.csv", b"1,2")]

    result = await interp.execute("analyse", files, temperature=0, trace_id="t-1")

    # Runs one after another, in the model's order; the other tool runs nothing.
    assert [(r.code, r.timeout, r.upload_dir, r.kwargs) for r in sandbox.runs] == [
        ("print(1)", 30, None, {}),
        ("print(2)", 5, None, {}),
        ("make()", 30, None, {}),
    ]
    assert all(r.files is files for r in sandbox.runs)

    first_prompt = invoker.calls[0].prompt
    assert [m.role for m in invoker.calls[0].messages] == ["system", "user"]
    assert invoker.calls[1].messages[2:] == [
        Message.assistant(["Let me look.", c1, c2]),
        Message.user(ToolResult(id="c1", output="ran print(1)")),
        Message.user(ToolResult(id="c2", output="ran print(2)")),
    ]
    # An answer without text gives an assistant message of calls only; w1 gets no result.
    assert invoker.calls[2].messages[5:] == [
        Message.assistant([other, c3]),
        Message.user(ToolResult(id="c3", output="ran make()")),
    ]
    assert invoker.calls[2].messages[:5] == invoker.calls[1].messages
    # The first prompt is never extended; later calls share one growing copy of it.
    assert len(first_prompt) == 2 and invoker.calls[1].prompt is not first_prompt
    assert invoker.calls[1].prompt is invoker.calls[2].prompt
    assert all(c.kwargs == {"temperature": 0, "trace_id": "t-1"} for c in invoker.calls)
    tool = invoker.tools[0]
    assert tool.name == "execute_code_tool" and all(c.tools == [tool] for c in invoker.calls)

    assert result.text == final
    assert result.tool_calls == [] and result.attachments == []
    assert result.outputs[0] == final
    assert result.code_exec_results == [
        CodeExecResult(id="c1", code="print(1)", output=["ran print(1)\n"]),
        CodeExecResult(id="c2", code="print(2)", output=["ran print(2)\n"]),
        CodeExecResult(
            id="c3",
            code="make()",
            output=["ran make()\n", Attachment.from_bytes(bytes=b"a,b", filename="out.csv")],
        ),
    ]


async def test_first_answer_without_tool_calls():
    sandbox = MemorySandbox(stored={"/files/x.txt": b"x"})
    interp, _, invoker = make([answer("nothing to run, see [x](sandbox:/files/x.txt)")], sandbox)
    result = await interp.execute("hi")
    assert len(invoker.calls) == 1 and sandbox.runs == []
    # Links are still followed, but with no tool call no result holds the file.
    assert sandbox.downloads == ["/files/x.txt"]
    assert result.outputs == ["nothing to run, see [x](sandbox:/files/x.txt)"]


@pytest.mark.parametrize(
    ("script", "text", "results"),
    [
        (["plain answer"], "plain answer", []),
        ([42], "42", []),
        ([None], "None", []),
        # A plain answer after a turn ends the loop like any answer without calls.
        ([answer(run_call("c1", "a")), "plain"], "plain", [CodeExecResult(id="c1", code="a", output=["ran a\n"])]),
    ],
)
async def test_answer_that_is_not_an_lm_output(script, text, results):
    interp, _, _ = make(script)
    result = await interp.execute("hi")
    assert result.text == text and result.code_exec_results == results


async def test_sandbox_failures_go_back_to_the_model():
    failed = ExecutionResult.create(status=ExecutionStatus.ERROR, code="bad", error="NameError: x")
    sandbox = MemorySandbox(outcomes={"boom": RuntimeError("sandbox down"), "bad": failed})
    calls = [run_call("c1", "boom"), run_call("c2", "bad"), run_call("c3", "fine")]
    interp, _, invoker = make([answer(*calls), answer("sorry")], sandbox)

    result = await interp.execute("hi")

    assert [r.code for r in sandbox.runs] == ["boom", "bad", "fine"]
    assert [m.tool_results[0] for m in invoker.calls[1].messages[3:]] == [
        ToolResult(id="c1", output="Error executing tool: sandbox down"),
        ToolResult(id="c2", output="Error: NameError: x"),
        ToolResult(id="c3", output="ran fine"),
    ]
    # A raising run is recorded with its error text, so every call keeps its own output.
    assert result.code_exec_results == [
        CodeExecResult(id="c1", code="boom", output=["Error executing tool: sandbox down"]),
        CodeExecResult(id="c2", code="bad", output=["NameError: x"]),
        CodeExecResult(id="c3", code="fine", output=["ran fine\n"]),
    ]


@pytest.mark.parametrize(
    ("call", "expected_prefix"),
    [
        (run_call("c1"), "Error executing tool: 1 validation error for execute_code_tool\ncode\n"),
        (
            run_call("c1", "x", timeout=None),
            "Error executing tool: 1 validation error for execute_code_tool\ntimeout\n",
        ),
    ],
)
async def test_arguments_rejected_by_the_tool_are_tool_errors(call, expected_prefix):
    interp, sandbox, invoker = make([answer(call), answer("ok")])
    result = await interp.execute("hi")
    assert sandbox.runs == []
    assert invoker.calls[1].messages[-1].tool_results[0].output.startswith(expected_prefix)
    (exec_result,) = result.code_exec_results
    assert (exec_result.id, exec_result.code) == ("c1", call.args.get("code"))
    assert exec_result.output == [invoker.calls[1].messages[-1].tool_results[0].output]


class NoTextForm:
    def __str__(self):
        raise ValueError("no text form")


def malformed_call(call_id, code):
    # Pydantic would refuse these; models emit them all the same.
    return ToolCall.model_construct(id=call_id, name="execute_code_tool", args={"code": code})


@pytest.mark.parametrize(
    ("call", "record_id", "record_code", "ran"),
    [
        (run_call("c1", 123), "c1", "123", False),  # refused by the tool, recorded as text
        (run_call("c1", ["print(1)"]), "c1", "['print(1)']", False),
        (malformed_call(None, "x"), "", "x", True),  # runs; no id to show
        (malformed_call(7, "x"), "7", "x", True),
    ],
)
async def test_a_malformed_call_keeps_the_answer_and_the_other_results(call, record_id, record_code, ran, caplog):
    sandbox = MemorySandbox(stored={"/files/out.txt": b"out"})
    calls = [run_call("c0", "a"), call, run_call("c2", "b")]
    interp, _, invoker = make([answer(*calls), answer("done [out](sandbox:/files/out.txt)")], sandbox)

    result = await interp.execute("hi")

    assert result.text == "done [out](sandbox:/files/out.txt)"
    assert [r.code for r in sandbox.runs] == (["a", "x", "b"] if ran else ["a", "b"])
    first, record, last = result.code_exec_results
    assert first == CodeExecResult(id="c0", code="a", output=["ran a\n"])
    assert last == CodeExecResult(
        id="c2", code="b", output=["ran b\n", Attachment.from_bytes(bytes=b"out", filename="out.txt")]
    )
    assert (record.id, record.code) == (record_id, record_code)
    tool_results = [m.tool_results[0] for m in invoker.calls[1].messages[3:]]
    assert [r.id for r in tool_results] == ["c0", record_id, "c2"]
    if ran:
        assert (record.output, tool_results[1].output) == (["ran x\n"], "ran x")
    else:
        assert tool_results[1].output.startswith("Error executing tool: ")
        assert record.output == [tool_results[1].output]
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING]


async def test_a_malformed_last_call_still_gets_the_files():
    sandbox = MemorySandbox(stored={"/files/out.txt": b"out"})
    interp, _, _ = make([answer(malformed_call(None, "x")), answer("[out](sandbox:/files/out.txt)")], sandbox)
    (record,) = (await interp.execute("hi")).code_exec_results
    assert record == CodeExecResult(
        id="", code="x", output=["ran x\n", Attachment.from_bytes(bytes=b"out", filename="out.txt")]
    )


def test_a_call_without_a_text_form_is_left_out(caplog):
    interp, _, _ = make([])
    calls = [run_call("c1", "a"), malformed_call(NoTextForm(), "b"), run_call("c3", "c")]
    results = interp._convert_tool_calls_to_code_exec_results(calls, ["out a", "out b", "out c"], [])
    # The left-out call still takes its own output: the pairing of the others is unchanged.
    assert results == [
        CodeExecResult(id="c1", code="a", output=["out a"]),
        CodeExecResult(id="c3", code="c", output=["out c"]),
    ]
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING]


@pytest.mark.parametrize("timeout", [0, -1, 120])
async def test_model_timeout_passes_unchanged(timeout):
    interp, sandbox, _ = make([answer(run_call("c1", "x", timeout=timeout)), answer("ok")])
    await interp.execute("hi")
    assert sandbox.runs[0].timeout == timeout


@pytest.mark.parametrize(
    ("script", "error_text", "raised_by_model"),
    [
        ([ValueError("quota exceeded")], "quota exceeded", True),
        ([ValueError()], "", True),
        # A later model call fails: the runs already made are not reported.
        (
            [answer(run_call("c1", "a"))],
            "ScriptedLMInvoker has no output left for call 2 (script held 1)",
            True,
        ),
        # Tool-call arguments that are not a mapping end the exchange.
        (
            [answer(ToolCall.model_construct(id="c1", name="execute_code_tool", args="print(1)"))],
            "'str' object has no attribute 'get'",
            False,
        ),
    ],
)
async def test_failed_exchange_becomes_a_failure_answer(script, error_text, raised_by_model, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    interp, _, _ = make(script)
    result = await interp.execute("hi")
    assert result.outputs == ["LM invocation failed: " + error_text]
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.ERROR, "Full error details: " + error_text)]
    assert str(records[0].exc_info[1]) == error_text
    if raised_by_model:
        # The model's own frames travel with the error into the log.
        assert records[0].exc_info[2] is not None


async def test_failing_set_tools_becomes_a_failure_answer():
    class Broken(ScriptedLMInvoker):
        def set_tools(self, tools):
            raise RuntimeError("no tools today")

    interp = SandboxCodeInterpreter(MemorySandbox(), Broken([answer("unused")]))
    result = await interp.execute("hi")
    assert result.text == "LM invocation failed: no tools today" and interp.lm_invoker.calls == []


async def test_each_execute_gets_its_own_tool_and_outputs():
    interp, _, invoker = make([answer(run_call("c1", "a")), answer("one"), answer(run_call("c2", "b")), answer("two")])
    first = await interp.execute("first")
    first_tool = invoker.calls[0].tools[0]
    second = await interp.execute("second")
    assert invoker.calls[2].tools[0] is not first_tool and invoker.tools == invoker.calls[2].tools
    assert first.code_exec_results == [CodeExecResult(id="c1", code="a", output=["ran a\n"])]
    assert second.code_exec_results == [CodeExecResult(id="c2", code="b", output=["ran b\n"])]


async def test_request_with_a_raising_run_leaves_nothing_alive():
    # The sandbox keeps the exception it raised; its traceback leads back through the tool
    # to the sandbox. That cycle must stay visible to the garbage collector.
    sandbox = MemorySandbox(outcomes={"boom": RuntimeError("sandbox down")})
    invoker = ScriptedLMInvoker([answer(run_call("c1", "boom")), answer("ok")])
    interp = SandboxCodeInterpreter(sandbox, invoker)
    await interp.execute("hi")
    refs = [weakref.ref(o) for o in (sandbox, invoker, invoker.tools[0])]
    del interp, sandbox, invoker
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


# ---------------------------------------------------------------- overriding the tool runs


class HandsToolsToTheBase(SandboxCodeInterpreter):
    """A host's override with the documented signature that hands the work to the base."""

    async def _invoke_tools(self, tool_calls, tool_dict):
        self.turns = [*getattr(self, "turns", []), [c.id for c in tool_calls]]
        return await super()._invoke_tools(tool_calls, tool_dict)


class RunsToolsItself(SandboxCodeInterpreter):
    """A host's override with the documented signature that runs the tools on its own."""

    async def _invoke_tools(self, tool_calls, tool_dict):
        results = []
        for call in tool_calls:
            output = await tool_dict[call.name].ainvoke({"code": call.args["code"], "timeout": 5})
            results.append((call.id, f"mine: {output}"))
        return results


def test_the_tool_runs_keep_their_documented_signature():
    assert list(inspect.signature(SandboxCodeInterpreter._invoke_tools).parameters) == [
        "self",
        "tool_calls",
        "tool_dict",
    ]


def two_turns_with_a_raising_run():
    sandbox = MemorySandbox(outcomes={"boom": RuntimeError("sandbox down")})
    script = [
        answer(run_call("c1", "a"), run_call("c2", "boom")),
        answer(run_call("c3", "b")),
        answer("done"),
    ]
    return sandbox, script


@pytest.mark.parametrize("cls", [SandboxCodeInterpreter, HandsToolsToTheBase])
async def test_an_override_handing_the_runs_to_the_base_answers_as_the_base_does(cls):
    sandbox, script = two_turns_with_a_raising_run()
    invoker = ScriptedLMInvoker(script)
    result = await cls(sandbox, invoker).execute("hi")
    assert result.code_exec_results == [
        CodeExecResult(id="c1", code="a", output=["ran a\n"]),
        CodeExecResult(id="c2", code="boom", output=["Error executing tool: sandbox down"]),
        CodeExecResult(id="c3", code="b", output=["ran b\n"]),
    ]
    assert [m.tool_results[0].output for m in invoker.calls[2].messages[3:] if m.tool_results] == [
        "ran a",
        "Error executing tool: sandbox down",
        "ran b",
    ]


async def test_an_override_that_runs_the_tools_itself_serves_every_exchange():
    interp = RunsToolsItself(MemorySandbox(), ScriptedLMInvoker([answer(run_call("c1", "a")), answer("done")]))
    result = await interp.execute("hi")
    assert result.text == "done"
    assert result.code_exec_results == [CodeExecResult(id="c1", code="a", output=["ran a\n"])]
    assert interp.lm_invoker.calls[1].messages[-1].tool_results == [ToolResult(id="c1", output="mine: ran a")]


class PerMessage(BaseLMInvoker):
    """Answers each request by its user message, with the outputs planned for it in turn."""

    def __init__(self, plans):
        super().__init__()
        self.plans = {message: list(outputs) for message, outputs in plans.items()}

    async def invoke(self, prompt, **kwargs):
        await asyncio.sleep(0)
        return self.plans[prompt[1].text].pop(0)


@pytest.mark.parametrize("cls", [SandboxCodeInterpreter, HandsToolsToTheBase])
async def test_overlapping_requests_keep_their_own_outputs(cls):
    sandbox = MemorySandbox(outcomes={"boomA": RuntimeError("A down"), "boomB": RuntimeError("B down")})
    invoker = PerMessage(
        {
            "A": [answer(run_call("a1", "boomA"), run_call("a2", "okA")), answer("A done")],
            "B": [answer(run_call("b1", "okB")), answer(run_call("b2", "boomB"), run_call("b3", "okB3")), answer("B")],
        }
    )
    interp = cls(sandbox, invoker)
    a, b = await asyncio.gather(interp.execute("A"), interp.execute("B"))
    assert a.code_exec_results == [
        CodeExecResult(id="a1", code="boomA", output=["Error executing tool: A down"]),
        CodeExecResult(id="a2", code="okA", output=["ran okA\n"]),
    ]
    assert b.code_exec_results == [
        CodeExecResult(id="b1", code="okB", output=["ran okB\n"]),
        CodeExecResult(id="b2", code="boomB", output=["Error executing tool: B down"]),
        CodeExecResult(id="b3", code="okB3", output=["ran okB3\n"]),
    ]


async def test_tool_runs_called_outside_an_exchange_reach_no_outputs():
    sandbox = MemorySandbox(outcomes={"boom": RuntimeError("sandbox down")})
    interp, _, _ = make([answer(run_call("c1", "a")), answer("done")], sandbox)
    outputs = []
    await interp._invoke_lm_and_parse_response("hi", None, outputs)
    assert outputs == ["ran a\n"]
    tool = sci_module.create_execute_code_tool(sandbox, [], None)
    calls = [run_call("c2", "boom"), ToolCall(id="x", name="other_tool", args={})]
    assert await interp._invoke_tools(calls, {tool.name: tool}) == [("c2", "Error executing tool: sandbox down")]
    assert outputs == ["ran a\n"]


# ---------------------------------------------------------------- cancellation


async def test_cancelled_model_call_passes_through(caplog):
    interp, _, _ = make([asyncio.CancelledError()])
    with pytest.raises(asyncio.CancelledError):
        await interp.execute("hi")
    assert not [r for r in caplog.records if r.name == LOGGER]


async def test_cancelled_run_is_not_a_tool_error():
    sandbox = MemorySandbox(outcomes={"a": asyncio.CancelledError()})
    interp, _, invoker = make([answer(run_call("c1", "a")), answer("unused")], sandbox)
    with pytest.raises(asyncio.CancelledError):
        await interp.execute("hi")
    assert len(invoker.calls) == 1


async def test_cancelled_download_passes_through():
    sandbox = MemorySandbox(stored={"/files/a.txt": asyncio.CancelledError()})
    interp, _, _ = make([answer("[a](sandbox:/files/a.txt)")], sandbox)
    with pytest.raises(asyncio.CancelledError):
        await interp.execute("hi")


async def test_cancelling_the_task_reaches_the_running_code():
    started, seen = asyncio.Event(), []

    class Slow(MemorySandbox):
        async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
            started.set()
            try:
                await asyncio.Event().wait()
            except BaseException as exc:
                seen.append(type(exc))
                raise

    interp, _, invoker = make([answer(run_call("c1", "a")), answer("unused")], Slow())
    task = asyncio.ensure_future(interp.execute("hi"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen == [asyncio.CancelledError] and len(invoker.calls) == 1


# ---------------------------------------------------------------- output files


@pytest.mark.parametrize(
    ("text", "paths"),
    [
        ("[Download filename.csv](sandbox:/files/filename.csv)", ["/files/filename.csv"]),
        ("![plot](sandbox:/files/plot.png)", ["/files/plot.png"]),
        ("[a](sandbox:files/a.csv)", []),
        ("[](sandbox:/files/a.csv)", []),
        ("[a] (sandbox:/files/a.csv)", []),
        ("[a](https://example.com/a.csv)", []),
        ('[a](sandbox:/files/a.csv "title")', ['/files/a.csv "title"']),
        ("[a](sandbox:/files/we(ird).csv)", ["/files/we(ird"]),
        ("[two\nlines](sandbox:/files/a.csv)", ["/files/a.csv"]),
        ("[a](sandbox:/x) then [b](sandbox:/y) and [a](sandbox:/x)", ["/x", "/y", "/x"]),
        ("", []),
    ],
)
def test_link_search(text, paths):
    interp, _, _ = make([])
    assert interp._parse_output_files_from_response(text) == paths


@pytest.mark.parametrize("value", [None, b"[a](sandbox:/x)"])
def test_link_search_of_something_else_than_text(value, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    interp, _, _ = make([])
    assert interp._parse_output_files_from_response(value) == []
    messages = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert messages[0][0] == logging.WARNING
    assert messages[0][1].startswith("Failed to parse output files from response: ")
    assert messages[1] == (logging.DEBUG, f"Response text: {value}")


async def test_downloads(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    sandbox = MemorySandbox(
        stored={
            "/files/out/report.csv": b"r",
            "/files/empty.csv": b"",
            "/files/bad.csv": OSError("disk gone"),
            "/files/ok.txt": b"ok",
        }
    )
    final = (
        "[r](sandbox:/files/out/report.csv) [again](sandbox:/files/out/report.csv) "
        "[gone](sandbox:/files/missing.csv) [empty](sandbox:/files/empty.csv) [bad](sandbox:/files/bad.csv) "
        "[dir](sandbox:/files/dir/) [ok](sandbox:/files/ok.txt)"
    )
    interp, _, _ = make([answer(run_call("c1", "a")), answer(final)], sandbox)

    result = await interp.execute("hi")

    # One after another, in link order; a path without a base name is never fetched.
    assert sandbox.downloads == [
        "/files/out/report.csv",
        "/files/out/report.csv",
        "/files/missing.csv",
        "/files/empty.csv",
        "/files/bad.csv",
        "/files/ok.txt",
    ]
    assert sandbox.max_active_downloads == 1
    [only] = result.code_exec_results
    assert only.output == [
        "ran a\n",
        Attachment.from_bytes(bytes=b"r", filename="report.csv"),
        Attachment.from_bytes(bytes=b"r", filename="report.csv"),
        Attachment.from_bytes(bytes=b"ok", filename="ok.txt"),
    ]
    messages = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert messages == [(logging.WARNING, "Error downloading file /files/bad.csv: disk gone")]


async def test_files_go_nowhere_when_the_last_call_is_another_tool():
    sandbox = MemorySandbox(stored={"/files/a.txt": b"a"})
    calls = [run_call("c1", "a"), ToolCall(id="w1", name="web_search", args={})]
    interp, _, _ = make([answer(*calls), answer("[a](sandbox:/files/a.txt)")], sandbox)
    result = await interp.execute("hi")
    assert sandbox.downloads == ["/files/a.txt"]
    assert result.code_exec_results == [CodeExecResult(id="c1", code="a", output=["ran a\n"])]


def test_conversion_pairs_by_running_count():
    interp, _, _ = make([])
    files = [attachment("f.txt")]
    calls = [
        run_call("c1", "a"),
        ToolCall(id="w1", name="web_search", args={"code": "ignored"}),
        run_call("c2"),
        run_call("c3", "c"),
        run_call("c4", "d"),
    ]
    results = interp._convert_tool_calls_to_code_exec_results(calls, ["out a", "", "out c"], files)
    assert results == [
        CodeExecResult(id="c1", code="a", output=["out a"]),
        CodeExecResult(id="c2", code=None, output=[]),
        CodeExecResult(id="c3", code="c", output=["out c"]),
        CodeExecResult(id="c4", code="d", output=[attachment("f.txt")]),
    ]
    assert interp._convert_tool_calls_to_code_exec_results([], ["x"], files) == []


def test_package_roots():
    import vorn_tools.code_interpreter.code_interpreter as root
    import vorn_tools.code_interpreter.code_interpreter.tools as tools_root
    from vorn_tools.code_interpreter.code_interpreter.tools import tools as tools_module

    # Only the submodules that other imports loaded, nothing re-exported.
    assert [n for n, v in vars(root).items() if not n.startswith("__") and not isinstance(v, ModuleType)] == []
    assert root.__doc__
    assert tools_root.__doc__ == "Tools for code interpretation."
    assert tools_root.__all__ == ["create_execute_code_tool"]
    assert tools_root.create_execute_code_tool is tools_module.create_execute_code_tool
    assert tools_module.__doc__ == "Tools for code interpreter functionality."
    assert issubclass(SandboxCodeInterpreter, BaseCodeInterpreter)
    assert BaseCodeInterpreter.__doc__ == "Base class for code interpreter implementations."
    assert isinstance(ScriptedLMInvoker([]), BaseLMInvoker)


async def test_exhausted_script_is_the_stand_in_error():
    # Guards the failure text pinned above against a change in the stand-in.
    with pytest.raises(ScriptExhaustedError):
        await ScriptedLMInvoker([]).invoke([])
