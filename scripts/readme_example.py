"""Writes the runtime README's worked module (its first C++ block) to a source file.

The build compiles it beside the package's modules, so the example is always a module as
modules are written now: a runtime change that breaks it breaks the build.

Usage: readme_example.py README.md OUT.cpp
"""

import sys
from pathlib import Path


def example(readme: str) -> str:
    start = readme.index("```cpp\n") + len("```cpp\n")
    return readme[start : readme.index("```\n", start)]


def main() -> None:
    readme, out = sys.argv[1:]
    text = example(Path(readme).read_text(encoding="utf-8"))
    target = Path(out)
    # Rewritten only when it changes, so the build does not compile it again for nothing.
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
