"""What importing each module loads, checked in a fresh interpreter per module.

A package root loads nothing it does not re-export, and a provider's library loads only with
its backend. Every new module adds its row to ROWS (one line); a new provider's library also
goes into PROVIDERS so that every other row is checked against it.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from typing import NamedTuple

import pytest

# The libraries watched: the providers' SDKs and the heavier libraries the package builds on.
PROVIDERS = (
    "e2b",
    "e2b_code_interpreter",
    "httpx",
    "mcp",
    "langchain_core",
    "aioboto3",
    "aiobotocore",
    "boto3",
    "botocore",
    "opensandbox",
    "code_interpreter",  # opensandbox-code-interpreter's import name
)
LIBRARIES = (*PROVIDERS, "pydantic", "vorn_inference", "vorn_core")


class Row(NamedTuple):
    module: str
    # The watched libraries it may load, space-separated; "" means it loads nothing at all
    # beyond itself and its parent packages.
    loads: str = ""
    # The provider library without which importing it must fail with ImportError.
    needs: str = ""


SANDBOX = "vorn_tools.code_interpreter.code_sandbox"
TEMPLATE = "vorn_tools.code_interpreter.code_template"
CONTRACT = "pydantic vorn_inference"

ROWS = [
    Row("vorn_tools"),
    Row("vorn_tools.code_interpreter"),
    Row("vorn_tools.code_interpreter.code_interpreter"),
    Row("vorn_tools.code_interpreter.code_interpreter.tools", f"{CONTRACT} langchain_core", needs="langchain_core"),
    Row(SANDBOX, CONTRACT),
    Row(f"{SANDBOX}.e2b_sandbox", f"{CONTRACT} e2b e2b_code_interpreter httpx", needs="e2b_code_interpreter"),
    Row(f"{SANDBOX}.pydantic_executor_sandbox", CONTRACT),
    Row(
        f"{SANDBOX}.bedrock_agentcore_sandbox",
        f"{CONTRACT} vorn_core aioboto3 aiobotocore boto3 botocore httpx",
        needs="aioboto3",
    ),
    Row(f"{SANDBOX}.opensandbox_snapshots", f"{CONTRACT} opensandbox httpx", needs="opensandbox"),
    Row(f"{SANDBOX}.opensandbox_sandbox", f"{CONTRACT} opensandbox code_interpreter httpx", needs="code_interpreter"),
    Row(TEMPLATE, "pydantic"),
    Row(f"{TEMPLATE}.bedrock_template_builder", "pydantic"),
    Row(f"{TEMPLATE}.e2b_template_builder", "pydantic e2b httpx", needs="e2b"),
    Row(f"{TEMPLATE}.opensandbox_template_builder", f"{CONTRACT} opensandbox httpx", needs="opensandbox"),
    Row("vorn_tools.mcp"),
    Row("vorn_tools.mcp.client", "mcp pydantic httpx", needs="mcp"),
    Row("vorn_tools.mcp.client.langchain", "mcp pydantic httpx langchain_core", needs="langchain_core"),
]

_PROBE = """
import importlib, json, sys
for name in {blocked!r}:
    sys.modules[name] = None
before = set(sys.modules)
try:
    importlib.import_module({module!r})
except ImportError as error:
    print(json.dumps({{"import_error": str(error)}}))
else:
    print(json.dumps({{"loaded": sorted(set(sys.modules) - before)}}))
"""


def _probe(module: str, blocked: tuple[str, ...] = ()) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", _PROBE.format(module=module, blocked=blocked)],
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def _parents(module: str) -> set[str]:
    parts = module.split(".")
    return {".".join(parts[:i]) for i in range(1, len(parts) + 1)}


@pytest.mark.parametrize("row", ROWS, ids=[row.module for row in ROWS])
def test_import_loads_only_what_the_module_needs(row: Row):
    seen = _probe(row.module)
    assert "import_error" not in seen, seen
    loaded = seen["loaded"]
    if not row.loads:
        assert sorted(set(loaded) - _parents(row.module)) == []
    else:
        libraries = {name.split(".")[0] for name in loaded} & set(LIBRARIES)
        assert sorted(libraries - set(row.loads.split())) == []
    if row.needs:
        without = _probe(row.module, blocked=(row.needs,))
        assert "import_error" in without, f"{row.module} imported without {row.needs}"


def test_every_row_names_known_libraries():
    for row in ROWS:
        assert set(row.loads.split()) <= set(LIBRARIES), row
        assert not row.needs or row.needs in row.loads.split(), row
    assert len({row.module for row in ROWS}) == len(ROWS)
