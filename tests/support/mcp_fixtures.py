"""Pytest fixtures that run the MCP test servers of ``support.mcp_servers``.

``mcp_stdio_config``
    Factory of stdio configurations: ``mcp_stdio_config("basic", "--list-delay", "0.5",
    env={...}, cwd=..., encoding=...)`` returns ``{"command": sys.executable, "args": [...],
    "transport": "stdio", **keys}``. Strings after the profile are extra server options;
    keyword arguments become configuration keys as given (no "env" unless given). Every
    server started from these configurations records itself in ``.records``;
    ``.wait_disconnected()`` waits until none of them runs. A server process still running
    at teardown is killed and the test errors.

``mcp_http_server``
    Factory of HTTP servers: ``mcp_http_server("basic", *server_options, fresh=False)``
    returns one process serving SSE (``/sse``) and Streamable HTTP (``/mcp``) on 127.0.0.1.
    ``.config("sse", headers={...})`` and ``.config("streamable_http", **keys)`` (the
    default) make configurations; ``.url(transport)``, ``.port``, ``.pid``, ``.stats()`` and
    ``.wait_disconnected()`` (until no client holds a TCP connection) are there too. A server
    with the same profile and options is shared by the whole test session unless
    ``fresh=True``; its ``.records`` show only what happened since this test first asked for
    it. A connection still open at teardown makes the test error (and retires the server).

``mcp_tls``
    A test certificate authority and a certificate it signed for 127.0.0.1:
    ``mcp_http_server("basic", *mcp_tls.server_options)`` serves HTTPS; ``.ca_file`` and
    ``.ca_dir`` are what SSL_CERT_FILE and SSL_CERT_DIR would name to trust it.

``mcp_config``
    Parametrized over "stdio", "sse" and "streamable_http" (``.transport``):
    ``mcp_config("basic", *server_options, **keys)`` returns a configuration for the current
    transport; ``.peer(config)`` is what serves it (the stdio factory or the HTTP server),
    with ``records`` and ``wait_disconnected()``; ``.records(config)`` is a shortcut.

Records (``McpServerRecords``) are the servers' own event logs: processes started, sessions
opened and closed, requests received with their parameters, requests cancelled.

Library behaviour to keep in mind when reading them: a stdio server is killed outright
when its client is cancelled (it records no close); a cancelled Streamable HTTP client
sends no DELETE, so its session stays open on the server while its connections close;
``ClientSession.call_tool`` lists the tools after a successful call that it has no output
schema for, so a fresh session's tool call shows "tools/call" then "tools/list".
"""

from __future__ import annotations

import contextlib
import json
import os
import selectors
import signal
import ssl
import subprocess
import sys
import time
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

SERVER_SCRIPT = str(Path(__file__).with_name("mcp_servers.py"))
# The interpreter that runs the test servers. They are built on the 1.x line of the MCP
# library; a run of the client on the 2.x line points this at an interpreter with 1.x
# (the wire protocol is the same), as `scripts/dev test-mcp2` does.
SERVER_PYTHON = os.environ.get("VORN_MCP_SERVER_PYTHON") or sys.executable
HTTP_TRANSPORTS = ("sse", "streamable_http")
ALL_TRANSPORTS = ("stdio", *HTTP_TRANSPORTS)
STARTUP_TIMEOUT = 30.0
SETTLE_TIMEOUT = 10.0
# The servers are on 127.0.0.1: never ask a proxy from the environment.
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# The fixtures' own look at an HTTPS test server: its certificate is not what they check.
_DIRECT_TLS = urllib.request.build_opener(
    urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ssl._create_unverified_context())
)


# --------------------------------------------------------------------------
# Records


