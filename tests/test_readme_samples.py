"""Every Python sample of the README runs as written, against the stand-ins and the loopback fakes.

Each sample is a complete program: it runs here as ``__main__`` (its own ``asyncio.run`` included)
and what it prints is checked. Only what points it at a real service differs: the environment the
client libraries read (E2B's debug mode, ``E2B_API_URL``, AWS endpoint and keys, a stand-in ``deno``
first on the search path) or, where a sample names a host, that host.
"""

from __future__ import annotations

import importlib.util
import logging
import os
import re
import socket
import sys
from pathlib import Path

import pytest
from fake_run_python import write_launcher
from support.agentcore_fake import Reply, exec_result
from support.e2b_build_fake import E2BBuildFake
from support.e2b_fake import CodeReply
from support.mcp_fixtures import SERVER_PYTHON
from support.opensandbox_fake import CodeReply as OpenSandboxCodeReply

ROOT = Path(__file__).resolve().parents[1]


def _readme_samples() -> list[tuple[str, str]]:
    spec = importlib.util.spec_from_file_location("check_readme", ROOT / "scripts" / "check_readme.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.samples((ROOT / "README.md").read_text(encoding="utf-8"))


SAMPLES = _readme_samples()

E2B = "Run code in an E2B sandbox"
BEDROCK = "Run code in a Bedrock AgentCore session"
OPENSANDBOX = "Run code in an OpenSandbox sandbox"
INTERPRETER = "Answer a message with the code interpreter"
LOCAL = "Run Python locally"
MCP = "List the tools of an MCP server, and use them as LangChain tools"
TEMPLATES = "Make sure a sandbox template exists"
OWN_SANDBOX = "Write your own sandbox"

# (heading, which sample under it): every sample has its test below.
COVERED = [(E2B, 0), (BEDROCK, 0), (OPENSANDBOX, 0), (INTERPRETER, 0), (LOCAL, 0), (MCP, 0), (MCP, 1)]
COVERED += [(TEMPLATES, 0), (TEMPLATES, 1), (OWN_SANDBOX, 0)]


def sample(heading: str, nth: int = 0, **hosts: str) -> str:
    """The ``nth`` sample under ``heading``, each host named in ``hosts`` (text -> text) replaced."""
    code = [code for title, code in SAMPLES if title == heading][nth]
    for old, new in hosts.items():
        assert old in code, f"the sample no longer names {old!r}"
        code = code.replace(old, new)
    return code


def run(code: str, capfd: pytest.CaptureFixture[str]) -> str:
    """Run a sample as a program and return what it printed."""
    capfd.readouterr()
    exec(compile(code, "README sample", "exec"), {"__name__": "__main__"})
    return capfd.readouterr().out


@pytest.fixture
def e2b_debug(e2b_fake, monkeypatch: pytest.MonkeyPatch) -> None:
    """The E2B SDK in debug mode, which makes no API call and finds the sandbox's servers on the fake.
    The environment variable alone does not do it: creating a sandbox reads only the keyword."""
    from e2b import AsyncSandbox

    create = AsyncSandbox.__dict__["create"].__func__

    async def create_in_debug_mode(cls, *args, **kwargs):
        return await create(cls, *args, **{**kwargs, "debug": True})

    monkeypatch.setattr(AsyncSandbox, "create", classmethod(create_in_debug_mode))
    monkeypatch.setenv("E2B_DEBUG", "true")


@pytest.fixture
def stand_in_deno(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The run-python stand-in where the local sandbox looks for ``deno`` (no network, no Deno)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_launcher(bin_dir / "deno")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")


def test_every_sample_has_a_run():
    found = [
        (heading, [title for title, _ in SAMPLES][:index].count(heading)) for index, (heading, _) in enumerate(SAMPLES)
    ]
    assert found == COVERED


def test_e2b_sandbox(e2b_fake, e2b_debug, capfd):
    e2b_fake.on_code(re.compile("pd.read_csv"), CodeReply(stdout=["42\n"]))
    out = run(sample(E2B), capfd)
    assert out.startswith("success 42\n")
    (install,) = [c.cmd for c in e2b_fake.commands if "pip" in c.cmd]
    assert "pandas>=2" in install
    assert [u.path for u in e2b_fake.uploads] == ["/files/sales.csv"]


def test_bedrock_agentcore_sandbox(agentcore_fake, monkeypatch, capfd):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDREADME")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "readme-secret")
    agentcore_fake.push("executeCode", Reply(events=[exec_result("42\n")]))
    out = run(sample(BEDROCK), capfd)
    assert out.startswith("success 42\n") and out.endswith("chart.png: none\n")
    assert not agentcore_fake.sessions  # the session was stopped


def test_opensandbox_sandbox(opensandbox_fake, capfd):
    opensandbox_fake.queue_code(OpenSandboxCodeReply(stdout=("region,total\n",)))
    out = run(sample(OPENSANDBOX, **{"sandbox.example:8080": opensandbox_fake.domain}), capfd)
    assert out.startswith("success region,total\n")
    assert [path for _, path, _ in opensandbox_fake.uploads] == ["/files/sales.csv"]
    assert opensandbox_fake.kills


def test_code_interpreter(stand_in_deno, capfd):
    out = run(sample(INTERPRETER), capfd)
    answer, run_line = out.splitlines()[:2]
    assert answer == "The total of sales.csv is 42."
    assert run_line.startswith("import csv") and "42" in out.split("sales.csv')))", 1)[1]


def test_local_python(stand_in_deno, capfd):
    out = run(sample(LOCAL), capfd)
    assert out.startswith("success ") and sys.version in out


NOTES_SERVER = '''\
import os

from mcp.server.fastmcp import FastMCP

server = FastMCP("notes", log_level="WARNING")


@server.tool()
def find_notes(query: str) -> str:
    """Find the notes that mention a word."""
    return f"notes about {query} (token {os.environ['NOTES_TOKEN']})"


@server.resource("notes://today")
def today() -> str:
    return "buy milk"


server.run("stdio")
'''


def test_mcp_client(mcp_http_server, tmp_path, monkeypatch, capfd):
    (tmp_path / "notes_server.py").write_text(NOTES_SERVER, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    server = mcp_http_server("basic")
    code = sample(
        MCP,
        **{"http://127.0.0.1:8000/mcp": server.url("streamable_http"), "http://127.0.0.1:8001/sse": server.url("sse")},
        # The notes server is written for mcp 1.x: on the 2.x line its interpreter is one that has it.
        **{"sys.executable": repr(SERVER_PYTHON)},
    )
    out = run(code, capfd).splitlines()
    assert out[0].startswith("find_notes - Find the notes that mention a word.")
    assert out[-2:] == ["notes about mcp (token ...)", "buy milk"]


SECRET = "s3cret-in-the-query"
# The sample without its advice: every logger as it comes, the application at DEBUG.
WITHOUT_ADVICE = {".setLevel(logging.INFO)": ".setLevel(logging.NOTSET)", ".setLevel(logging.WARNING)": ""}


@pytest.fixture
def logger_levels():
    """The levels the sample sets, restored after it."""
    loggers = [logging.getLogger(name) for name in ("", "mcp.client", "httpx", "httpx2")]
    levels = [logger.level for logger in loggers]
    yield
    for logger, level in zip(loggers, levels, strict=True):
        logger.setLevel(level)


@pytest.mark.parametrize("server_state", ["listening", "not listening"])
def test_mcp_logs_and_errors_advice(server_state, mcp_http_server, logger_levels, caplog, capfd):
    """On the installed line of the MCP library (1.x here, 2.x in the mcp 2.x step): the advice keeps
    a credential in the URL's query out of every log record, and its except clause catches an
    unreachable server's error."""
    caplog.set_level(logging.DEBUG)
    if server_state == "listening":
        url = mcp_http_server("basic").url("streamable_http")
    else:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{probe.getsockname()[1]}/mcp"
    hosts = {"http://127.0.0.1:8000/mcp?key=...": f"{url}?key={SECRET}"}
    out = run(sample(MCP, 1, **hosts), capfd)
    if server_state == "listening":
        assert re.fullmatch(r"[1-9]\d* tools\n", out), out
    else:
        assert out == "search is unreachable: ConnectError\n"
    assert caplog.records and not [r.getMessage() for r in caplog.records if SECRET in r.getMessage()]
    if server_state == "listening":
        # What the advice is for: without it, this line's libraries log the credential.
        caplog.clear()
        run(sample(MCP, 1, **hosts, **WITHOUT_ADVICE), capfd)
        assert [r.name for r in caplog.records if SECRET in r.getMessage()]


def test_e2b_template(e2b_fake, e2b_debug, monkeypatch, capfd):
    with E2BBuildFake() as build:
        monkeypatch.setenv("E2B_API_URL", build.url)
        e2b_fake.on_code(re.compile("pandas.__version__"), CodeReply(stdout=["2.2.3\n"]))
        out = run(sample(TEMPLATES, 0), capfd)
    # The E2B library prints the build's log lines first.
    status, version = out.splitlines()[-3:-1]
    assert status.startswith("success ") and version == "2.2.3"
    assert len(build.builds) == 1


def test_opensandbox_template(opensandbox_fake, capfd):
    out = run(sample(TEMPLATES, 1, **{"opensandbox.internal:8080": opensandbox_fake.domain}), capfd)
    assert out.startswith("success ")
    assert opensandbox_fake.creates and opensandbox_fake.kills


def test_own_sandbox(capfd):
    assert run(sample(OWN_SANDBOX), capfd) == "success 42\n\n"
