"""``python -m fake_run_python [options] [deno arguments...]``: serve MCP run-python on stdio."""

import sys

from fake_run_python.server import main

if __name__ == "__main__":
    sys.exit(main())
