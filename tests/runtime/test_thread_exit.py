"""A daemon thread that is inside a native call or a native coroutine step when the interpreter
exits ends as one inside a `def` / `async def` does: quietly, where it is, touching no Python
object. CPython 3.12 and 3.13 end such a thread with pthread_exit() when it asks for the GIL back,
an unwind through the native frames it is in (3.14 parks it instead). Each case runs in fresh
interpreters, ten times (the crashes it guards against came in 9 or 10 runs of 10), beside the same
code written in Python: exit status 0 and nothing on stderr, as the twin's."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The user code a package call is inside when the interpreter exits: `block()` waits until the
# interpreter is finalising. The waker is the only thing a module of its own holds; that module
# goes when the finalising interpreter empties sys.modules, and the waker then lets the blocked
# threads go (and does what else it was given) and keeps the main thread busy for a while (a
# sleep that releases the GIL, unless given something else to do), so that the threads ask for the
# GIL back (and are ended) while the process still runs.
BLOCK = """
import functools, os, sys, threading, time, types

_entered = threading.Semaphore(0)
_read_end, _write_end = os.pipe()

def block(*_):
    _entered.release()
    os.read(_read_end, 1)
    return "late"

class _WakeAtExit:
    def __init__(self):
        self.write, self.fd, self.then = os.write, _write_end, []
        self.meanwhile = functools.partial(time.sleep, 0.3)

    def __del__(self):
        self.write(self.fd, b"x" * 64)
        for wake in self.then:
            wake()
        self.meanwhile()

_holder = types.ModuleType("_wake_at_exit")
_holder.waker = _WakeAtExit()
sys.modules[_holder.__name__] = _holder
del _holder

# Starts `count` daemon threads running `body` and waits until each is inside: has called
# block(), or released `_entered` itself.
def in_daemon_threads(body, count=1):
    for _ in range(count):
        threading.Thread(target=body, daemon=True).start()
    for _ in range(count):
        assert _entered.acquire(timeout=60)
    print("inside", flush=True)
"""

TOOL_DESCRIPTION = (
    "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no memory "
    "of previous executions. Use print() statements to display results, as only printed output is visible."
)

# name: (native, Python twin); each is the body of a script after BLOCK.
# A sandbox whose runs answer at once, and a timeout whose release blocks (the tool cases share them).
TOOL_SANDBOX = """
        class BlockingInt(int):
            __del__ = block

        class Status:
            value = "success"

        class Result:
            text, status, error = " 1 ", Status(), None

        class Sandbox:
            language = "python"

            async def execute_code(self, code, files=None, timeout=30):
                return Result()
