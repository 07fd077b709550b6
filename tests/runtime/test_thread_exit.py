"""A daemon thread that is inside a native call or a native coroutine step when the interpreter
exits ends as one inside a `def` / `async def` does: quietly. CPython ends such a thread with
pthread_exit() when it asks for the GIL back, and the unwind that makes must pass through native
frames untouched. Each case runs in fresh interpreters, ten times (the crash it guards against
came 9 times in 10), beside the same code written in Python."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# Under AddressSanitizer the sanitizer's own runtime fails a check of its own when pthread_exit
# unwinds a thread through a rethrow ("CHECK failed: asan_thread.cpp"): these cases run on the
# ordinary builds, where the unwind is what a user meets.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's runtime cannot follow pthread_exit"
)

RUNS = 10

# The user code a package call is inside when the interpreter exits: `block()` waits until the
# interpreter is finalising. The waker is the only thing a module of its own holds; that module
# goes when the finalising interpreter empties sys.modules, and the waker then lets the blocked
# thread go (and does what else it was given) and releases the GIL for a while, so that the
# thread asks for it back (and is ended) while the process still runs.
BLOCK = """
import os, sys, threading, time, types

_inside = threading.Event()
_read_end, _write_end = os.pipe()

def block(*_):
    _inside.set()
    os.read(_read_end, 1)
    return "late"

class _WakeAtExit:
    def __init__(self):
        self.write, self.sleep, self.fd, self.then = os.write, time.sleep, _write_end, []

    def __del__(self):
        self.write(self.fd, b"x")
        for wake in self.then:
            wake()
        self.sleep(0.3)

_holder = types.ModuleType("_wake_at_exit")
_holder.waker = _WakeAtExit()
sys.modules[_holder.__name__] = _holder
del _holder

def in_daemon_thread(body):
    threading.Thread(target=body, daemon=True).start()
    assert _inside.wait(60)
    print("inside")
"""

TOOL_DESCRIPTION = (
    "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no memory "
    "of previous executions. Use print() statements to display results, as only printed output is visible."
)

# name: (native, Python twin); each is the body of a script after BLOCK.
CASES = {
    # A sync package call whose user object blocks: the tool reads the sandbox's language.
    "execute-code tool made over a blocking sandbox": (
        """
        from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

        class Sandbox:
            language = property(block)

        in_daemon_thread(lambda: create_execute_code_tool(Sandbox(), []))
        """,
        f"""
        from langchain_core.tools import tool

        class Sandbox:
            language = property(block)

        def create_execute_code_tool(sandbox, execution_outputs, files=None):
            async def execute_code_tool(code: str, timeout: int = 30) -> str:
                return ""
            return tool(description={TOOL_DESCRIPTION!r}.format(sandbox.language))(execute_code_tool)

        in_daemon_thread(lambda: create_execute_code_tool(Sandbox(), []))
        """,
    ),
    "a native call calling back into blocking code": (
        """
        import _vorn_runtime_testing as T

        in_daemon_thread(lambda: T.call_back(block, 0))
        """,
        """
        def call_back(fn, x):
            return fn(x)

        in_daemon_thread(lambda: call_back(block, 0))
        """,
    ),
    # A native coroutine's step: the tool runs code on a sandbox whose run blocks its thread.
    "execute-code tool run on a blocking sandbox": (
        """
        import asyncio
        from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

        class Sandbox:
            language = "python"

            async def execute_code(self, code, files=None, timeout=30):
                return block()

        tool = create_execute_code_tool(Sandbox(), [])
        in_daemon_thread(lambda: asyncio.run(tool.ainvoke({"code": "print(1)"})))
        """,
        """
        import asyncio

        class Sandbox:
            language = "python"

            async def execute_code(self, code, files=None, timeout=30):
                return block()

        def create_execute_code_tool(sandbox, execution_outputs, files=None):
            async def execute_code_tool(code: str, timeout: int = 30) -> str:
                result = await sandbox.execute_code(code, files=files, timeout=timeout)
                execution_outputs.append(result.text)
                return result.text
            return execute_code_tool

        tool = create_execute_code_tool(Sandbox(), [])
        in_daemon_thread(lambda: asyncio.run(tool("print(1)")))
        """,
    ),
    "a native coroutine awaiting blocking code": (
        """
        import asyncio
        import _vorn_runtime_testing as T

        async def blocked():
            return block()

        in_daemon_thread(lambda: asyncio.run(T.add_after(blocked(), 1)))
        """,
        """
        import asyncio

        async def blocked():
            return block()

        async def add_after(aw, x, y=1):
            return (await aw) + x + y

        in_daemon_thread(lambda: asyncio.run(add_after(blocked(), 1)))
        """,
    ),
}


def run_children(scripts: list[str]) -> list[tuple[int, str, str]]:
    """(exit status, output, error output) of interpreters running the scripts side by side."""
    children = [
        subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for script in scripts
    ]
    results = []
    try:
        for child in children:
            out, err = child.communicate(timeout=120)
            results.append((child.returncode, out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return results


def assert_clean_exits(results: list[tuple[int, str, str]], words: list[str]) -> None:
    for status, out, err in results:
        assert status == 0, f"exit status {status} (negative: a signal): {err[-3000:]}"
        assert out.split() == words, err[-3000:]


@pytest.mark.parametrize("twin", [False, True], ids=["native", "Python"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_daemon_thread_inside_a_call_at_exit_ends_quietly(case, twin):
    body = CASES[case][1 if twin else 0]
    assert_clean_exits(run_children([BLOCK + textwrap.dedent(body)] * RUNS), ["inside"])


# The executor sandbox left without terminate(): its finaliser stops the server and a daemon
# thread reaps it, inside a native call while the interpreter exits. The twin reaps its child
# with a `def` in a daemon thread the same way.
FORGOTTEN_SANDBOX = """
import asyncio
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

