"""Launcher scripts: an executable file that can stand where the ``deno`` program is expected."""

from __future__ import annotations

import os
import shlex
import sys
from collections.abc import Sequence
from pathlib import Path

_PACKAGE_PARENT = str(Path(__file__).resolve().parent.parent)


def write_launcher(path: str | os.PathLike[str], options: Sequence[str] = (), *, python: str | None = None) -> Path:
    """Write an executable ``/bin/sh`` script at ``path`` that runs the stand-in.

    The script runs ``python`` (default: the current interpreter) on the stand-in with
    ``options`` first and then every argument the script itself receives, so a caller that
    appends the Deno command line (``run -N ... jsr:@pydantic/mcp-run-python stdio``) reaches it
    unchanged. The package directory is put on ``sys.path`` by the script, so it works whether or
    not the package is installed; ``-P`` keeps the caller's working directory off ``sys.path``.
    """
    python = python or sys.executable
    bootstrap = (
        f"import sys; sys.path.insert(0, {_PACKAGE_PARENT!r}); "
        "from fake_run_python.server import main; sys.exit(main())"
    )
    words = [python, "-P", "-c", bootstrap, *options]
    script = (
        "#!/bin/sh\n"
        "# fake_run_python launcher: a stand-in for the MCP run-python server (NOT a sandbox).\n"
        f'exec {" ".join(shlex.quote(w) for w in words)} "$@"\n'
    )
    target = Path(path)
    target.write_text(script, encoding="utf-8")
    target.chmod(0o755)
    return target
