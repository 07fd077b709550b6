"""Checks the .pyi stubs against the built modules with mypy's stubtest.

stubtest walks the whole package, so a new module is checked as soon as it is built; a module
without a stub beside it is an error. Run with the built package first on
sys.path (scripts/dev lint does).
"""

from __future__ import annotations

import sys
from pathlib import Path

from mypy import stubtest

ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")
CONFIG = Path(__file__).resolve().parents[1] / "pyproject.toml"


def modules_without_stub() -> list[str]:
    import vorn_tools

    missing = []
    for root in vorn_tools.__path__:
        for binary in Path(root).rglob("*.so"):
            if ".libs" in binary.parts:
                continue
            stem = binary.name.split(".", 1)[0]
            if not binary.with_name(stem + ".pyi").exists():
                missing.append(str(binary.relative_to(Path(root).parent)))
    return missing


def allowlist_entries_without_reason() -> list[str]:
    bad = []
    for line in ALLOWLIST.read_text(encoding="utf-8").splitlines():
        entry, _, reason = line.partition("#")
        if entry.strip() and not reason.strip():
            bad.append(line)
    return bad


def main() -> int:
    status = 0
    for path in modules_without_stub():
        print(f"error: {path} has no .pyi stub beside it")
        status = 1
    for line in allowlist_entries_without_reason():
        print(f"error: allowlist line without a reason (name  # why): {line!r}")
        status = 1
    # stubtest walks the package's stubs itself; the check above makes sure every module has one.
    status |= stubtest.test_stubs(
        stubtest.parse_options(["vorn_tools", "--allowlist", str(ALLOWLIST), "--mypy-config-file", str(CONFIG)])
    )
    return status


if __name__ == "__main__":
    sys.exit(main())
