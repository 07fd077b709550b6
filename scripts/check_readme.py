"""Type-checks the README's Python samples with mypy against the built package's stubs.

Each ```python block is a complete program and becomes a file of its own (the tests run them:
tests/test_readme_samples.py). Samples listed in EXPECTED_FAILURES must fail (and say so when
they no longer do). Run with the built package first on sys.path, or pass --build-dir
(scripts/dev lint does).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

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


def main() -> int:
    from mypy import api

    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "dev")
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
    stdout, stderr, _ = api.run(
        [
            "--python-executable",
            sys.executable,
            "--cache-dir",
            str(out / ".mypy_cache"),
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--no-error-summary",
            *map(str, files),
        ]
    )
    if stderr:
        print(stderr, end="")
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
    return status


if __name__ == "__main__":
    sys.exit(main())
