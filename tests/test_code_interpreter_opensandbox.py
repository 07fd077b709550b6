"""End to end: the code interpreter over the OpenSandbox backend, the real SDK against the loopback fake."""

from support.opensandbox_fake import CodeReply
from support.opensandbox_fixtures import FAKE_API_KEY
from vorn_inference.lm_invoker.scripted import Reply, ScriptedLMInvoker
from vorn_inference.schema import Attachment, LMOutput, ToolCall

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

CODE = "import pandas as pd\ndf = pd.read_csv('/files/sales.csv')\nprint(df.total.sum())\ndf.to_csv('/files/out.csv')"


async def test_a_message_answered_with_code_run_in_opensandbox(opensandbox_fake):
    opensandbox_fake.on_code(CODE, CodeReply(stdout=("42\n",)))

    def final_answer(messages):
        # The scripted model reads the tool result it was sent and answers from it.
        result = messages[-1].tool_results[0].output
        return LMOutput(outputs=[f"The total is {result.strip()}. [Download out.csv](sandbox:/files/out.csv)"])

    invoker = ScriptedLMInvoker(
        [LMOutput(outputs=[ToolCall(id="c1", name="execute_code_tool", args={"code": CODE})]), Reply(final_answer)]
    )
    sandbox = await OpenSandbox.create(domain=opensandbox_fake.domain, api_key=FAKE_API_KEY, ready_timeout=10)
    try:
        opensandbox_fake.sandboxes[sandbox.sandbox_id].files["/files/out.csv"] = b"total\n42\n"
        interpreter = SandboxCodeInterpreter(sandbox, invoker)
        sales = Attachment(filename="sales.csv", data=b"region,total\nnorth,12\nsouth,30\n")
        output = await interpreter.execute("What is the total?", [sales])
    finally:
        await sandbox.terminate()

    assert output.text == "The total is 42. [Download out.csv](sandbox:/files/out.csv)"
    (result,) = output.code_exec_results
    assert (result.id, result.code) == ("c1", CODE)
    assert result.output[0] == "42"
    (downloaded,) = result.output[1:]
    assert (downloaded.filename, downloaded.data) == ("out.csv", b"total\n42\n")
    assert [u[1:] for u in opensandbox_fake.uploads] == [("/files/sales.csv", sales.data)]
    assert [r["code"] for r in opensandbox_fake.code_runs] == [CODE]
    assert opensandbox_fake.kills == [sandbox_id for sandbox_id in opensandbox_fake.sandboxes]
