"""fake_run_python: a stand-in for the MCP run-python server, for tests and demos.

The real server is ``deno run ... jsr:@pydantic/mcp-run-python stdio``: an MCP server that runs
Python code in Pyodide and speaks line-delimited JSON-RPC 2.0 on its standard input and output.
It downloads its code and Pyodide packages when it starts, so it cannot run without internet.
This package answers the same exchange (handshake, ``tools/list``, ``tools/call`` of
``run_python_code`` with ``python_code``, the tagged reply text, ``logging/setLevel``, ``ping``)
so that the code talking to that child process can be exercised locally.

THIS IS NOT A SANDBOX. Each run executes the code with a real CPython interpreter in an ordinary
child process, with the same user, file system, network and environment as the process that
started the stand-in. Only give it code you would run yourself. The path mapping it applies
(``/files`` goes to the run's temporary directory by default) exists so that tests do not write
into the real ``/files``; it patches a handful of Python-level file functions and is trivially
bypassed (subprocesses, C extensions, ``ctypes``).

Usage: the stand-in accepts and ignores the Deno command line that callers append, so a launcher
script made by :func:`write_launcher` can be given wherever the ``deno`` program is expected::

    python -m fake_run_python --write-launcher /tmp/fake-deno --log /tmp/received.log
    /tmp/fake-deno run -N -R=node_modules -W=node_modules --node-modules-dir=auto \\
        jsr:@pydantic/mcp-run-python stdio

The options (``--log``, ``--fault``, ``--ignore-sigterm`` and the others) are described in
:mod:`fake_run_python.options`; they can also be given in the environment variable
``FAKE_RUN_PYTHON_OPTIONS`` (split like a shell command line, read before the command line).
"""

from fake_run_python.launcher import write_launcher
from fake_run_python.options import DENO_ARGS, ENV_OPTIONS

__version__ = "0.1.0"

__all__ = ["DENO_ARGS", "ENV_OPTIONS", "__version__", "write_launcher"]