"""

CASES = {
    # A sync package call whose user object blocks: the tool reads the sandbox's language.
    "execute-code tool made over a blocking sandbox": (
        """
        from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

        class Sandbox:
            language = property(block)

        in_daemon_threads(lambda: create_execute_code_tool(Sandbox(), []))
        """,
        f"""
        from langchain_core.tools import tool

        class Sandbox:
            language = property(block)

        def create_execute_code_tool(sandbox, execution_outputs, files=None):
            async def execute_code_tool(code: str, timeout: int = 30) -> str:
                return ""
            return tool(description={TOOL_DESCRIPTION!r}.format(sandbox.language))(execute_code_tool)

        in_daemon_threads(lambda: create_execute_code_tool(Sandbox(), []))
        """,
    ),
    "a native call calling back into blocking code": (
        """
        import _vorn_runtime_testing as T

        in_daemon_threads(lambda: T.call_back(block, 0))
        """,
        """
        def call_back(fn, x):
            return fn(x)

        in_daemon_threads(lambda: call_back(block, 0))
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
        in_daemon_threads(lambda: asyncio.run(tool.ainvoke({"code": "print(1)"})))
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
        in_daemon_threads(lambda: asyncio.run(tool("print(1)")))
        """,
    ),
    "a native coroutine awaiting blocking code": (
        """
        import asyncio
        import _vorn_runtime_testing as T

        async def blocked():
            return block()

        in_daemon_threads(lambda: asyncio.run(T.add_after(blocked(), 1)))
        """,
        """
        import asyncio

        async def blocked():
            return block()

        async def add_after(aw, x, y=1):
            return (await aw) + x + y

        in_daemon_threads(lambda: asyncio.run(add_after(blocked(), 1)))
        """,
    ),
    # Python run under C++ clean-up when the thread is ended: four threads loop on a native call
    # that raises while handling an error (and handles that one in turn), and the handled errors'
    # object runs Python as they are freed.
    "raising while handling an error whose object runs Python as it goes": (
        """
        import _vorn_runtime_testing as T

        class Payload:
            def __del__(self):
                sum(i * i for i in range(2000))

        def fail():
            raise ValueError(Payload())

        def loop():
            inside = False
            while True:
                T.drop_raised_while_handling(fail)
                if not inside:
                    inside = _entered.release() or True

        in_daemon_threads(loop, 4)
        """,
        """
        class Payload:
            def __del__(self):
                sum(i * i for i in range(2000))

        def fail():
            raise ValueError(Payload())

        def drop_raised_while_handling(fn):
            try:
                try:
                    fn()
                except BaseException:
                    raise RuntimeError("while handling")
            except BaseException:
                pass

        def loop():
            inside = False
            while True:
                drop_raised_while_handling(fail)
                if not inside:
                    inside = _entered.release() or True

        in_daemon_threads(loop, 4)
        """,
    ),
    # A native call drops what a call it made returned: that object's `__del__` blocks.
    "a native call dropping an object whose __del__ blocks": (
        """
        import _vorn_runtime_testing as T

        class Blocking:
            __del__ = block

        in_daemon_threads(lambda: T.raise_while_handling(Blocking))
        """,
        """
        class Blocking:
            __del__ = block

        def raise_while_handling(fn):
            try:
                fn()
            except BaseException:
                raise RuntimeError("while handling")

        in_daemon_threads(lambda: raise_while_handling(Blocking))
        """,
    ),
    # The package's tool maker drops the sandbox's language once it has formatted it.
    "execute-code tool made over a language whose __del__ blocks": (
        """
        from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

        class Language:
            __str__ = lambda self: "python"
            __del__ = block

        class Sandbox:
            language = property(lambda self: Language())

        in_daemon_threads(lambda: create_execute_code_tool(Sandbox(), []))
        """,
        f"""
        from langchain_core.tools import tool

        class Language:
            __str__ = lambda self: "python"
            __del__ = block

        class Sandbox:
            language = property(lambda self: Language())

        def create_execute_code_tool(sandbox, execution_outputs, files=None):
            async def execute_code_tool(code: str, timeout: int = 30) -> str:
                return ""
            return tool(description={TOOL_DESCRIPTION!r}.format(sandbox.language))(execute_code_tool)

        in_daemon_threads(lambda: create_execute_code_tool(Sandbox(), []))
        """,
    ),
    # A finished native coroutine releases its arguments: one of them blocks in `__del__`.
    "a finished native coroutine releasing an argument whose __del__ blocks": (
        """
        import _vorn_runtime_testing as T

        class BlockingInt(int):
            __del__ = block

        async def ready():
            return 1

        def run():
            try:
                T.add_after(ready(), BlockingInt(1)).send(None)
            except StopIteration:
                pass

        in_daemon_threads(run)
        """,
        """
        class BlockingInt(int):
            __del__ = block

        async def ready():
            return 1

        async def add_after(aw, x, y=1):
            return (await aw) + x + y

        def run():
            try:
                add_after(ready(), BlockingInt(1)).send(None)
            except StopIteration:
                pass

        in_daemon_threads(run)
        """,
    ),
    # The package's tool run ends and releases its timeout.
    "execute-code tool run releasing a timeout whose __del__ blocks": (
        """
        import asyncio
        from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool
"""
        + TOOL_SANDBOX
        + """
        tool = create_execute_code_tool(Sandbox(), [])
        in_daemon_threads(lambda: asyncio.run(tool.coroutine("print(1)", BlockingInt(30))))
        """,
        """
        import asyncio
