"""Deep recursion through native functions and native awaits ends in RecursionError, as it does
through `def` and `async def`, never in a crash. Each case runs in a fresh interpreter: the first
error a process raises from deep in a recursion is the one that once could not be reported."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest


def run_child(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, check=False
    )


def ends_with(result: subprocess.CompletedProcess[str], line: str) -> None:
    assert result.returncode == 0, f"signal or failure {result.returncode}: {result.stderr[-2000:]}"
    assert result.stdout.strip().splitlines()[-1] == line


# The native chains: through coroutine objects (each level called from Python's side), and through
# Coros awaited from C++ (frames of one object).
NATIVE_CHAINS = {"native": "T.nest", "native, nested frames": "T.nest_nested", "async def": "nest"}


@pytest.mark.parametrize("chain", NATIVE_CHAINS.values(), ids=NATIVE_CHAINS.keys())
def test_a_deep_chain_of_awaits_raises_recursion_error(chain):
    ends_with(
        run_child(
            f"""
            import asyncio
            import _vorn_runtime_testing as T

            async def nest(n):
                return 0 if n == 0 else await nest(n - 1) + 1

            try:
                asyncio.run({chain}(50_000))
            except RecursionError:
                print("RecursionError")
            """
        ),
        "RecursionError",
    )


@pytest.mark.parametrize("chain", ["T.nest_nested", "nest"], ids=["nested frames", "async def"])
@pytest.mark.parametrize("depth", [900, 1100])
def test_a_chain_of_nested_frames_counts_against_the_recursion_limit(chain, depth):
    # Each nested frame counts as a frame, as each `async def` of a chain does: the chain within the
    # limit ends with its value, past it with RecursionError.
    result = run_child(
        f"""
        import asyncio
        import _vorn_runtime_testing as T

        async def nest(n):
            return 0 if n == 0 else await nest(n - 1) + 1

        try:
            print(asyncio.run({chain}({depth})))
        except RecursionError:
            print("RecursionError")
        """
    )
    ends_with(result, str(depth) if depth < 1000 else "RecursionError")


@pytest.mark.parametrize("native", [True, False], ids=["native", "async def"])
def test_a_deep_chain_of_awaits_with_the_limit_raised_ends_without_a_crash(native):
    # Raised this far, the recursion limit stops neither chain: an `async def` chain needs no C
    # stack and completes, while each native step is C recursion and must meet the interpreter's
    # check of it (a counter up to 3.13, the stack left from 3.14) before the stack runs out.
    result = run_child(
        f"""
        import asyncio
        import sys
        import _vorn_runtime_testing as T

        sys.setrecursionlimit(10**6)

        async def nest(n):
            return 0 if n == 0 else await nest(n - 1) + 1

        try:
            print(asyncio.run((T.nest if {native} else nest)(200_000)))
        except RecursionError:
            print("RecursionError")
        """
    )
    ends_with(result, "RecursionError" if native else "200000")


@pytest.mark.parametrize("native", [True, False], ids=["native", "def"])
def test_recursion_through_a_native_call_raises_recursion_error(native):
    ends_with(
        run_child(
            f"""
            import _vorn_runtime_testing as T

            def call_back(fn, x):
                return fn(x)

            through = T.call_back if {native} else call_back

            def again(x):
                return through(again, x + 1)

            try:
                again(0)
            except RecursionError:
                print("RecursionError")
            """
        ),
        "RecursionError",
    )


def test_a_hook_that_recurses_into_the_reply_parser_gets_the_parsers_answer():
    # The overriding hook calls the parser again from inside it; deep down the parser's own
    # `except Exception` meets the RecursionError and answers with an error result.
    ends_with(
        run_child(
            """
            from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

            class Hooked(PydanticExecutorSandbox):
                def __init__(self):
                    self.depth = 0

                def _extract_xml_tag_content(self, xml_text, tag):
                    if tag == "status":
                        self.depth += 1
                        self._parse_xml_response(xml_text, "code", 1)
                    return super()._extract_xml_tag_content(xml_text, tag)

            sandbox = Hooked()
            result = sandbox._parse_xml_response("<status>success</status>", "code", 1)
            assert sandbox.depth > 100, sandbox.depth
            print(result.status.value, repr(result.text))
            """
        ),
        "success ''",
    )
