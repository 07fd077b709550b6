"""The execute-code tool as LangChain and the model see it: name, description, schema, answers."""

import asyncio
import gc
import inspect
import random
import weakref

import pytest
from langchain_core.tools import StructuredTool, tool
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import ValidationError
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox.constants import Language
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox

DESCRIPTION_TAIL = (
    " code in a secure sandbox environment. Each code execution starts completely fresh with no memory of "
    "previous executions. Use print() statements to display results, as only printed output is visible."
)


class OneResultSandbox(BaseSandbox):
    """Answers every run with `result` (or raises it) and records how it was called."""

    def __init__(self, result=None, **kwargs):
        super().__init__(**kwargs)
        self.result = result
        self.calls = []

    async def execute_code(self, *args, **kwargs):
        self.calls.append((args, kwargs, asyncio.get_running_loop()))
        await asyncio.sleep(0)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result or ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=args[0], stdout="ok\n")

    async def download_file(self, file_path):
        return None

    async def terminate(self):
        return None


def python_twin(description):
    """The same tool written as a plain `async def`: what LangChain derives from it is the reference."""

    @tool(description=description)
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Execute code in a secure sandbox environment.

        Each code execution starts completely fresh with no memory of previous executions.
        Only printed output is visible in the returned results.

        Args:
            code (str): The code to execute in the sandbox.
            timeout (int): Maximum execution time in seconds. Defaults to 30.

        Returns:
            str: The execution output or error message.
        """
        return ""

    return execute_code_tool


@pytest.mark.parametrize(
    ("language", "word"),
    [(Language.PYTHON, "python"), ("Python", "Python"), ("javascript", "javascript")],
)
def test_name_description_and_schema(language, word):
    t = create_execute_code_tool(OneResultSandbox(language=language), [])
    assert isinstance(t, StructuredTool)
    assert t.name == "execute_code_tool"
    assert t.description == "Execute " + word + DESCRIPTION_TAIL
    assert t.args == {
        "code": {"title": "Code", "type": "string"},
        "timeout": {"default": 30, "title": "Timeout", "type": "integer"},
    }
    assert convert_to_openai_tool(t) == {
        "type": "function",
        "function": {
            "name": "execute_code_tool",
            "description": "Execute " + word + DESCRIPTION_TAIL,
            "parameters": {
                "type": "object",
                "properties": {"code": {"type": "string"}, "timeout": {"default": 30, "type": "integer"}},
                "required": ["code"],
            },
        },
    }
    twin = python_twin(t.description)
    assert t.args_schema.model_json_schema() == twin.args_schema.model_json_schema()
    assert t.tool_call_schema.model_json_schema() == twin.tool_call_schema.model_json_schema()


def test_coroutine_looks_like_async_def():
    sandbox, outputs = OneResultSandbox(), []
    t = create_execute_code_tool(sandbox, outputs)
    fn = t.coroutine
    assert t.func is None and inspect.iscoroutinefunction(fn)
    assert fn.__name__ == "execute_code_tool"
    assert fn.__qualname__ == "create_execute_code_tool.<locals>.execute_code_tool"
    assert str(inspect.signature(fn)) == "(code: str, timeout: int = 30) -> str"
    doc = inspect.getdoc(fn)
    for piece in [
        "Execute code in a secure sandbox environment.",
        "Each code execution starts completely fresh with no memory of previous executions.",
        "Only printed output is visible in the returned results.",
        "The code to execute in the sandbox.",
        "Maximum execution time in seconds. Defaults to 30.",
        "The execution output or error message.",
    ]:
        assert piece in doc
    # A coroutine-only tool: there is no synchronous body to fall back on.
    with pytest.raises(NotImplementedError):
        t.invoke({"code": "x"})


async def test_ainvoke_with_a_mapping_runs_on_the_callers_loop():
    sandbox, outputs = OneResultSandbox(), []
    files = [Attachment(filename="a.csv", data=b"1")]
    t = create_execute_code_tool(sandbox, outputs, files)
    assert await t.ainvoke({"code": "print(1)", "timeout": 7}) == "ok"
    assert await t.ainvoke({"code": "print(2)"}) == "ok"
    (args1, kw1, loop1), (args2, kw2, _) = sandbox.calls
    assert args1 == ("print(1)",) and kw1 == {"files": files, "timeout": 7}
    assert args2 == ("print(2)",) and kw2 == {"files": files, "timeout": 30}
    assert kw1["files"] is files and loop1 is asyncio.get_running_loop()
    assert outputs == ["ok\n", "ok\n"]
    # Like `async def`: calling starts nothing, awaiting runs it.
    pending = t.coroutine("print(3)")
    assert len(sandbox.calls) == 2 and asyncio.iscoroutine(pending)
    assert await pending == "ok" and len(sandbox.calls) == 3


async def test_a_run_outlives_its_tool():
    sandbox, outputs = OneResultSandbox(), []
    pending = create_execute_code_tool(sandbox, outputs).coroutine("print(1)")
    gc.collect()
    assert await pending == "ok" and outputs == ["ok\n"]


def test_a_sandbox_that_refers_back_to_its_tool_is_collected():
    sandbox = OneResultSandbox()
    sandbox.tool = create_execute_code_tool(sandbox, [])
    gone = weakref.ref(sandbox)
    del sandbox
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize(
    ("result", "answer", "recorded"),
    [
        (ExecutionResult.create(status=ExecutionStatus.SUCCESS, code="c", stdout="42\n"), "42", "42\n"),
        (
            ExecutionResult.create(status=ExecutionStatus.SUCCESS, code="c"),
            "Code executed successfully (no output)",
            "",
        ),
        # Whitespace-only output is output: stripped to nothing, not the no-output text.
        (ExecutionResult.create(status=ExecutionStatus.SUCCESS, code="c", stdout="\n"), "", "\n"),
        (
            ExecutionResult.create(status=ExecutionStatus.ERROR, code="c", stdout="partial", error="NameError: x"),
            "Error: NameError: x",
            "NameError: x",
        ),
        (
            ExecutionResult.create(status=ExecutionStatus.ERROR, code="c", stderr="Traceback: boom"),
            "Error: Traceback: boom",
            "",
        ),
        (ExecutionResult.create(status=ExecutionStatus.ERROR, code="c"), "Error: ", ""),
        (
            ExecutionResult.create(
                status=ExecutionStatus.TIMEOUT, code="c", error="Execution exceeded timeout of 5 seconds"
            ),
            "Error: Execution exceeded timeout of 5 seconds",
            "Execution exceeded timeout of 5 seconds",
        ),
    ],
)
async def test_answers(result, answer, recorded):
    outputs = ["earlier"]
    t = create_execute_code_tool(OneResultSandbox(result), outputs)
    assert await t.ainvoke({"code": "c", "timeout": 30}) == answer
    assert outputs == ["earlier", recorded]


async def test_raising_sandbox_and_rejected_arguments_record_nothing():
    outputs = []
    t = create_execute_code_tool(OneResultSandbox(RuntimeError("sandbox down")), outputs)
    with pytest.raises(RuntimeError, match="^sandbox down$"):
        await t.ainvoke({"code": "c", "timeout": 30})
    with pytest.raises(ValidationError):
        await t.ainvoke({"code": None, "timeout": 30})
    assert outputs == []


async def test_tools_over_one_sandbox_keep_their_own_outputs():
    sandbox, first, second = OneResultSandbox(), [], []
    t1 = create_execute_code_tool(sandbox, first)
    t2 = create_execute_code_tool(sandbox, second, None)
    await t1.ainvoke({"code": "a", "timeout": 1})
    await t2.ainvoke({"code": "b", "timeout": 1})
    await t1.ainvoke({"code": "c", "timeout": 1})
    assert first == ["ok\n", "ok\n"] and second == ["ok\n"]
    assert [kw["files"] for _, kw, _ in sandbox.calls] == [None, None, None]


def py_tool_body(sandbox, outputs):
    """The tool's body written as `async def`."""

    async def execute_code_tool(code, timeout=30):
        result = await sandbox.execute_code(code, files=None, timeout=timeout)
        text = result.text
        outputs.append(text)
        if result.status.value == "success":
            return text.strip() if text else "Code executed successfully (no output)"
        error = result.error or result.stderr
        return f"Error: {error}"

    return execute_code_tool


