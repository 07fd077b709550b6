"""End to end: the code interpreter over the E2B backend, the real SDK against the loopback fake."""

from support.e2b_fake import FAKE_API_KEY, CodeReply
from vorn_inference.lm_invoker.scripted import Reply, ScriptedLMInvoker
from vorn_inference.schema import Attachment, LMOutput, ToolCall

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

CODE = "import pandas as pd\ndf = pd.read_csv('/files/sales.csv')\nprint(df.total.sum())\ndf.to_csv('/files/out.csv')"


async def test_a_message_answered_with_code_run_in_e2b(e2b_fake):
    e2b_fake.on_code(CODE, CodeReply(stdout=["42\n"]))
    e2b_fake.files["/files/out.csv"] = b"total\n42\n"

    def final_answer(messages):
        # The scripted model reads the tool result it was sent and answers from it.
        result = messages[-1].tool_results[0].output
        return LMOutput(outputs=[f"The total is {result.strip()}. [Download out.csv](sandbox:/files/out.csv)"])

    invoker = ScriptedLMInvoker(
        [LMOutput(outputs=[ToolCall(id="c1", name="execute_code_tool", args={"code": CODE})]), Reply(final_answer)]
    )
    sandbox = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    try:
        interpreter = SandboxCodeInterpreter(sandbox, invoker)
        sales = Attachment(filename="sales.csv", data=b"region,total\nnorth,12\nsouth,30\n")
        output = await interpreter.execute("What is the total?", [sales])
    finally:
        await sandbox.terminate()

    assert output.text == "The total is 42. [Download out.csv](sandbox:/files/out.csv)"
    (result,) = output.code_exec_results
    assert (result.id, result.code) == ("c1", CODE)
    assert result.output[0] == "42\n"
    (downloaded,) = result.output[1:]
    assert (downloaded.filename, downloaded.data) == ("out.csv", b"total\n42\n")
    assert [(u.path, u.data) for u in e2b_fake.uploads] == [("/files/sales.csv", sales.data)]
    assert [r.code for r in e2b_fake.code_runs] == [CODE]
