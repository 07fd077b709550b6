"""One exchange the end-to-end tests drive over every backend: the model asks for code that totals
an attached CSV and writes out.csv, reads the tool result, then answers with a link to the file."""

from vorn_inference.lm_invoker.scripted import Reply, ScriptedLMInvoker
from vorn_inference.schema import Attachment, LMOutput, ToolCall

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

CODE = "import pandas as pd\ndf = pd.read_csv('/files/sales.csv')\nprint(df.total.sum())\ndf.to_csv('/files/out.csv')"
SALES = Attachment(filename="sales.csv", data=b"region,total\nnorth,12\nsouth,30\n")
ANSWER = "The total is 42. [Download out.csv](sandbox:/files/out.csv)"


def _final_answer(messages):
    # The scripted model reads the tool result it was sent and answers from it.
    result = messages[-1].tool_results[0].output
    return LMOutput(outputs=[f"The total is {result.strip()}. [Download out.csv](sandbox:/files/out.csv)"])


async def ask_for_the_total(sandbox):
    """Runs the exchange over `sandbox` and gives the interpreter's output."""
    invoker = ScriptedLMInvoker(
        [LMOutput(outputs=[ToolCall(id="c1", name="execute_code_tool", args={"code": CODE})]), Reply(_final_answer)]
    )
    return await SandboxCodeInterpreter(sandbox, invoker).execute("What is the total?", [SALES])


def assert_the_answer(output, printed):
    """The answer, its one run (whose first output is `printed`, as the backend gives it) and out.csv."""
    assert output.text == ANSWER
    (result,) = output.code_exec_results
    assert (result.id, result.code) == ("c1", CODE)
    assert result.output[0] == printed
    (downloaded,) = result.output[1:]
    assert (downloaded.filename, downloaded.data) == ("out.csv", b"total\n42\n")
