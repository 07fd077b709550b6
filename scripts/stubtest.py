"""Checks the .pyi stubs against the built modules with mypy's stubtest.

Every module of the package is found by walking it, so a new module is checked as soon as it
is built; a module without a stub beside it is an error. Run with the built package first on
sys.path (scripts/dev lint does).
"""

from __future__ import annotations

import pkgutil
import sys
from pathlib import Path

from mypy import stubtest

ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")


def package_modules() -> list[str]:
    import vorn_tools

    names = ["vorn_tools"]
    names += [m.name for m in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools.")]
    return sorted(names)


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
    modules = package_modules()
    print(f"stubtest over {len(modules)} modules")
    status |= stubtest.test_stubs(stubtest.parse_options([*modules, "--allowlist", str(ALLOWLIST)]))
    return status


if __name__ == "__main__":
    sys.exit(main())