class TextProperty:
    """A result of another class, whose `text` is the class's own (met after plain results were read)."""

    def __init__(self, status):
        self.status, self.error, self.stderr = status, "", "err"

    @property
    def text(self):
        return "from the property\n"


def changed_result(rng):
    """A result whose instance dictionary was changed after it was made: reordered, grown, keys gone."""
    status = rng.choice(list(ExecutionStatus))
    if rng.random() < 0.15:
        return TextProperty(status)
    r = ExecutionResult.create(
        status=status, code="c", stdout=rng.choice(["", " out \n"]), stderr=rng.choice(["", "err"])
    )
    d = dict(r.__dict__)
    items = list(d.items())
    rng.shuffle(items)
    for i in range(rng.randrange(0, 40) if rng.random() < 0.3 else 0):
        items.append((f"extra{i}", i))
    new = dict(items)
    if rng.random() < 0.3:
        new.pop("error")
        new["error"] = rng.choice(["", "late error"])
    if rng.random() < 0.2:  # a key equal to the name but not the interned name itself
        new["".join(["te", "xt"])] = "same name, another str\n"
    object.__setattr__(r, "__dict__", new)
    return r


@pytest.mark.parametrize("seed", range(6))
def test_the_body_reads_results_of_changing_shapes_as_its_twin(seed):
    rng = random.Random(seed)
    results = [changed_result(rng) for _ in range(300)]
    native_outputs, twin_outputs = [], []
    loop = asyncio.new_event_loop()
    try:
        for r in results:
            sandbox = OneResultSandbox(r)
            native = create_execute_code_tool(sandbox, native_outputs).coroutine
            twin = py_tool_body(sandbox, twin_outputs)
            assert loop.run_until_complete(native("c")) == loop.run_until_complete(twin("c"))
    finally:
        loop.close()
    assert native_outputs == twin_outputs


