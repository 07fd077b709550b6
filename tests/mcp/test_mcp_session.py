"""create_session against real MCP servers over stdio, SSE and Streamable HTTP."""

from __future__ import annotations

import asyncio
import json
import logging
import math
import os
import shlex
import ssl
import sys
import time
import warnings
from typing import Any

import pytest
from mcp import ClientSession
from mcp.types import Implementation
from support.mcp_fixtures import SERVER_PYTHON, SETTLE_TIMEOUT, process_alive

from vorn_tools.mcp.client import session as session_module
from vorn_tools.mcp.client.session import create_session

LOGGER = "vorn_tools.mcp.client.session"
# The 1.x library line has streamablehttp_client (a client factory in, three streams out);
# 2.x has only streamable_http_client, which takes an HTTP client the caller builds.
LEGACY_STREAMABLE = hasattr(session_module, "streamablehttp_client")
STREAMABLE = "streamablehttp_client" if LEGACY_STREAMABLE else "streamable_http_client"
SECRET = "s3cret"
# A stdio configuration that would start a process, were nothing wrong with it.
STDIO: dict[str, Any] = {"command": sys.executable, "args": ["-c", "pass"]}


def leaves(exc: BaseException) -> list[BaseException]:
    """The exceptions inside (nested) exception groups; the MCP library's task groups wrap
    whatever the body of a session raises."""
    if isinstance(exc, BaseExceptionGroup):
        return [leaf for inner in exc.exceptions for leaf in leaves(inner)]
    return [exc]


async def tool_json(session: ClientSession, name: str, arguments: dict[str, Any] | None = None) -> Any:
    result = await session.call_tool(name, arguments or {})
    return json.loads(result.content[0].text)


async def session_info(config: dict[str, Any]) -> dict[str, Any]:
    async with create_session(config) as session:
        # Handed over before the handshake: the caller initialises.
        capabilities = getattr(session, "get_server_capabilities", None)  # 2.x: a property
        assert (capabilities() if capabilities else session.server_capabilities) is None
        await session.initialize()
        return await tool_json(session, "session_info")


def spy(monkeypatch: pytest.MonkeyPatch, name: str) -> list[tuple[tuple[Any, ...], dict[str, Any]]]:
    """Record every call of the session module's library function `name`, then make it."""
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
    real = getattr(session_module, name)

    def recording(*args: Any, **kwargs: Any) -> Any:
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(session_module, name, recording)
    return calls


def debug_lines(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.name == LOGGER]


# ----------------------------------------------------------------------------- transport choice


@pytest.mark.parametrize(
    ("keys", "expected"),
    [
        # A command wins over a url, whatever the transport says.
        (lambda stdio, http: stdio(url=http.url("sse"), transport="sse"), "stdio"),
        (lambda stdio, http: {"url": http.url("sse"), "transport": "sse"}, "sse"),
        (lambda stdio, http: {"url": http.url("streamable_http")}, "streamable_http"),
        (lambda stdio, http: {"url": http.url("streamable_http"), "transport": "streamable_http"}, "streamable_http"),
        # Only the exact text "sse" selects SSE.
        (lambda stdio, http: {"url": http.url("streamable_http"), "transport": "SSE"}, "streamable_http"),
        (lambda stdio, http: {"url": http.url("streamable_http"), "transport": "websocket"}, "streamable_http"),
    ],
    ids=["command-url-sse", "url-sse", "url", "url-streamable", "url-SSE", "url-other"],
)
async def test_transport_choice(mcp_stdio_config, mcp_http_server, caplog, keys, expected):
    caplog.set_level(logging.DEBUG, LOGGER)
    config = keys(mcp_stdio_config, mcp_http_server("basic"))
    before = dict(config)

    assert (await session_info(config))["transport"] == expected

    assert config == before  # "transport" is dropped from a copy only
    assert (
        debug_lines(caplog)[1]
        == {
            "stdio": "Creating stdio session",
            "sse": "Creating sse session",
            "streamable_http": "Creating streamable http session",
        }[expected]
    )
    assert mcp_http_server("basic").wait_disconnected()


