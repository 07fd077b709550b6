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
    # The libraries a user installs besides the package (an extra's, the maker's) without which
    # importing it fails as every module reports a missing library, space-separated.
    needs: str = ""


# How the error of a missing library names it: its distribution's name.
NAMED_AS = {"langchain_core": "langchain-core", "e2b_code_interpreter": "e2b-code-interpreter"}
NAMED_AS["code_interpreter"] = "opensandbox-code-interpreter"
# A library that comes with another one a user installs: its absence is reported as that one's.
SOURCES = {"botocore": ("aioboto3",)}


SANDBOX = "vorn_tools.code_interpreter.code_sandbox"
TEMPLATE = "vorn_tools.code_interpreter.code_template"
INTERPRETER = "vorn_tools.code_interpreter.code_interpreter"
CONTRACT = "pydantic vorn_inference"

ROWS = [
    Row("vorn_tools"),
    Row("vorn_tools.code_interpreter"),
    Row(INTERPRETER),
    Row(f"{INTERPRETER}.code_interpreter", CONTRACT, needs=CONTRACT),
    Row(f"{INTERPRETER}.sandbox_code_interpreter", f"{CONTRACT} langchain_core", needs=f"{CONTRACT} langchain_core"),
    Row(f"{INTERPRETER}.tools", f"{CONTRACT} langchain_core", needs=f"{CONTRACT} langchain_core"),
    Row(SANDBOX, CONTRACT, needs=CONTRACT),
    Row(
        f"{SANDBOX}.e2b_sandbox",
        f"{CONTRACT} e2b e2b_code_interpreter httpx",
        needs=f"{CONTRACT} e2b e2b_code_interpreter",
    ),
    Row(f"{SANDBOX}.pydantic_executor_sandbox", CONTRACT, needs=CONTRACT),
    Row(
        f"{SANDBOX}.bedrock_agentcore_sandbox",
        f"{CONTRACT} vorn_core aioboto3 aiobotocore boto3 botocore httpx",
        needs=f"{CONTRACT} vorn_core aioboto3 botocore",
    ),
    Row(f"{SANDBOX}.opensandbox_snapshots", f"{CONTRACT} opensandbox httpx", needs=f"{CONTRACT} opensandbox"),
    Row(
        f"{SANDBOX}.opensandbox_sandbox",
        f"{CONTRACT} opensandbox code_interpreter httpx",
        needs=f"{CONTRACT} opensandbox code_interpreter",
    ),
    Row(TEMPLATE, "pydantic", needs="pydantic"),
    Row(f"{TEMPLATE}.bedrock_template_builder", "pydantic", needs="pydantic"),
    Row(f"{TEMPLATE}.e2b_template_builder", "pydantic e2b httpx", needs="pydantic e2b"),
    Row(f"{TEMPLATE}.opensandbox_template_builder", f"{CONTRACT} opensandbox httpx", needs=f"{CONTRACT} opensandbox"),
    Row("vorn_tools.mcp"),
    Row("vorn_tools.mcp.client", "mcp pydantic httpx", needs="mcp"),
    Row("vorn_tools.mcp.client.langchain", "mcp pydantic httpx langchain_core", needs="mcp langchain_core"),
]

_PROBE = """
import importlib, json, sys
for name in {blocked!r}:
    sys.modules[name] = None
before = set(sys.modules)
try:
    importlib.import_module({module!r})
except ImportError as error:
    cause = error.__cause__
    print(json.dumps({{"import_error": str(error), "type": type(error).__name__,
                      "cause": None if cause is None else type(cause).__name__}}))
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


MISSING = [(row.module, library) for row in ROWS for library in row.needs.split()]


@pytest.mark.parametrize(("module", "library"), MISSING, ids=[f"{m} without {lib}" for m, lib in MISSING])
def test_a_missing_library_is_one_import_error_naming_it_and_the_pip_command(module: str, library: str):
    without = _probe(module, blocked=(library,))
    assert "import_error" in without, f"{module} imported without {library}"
    # Not the bare ModuleNotFoundError of the import, but the package's own error, raised from it.
    assert without["type"] == "ImportError" and without["cause"] in ("ImportError", "ModuleNotFoundError"), without
    text = without["import_error"]
    assert "Install" in text and "pip install " in text, text
    # The library named is the one hidden, or the provider library it comes with (botocore with aioboto3).
    named = {NAMED_AS.get(name, name) for name in (library, *SOURCES.get(library, ()))}
    assert any(name in text for name in named), (named, text)


def test_every_row_names_known_libraries():
    for row in ROWS:
        assert set(row.loads.split()) <= set(LIBRARIES), row
        assert set(row.needs.split()) <= set(row.loads.split()), row
    assert len({row.module for row in ROWS}) == len(ROWS)
