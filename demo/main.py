"""The main job, offline: a host answers a user message that carries an attachment.

The model writes Python, the local run-python sandbox runs it, the model reads the result and
answers. The model here is a scripted invoker (no account, no network); the run-python child is
the development stand-in server, which runs code with the local CPython — it is not a sandbox.
Then the host lists the tools of a local MCP server as LangChain tools and runs one.
"""

import asyncio
import sys
import tempfile
from pathlib import Path

from fake_run_python import write_launcher
from vorn_inference.lm_invoker.scripted import Reply, ScriptedLMInvoker
from vorn_inference.schema import Attachment, LMOutput, ToolCall

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

SALES = b"region,units,price\nnorth,12,2.5\nsouth,30,1.5\neast,7,4.0\n"

ANALYSIS = """\
import csv
with open('/files/sales.csv') as f:
    rows = list(csv.DictReader(f))
revenue = {r['region']: int(r['units']) * float(r['price']) for r in rows}
for region, value in sorted(revenue.items(), key=lambda kv: -kv[1]):
    print(f"{region}: {value:.2f}")
round(sum(revenue.values()), 2)
"""


def model_script() -> ScriptedLMInvoker:
    """A model that asks for code, then reads the tool's answer and writes its reply."""

    def read_result_and_answer(messages):
        # The tool's answer: the upload notes, the printed lines, then the value of the last line.
        lines = [
            line
            for line in messages[-1].tool_results[0].output.splitlines()
            if line and not line.startswith("File uploaded:")
        ]
        best, total = lines[0].split(":")[0], lines[-1]
        return LMOutput(outputs=[f"Total revenue is {total}; the best region is {best}."])

    first = LMOutput(
        outputs=[
            "Let me compute the revenue per region.",
            ToolCall(id="call-1", name="execute_code_tool", args={"code": ANALYSIS, "timeout": 30}),
        ]
    )
    return ScriptedLMInvoker([first, Reply(read_result_and_answer)])


QUESTION = "Which region made the most revenue, and what is the total?"


async def answer_with_code(workdir: Path) -> None:
    print("== question")
    print(f"{QUESTION}\n(attached: sales.csv, {len(SALES)} bytes)")
    launcher = write_launcher(workdir / "run-python")
    sandbox = PydanticExecutorSandbox(str(launcher))
    try:
        interpreter = SandboxCodeInterpreter(sandbox, model_script())
        output = await interpreter.execute(QUESTION, [Attachment(filename="sales.csv", data=SALES)])
    finally:
        await sandbox.terminate()
    for result in output.code_exec_results:
        print(f"== code execution {result.id}")
        print(result.code.strip("\n"))
        print("-- output")
        for item in result.output:
            if isinstance(item, str):
                # The tool's text sets its parts (upload notes, what was printed, the value of the
                # last line) apart with blank lines; the demo shows their lines without them.
                print("\n".join(line for line in item.splitlines() if line.strip()))
            else:
                print(f"[file {item.filename}, {len(item.data)} bytes]")
    print("== final answer")
    print(output.text)


async def use_mcp_tools() -> None:
    from vorn_tools.mcp.client.langchain.client import LangchainMCPClient

    server = str(Path(__file__).with_name("mcp_server.py"))
    client = LangchainMCPClient({"demo": {"command": sys.executable, "args": [server]}})
    tools = await client.get_tools("demo")
    print("== MCP tools")
    for tool in tools:
        print(f"{tool.name}: {tool.description}")
    shout = next(t for t in tools if t.name == "shout")
    print("shout ->", await shout.ainvoke({"text": "offline and local"}))


async def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        await answer_with_code(Path(workdir))
    await use_mcp_tools()


if __name__ == "__main__":
    asyncio.run(main())