async def answer_other(code, *, files=None, timeout=None):
    """An `execute_code` without `self`: as an instance attribute, or a staticmethod of the class."""
    return ExecutionResult.create(status=ExecutionStatus.ERROR, code=code, error="other")


def replace_execute_code(rng, sandbox, classes):
    """One change to how `sandbox.execute_code` resolves; the same change whichever side runs next."""
    cls = type(sandbox)
    op = rng.randrange(6)
    if op == 0:  # the class's method replaced (the class gets another version)
        cls.execute_code = rng.choice([OneResultSandbox.execute_code, classes["erring"]])
    elif op == 1:
        cls.execute_code = staticmethod(answer_other)
    elif op == 2:  # the instance's own attribute hides the class's
        sandbox.execute_code = answer_other
    elif op == 3:
        sandbox.__dict__.pop("execute_code", None)
    elif op == 4:  # a subclass of its own
        sandbox.__class__ = rng.choice([classes["sub"], classes["base"]])
    else:
        sandbox.__dict__  # noqa: B018  (made on demand)


@pytest.mark.parametrize("seed", range(4))
def test_a_sandbox_whose_execute_code_changes_between_runs_runs_as_its_twin(seed):
    async def erring(self, code, **kwargs):
        raise ValueError("sandbox broke")

    class Base(OneResultSandbox):
        pass

    class Sub(Base):
        async def execute_code(self, code, **kwargs):
            return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout="sub\n")

    classes = {"erring": erring, "sub": Sub, "base": Base}
    rng = random.Random(seed)
    sandbox = Base()
    native_outputs, twin_outputs = [], []
    native = create_execute_code_tool(sandbox, native_outputs).coroutine
    twin = py_tool_body(sandbox, twin_outputs)

    async def run(body):
        try:
            return ("returned", await body("c"))
        except Exception as e:
            return ("raised", type(e).__name__, str(e))

    loop = asyncio.new_event_loop()
    try:
        for _ in range(150):
            replace_execute_code(rng, sandbox, classes)
            for _ in range(2):
                assert loop.run_until_complete(run(native)) == loop.run_until_complete(run(twin))
    finally:
        loop.close()
    assert native_outputs == twin_outputs
