"""Type-checks the README's Python samples with mypy against the built package's stubs.

Each ```python block is a complete program and becomes a file of its own (the tests run them:
tests/test_readme_samples.py). Samples listed in EXPECTED_FAILURES must fail (and say so when
they no longer do). Run with the built package first on sys.path, or pass --build-dir
(scripts/dev lint does).

With --pyright-python (a Python whose environment has pyright and the other line of the MCP
library: scripts/dev lint passes the mcp 2.x venv's), pyright in standard mode checks the
samples and the package's stubs too, against that environment's libraries.

The typed host programs in tests/typed/ are checked the same way, mypy in strict mode: each shows
that a use of the package a host developer's checker must accept is accepted.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
from collections.abc import Iterable
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

TYPED_PROGRAMS = ROOT / "tests" / "typed"

# Heading of the sample -> why it is expected to fail for now.
EXPECTED_FAILURES: dict[str, str] = {}


def samples(readme: str) -> list[tuple[str, str]]:
    """(heading, code) of every python block, the heading being the nearest one above it."""
    found = []
    heading = ""
    for match in re.finditer(r"^(#+) ([^\n]*)$|^```python\n(.*?)^```$", readme, re.M | re.S):
        if match.group(2) is not None:
            heading = match.group(2).strip()
        else:
            found.append((heading, match.group(3)))
    return found


def slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")[:40]


def pyright(python: Path, build_dir: Path, out: Path, samples: dict[Path, str]) -> int:
    """Runs pyright over the samples and the built package's stubs; prints and counts its errors."""
    python = Path(os.path.abspath(python))  # not resolved: a venv's python is a link out of it
    folder = (out / "pyright").resolve()
    folder.mkdir(exist_ok=True)
    for old in folder.glob("sample_*.py"):
        old.unlink()
    files: dict[str, str] = {}  # checked file -> what to call it
    for path, heading in samples.items():
        copy = folder / path.name
        copy.write_text(path.read_text(encoding="utf-8"), encoding="utf-8")
        files[str(copy.resolve())] = heading
    pkg = (build_dir / "pkg").resolve()
    for stub in sorted(pkg.rglob("*.pyi")):
        files[str(stub)] = f"stub {stub.relative_to(pkg)}"
    config = folder / "pyrightconfig.json"
    config.write_text(
        json.dumps(
            {
                "typeCheckingMode": "standard",
                "pythonVersion": "3.12",
                "extraPaths": [str(pkg), str(ROOT / "standins")],
            }
        ),
        encoding="utf-8",
    )
    run = subprocess.run(
        [str(python), "-m", "pyright", "--outputjson", "-p", str(config), "--pythonpath", str(python), *files],
        capture_output=True,
        text=True,
        cwd=folder,
    )
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        print(f"FAIL  pyright did not run (exit {run.returncode}):\n{run.stdout}{run.stderr}")
        return 1
    errors: dict[str, list[str]] = {}
    for d in report.get("generalDiagnostics", []):
        if d.get("severity") == "error":
            line = d["range"]["start"]["line"] + 1
            errors.setdefault(d["file"], []).append(f"{line}: {d['message']} ({d.get('rule', '')})")
    version = report.get("version", "?")
    for file, name in files.items():
        found = errors.get(file, [])
        if found:
            print(f"FAIL  {name} (pyright {version})")
            print("\n".join(f"      {line}" for line in found))
    if not errors:
        print(f"ok    pyright {version}, standard mode: {len(samples)} samples, {len(files) - len(samples)} stubs")
    return 1 if errors or run.returncode not in (0, 1) else 0


def main() -> int:
    from mypy import api

    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "dev")
    parser.add_argument("--pyright-python", type=Path, help="also check with pyright, in this Python's environment")
    args = parser.parse_args()
    out = args.build_dir / "readme-samples"
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("sample_*.py"):
        old.unlink()

    files: dict[Path, str] = {}
    for number, (heading, code) in enumerate(samples((ROOT / "README.md").read_text(encoding="utf-8")), 1):
        path = out / f"sample_{number}_{slug(heading)}.py"
        path.write_text(code, encoding="utf-8")
        files[path] = heading
    if not files:
        print("error: no python sample found in README.md")
        return 1

    os.environ["MYPYPATH"] = str(args.build_dir.resolve() / "pkg")

    def mypy(*options: str, paths: Iterable[Path]) -> str:
        stdout, stderr, _ = api.run(
            [
                *options,
                "--python-executable",
                sys.executable,
                "--cache-dir",
                str(out / ".mypy_cache"),
                "--config-file",
                str(ROOT / "pyproject.toml"),
                "--no-error-summary",
                *map(str, paths),
            ]
        )
        if stderr:
            print(stderr, end="")
        return stdout

    stdout = mypy(paths=files)
    errors: dict[str, list[str]] = {}
    for line in stdout.splitlines():
        name = line.split(":", 1)[0]
        errors.setdefault(Path(name).name, []).append(line)

    status = 0
    for path, heading in files.items():
        found = errors.get(path.name, [])
        expected = heading in EXPECTED_FAILURES
        if found and not expected:
            print(f"FAIL  {heading}")
            print("\n".join(f"      {line}" for line in found))
            status = 1
        elif expected and not found:
            print(f"FAIL  {heading}: passes now, remove it from EXPECTED_FAILURES")
            status = 1
        elif expected:
            print(f"xfail {heading} ({EXPECTED_FAILURES[heading]})")
            print("\n".join(f"      {line}" for line in found))
        else:
            print(f"ok    {heading}")
    unknown = set(EXPECTED_FAILURES) - set(files.values())
    for heading in sorted(unknown):
        print(f"FAIL  EXPECTED_FAILURES names no sample: {heading}")
        status = 1
    programs = {path: f"typed program {path.relative_to(ROOT)}" for path in sorted(TYPED_PROGRAMS.glob("*.py"))}
    stdout = mypy("--strict", paths=programs)
    for path, name in programs.items():
        found = [line for line in stdout.splitlines() if Path(line.split(":", 1)[0]).resolve() == path]
        if found:
            print(f"FAIL  {name} (mypy --strict)")
            print("\n".join(f"      {line}" for line in found))
            status = 1
        else:
            print(f"ok    {name} (mypy --strict)")
    # An error mypy finds elsewhere on the way (in a stub the programs use) fails the check too.
    elsewhere = [line for line in stdout.splitlines() if Path(line.split(":", 1)[0]).resolve() not in programs]
    if elsewhere:
        print("FAIL  mypy --strict, beyond the typed programs")
        print("\n".join(f"      {line}" for line in elsewhere))
        status = 1
    if args.pyright_python is not None:
        status |= pyright(args.pyright_python, args.build_dir, out, {**files, **programs})
    return status


if __name__ == "__main__":
    sys.exit(main())