def process_alive(pid: int) -> bool:
    """True while ``pid`` runs; a zombie has finished and counts as gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return fields[0] not in ("Z", "X")


class McpServerRecords:
    """Reads the event logs that test servers write into one directory.

    Events are dicts with at least "event", "pid" and "time":

    - "start" (transport, profile, argv, cwd), "listening" (port), "exit";
    - "session_open" / "session_close" (session: serial number within the process);
    - "request" (session, method, params: the JSON-RPC params as sent, or None);
    - "request_cancelled" (session, method, params): the handler was cancelled, e.g. because
      the client went away or gave up.

    A view made by ``since_now()`` ignores everything written before it was made.
    """

    def __init__(self, directory: Path, offsets: dict[str, int] | None = None) -> None:
        self.directory = Path(directory)
        self._offsets = dict(offsets or {})

    def _lines(self) -> dict[str, list[str]]:
        lines: dict[str, list[str]] = {}
        if self.directory.is_dir():
            for path in sorted(self.directory.glob("*.jsonl")):
                text = path.read_text(encoding="utf-8")
                # A line still being written has no newline yet.
                complete = text[: text.rfind("\n") + 1].splitlines()
                lines[path.name] = complete[self._offsets.get(path.name, 0) :]
        return lines

    def since_now(self) -> McpServerRecords:
        offsets = {name: self._offsets.get(name, 0) + len(lines) for name, lines in self._lines().items()}
        return McpServerRecords(self.directory, offsets)

    def events(self, event: str | None = None) -> list[dict[str, Any]]:
        found = [json.loads(line) for lines in self._lines().values() for line in lines]
        found.sort(key=lambda record: record["time"])
        return [record for record in found if event is None or record["event"] == event]

    def pids(self) -> list[int]:
        """Server processes started, in start order."""
        return [record["pid"] for record in self.events("start")]

    def live_pids(self) -> list[int]:
        """Started server processes that are still running."""
        return [pid for pid in self.pids() if process_alive(pid)]

    def requests(self, method: str | None = None) -> list[dict[str, Any]]:
        """Requests received, e.g. ``requests("tools/list")``; each has "session" and "params"."""
        return [record for record in self.events("request") if method is None or record["method"] == method]

    def cancelled(self, method: str | None = None) -> list[dict[str, Any]]:
        return [record for record in self.events("request_cancelled") if method is None or record["method"] == method]

    def sessions(self) -> list[tuple[int, int]]:
        """(pid, session) of every session opened, in order."""
        return [(record["pid"], record["session"]) for record in self.events("session_open")]

    def open_sessions(self) -> list[tuple[int, int]]:
        """Sessions opened and not closed whose process still runs."""
        closed = {(record["pid"], record["session"]) for record in self.events("session_close")}
        return [key for key in self.sessions() if key not in closed and process_alive(key[0])]

    def wait_for(self, predicate: Callable[[McpServerRecords], bool], timeout: float = SETTLE_TIMEOUT) -> bool:
        """Poll until ``predicate(self)`` is true; False if it is still false after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate(self):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def wait_closed(self, timeout: float = SETTLE_TIMEOUT) -> bool:
        """Wait until no session is open and no stdio server process runs.

        HTTP servers keep running between sessions; only their sessions are waited for.
        """

        def settled(records: McpServerRecords) -> bool:
            if records.open_sessions():
                return False
            stdio = {record["pid"] for record in records.events("start") if record["transport"] == "stdio"}
            return not any(pid in stdio for pid in records.live_pids())

        return self.wait_for(settled, timeout)


# --------------------------------------------------------------------------
# stdio


def stdio_server_args(profile: str = "basic", *server_options: str, record_dir: Path | None = None) -> list[str]:
    """Arguments that run a stdio test server with ``sys.executable``.

    The script is named by absolute path, so it starts from any working directory and
    with any environment (the interpreter finds its packages through its own venv).
    """
    args = [SERVER_SCRIPT, "--transport", "stdio", "--profile", profile]
    if record_dir is not None:
        args += ["--record-dir", str(record_dir)]
    return args + list(server_options)


