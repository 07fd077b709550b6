"""Demo: what the sandbox contract gives a host (grown into the full job as backends land)."""

import asyncio

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.utils import build_upload_path, get_execution_command, resolve_timeout


async def main():
    result = ExecutionResult.create(ExecutionStatus.SUCCESS, "print(6 * 7)", stdout="42\n")
    print("result:", result.status.value, repr(result.text), "exit", result.exit_code)
    print("upload path:", build_upload_path("data.csv", None, "/files"))
    print("timeout:", resolve_timeout(None), resolve_timeout(0))
    print("command:", get_execution_command("python", 'print("hi")'))


if __name__ == "__main__":
    asyncio.run(main())