@pytest.mark.parametrize(
    ("config", "error", "text"),
    [
        ({}, ValueError, "Invalid configuration: {}"),
        ({"transport": "sse"}, ValueError, "Invalid configuration: {'transport': 'sse'}"),
        (
            {
                "transport": "streamable_http",
                "headers": {"Authorization": f"Bearer {SECRET}", "X-None": None},
                "env": {"API_KEY": SECRET},
                "session_kwargs": None,
            },
            ValueError,
            "Invalid configuration: {'transport': 'streamable_http', 'headers': {'Authorization': '***', "
            "'X-None': '***'}, 'env': {'API_KEY': '***'}, 'session_kwargs': None}",
        ),
        (
            {
                "args": [
                    "--token",
                    SECRET,
                    f"--api-key={SECRET}",
                    f"GITHUB_TOKEN={SECRET}",
                    f"postgresql://app:{SECRET}@db.example/app?sslpassword={SECRET}&x=1#{SECRET}",
                    "--verbose",
                    "plain",
                ]
            },
            ValueError,
            "Invalid configuration: {'args': ['--token', '***', '--api-key=***', 'GITHUB_TOKEN=***', "
            "'postgresql://***@db.example/app?sslpassword=***&x=***#***', '--verbose', 'plain']}",
        ),
        (
            {"api_key": SECRET, "cwd": "/srv", "headers": None, "env": SECRET},
            ValueError,
            "Invalid configuration: {'api_key': '***', 'cwd': '/srv', 'headers': None, 'env': '***'}",
        ),
        # The stdio path: "transport" alone selects it, and it needs a non-empty args list.
        ({"transport": "stdio"}, ValueError, "args is required for stdio configuration"),
        (
            {"transport": "stdio", "url": "http://127.0.0.1:9/mcp"},
            ValueError,
            "args is required for stdio configuration",
        ),
        ({"command": sys.executable, "args": None}, ValueError, "args is required for stdio configuration"),
        ({"command": sys.executable, "args": []}, ValueError, "args is required for stdio configuration"),
        ({"command": sys.executable, "args": ["-c", "pass"], "env": None}, TypeError, None),
        # Bad values get an error that names what is wrong, never one from deeper down.
        ("not a mapping", TypeError, "config must be a mapping, not str"),
        (["command", "args"], TypeError, "config must be a mapping, not list"),
        (STDIO | {"session_kwargs": "x"}, TypeError, "session_kwargs must be a mapping or None, not str"),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": math.nan}},
            ValueError,
            "read_timeout_seconds must be a finite number of seconds, not nan",
        ),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": math.inf}},
            ValueError,
            "read_timeout_seconds must be a finite number of seconds, not inf",
        ),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": -math.inf}},
            ValueError,
            "read_timeout_seconds must be a finite number of seconds, not -inf",
        ),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": 10**400}},
            ValueError,
            f"read_timeout_seconds must be a finite number of seconds, not {10**400!r}",
        ),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": 1e20}},
            ValueError,
            "read_timeout_seconds is out of range: 1e+20 seconds",
        ),
        (
            STDIO | {"session_kwargs": {"read_timeout_seconds": "5"}},
            TypeError,
            "read_timeout_seconds must be a number of seconds, not str",
        ),
        (
            {"url": "http://127.0.0.1:9/mcp", "timeout": math.nan},
            ValueError,
            "timeout must be a finite number of seconds, not nan",
        ),
        (
            {"url": "http://127.0.0.1:9/sse", "transport": "sse", "sse_read_timeout": math.inf},
            ValueError,
            "sse_read_timeout must be a finite number of seconds, not inf",
        ),
        (
            {"url": "http://127.0.0.1:9/mcp", "sse_read_timeout": "300"},
            TypeError,
            "sse_read_timeout must be a number of seconds, not str",
        ),
    ],
    ids=[
        "empty",
        "sse-without-url",
        "masked-values",
        "masked-args",
        "masked-extra-keys",
        "stdio-no-args",
        "stdio-url-no-args",
        "args-none",
        "args-empty",
        "env-none",
        "config-text",
        "config-list",
        "session-kwargs-text",
        "read-timeout-nan",
        "read-timeout-inf",
        "read-timeout-minus-inf",
        "read-timeout-huge-int",
        "read-timeout-beyond-timedelta",
        "read-timeout-text",
        "http-timeout-nan",
        "sse-read-timeout-inf",
        "sse-read-timeout-text",
    ],
)
async def test_entry_fails_before_anything_opens(monkeypatch, caplog, config, error, text):
    caplog.set_level(logging.DEBUG)
    parameters = spy(monkeypatch, "StdioServerParameters")
    manager = create_session(config)  # nothing happens until it is entered
    with pytest.raises(error) as info:
        async with manager:
            pytest.fail("entered")
    if text is not None:
        assert str(info.value) == text
    assert parameters == []
    assert not any(SECRET in record.getMessage() for record in caplog.records)