class McpStdioConfigs:
    """Makes stdio configurations whose servers record into one directory."""

    def __init__(self, record_dir: Path) -> None:
        self.record_dir = record_dir
        self.records = McpServerRecords(record_dir)

    def __call__(self, profile: str = "basic", *server_options: str, **keys: Any) -> dict[str, Any]:
        config: dict[str, Any] = {
            "command": SERVER_PYTHON,
            "args": stdio_server_args(profile, *server_options, record_dir=self.record_dir),
            "transport": "stdio",
        }
        config.update(keys)
        return config

    def wait_disconnected(self, timeout: float = SETTLE_TIMEOUT) -> bool:
        """Wait until no stdio server started from these configurations still runs."""
        return self.records.wait_for(lambda records: not records.live_pids(), timeout)

    def kill_leftovers(self) -> list[int]:
        leftovers = self.records.live_pids()
        for pid in leftovers:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)
        return leftovers


@pytest.fixture
def mcp_stdio_config(tmp_path_factory: pytest.TempPathFactory) -> Iterator[McpStdioConfigs]:
    configs = McpStdioConfigs(tmp_path_factory.mktemp("mcp-stdio-records"))
    yield configs
    # The client waits for its server to exit, so one still running is a leak;
    # give a server that is shutting down a moment before calling it one.
    configs.wait_disconnected(timeout=5.0)
    leftovers = configs.kill_leftovers()
    if leftovers:
        pytest.fail(f"MCP stdio server processes still running after the test: {leftovers}")


# --------------------------------------------------------------------------
# HTTP