async def main():
    sb = PydanticExecutorSandbox(mcp_server_path={launcher!r})
    print((await sb.execute_code("print(6 * 7)")).text)

asyncio.run(main())
"""

FORGOTTEN_CHILD = """
import asyncio, subprocess, threading

def reap(proc):
    try:
        proc.wait(timeout=5)
    except Exception:
        proc.kill()
        proc.wait()

class Server:
    def __init__(self, launcher):
        self.proc = subprocess.Popen([launcher, "run", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    async def execute_code(self, code):
        return str(eval(code.removeprefix("print")))

    def __del__(self):
        self.proc.terminate()
        threading.Thread(target=reap, args=(self.proc,), daemon=True).start()

async def main():
    sb = Server({launcher!r})
    print(await sb.execute_code("print(6 * 7)"))

asyncio.run(main())
"""


@pytest.mark.parametrize("script", [FORGOTTEN_SANDBOX, FORGOTTEN_CHILD], ids=["native", "Python"])
def test_a_sandbox_left_without_terminate_exits_cleanly(fake_run_python_child, script):
    results = run_children([script.format(launcher=str(fake_run_python_child.launcher))] * RUNS)
    assert_clean_exits(results, ["42"])


# A daemon thread whose run on the executor sandbox waits for the server's reply (with the GIL
# released) when the interpreter exits; the server then ends. The twin waits on the same server's
# output in a `def`.
BLOCKED_RUN = """
import asyncio, functools, signal
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

sb = PydanticExecutorSandbox(mcp_server_path={launcher!r})
_wake = functools.partial(os.kill, sb.mcp_process.pid, signal.SIGKILL)
sys.modules["_wake_at_exit"].waker.then.append(_wake)
code = "open({marker!r}, 'w').close()\\nimport time\\ntime.sleep(60)"
threading.Thread(target=lambda: asyncio.run(sb.execute_code(code)), daemon=True).start()
"""

BLOCKED_READ = """
import functools, signal, subprocess

proc = subprocess.Popen([{launcher!r}, "run", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
sys.modules["_wake_at_exit"].waker.then.append(functools.partial(os.kill, proc.pid, signal.SIGKILL))

def read():
    open({marker!r}, "w").close()
    proc.stdout.read()

threading.Thread(target=read, daemon=True).start()
"""

WAIT_FOR_MARKER = """
for _ in range(600):
    if os.path.exists({marker!r}):
        break
    time.sleep(0.1)
time.sleep(0.2)
print("inside")
"""


@pytest.mark.parametrize("script", [BLOCKED_RUN, BLOCKED_READ], ids=["native", "Python"])
def test_a_run_waiting_for_its_server_at_exit_ends_quietly(fake_run_python_child, tmp_path, script):
    launcher = str(fake_run_python_child.launcher)
    # One marker per child: they run side by side.
    scripts = [
        BLOCK + (script + WAIT_FOR_MARKER).format(launcher=launcher, marker=str(tmp_path / f"started-{run}"))
        for run in range(RUNS)
    ]
    assert_clean_exits(run_children(scripts), ["inside"])