"""
        + TOOL_SANDBOX
        + """
        def create_execute_code_tool(sandbox, execution_outputs, files=None):
            async def execute_code_tool(code: str, timeout: int = 30) -> str:
                result = await sandbox.execute_code(code, files=files, timeout=timeout)
                execution_outputs.append(result.text)
                return result.text.strip()
            return execute_code_tool

        tool = create_execute_code_tool(Sandbox(), [])
        in_daemon_threads(lambda: asyncio.run(tool("print(1)", BlockingInt(30))))
        """,
    ),
    # Clean-up steps run while an error is in flight, and block: a `Defer`, and a `with_cleanup`.
    "a Defer step while an error is in flight": (
        """
        import _vorn_runtime_testing as T

        in_daemon_threads(lambda: T.guarded_step(block))
        """,
        """
        def guarded_step(fn):
            try:
                raise ValueError("step")
            finally:
                fn()

        in_daemon_threads(lambda: guarded_step(block))
        """,
    ),
    "a with_cleanup clean-up while an error is in flight": (
        """
        import asyncio
        import _vorn_runtime_testing as T

        async def failing():
            raise OSError("body")

        async def cleanup(error):
            block()

        in_daemon_threads(lambda: asyncio.run(T.run_with_cleanup(failing(), cleanup)))
        """,
        """
        import asyncio

        async def failing():
            raise OSError("body")

        async def cleanup(error):
            block()

        async def run_with_cleanup(body, cleanup):
            error = None
            try:
                return await body
            except BaseException as e:
                error = e
                raise
            finally:
                await cleanup(error)

        in_daemon_threads(lambda: asyncio.run(run_with_cleanup(failing(), cleanup)))
        """,
    ),
}


# Under AddressSanitizer an interpreter that imports LangChain takes most of a gigabyte and several
# times as long: fewer runs, two at a time, so that the suite's parallel workers together stay within
# the machine's memory and each test within its time.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNS = 4 if SANITIZED else 10
AT_ONCE = 2 if SANITIZED else RUNS


def run_children(scripts: list[str]) -> list[tuple[int, str, str]]:
    """(exit status, output, error output) of interpreters running the scripts, side by side."""
    results = []
    for first in range(0, len(scripts), AT_ONCE):
        children = [
            subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for script in scripts[first : first + AT_ONCE]
        ]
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
        assert err == ""
        assert out.split() == words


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


# Eight threads are inside native calls back into Python that hold references to one object
# when the interpreter exits, while the main thread takes and drops references to it: the threads
# the exiting interpreter ends hold theirs for good, as their Python frames do, and nothing
# releases a reference without the GIL (a lost update would change the count, or free the object
# under the main thread). The waker reads the count at the end, once the threads have been ended.
SHARED = """
class Shared:
    async def wait(self, kept):
        block()

shared = Shared()

def churn(shared=shared, monotonic=time.monotonic, write=os.write, getrefcount=sys.getrefcount):
    end = monotonic() + 0.5
    while monotonic() < end:
        refs = [shared] * 100
        del refs
    write(1, b"%d\\n" % getrefcount(shared))

sys.modules["_wake_at_exit"].waker.meanwhile = churn

def hold():
    try:
        keep_keyword(shared).send(None)
    except StopIteration:
        pass

in_daemon_threads(hold, 8)
"""

KEEP_KEYWORD = {
    "native": "from _vorn_runtime_testing import keep_keyword\n",
    "Python": "async def keep_keyword(owner):\n    x = owner\n    await x.wait(kept=x)\n",
}


def test_references_held_by_threads_ended_at_exit_stay_held():
    scripts = {name: BLOCK + defs + SHARED for name, defs in KEEP_KEYWORD.items()}
    results = run_children([scripts["native"]] * RUNS + [scripts["Python"]] * RUNS)
    counts = []
    for status, out, err in results:
        assert status == 0, f"exit status {status} (negative: a signal): {err[-3000:]}"
        assert err == ""
        words = out.split()
        assert words[0] == "inside"
        counts.append(int(words[1]))
    native, python = counts[:RUNS], counts[RUNS:]
    assert native == python == [python[0]] * RUNS


# What stops such a thread holds for a module only while its C++ frames name the runtime's
# personality routine: the link option every module gets from the runtime's target.
def test_every_native_frame_asks_the_runtime_first():
    import _vorn_runtime_testing

    import vorn_tools

    binaries = [Path(_vorn_runtime_testing.__file__), *Path(vorn_tools.__file__).parent.rglob("*.so")]
    runtime = [b for b in binaries if b.name.startswith("libvorn_runtime")]
    assert len(runtime) == 1 and len(binaries) > 2
    for binary in binaries:
        symbols = subprocess.run(["nm", "-D", str(binary)], capture_output=True, text=True, check=True).stdout.split()
        direct = any(s.split("@")[0] == "__gxx_personality_v0" for s in symbols)
        assert direct == (binary in runtime), binary
        assert "__wrap___gxx_personality_v0" in symbols, binary