class McpHttpServer:
    """One HTTP test server process serving SSE at /sse and Streamable HTTP at /mcp."""

    def __init__(self, profile: str, server_options: tuple[str, ...], record_dir: Path) -> None:
        self.profile = profile
        self.server_options = server_options
        self.record_dir = record_dir
        self.records = McpServerRecords(record_dir)
        command = [
            SERVER_PYTHON,
            SERVER_SCRIPT,
            "--transport",
            "http",
            "--profile",
            profile,
            "--port",
            "0",
            "--record-dir",
            str(record_dir),
            "--parent-watch",
            *server_options,
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.port = self._read_port()
        except BaseException:
            self.stop()
            raise
        self.tls = "--ssl-certfile" in server_options
        self.base_url = f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def _read_port(self) -> int:
        assert self.process.stdout is not None
        deadline = time.monotonic() + STARTUP_TIMEOUT
        buffer = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while b"\n" not in buffer:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise RuntimeError(f"MCP test server did not start within {STARTUP_TIMEOUT} s")
                if selector.select(remaining):
                    chunk = os.read(self.process.stdout.fileno(), 1024)
                    if not chunk:
                        raise RuntimeError(f"MCP test server exited with code {self.process.wait()}")
                    buffer += chunk
        line = buffer.split(b"\n", 1)[0].decode()
        if not line.startswith("PORT "):
            raise RuntimeError(f"unexpected output from MCP test server: {line!r}")
        return int(line.split()[1])

    @property
    def pid(self) -> int:
        return self.process.pid

    def url(self, transport: str = "streamable_http") -> str:
        if transport == "sse":
            return f"{self.base_url}/sse"
        if transport == "streamable_http":
            return f"{self.base_url}/mcp"
        raise ValueError(f"not an HTTP transport: {transport!r}")

    def config(self, transport: str = "streamable_http", **keys: Any) -> dict[str, Any]:
        config: dict[str, Any] = {"url": self.url(transport), "transport": transport}
        config.update(keys)
        return config

    def stats(self) -> dict[str, Any]:
        """The server's own view: {"pid", "connections", "open_sessions"}.

        "connections" counts the TCP connections that uvicorn holds open, not
        counting the one that asks; "open_sessions" lists the serial numbers of
        the MCP sessions running now.
        """
        opener = _DIRECT_TLS if self.tls else _DIRECT
        with opener.open(f"{self.base_url}/stats", timeout=SETTLE_TIMEOUT) as response:
            return json.load(response)

    def wait_disconnected(self, timeout: float = SETTLE_TIMEOUT) -> bool:
        """Wait until no client holds a connection to this server."""
        deadline = time.monotonic() + timeout
        while self.stats()["connections"]:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def stop(self) -> None:
        # Closing stdin asks the server to stop (--parent-watch); signals are the fallback.
        if self.process.stdin is not None and not self.process.stdin.closed:
            with contextlib.suppress(BrokenPipeError):
                self.process.stdin.close()
        for escalate in (None, self.process.terminate, self.process.kill):
            if escalate is not None:
                escalate()
            try:
                self.process.wait(timeout=5.0)
                break
            except subprocess.TimeoutExpired:
                continue
        if self.process.stdout is not None:
            self.process.stdout.close()


class McpHttpServerView:
    """A shared ``McpHttpServer`` as one test sees it: records start when the test first asks."""

    def __init__(self, server: McpHttpServer) -> None:
        self.server = server
        self.records = server.records.since_now()

    def __getattr__(self, name: str) -> Any:
        return getattr(self.server, name)


class McpHttpServerPool:
    def __init__(self, tmp_path_factory: pytest.TempPathFactory) -> None:
        self._tmp_path_factory = tmp_path_factory
        self._shared: dict[tuple[str, tuple[str, ...]], McpHttpServer] = {}

    def start(self, profile: str, server_options: tuple[str, ...]) -> McpHttpServer:
        return McpHttpServer(profile, server_options, self._tmp_path_factory.mktemp(f"mcp-http-{profile}"))

    def shared(self, profile: str, server_options: tuple[str, ...]) -> McpHttpServer:
        key = (profile, server_options)
        server = self._shared.get(key)
        if server is None or server.process.poll() is not None:
            server = self._shared[key] = self.start(profile, server_options)
        return server

    def discard(self, server: McpHttpServer) -> None:
        for key, shared in list(self._shared.items()):
            if shared is server:
                del self._shared[key]
        server.stop()

    def stop_all(self) -> None:
        for server in self._shared.values():
            server.stop()
        self._shared.clear()


@pytest.fixture(scope="session")
def _mcp_http_server_pool(tmp_path_factory: pytest.TempPathFactory) -> Iterator[McpHttpServerPool]:
    pool = McpHttpServerPool(tmp_path_factory)
    yield pool
    pool.stop_all()


class McpHttpServers:
    """The ``mcp_http_server`` factory of one test."""

    def __init__(self, pool: McpHttpServerPool) -> None:
        self._pool = pool
        self._views: dict[tuple[str, tuple[str, ...]], McpHttpServerView] = {}
        self._fresh: list[McpHttpServerView] = []

    def __call__(self, profile: str = "basic", *server_options: str, fresh: bool = False) -> McpHttpServerView:
        if fresh:
            view = McpHttpServerView(self._pool.start(profile, server_options))
            self._fresh.append(view)
            return view
        key = (profile, server_options)
        if key not in self._views:
            self._views[key] = McpHttpServerView(self._pool.shared(profile, server_options))
        return self._views[key]

    def views(self) -> list[McpHttpServerView]:
        return [*self._views.values(), *self._fresh]

    def finish(self) -> list[str]:
        problems = []
        for view in self.views():
            if view.process.poll() is None and not view.wait_disconnected():
                problems.append(f"{view.base_url}: {view.stats()['connections']} connection(s)")
                # Later tests get a clean server instead of this one's leftovers.
                self._pool.discard(view.server)
        for view in self._fresh:
            view.server.stop()
        return problems


@pytest.fixture
def mcp_http_server(_mcp_http_server_pool: McpHttpServerPool) -> Iterator[McpHttpServers]:
    servers = McpHttpServers(_mcp_http_server_pool)
    yield servers
    problems = servers.finish()
    if problems:
        pytest.fail("connections still open to the MCP HTTP test servers after the test: " + "; ".join(problems))


# --------------------------------------------------------------------------
# Any transport


class McpConfigs:
    """Configurations for one transport, whichever it is."""

    def __init__(self, transport: str, stdio: McpStdioConfigs, http: McpHttpServers) -> None:
        self.transport = transport
        self._stdio = stdio
        self._http = http
        self._made: list[tuple[dict[str, Any], McpStdioConfigs | McpHttpServerView]] = []

    def __call__(self, profile: str = "basic", *server_options: str, **keys: Any) -> dict[str, Any]:
        peer: McpStdioConfigs | McpHttpServerView
        if self.transport == "stdio":
            peer = self._stdio
            config = peer(profile, *server_options, **keys)
        else:
            peer = self._http(profile, *server_options)
            config = peer.config(self.transport, **keys)
        self._made.append((config, peer))
        return config

    def peer(self, config: dict[str, Any]) -> McpStdioConfigs | McpHttpServerView:
        """What stands behind ``config`` (a mapping this factory returned).

        Either way it has ``records`` and ``wait_disconnected()``.
        """
        for made, peer in self._made:
            if made is config:
                return peer
        raise KeyError("configuration not made by this factory")

    def records(self, config: dict[str, Any]) -> McpServerRecords:
        return self.peer(config).records


@pytest.fixture(params=ALL_TRANSPORTS)
def mcp_config(
    request: pytest.FixtureRequest, mcp_stdio_config: McpStdioConfigs, mcp_http_server: McpHttpServers
) -> McpConfigs:
    return McpConfigs(request.param, mcp_stdio_config, mcp_http_server)


# --------------------------------------------------------------------------
# TLS


class McpTlsFiles:
    """A certificate authority of the test session and a certificate it signed for 127.0.0.1.

    ``ca_file`` is the authority's certificate (PEM), ``ca_dir`` a directory holding it under
    its subject hash (as SSL_CERT_DIR wants it; None without the openssl command);
    ``cert`` and ``key`` are what an HTTPS test server serves with:
    ``mcp_http_server("basic", *tls.server_options)``.
    """

    def __init__(self, directory: Path) -> None:
        import datetime
        import ipaddress
        import shutil

        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        now = datetime.datetime.now(datetime.UTC)
        valid = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))

        def pem(cert: x509.Certificate) -> bytes:
            return cert.public_bytes(serialization.Encoding.PEM)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vorn test authority")])
        ca = (
            x509.CertificateBuilder()
            .subject_name(ca_name)
            .issuer_name(ca_name)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(valid[0])
            .not_valid_after(valid[1])
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True,
                    content_commitment=False,
                    key_encipherment=False,
                    data_encipherment=False,
                    key_agreement=False,
                    key_cert_sign=True,
                    crl_sign=True,
                    encipher_only=False,
                    decipher_only=False,
                ),
                critical=True,
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(valid[0])
            .not_valid_after(valid[1])
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        self.ca_file = directory / "ca.pem"
        self.ca_file.write_bytes(pem(ca))
        self.cert = directory / "server.pem"
        self.cert.write_bytes(pem(leaf))
        self.key = directory / "server.key"
        self.key.write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            )
        )
        self.ca_dir: Path | None = None
        openssl = shutil.which("openssl")
        if openssl:
            subject_hash = subprocess.run(
                [openssl, "x509", "-hash", "-noout", "-in", str(self.ca_file)],
                capture_output=True,
                text=True,
                check=True,
            ).stdout.strip()
            self.ca_dir = directory / "authorities"
            self.ca_dir.mkdir()
            (self.ca_dir / f"{subject_hash}.0").write_bytes(pem(ca))

    @property
    def server_options(self) -> tuple[str, ...]:
        return ("--ssl-certfile", str(self.cert), "--ssl-keyfile", str(self.key))


@pytest.fixture(scope="session")
def mcp_tls(tmp_path_factory: pytest.TempPathFactory) -> McpTlsFiles:
    return McpTlsFiles(tmp_path_factory.mktemp("mcp-tls"))
