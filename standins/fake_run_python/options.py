"""Command line of the stand-in.

Callers start the real server as ``deno run -N -R=node_modules -W=node_modules
--node-modules-dir=auto jsr:@pydantic/mcp-run-python stdio``; a launcher script puts the stand-in's
own options first and appends whatever it was called with. Every argument that is not one of the
options below is kept as "passthrough" (recorded in the info file) and otherwise ignored, so the
Deno arguments are harmless. A passthrough transport word other than ``stdio`` is refused, since
only the stdio transport exists here.

Options (also accepted from ``FAKE_RUN_PYTHON_OPTIONS``, shell-split, read before argv):

``--log PATH``
    Append every byte received on standard input to PATH, unchanged and as soon as it is read
    (so the file holds the exact request and notification lines, each ending in ``\\n``). Bytes
    still in the pipe when SIGTERM arrives are read and logged before the process dies.
``--info-file PATH``
    Write a JSON object at start-up: ``pid``, ``argv`` (all arguments), ``passthrough`` (the
    arguments that were not options, e.g. the Deno ones), ``env_options``, ``cwd``.
``--fault SELECTOR:ACTION`` (repeatable)
    Misbehave on the requests that SELECTOR picks. SELECTOR is ``*`` (every request), a method
    name (``initialize``, ``tools/call``, ...), ``METHOD#N`` (the N-th request of that method,
    from 1) or ``#N`` (the N-th request overall, from 1). Notifications are matched by exact
    method name only, and only ``close``, ``delay``, ``stderr`` and ``notify`` apply to them.
    ACTION is one of:

    - ``blank``: answer with an empty line.
    - ``raw[=TEXT]``: answer with the line TEXT (default: a line that is not JSON).
    - ``null-id``: the normal reply, with ``"id": null``.
    - ``no-id``: the normal reply, without ``"id"``.
    - ``error[=CODE[,MESSAGE]]``: a JSON-RPC error reply (default ``-32603``, ``Internal error``).
    - ``tool-error[=TEXT]``: ``{"content": [{"type": "text", "text": TEXT}], "isError": true}``.
    - ``result=JSON``: a reply whose ``result`` is the given JSON value, as given.
    - ``close``: close standard input and output (in that order) and exit 0 without answering.
    - ``drop``: send no reply at all and keep serving.
    - ``delay=SECONDS``: wait before answering.
    - ``stderr=BYTES``: write BYTES bytes (suffixes K and M allowed) to standard error before
      answering; the write blocks while the reader does not drain the pipe.
    - ``notify[=N]``: send N (default 1) ``notifications/message`` lines before the reply.
    - ``line=TEXT``: send the line TEXT before the reply (for example a stale reply to an
      earlier request, or a line that is not JSON), then the reply as usual.

    The first of ``blank``, ``raw``, ``null-id``, ``no-id``, ``error``, ``tool-error``,
    ``result``, ``close``, ``drop`` that matches decides the reply; ``delay``, ``stderr``,
    ``notify`` and ``line`` are all applied, in the order given, after the request's own work
    (a code run) and before the reply. ``close`` skips the request's work.
``--ignore-sigterm``
    Ignore SIGTERM (the process then ends on SIGKILL or at end of input).
``--map-path PREFIX=TARGET`` (repeatable)
    Inside a run, redirect absolute paths at or below PREFIX to TARGET; a relative TARGET is
    taken inside the run's working directory. Default when none is given: ``/files=files``.
``--no-map``
    No path mapping at all: absolute paths are the host's own.
``--work-root DIR``
    Create each run's temporary directory inside DIR (default: the system temporary directory).
``--keep-workdirs``
    Keep each run's temporary directory instead of deleting it after the run.
``--verbose``
    Write diagnostics (ignored input lines and the like) to standard error. Off by default, so
    a caller that never reads standard error is not blocked by it.
``--write-launcher PATH``
    Do not serve: write an executable launcher script at PATH that starts the stand-in with the
    other options given here, print its path and exit.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
from dataclasses import dataclass, field

ENV_OPTIONS = "FAKE_RUN_PYTHON_OPTIONS"

# The argument vector that follows the program when the real server is started.
DENO_ARGS = (
    "run",
    "-N",
    "-R=node_modules",
    "-W=node_modules",
    "--node-modules-dir=auto",
    "jsr:@pydantic/mcp-run-python",
    "stdio",
)

REPLY_ACTIONS = ("blank", "raw", "null-id", "no-id", "error", "tool-error", "result", "close", "drop")
EXTRA_ACTIONS = ("delay", "stderr", "notify", "line")
NOTIFICATION_ACTIONS = ("close", "delay", "stderr", "notify")
_OTHER_TRANSPORTS = ("streamable-http", "sse", "warmup", "example")
DEFAULT_RAW_LINE = "fake_run_python: this line is not JSON"


class OptionError(ValueError):
    """A malformed option value."""


@dataclass(frozen=True)
class Fault:
    selector: str
    action: str
    arg: str | None
    method: str | None = None
    nth: int | None = None

    @property
    def is_reply(self) -> bool:
        return self.action in REPLY_ACTIONS

    def matches_request(self, method: str, nth_of_method: int, nth_overall: int) -> bool:
        if self.selector == "*":
            return True
        if self.method is None:
            return self.nth == nth_overall
        if self.method != method:
            return False
        return self.nth is None or self.nth == nth_of_method

    def matches_notification(self, method: str) -> bool:
        return self.nth is None and self.method == method and self.action in NOTIFICATION_ACTIONS


@dataclass
class Options:
    log: str | None = None
    info_file: str | None = None
    faults: list[Fault] = field(default_factory=list)
    ignore_sigterm: bool = False
    path_map: list[tuple[str, str]] = field(default_factory=lambda: [("/files", "files")])
    work_root: str | None = None
    keep_workdirs: bool = False
    verbose: bool = False
    write_launcher: str | None = None
    argv: list[str] = field(default_factory=list)
    passthrough: list[str] = field(default_factory=list)
    env_options: list[str] = field(default_factory=list)
    # The options as given, without --write-launcher, for baking into a launcher.
    own_args: list[str] = field(default_factory=list)


def parse_size(text: str) -> int:
    units = {"K": 1024, "M": 1024 * 1024}
    text = text.strip()
    mult = units.get(text[-1:].upper(), 1)
    digits = text[:-1] if mult != 1 else text
    try:
        value = int(digits)
    except ValueError:
        raise OptionError(f"not a byte count: {text!r}") from None
    if value < 0:
        raise OptionError(f"negative byte count: {text!r}")
    return value * mult


def parse_fault(spec: str) -> Fault:
    selector, sep, action_spec = spec.partition(":")
    if not sep or not selector or not action_spec:
        raise OptionError(f"--fault wants SELECTOR:ACTION, got {spec!r}")
    action, has_arg, arg = action_spec.partition("=")
    if action not in REPLY_ACTIONS + EXTRA_ACTIONS:
        raise OptionError(f"unknown fault action {action!r} in {spec!r}")
    value = arg if has_arg else None
    method: str | None = None
    nth: int | None = None
    if selector != "*":
        name, hash_sign, number = selector.partition("#")
        if hash_sign:
            try:
                nth = int(number)
            except ValueError:
                raise OptionError(f"bad request number in selector {selector!r}") from None
            if nth < 1:
                raise OptionError(f"request numbers start at 1: {selector!r}")
        method = name or None
        if method is None and nth is None:
            raise OptionError(f"empty selector in {spec!r}")
    _check_action_arg(action, value, spec)
    return Fault(selector=selector, action=action, arg=value, method=method, nth=nth)


def _check_action_arg(action: str, value: str | None, spec: str) -> None:
    if action in ("delay", "stderr", "result", "line") and value is None:
        raise OptionError(f"{action} needs a value: {spec!r}")
    if action == "delay":
        try:
            if float(value) < 0:  # type: ignore[arg-type]
                raise ValueError
        except ValueError:
            raise OptionError(f"bad delay in {spec!r}") from None
    elif action == "stderr":
        parse_size(value)  # type: ignore[arg-type]
    elif action == "notify" and value is not None:
        if not value.isdigit():
            raise OptionError(f"bad notification count in {spec!r}")
    elif action == "error" and value is not None:
        code = value.partition(",")[0]
        try:
            int(code)
        except ValueError:
            raise OptionError(f"bad error code in {spec!r}") from None
    elif action == "result":
        try:
            json.loads(value)  # type: ignore[arg-type]
        except ValueError as exc:
            raise OptionError(f"result is not JSON in {spec!r}: {exc}") from None
    elif action in ("blank", "null-id", "no-id", "close", "drop") and value is not None:
        raise OptionError(f"{action} takes no value: {spec!r}")


_VALUE_OPTIONS = ("--log", "--info-file", "--fault", "--map-path", "--work-root", "--write-launcher")
_FLAG_OPTIONS = ("--ignore-sigterm", "--no-map", "--keep-workdirs", "--verbose")
_REPEATED = ("--fault", "--map-path")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # type: ignore[override]
        raise OptionError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="fake_run_python", allow_abbrev=False, add_help=False)
    for name in _VALUE_OPTIONS:
        if name in _REPEATED:
            parser.add_argument(name, action="append", default=[])
        else:
            parser.add_argument(name)
    for name in _FLAG_OPTIONS:
        parser.add_argument(name, action="store_true")
    return parser


def _own_args(args: list[str]) -> list[str]:
    """The arguments that are options of ours, minus --write-launcher and its value."""
    out: list[str] = []
    i = 0
    while i < len(args):
        arg = args[i]
        name = arg.partition("=")[0]
        grab = name in _VALUE_OPTIONS and "=" not in arg
        if name in _VALUE_OPTIONS + _FLAG_OPTIONS and name != "--write-launcher":
            out.extend(args[i : i + 2] if grab else [arg])
        i += 2 if grab else 1
    return out


def parse_options(argv: list[str], environ: dict[str, str] | None = None) -> Options:
    environ = os.environ if environ is None else environ
    env_args = shlex.split(environ.get(ENV_OPTIONS, ""))
    all_args = env_args + list(argv)
    ns, rest = _parser().parse_known_args(all_args)
    opts = Options(
        log=ns.log,
        info_file=ns.info_file,
        ignore_sigterm=ns.ignore_sigterm,
        work_root=ns.work_root,
        keep_workdirs=ns.keep_workdirs,
        verbose=ns.verbose,
        write_launcher=ns.write_launcher,
        argv=list(argv),
        passthrough=rest,
        env_options=env_args,
        own_args=_own_args(list(argv)),
    )
    opts.faults = [parse_fault(spec) for spec in ns.fault]
    if ns.no_map:
        if ns.map_path:
            raise OptionError("--no-map and --map-path exclude each other")
        opts.path_map = []
    elif ns.map_path:
        opts.path_map = [_parse_mapping(spec) for spec in ns.map_path]
    for word in rest:
        if word in _OTHER_TRANSPORTS:
            raise OptionError(f"only the stdio transport is available, not {word!r}")
    return opts


def _parse_mapping(spec: str) -> tuple[str, str]:
    prefix, sep, target = spec.partition("=")
    prefix = prefix.rstrip("/")
    if not sep or not prefix.startswith("/") or not target:
        raise OptionError(f"--map-path wants /ABSOLUTE/PREFIX=TARGET, got {spec!r}")
    return prefix, target