async def test_secrets_stay_out_of_every_log_line(mcp_config, caplog):
    """Header and env values, URL credentials and secret-named arguments are masked."""
    caplog.set_level(logging.DEBUG)
    if mcp_config.transport == "stdio":
        config = mcp_config("basic", env={"API_TOKEN": SECRET})
        config["args"] = ["-X", f"api_token={SECRET}", *config["args"]]  # the interpreter ignores it
        shown = ["'env': {'API_TOKEN': '***'}", "'env': {'API_TOKEN': '***', 'PATH': '***'}", "'api_token=***'"]
    else:
        config = mcp_config("basic", headers={"Authorization": f"Bearer {SECRET}"})
        config["url"] = config["url"].replace("http://", f"http://user:{SECRET}@") + f"?token={SECRET}"
        shown = ["'headers': {'Authorization': '***'}", "'url': 'http://***@127.0.0.1:"]

    assert (await session_info(config))["transport"] == mcp_config.transport

    ours = [record.getMessage() for record in caplog.records if record.name.startswith("vorn_tools")]
    assert len(ours) == 3
    assert not any(SECRET in line for line in ours)
    for part in shown:
        assert any(part in line for line in ours), part
    assert mcp_config.records(config).wait_closed()


async def test_log_lines_name_the_transport_and_the_cleaned_configuration(mcp_http_server, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    server = mcp_http_server("basic")
    config = server.config("sse", headers={"Authorization": f"Bearer {SECRET}", "X-Dropped": None})

    await session_info(config)

    url = server.url("sse")
    assert debug_lines(caplog) == [
        f"Creating session with config: {{'url': '{url}', 'transport': 'sse', "
        "'headers': {'Authorization': '***', 'X-Dropped': '***'}}",
        "Creating sse session",
        f"Creating new sse session with config: {{'url': '{url}', 'headers': {{'Authorization': '***'}}}}",
    ]


# ----------------------------------------------------------------------------- stdio


async def test_stdio_env_is_completed_with_the_host_path_in_a_copy(mcp_stdio_config, monkeypatch):
    monkeypatch.delenv("PATH", raising=False)  # only then does the library not bring its own PATH
    env = {"VORN_MARK": "1"}
    config = mcp_stdio_config("basic", env=env)

    async with create_session(config) as session:
        await session.initialize()
        seen = (await tool_json(session, "environment", {"names": ["PATH", "VORN_MARK"]}))["env"]

    assert seen == {"PATH": "", "VORN_MARK": "1"}
    assert config["env"] is env and env == {"VORN_MARK": "1"}


@pytest.mark.parametrize(
    ("env", "expected_path"),
    [({"PATH": "/opt/vorn/bin"}, "/opt/vorn/bin"), ({}, "host"), (None, "host")],
    ids=["own-path", "completed", "no-env"],
)
async def test_stdio_parameters(mcp_stdio_config, monkeypatch, env, expected_path):
    monkeypatch.setenv("PATH", "/usr/bin:/bin:/vorn/host")
    parameters = spy(monkeypatch, "StdioServerParameters")
    keys = {} if env is None else {"env": env}
    config = mcp_stdio_config("basic", cwd=os.getcwd(), encoding="utf-8", encoding_error_handler="strict", **keys)

    async with create_session(config) as session:
        await session.initialize()
        seen = await tool_json(session, "environment", {"names": ["PATH"]})

    assert seen["env"]["PATH"] == ("/usr/bin:/bin:/vorn/host" if expected_path == "host" else expected_path)
    ((args, kwargs),) = parameters
    assert args == ()
    expected = {
        "command": SERVER_PYTHON,
        "args": config["args"],
        "cwd": os.getcwd(),
        "encoding": "utf-8",
        "encoding_error_handler": "strict",
    }
    if env is not None:
        expected["env"] = env if "PATH" in env else {**env, "PATH": "/usr/bin:/bin:/vorn/host"}
    assert kwargs == expected  # no "transport", no "session_kwargs", no "env" unless configured


async def test_stdio_decoding_follows_the_configured_encoding(mcp_stdio_config):
    def config(handler: str) -> dict[str, Any]:
        return mcp_stdio_config("basic", "--encoding", "latin-1", encoding_error_handler=handler)

    async with create_session(config("replace")) as session:
        await session.initialize()
        result = await session.call_tool("non_ascii", {})
    assert "\ufffd" in result.content[0].text

    # The 2.x library drops an undecodable line and leaves the request waiting: only a
    # read timeout ends it there.
    strict = config("strict")
    strict["session_kwargs"] = {"read_timeout_seconds": 5}
    with pytest.raises(Exception) as info:
        async with create_session(strict) as session:
            await session.initialize()
            await session.call_tool("non_ascii", {})
    if LEGACY_STREAMABLE:
        assert any(isinstance(leaf, UnicodeDecodeError) for leaf in leaves(info.value))


# ----------------------------------------------------------------------------- HTTP


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_http_headers_without_none_values(mcp_http_server, transport):
    headers = {"X-Keep": "kept", "X-Drop": None}
    config = mcp_http_server("basic").config(transport, headers=headers, timeout=10.0, sse_read_timeout=60.0)

    async with create_session(config) as session:
        await session.initialize()
        seen = await tool_json(session, "request_headers")

    assert seen["x-keep"] == "kept" and "x-drop" not in seen
    assert headers == {"X-Keep": "kept", "X-Drop": None}  # the caller's mapping is untouched


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
@pytest.mark.parametrize(
    ("headers", "expected"),
    [({"X-A": None}, {}), ({}, {}), (None, None), ("absent", "absent")],
    ids=["all-none", "empty", "none", "absent"],
)
async def test_http_transport_arguments(mcp_http_server, monkeypatch, transport, headers, expected):
    name = "sse_client" if transport == "sse" else STREAMABLE
    calls = spy(monkeypatch, name)
    sessions = spy(monkeypatch, "ClientSession")
    keys = {} if headers == "absent" else {"headers": headers}
    config = mcp_http_server("basic").config(transport, session_kwargs={}, timeout=10.0, sse_read_timeout=30.0, **keys)

    await session_info(config)

    ((args, kwargs),) = calls
    if transport == "sse" or LEGACY_STREAMABLE:
        # The HTTP client comes from the module's factory (one shared SSL context), wrapped per
        # session to watch its exchanges.
        factory = kwargs.pop("httpx_client_factory")
        assert factory is not session_module._http_client and factory.__name__ == "_http_client"
        want = {"url": config["url"], "timeout": 10.0, "sse_read_timeout": 30.0}
        if expected != "absent":
            want["headers"] = expected
        assert args == () and kwargs == want
    else:
        assert args == (config["url"],) and list(kwargs) == ["http_client"]
        client = kwargs["http_client"]
        assert (client.timeout.connect, client.timeout.read) == (10.0, 30.0)
        sent = dict(client.headers)
        assert all(name.lower() not in sent for name in (headers if isinstance(headers, dict) else {}))
    # The read timeout bounds the transport's waits only: no cap on the session's requests.
    ((session_args, session_kwargs),) = sessions
    assert len(session_args) == 2 and session_kwargs == {}


def failed_certificate_check(exc: BaseException | None) -> bool:
    """Whether `exc`, or an error it came from, is a certificate the client did not trust."""
    while exc is not None:
        if isinstance(exc, ssl.SSLCertVerificationError):
            return True
        exc = exc.__cause__ or exc.__context__
    return False


@pytest.mark.parametrize("setting", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
async def test_trust_settings_changed_between_sessions_are_heard(mcp_http_server, mcp_tls, monkeypatch, setting):
    """The SSL context all sessions share follows SSL_CERT_FILE / SSL_CERT_DIR as they are when
    a session opens, set or unset after earlier sessions."""
    location = mcp_tls.ca_file if setting == "SSL_CERT_FILE" else mcp_tls.ca_dir
    if location is None:
        pytest.skip("no openssl command to name the test authority by its subject hash")
    config = mcp_http_server("basic", *mcp_tls.server_options).config("streamable_http", timeout=10.0)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)

    async def trusted() -> bool:
        try:
            return (await session_info(config))["transport"] == "streamable_http"
        except Exception as exc:
            assert failed_certificate_check(exc), repr(exc)
            return False

    assert not await trusted()  # the test authority is no system authority
    monkeypatch.setenv(setting, str(location))
    assert await trusted()
    assert await trusted()
    monkeypatch.delenv(setting)
    assert not await trusted()


async def test_streamable_http_deprecation_is_not_passed_on(mcp_http_server, recwarn):
    await session_info(mcp_http_server("basic").config("streamable_http"))
    assert not [w for w in recwarn if issubclass(w.category, DeprecationWarning) and "streamable" in str(w.message)]


@pytest.mark.parametrize("extra", [{}, {"no_such_option": 1}], ids=["opened", "refused by the transport"])
async def test_the_hosts_warning_filters_are_left_as_they_were(mcp_http_server, extra):
    before = list(warnings.filters)
    config = {**mcp_http_server("basic").config("streamable_http"), **extra}
    if extra:  # the transport refuses the unknown option while the warning is held back
        with pytest.raises(TypeError):
            await session_info(config)
    else:
        await session_info(config)
    assert warnings.filters == before


# ----------------------------------------------------------------------------- every transport


async def test_session_kwargs_reach_the_client_session_only(mcp_config, monkeypatch):
    transports = [spy(monkeypatch, name) for name in ("StdioServerParameters", "sse_client", STREAMABLE)]
    sessions = spy(monkeypatch, "ClientSession")
    client_info = Implementation(name="vorn-test-client", version="0.0.1")
    config = mcp_config("basic", session_kwargs={"client_info": client_info})

    info = await session_info(config)

    assert info["client_info"]["name"] == "vorn-test-client"
    ((_, kwargs),) = [call for calls in transports for call in calls]
    assert "session_kwargs" not in kwargs and "transport" not in kwargs
    ((args, kwargs),) = sessions
    assert len(args) == 2 and kwargs == {"client_info": client_info}


async def test_each_entry_opens_its_own_connection_and_session(mcp_config):
    config = mcp_config("basic")
    manager = create_session(config)
    async with manager as first, create_session(config) as second:
        with pytest.raises(RuntimeError):
            async with manager:
                pass
        await first.initialize()
        await second.initialize()
        one = await tool_json(first, "session_info")
        two = await tool_json(second, "session_info")
    assert (one["pid"], one["session"]) != (two["pid"], two["session"])
    records = mcp_config.records(config)
    assert records.wait_closed()
    assert len(records.sessions()) == 2


async def test_closed_after_success(mcp_config):
    config = mcp_config("basic")
    async with create_session(config) as session:
        await session.initialize()
        await session.list_tools()
    records = mcp_config.records(config)
    assert records.wait_closed()
    assert records.sessions() and not records.open_sessions()
    assert mcp_config.peer(config).wait_disconnected()


async def test_closed_after_an_error_in_the_body(mcp_config):
    config = mcp_config("basic")
    boom = RuntimeError("body failed")
    with pytest.raises(RuntimeError) as info:
        async with create_session(config) as session:
            await session.initialize()
            raise boom
    # The library's task groups wrap it; the caller gets its own error back, unwrapped.
    assert info.value is boom
    records = mcp_config.records(config)
    assert records.wait_closed() and len(records.sessions()) == 1
    assert mcp_config.peer(config).wait_disconnected()


async def test_closed_when_the_session_cannot_be_made_on_an_open_transport(mcp_config, tmp_path):
    config = mcp_config("basic", session_kwargs={"no_such_keyword": 1})
    pid_file = tmp_path / "pid"
    if mcp_config.transport == "stdio":
        # A shell notes the server's pid, then becomes the server: the session fails at once, and a
        # slow server can be stopped before it logs its own start.
        note = f'echo $$ > {shlex.quote(str(pid_file))}; exec "$@"'
        config["args"] = ["-c", note, "sh", config["command"], *config["args"]]
        config["command"] = "/bin/sh"
    with pytest.raises(Exception) as info:
        async with create_session(config):
            pytest.fail("entered")
    assert [type(leaf) for leaf in leaves(info.value)] == [TypeError]
    assert mcp_config.peer(config).wait_disconnected()
    if mcp_config.transport == "stdio":
        pid = int(pid_file.read_text())  # the server had been started
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not process_alive(pid)


async def test_closed_after_cancellation(mcp_config, tmp_path):
    arrived, release = tmp_path / "arrived", tmp_path / "release"
    config = mcp_config("basic", "--list-signal", str(arrived), "--list-wait", str(release))

    async def list_tools() -> None:
        async with create_session(config) as session:
            await session.initialize()
            await session.list_tools()

    task = asyncio.create_task(list_tools())
    for _ in range(500):
        if arrived.exists() or task.done():
            break
        await asyncio.sleep(0.02)
    assert arrived.exists()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # stdio: the server process is gone; HTTP: no connection is left (a cancelled Streamable
    # HTTP client sends no DELETE, so the server may still count the session).
    assert mcp_config.peer(config).wait_disconnected()


def test_exclude_keys_keeps_order_and_values():
    schema = {"type": "object"}
    config = {"url": "u", "transport": "sse", "headers": schema}
    cleaned = session_module._exclude_keys(config)
    assert list(cleaned.items()) == [("url", "u"), ("headers", schema)] and cleaned["headers"] is schema
    assert session_module._exclude_keys(config, {"url", "headers"}) == {"transport": "sse"}
    assert config == {"url": "u", "transport": "sse", "headers": schema}


def test_module_constants():
    assert session_module._CONFIG_BLACKLIST == {"transport"}
    assert (session_module.DEFAULT_ENCODING, session_module.DEFAULT_ENCODING_ERROR_HANDLER) == ("utf-8", "strict")
    assert (session_module.DEFAULT_HTTP_TIMEOUT, session_module.DEFAULT_SSE_READ_TIMEOUT) == (5, 300)
    assert session_module.DEFAULT_STREAMABLE_HTTP_TIMEOUT.total_seconds() == 30
    assert session_module.DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT.total_seconds() == 300
    assert session_module.logger is logging.getLogger(LOGGER)
