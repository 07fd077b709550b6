"""Source rules of the modules that the compiler cannot check (scripts/dev lint runs this).

Each rule keeps a promise of the runtime where users meet it (src/runtime/README.md says why):

  coroutine-param   a coroutine takes `Binds<def>` by value, `py::handle`s or C++ values: anything that
                    owns a Python reference would sit in the frame out of the collector's sight (the
                    compiler refuses an owning type; a reference to a tag is left to this)
  coroutine-local   a coroutine keeps Python objects in `Local`s (or handles): no py::object,
                    py::list, std::optional<py::...>, `auto` value, ... declared in its frame (nor a
                    reference to one, which keeps a temporary alive there, nor a type of the file
                    that aliases or holds one), and no C++ range-for over Python objects around an
                    await (its hidden iterator)
  await-operand     the statement of a `co_await` makes no Python temporary that outlives the
                    suspension (no `.attr(...)` accessor, no py:: temporary, no item accessor, no
                    `Late` name, which converts to a new reference), and has no conditional
                    expression (GCC 12 miscompiles them there)
  interned-name     `.attr("name")` builds a new string at every use: write `"name"_n`
  attribute-call    outside the import-time body, attributes are read with `attr(o, name)` and
                    written with `set_attr(o, name, v)`: the runtime's reads are the fast ones
  keyword-call      keywords go through vectorcall: `"name"_kw = value`, not py::arg / _a
  closure-capture   a function made at run time keeps its objects with a `Closure`, not in a
                    C++ lambda capture the collector cannot see
  signature-beside  a function's signature is the `constexpr Def` written directly above its body
                    (nothing between them), so a reader sees what it takes where it is written; the
                    body takes `Binds<def>` (the compiler checks the count) and then its arguments
                    named as the signature's parameters, in order; a Def with no body is one an
                    abstract member names
  import-guard      a library the user installs is imported inside `requiring(text, ...)`: a module
                    catches no ImportError of its own, so a missing library is the one error every
                    module gives (naming it and the pip command), never a bare ModuleNotFoundError
                    here and a hand-made text there
  raise-form        a new exception of a builtin type with a message is `raise(PyExc_X, message)`,
                    which takes C++ text or a Python str as it is and notes the line it is written on;
                    `raise_instance(call(PyExc_X, ...))` is the same said longer, and helpers that
                    wrap it note their own line instead of the caller's
  noexcept-python   a Python error is a C++ exception, and one through a `noexcept` function is
                    std::terminate: no function that calls into Python (the runtime's calls and
                    attribute reads, CPython's calls, iteration and imports, or a function of the
                    runtime doing one) is noexcept, and no destructor that does is left implicitly
                    noexcept
  handled-error     a catch block handles its error as an `except` block does: one that calls into
                    Python or raises declares its `Handled` error before it does, so the Python it
                    runs sees that error as the one handled and an error raised there is chained to
                    it; and a `Handled` is declared only in a catch block, where no frame suspends
                    while it is on the thread's stack of handled errors
  bound-once        an annotation or lookup several modules name (a `Bound` with a maker, or one
                    named `*_type`, the spelling of an annotation) is declared in one source: the
                    runtime's header or the header of the package that owns its type, which each
                    module includes; a second declaration of the name drifts from the first (a
                    Bound a module binds at import to its own import is module state, as a Python
                    module's own imports are, and is not counted)

  map-names         the package map (src/vorn_tools/README.md) names only what exists: every path it
                    gives, and every C++ function it writes as `name()` defined in a source its step
                    names (or the step before), so the map a newcomer follows cannot drift from the code


noexcept-python also reads the runtime and the test module; map-names reads the map; bound-once
reads the modules together with the runtime's header; the other rules read the modules.

Failures print as `file:line: rule: message`; the exit status is 1 when there is any.
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODULES = ROOT / "src" / "vorn_tools"
RUNTIME = ROOT / "src" / "runtime"
NATIVE_TESTS = ROOT / "tests" / "native"

OWNING_TYPE = (
    r"(?:py::(?!handle\b)\w+(?:\s*<[^<>;]*>)?"
    r"|std::(?:optional|vector|pair|array|tuple|map|unordered_map|deque)\s*<[^;{}]*?py::[^;{}]*?>"
    r"|Outcome\b(?=\s*\w+\s*[,;)=])"  # fine: an Outcome holds Locals (listed to be explicit)
    r")"
)
# A declaration of an owning type, by value or by reference (a `const py::object&` bound to a
# temporary keeps the temporary alive in the frame, out of the collector's sight all the same).
DECLARATION = re.compile(OWNING_TYPE + r"(?:\s*&{1,2}\s*|\s+)(\w+)\s*(?=[=;({,:])")
AUTO_VALUE = re.compile(r"\bauto\s+(\w+)\s*=")
AUTO_BINDING = re.compile(r"\bauto\s*\[[^\]]*\]\s*=\s*(\w+)")
LAMBDA = re.compile(
    r"(?<![\w\)\]])\[(?P<cap>[^\[\]]*)\]\s*(?:\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\))?\s*(?:mutable\s*)?"
    r"(?:->\s*(?P<ret>[\w:<>]+)\s*)?\{"
)
CORO_FUNCTION = re.compile(
    r"(?<![\w:])Coro\s+(?:[\w:]+::)?(?P<name>\w+)\s*\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\)\s*\{"
)
SYNC_FUNCTION = re.compile(r"(?<![\w:])py::object\s+(?P<name>\w+)\s*\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\)\s*\{")


@dataclass
class Source:
    path: Path
    text: str
    masked: str = ""
    problems: list[str] = field(default_factory=list)

    late: set[str] = field(default_factory=set)
    # Names of this file's own types that own a reference: aliases of an owning type and
    # structs or classes holding one (directly or through another such type).
    owning: set[str] = field(default_factory=set)

    def __post_init__(self) -> None:
        self.masked = mask(self.text)
        self.late = late_names(self)
        self.owning = owning_names(self.masked)

    def declarations(self, code: str) -> list[re.Match[str]]:
        """Declarations of owning types in `code`: pybind11's and std's, and this file's own."""
        found = [m for m in DECLARATION.finditer(code) if not m.group(0).startswith("Outcome")]
        if self.owning:
            names = "|".join(sorted(self.owning))
            own = re.compile(r"(?<![\w:])(?:" + names + r")(?:\s*&{1,2}\s*|\s+)(\w+)\s*(?=[=;({,:])")
            found += own.finditer(code)
        return found

    def line(self, pos: int) -> int:
        return self.text.count("\n", 0, pos) + 1

    def report(self, pos: int, rule: str, message: str) -> None:
        shown = self.path.relative_to(ROOT) if self.path.is_relative_to(ROOT) else self.path
        self.problems.append(f"{shown}:{self.line(pos)}: {rule}: {message}")


def mask(text: str) -> str:
    """The text with comments and the insides of string and character literals blanked out
    (same length, newlines kept), so that brackets and patterns are read as code only."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if m is None:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 2, end - 1):
                if out[k] != "\n":
                    out[k] = "_"
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = "_"
            i = j + 1
        else:
            i += 1
    return "".join(out)


ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*([^;]+);|\btypedef\s+([^;]+?)\s+(\w+)\s*;")
RECORD = re.compile(r"\b(?:struct|class)\s+(?:VT_API\s+)?(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")


def owning_names(masked: str) -> set[str]:
    """Aliases of owning types and records with an owning member, to a fixed point (a record
    holding a record that holds a py::object owns one too)."""
    aliases = [(m.group(1) or m.group(4), m.group(2) or m.group(3)) for m in ALIAS.finditer(masked)]
    records = []
    for m in RECORD.finditer(masked):
        close = matching(masked, m.end() - 1)
        members = blank_nested(masked[m.end() : close])
        records.append((m.group(1), members))
    names: set[str] = set()
    while True:
        known = OWNING_TYPE if not names else r"(?:" + OWNING_TYPE + r"|(?<![\w:])(?:" + "|".join(names) + r")\b)"
        found = {name for name, target in aliases if re.fullmatch(r"\s*(?:const\s+)?" + known + r"\s*&?\s*", target)}
        member = re.compile(known + r"\s+\w+\s*(?=[=;{])")
        found |= {name for name, members in records if member.search(members)}
        if found <= names:
            return names
        names |= found


def blank_nested(code: str) -> str:
    """`code` with the insides of nested braces blanked: a record's own member declarations."""
    out, depth = [], 0
    for c in code:
        if c == "{":
            depth += 1
        out.append(c if depth == 0 or c == "\n" else " ")
        if c == "}":
            depth -= 1
    return "".join(out)


def matching(masked: str, open_pos: int) -> int:
    """Position of the bracket closing the one at open_pos."""
    pairs = {"{": "}", "(": ")", "[": "]"}
    opener = masked[open_pos]
    closer = pairs[opener]
    depth = 0
    for i in range(open_pos, len(masked)):
        if masked[i] == opener:
            depth += 1
        elif masked[i] == closer:
            depth -= 1
            if depth == 0:
                return i
    return len(masked) - 1


@dataclass
class Body:
    name: str
    start: int  # position of the opening brace
    end: int  # position of the closing brace
    params: str
    is_coro: bool
    lambdas: list[tuple[int, int]]  # nested lambda bodies, excluded from the frame's own code


def bodies(src: Source) -> list[Body]:
    masked = src.masked
    found: list[Body] = []
    for pattern, is_coro in ((CORO_FUNCTION, True), (SYNC_FUNCTION, False)):
        for m in pattern.finditer(masked):
            brace = m.end() - 1
            found.append(make_body(src, m.group("name"), brace, m.group("params"), is_coro))
    for m in LAMBDA.finditer(masked):
        brace = m.end() - 1
        ret = (m.group("ret") or "").strip()
        found.append(make_body(src, "<lambda>", brace, m.group("params") or "", ret == "Coro"))
    return found


def make_body(src: Source, name: str, brace: int, params: str, is_coro: bool) -> Body:
    end = matching(src.masked, brace)
    lambdas = []
    for lm in LAMBDA.finditer(src.masked, brace + 1, end):
        inner = lm.end() - 1
        lambdas.append((inner, matching(src.masked, inner)))
    return Body(name, brace, end, params, is_coro, lambdas)


def own_code(src: Source, body: Body) -> str:
    """The body with its nested lambdas' bodies blanked out."""
    chars = list(src.masked[body.start : body.end + 1])
    for a, b in body.lambdas:
        for k in range(a + 1 - body.start, b - body.start):
            if chars[k] != "\n":
                chars[k] = " "
    return "".join(chars)


def is_coroutine(src: Source, body: Body) -> bool:
    code = own_code(src, body)
    return body.is_coro and ("co_await" in code or "co_return" in code)


def check_coroutine(src: Source, body: Body) -> None:
    code = own_code(src, body)
    base = body.start
    for param in split_params(body.params):
        text = " ".join(param.split())
        if not text or text == "void":
            continue
        if re.search(r"\bBinds\b(?:\s*<[^<>]*>)?\s*[&*]", text):
            src.report(base, "coroutine-param", f"{body.name}: take Binds by value, not `{text}`")
        elif re.search(r"\bpy::(?!handle\b)\w+|\b(?:Local|Caught|Outcome|Bound|Late)\b", text) or (
            src.owning and re.search(r"(?<![\w:])(?:" + "|".join(src.owning) + r")\b", text)
        ):
            src.report(base, "coroutine-param", f"{body.name}: `{text}` owns a reference; take a py::handle")
    for m in src.declarations(code):
        src.report(
            base + m.start(), "coroutine-local", f"{body.name}: `{m.group(0).strip()}` in a coroutine; use Local"
        )
    for m in AUTO_VALUE.finditer(code):
        src.report(
            base + m.start(), "coroutine-local", f"{body.name}: `auto {m.group(1)}` in a coroutine; name the type"
        )
    for m in AUTO_BINDING.finditer(code):
        if m.group(1) != "unpack":
            src.report(base + m.start(), "coroutine-local", f"{body.name}: structured binding of `{m.group(1)}(...)`")
    for m in re.finditer(r"\bco_await\b", code):
        statement = statement_around(code, m.start())
        check_await(src, body, base + m.start(), statement)
    for m in RANGE_FOR.finditer(code):
        if not re.search(r"\b(?:py::handle|py::object|auto|Local)\b", m.group("var")):
            continue
        close = matching(code, m.start("open"))
        rest = code[close + 1 :].lstrip()
        end = (
            matching(code, close + 1 + code[close + 1 :].index("{")) if rest.startswith("{") else code.find(";", close)
        )
        if "co_await" in code[close:end]:
            src.report(
                base + m.start(),
                "coroutine-local",
                f"{body.name}: a range-for keeps its iterator hidden across the await; use iterate()/next_item()",
            )


def split_params(params: str) -> list[str]:
    out, depth, current = [], 0, []
    for c in params:
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        if c == "," and depth == 0:
            out.append("".join(current))
            current = []
        else:
            current.append(c)
    out.append("".join(current))
    return out


def statement_around(code: str, pos: int) -> str:
    start = max(code.rfind(";", 0, pos), code.rfind("{", 0, pos), code.rfind("}", 0, pos)) + 1
    end = code.find(";", pos)
    return code[start : end if end >= 0 else len(code)]


RANGE_FOR = re.compile(r"\bfor\s*(?P<open>\()(?P<var>[^;()]*?)\s:(?!:)")


def late_names(src: Source) -> set[str]:
    names: set[str] = set()
    for m in re.finditer(r"\bLate\s+([^;]*);", src.masked):
        names.update(re.findall(r"(\w+)\s*\{[^{}]*\}", m.group(1)))
    return names


def check_await(src: Source, body: Body, pos: int, statement: str) -> None:
    s = " ".join(statement.split())
    # A declaration the awaited value goes into is the coroutine-local rule's business.
    s = re.sub(r"^\s*(?:const\s+)?[\w:]+(?:<[^;=()]*>)?\s*&?\s*\w+\s*=(?!=)", "", s)
    if "?" in s:
        src.report(pos, "await-operand", f"{body.name}: no conditional expression in a co_await statement")
    if ".attr(" in s or re.search(r"(?<![\w.])attr\(", s):
        src.report(pos, "await-operand", f"{body.name}: an attribute read lives across the await; name it first")
    bad_py = [t for t in re.findall(r"\bpy::(\w+)", s) if t not in ("handle", "none")]
    if bad_py:
        src.report(pos, "await-operand", f"{body.name}: py::{bad_py[0]} temporary lives across the await")
    for sub in re.finditer(r"(\w+)\s*\[", s):
        if sub.group(1) == "co_await":
            continue
        src.report(pos, "await-operand", f"{body.name}: item access `{sub.group(1)}[...]` lives across the await")
        break
    if re.search(r"\)\s*\(", s):
        src.report(pos, "await-operand", f"{body.name}: a call of a call's result: name the callable first")
    late = [name for name in re.findall(r"\b\w+\b", s) if name in src.late]
    if late:
        src.report(pos, "await-operand", f"{body.name}: the Late name {late[0]} makes a reference; read it first")


def check_names_and_keywords(src: Source) -> None:
    # (A class builder's `.class_attr("name", value)` names a member once, at import: not a lookup.)
    for m in re.finditer(r"\.attr\(\s*\"[^\"]*\"\s*\)", src.text):
        src.report(m.start(), "interned-name", 'write "name"_n: an attribute name made once')
    for m in re.finditer(r"\bpy::(?:getattr|hasattr|setattr|delattr)\(\s*[^,()]+(?:\([^()]*\))?,\s*\"", src.text):
        close = src.text.find('"', m.end())
        if not src.text.startswith('"_n', close):
            src.report(m.start(), "interned-name", 'write "name"_n: an attribute name made once')
    module_body = re.search(r"\bVT_MODULE\(", src.masked)
    limit = module_body.start() if module_body else len(src.masked)
    for m in re.finditer(r"\.attr\(", src.masked[:limit]):
        close = matching(src.masked, m.end() - 1)
        if (
            "," not in split_params(src.masked[m.end() : close])[-1]
            and len(split_params(src.masked[m.end() : close])) == 1
        ):
            src.report(m.start(), "attribute-call", "read with attr(o, name), write with set_attr(o, name, value)")
    for m in re.finditer(r"\bPyObject_(?:Get|Set|Has|Del)AttrString\s*\(", src.masked):
        src.report(m.start(), "interned-name", 'use PyObject_GetAttr and friends with "name"_n')
    for m in re.finditer(r"\bpy::arg(?:_v)?\s*\(|\"\w*\"_a\b", src.masked):
        src.report(m.start(), "keyword-call", 'write "name"_kw = value')
    for m in re.finditer(r"\braise_instance\s*\(\s*call\s*\(\s*PyExc_\w+\s*,", src.masked):
        src.report(m.start(), "raise-form", "write raise(PyExc_X, message)")
    for m in re.finditer(r"\bmatches\s*\(\s*PyExc_(?:ImportError|ModuleNotFoundError)\b", src.masked):
        src.report(m.start(), "import-guard", "import the library inside requiring(texts::kMissing..., [&] { ... })")


def check_captures(src: Source) -> None:
    for m in LAMBDA.finditer(src.masked):
        cap = m.group("cap").strip()
        params = m.group("params") or ""
        if cap and re.search(r"\b(?:Binds|ArgView)\b", params):
            src.report(m.start(), "closure-capture", "a function body captures; keep the objects with a Closure")


# ------------------------------------------------------------------ signatures beside bodies

DEF = re.compile(r"\bconstexpr\s+Def\s+(\w+)\s*\{")
BODY_AFTER = re.compile(r"\s*(?:py::object|Coro)\s+\w+\s*\(\s*(?P<tag>Binds)\s*<\s*(\w+)\s*>(?P<params>[^()]*)\)\s*\{")
PARAM_NAME = re.compile(r"\b(arg|kwonly|varargs|varkw|posonly)\(\s*(?:\"([^\"]*)\")?")
CPP_KEYWORDS = {"default", "class", "new", "delete", "template", "operator", "this", "namespace", "union", "auto"}


def declared(src: Source, open_brace: int) -> list[str]:
    """The parameter names of the Def whose braces open at `open_brace`, in order."""
    end = matching(src.masked, open_brace)
    inner = src.masked[open_brace + 1 : end]
    first = inner.find("{")
    if first < 0 or inner[:first].count(",") != 1:
        return []  # NoParams{}
    group = src.text[open_brace + 1 + first : open_brace + 1 + matching(inner, first) + 1]
    return [n or {"varargs": "args", "varkw": "kwargs"}[k] for k, n in PARAM_NAME.findall(group)]


ABSTRACT_USE = re.compile(r"\.abstract_(?:coroutine|property)\s*<\s*(\w+)\s*>")
UNTYPED = re.compile(r"(?:py::object|Coro)\s+\w+\s*\([^()]*\bArgView\b")


def check_signatures(src: Source) -> None:
    masked = src.masked
    abstract = set(ABSTRACT_USE.findall(masked))
    for m in DEF.finditer(masked):
        name = m.group(1)
        end = matching(masked, m.end() - 1)
        semicolon = masked.index(";", end)
        after = BODY_AFTER.match(masked, semicolon + 1)
        # Nothing between them: no blank line, no comment (the function's comment goes above its Def).
        between = src.text[semicolon + 1 : after.start(2)] if after else ""
        if after and after.group(2) == name and re.fullmatch(r"[ \t]*\n[^/\n]*", between.split("(")[0]):
            names = [p.split()[-1] for p in after.group("params").split(",")[1:] if p.strip()]
            wanted = [n + "_" if n in CPP_KEYWORDS else n for n in declared(src, m.end() - 1)]
            if names != wanted:
                src.report(
                    after.start("params"),
                    "signature-beside",
                    f"{name}: the body's parameters are {', '.join(names) or 'none'}; its signature's are "
                    f"{', '.join(wanted) or 'none'}",
                )
            continue
        if name in abstract:
            continue
        src.report(m.start(), "signature-beside", f"{name}: write its body directly below it (taking Binds<{name}>)")
    for m in UNTYPED.finditer(masked):
        src.report(m.start(), "signature-beside", "a body takes Binds<def> and its arguments by name")
    # The runtime's own binding machinery (a signature written at the call, a lambda body) is not
    # a module's to use: a signature declared apart from its body would come back through it.
    for m in re.finditer(r"\b(?:vt::)?detail::", masked):
        src.report(m.start(), "signature-beside", "the runtime's detail:: is its own; bind a body and its Def")


# ------------------------------------------------------------------ noexcept

# Calls that run Python code (so may raise a Python error).
PYTHON_CALL = re.compile(
    r"(?<![\w.>:])(?:vt::)?(?:call|call_method|attr|set_attr|import|import_from|truthy|iterate|next_item|"
    r"unpack_into|caught_error|caught_exception|set_python_error_from_current)\s*\("
    r"|\.attr\s*\("
    r"|\bPy(?:Object_(?:Call\w*|Vectorcall\w*|GetAttr\w*|SetAttr\w*|GetIter|Str|Repr|IsTrue|RichCompare\w*)"
    r"|Iter_(?:Send|Next)|Import_\w+|Eval_\w+|GILState_\w+|Err_Warn\w*)\s*\("
)
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "noexcept", "requires"}
DEFINITION = re.compile(
    r"(?P<name>~?\w+)\s*\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:const\s*)?"
    r"(?P<noexcept>noexcept(?:\s*\(\s*\w+\s*\))?\s*)?(?:override\s*)?(?::[^;{}]*?)?\{"
)


def definitions(masked: str) -> list[tuple[str, int, int, str]]:
    """(name, start, body end, noexcept clause) of each function defined in the text."""
    found = []
    for m in DEFINITION.finditer(masked):
        name = m.group("name")
        if name.lstrip("~") in KEYWORDS or masked[max(0, m.start() - 1)] in ".~":
            continue
        if re.search(r"\boperator\s+[\w:]*$", masked[max(0, m.start() - 40) : m.start()]):
            continue  # a conversion operator, named after its type
        brace = m.end() - 1
        found.append((name, m.start(), matching(masked, brace), " ".join((m.group("noexcept") or "").split())))
    return found


_runtime_callers: set[str] | None = None


def python_callers(extra: list[str]) -> set[str]:
    """Names of the functions (of the runtime, and of the texts given) whose bodies call into Python."""
    global _runtime_callers
    if _runtime_callers is None:
        texts = [
            mask(p.read_text(encoding="utf-8")) for p in sorted([*RUNTIME.rglob("*.cpp"), *RUNTIME.rglob("*.hpp")])
        ]
        _runtime_callers = callers_in(texts, set())
    return callers_in(extra, set(_runtime_callers))


def calls_python(body: str, names: set[str]) -> bool:
    if PYTHON_CALL.search(body):
        return True
    return any(re.search(r"(?<![\w:~])" + re.escape(name) + r"\s*\(", body) for name in names)


def callers_in(texts: list[str], known: set[str]) -> set[str]:
    bodies_ = [(name, text[start:end]) for text in texts for name, start, end, _ in definitions(text)]
    changed = True
    while changed:
        changed = False
        for name, body in bodies_:
            brace = body.find("{")
            if name not in known and not name.startswith("~") and calls_python(body[brace:], known):
                known.add(name)
                changed = True
    return known


def check_noexcept(src: Source) -> None:
    masked = src.masked
    names = python_callers([masked])
    for name, start, end, clause in definitions(masked):
        body = masked[masked.index("{", start) : end]
        if clause == "noexcept(false)" or not calls_python(body, names):
            continue
        if clause:
            src.report(start, "noexcept-python", f"{name}: calls into Python, so it may not be noexcept")
        elif name.startswith("~"):
            src.report(start, "noexcept-python", f"{name}: a destructor that calls into Python is noexcept(false)")


# ------------------------------------------------------------------ handled errors

CATCH_BLOCK = re.compile(r"\bcatch\s*\((?:[^()]|\([^()]*\))*\)\s*\{|\bVT_CATCH_ALL\s*\{")
HANDLED_DECLARATION = re.compile(r"(?<![\w:])(?:vt::)?Handled\s+\w+\s*[=({]")
RAISES = re.compile(r"(?<![\w.>:])(?:vt::)?raise(?:_from|_instance|_instance_from)?\s*\(")
# A module's log calls and the text of an error run Python too (handlers, `__str__`).
LOGS_OR_TEXT = re.compile(r"\.(?:debug|info|warning|error|error_with|log)\s*\(|(?<![\w.>:])(?:vt::)?text_of\s*\(")
# Taking the error is what a block does first; it is no Python call of the block's own.
TAKES_ERROR = re.compile(r"(?<![\w.>:])(?:vt::)?caught_(?:error|exception)\s*\(\s*\)")


def first_python_call(body: str, names: set[str]) -> int | None:
    """Where `body` first calls into Python or raises (other than taking the caught error)."""
    taken = [(m.start(), m.end()) for m in TAKES_ERROR.finditer(body)]
    found = [m.start() for pattern in (PYTHON_CALL, RAISES, LOGS_OR_TEXT) for m in pattern.finditer(body)]
    for name in names:
        found += [m.start() for m in re.finditer(r"(?<![\w:~.>])" + re.escape(name) + r"\s*\(", body)]
    found = [pos for pos in found if not any(start <= pos < end for start, end in taken)]
    return min(found) if found else None


def check_handled(src: Source) -> None:
    masked = src.masked
    names = python_callers([masked]) - {"caught_error", "caught_exception"}
    blocks = []
    for m in CATCH_BLOCK.finditer(masked):
        brace = m.end() - 1
        blocks.append((brace, matching(masked, brace)))
    for brace, end in blocks:
        body = masked[brace:end]
        call = first_python_call(body, names)
        if call is None:
            continue
        declared = HANDLED_DECLARATION.search(body)
        if declared is None or declared.start() > call:
            src.report(
                brace + call,
                "handled-error",
                "declare the caught error as `Handled` before calling into Python or raising in a catch block",
            )
    for m in HANDLED_DECLARATION.finditer(masked):
        if not any(brace < m.start() < end for brace, end in blocks):
            src.report(m.start(), "handled-error", "a `Handled` error is declared in the catch block that caught it")


# ------------------------------------------------------------------ the package map

MAP = MODULES / "README.md"
BACKTICKED = re.compile(r"`([^`\n]+)`")
# A path: no blanks, not absolute; with a folder in it or a source's suffix.
PATH_TOKEN = re.compile(r"\w[\w./-]*")
PATH_SUFFIXES = (".cpp", ".hpp", ".pyi", ".py", ".md", ".txt")
# A C++ function: `name()`, `Class::name()`, `name<Args>()`.
FUNCTION_TOKEN = re.compile(r"(?P<scope>(?:\w+::)*)(?P<name>\w+)(?:<[^<>]*>)?\(\)")
# A step starts at a list item, a heading or after a blank line; a heading starts a flow anew.
STEP_START = re.compile(r"\s*(?:[-*]|\d+\.)\s|#|\s*$")


def map_steps(text: str) -> list[tuple[int, str]]:
    """(first line, text) of each step of the map: a list item or a paragraph; headings alone."""
    steps: list[tuple[int, str]] = []
    for number, line in enumerate(text.splitlines(), 1):
        if STEP_START.match(line) or not steps:
            steps.append((number, line))
        else:
            steps[-1] = (steps[-1][0], steps[-1][1] + "\n" + line)
    return steps


def defines(source: Path, token: re.Match[str], cache: dict[Path, tuple[str, set[str]]]) -> bool:
    """Whether `source` defines the function (in the class or struct its scope names)."""
    if source not in cache:
        masked = mask(source.read_text(encoding="utf-8"))
        cache[source] = (masked, {name for name, *_ in definitions(masked)})
    masked, names = cache[source]
    scopes = [s for s in token.group("scope").split("::") if s]
    if not all(re.search(r"\b(?:struct|class)\s+" + s + r"\b", masked) for s in scopes):
        return False
    return token.group("name") in names


def check_map(path: Path = MAP, root: Path = ROOT) -> list[str]:
    """Every path the map gives exists (beside the map or from the root), and every `name()` is a
    function defined in a C++ source named in its step or in the last step before it that names one."""
    shown = path.relative_to(root) if path.is_relative_to(root) else path
    problems: list[str] = []
    cache: dict[Path, tuple[str, set[str]]] = {}
    in_force: list[Path] = []
    for first, step in map_steps(path.read_text(encoding="utf-8")):
        if step.startswith("#"):
            in_force = []
        named: list[Path] = []
        found = [(first + step.count("\n", 0, m.start()), m.group(1)) for m in BACKTICKED.finditer(step)]
        for line, token in found:
            if not PATH_TOKEN.fullmatch(token) or not ("/" in token or token.endswith(PATH_SUFFIXES)):
                continue
            target = next((p for p in (path.parent / token, root / token) if p.exists()), None)
            if target is None:
                problems.append(f"{shown}:{line}: map-names: `{token}` is no file or folder here or from the root")
            elif target.suffix in (".cpp", ".hpp") and target not in named:
                named.append(target)
        sources = named + [s for s in in_force if s not in named]
        for line, token in found:
            function = FUNCTION_TOKEN.fullmatch(token)
            if function is None:
                continue
            if not any(defines(s, function, cache) for s in sources):
                where = ", ".join(str(s.relative_to(root)) for s in sources) or "no C++ source"
                problems.append(
                    f"{shown}:{line}: map-names: `{token}` is defined in none of its step's sources ({where})"
                )
        if named:
            in_force = named
    return problems


# ------------------------------------------------------------------ bounds declared once

BOUND_DECLARATION = re.compile(r"(?<![\w:&<])(?:extern\s+VT_API\s+)?Bound\s+(?=\w+\s*[{;,=])")
RUNTIME_HEADER = RUNTIME / "include" / "vorn" / "runtime.hpp"


def bound_declarations(src: Source) -> list[tuple[str, int, bool]]:
    """(name, position, has a maker) of each Bound the source declares (`Bound a, b{...};`)."""
    masked = src.masked
    found = []
    for m in BOUND_DECLARATION.finditer(masked):
        # The declarators, split at the commas outside brackets, up to the `;` that ends them.
        parts, depth, begin, i = [], 0, m.end(), m.end()
        while i < len(masked) and not (depth == 0 and masked[i] == ";"):
            if masked[i] in "{([":
                depth += 1
            elif masked[i] in "})]":
                depth -= 1
            elif masked[i] == "," and depth == 0:
                parts.append((begin, i))
                begin = i + 1
            i += 1
        parts.append((begin, i))
        for a, b in parts:
            name = re.match(r"\s*(\w+)", masked[a:b])
            if name:
                found.append((name.group(1), a + name.start(1), "{" in masked[a:b] or "=" in masked[a:b]))
    return found


def check_bounds_once(paths: list[Path]) -> list[str]:
    """Each annotation or lookup Bound is declared in one source of those given."""
    first: dict[str, Source] = {}
    problems = []
    for path in paths:
        src = Source(path, path.read_text(encoding="utf-8"))
        for name, pos, has_maker in bound_declarations(src):
            if not (has_maker or name.endswith("_type")):
                continue
            seen = first.setdefault(name, src)
            if seen is not src:
                shown = seen.path.relative_to(ROOT) if seen.path.is_relative_to(ROOT) else seen.path
                src.report(
                    pos,
                    "bound-once",
                    (
                        f"{name} is declared in {shown} too: declare it once, in the header of the package"
                        " that owns its type, and include that"
                    ),
                )
        problems += src.problems
    return problems


def check(path: Path, modules_rules: bool = True, text: str | None = None) -> list[str]:
    src = Source(path, path.read_text(encoding="utf-8") if text is None else text)
    check_noexcept(src)
    if not modules_rules:
        return sorted(set(src.problems), key=lambda p: (p.split(":")[0], int(p.split(":")[1])))
    all_bodies = bodies(src)
    for b in all_bodies:
        if is_coroutine(src, b):
            check_coroutine(src, b)
    check_names_and_keywords(src)
    check_captures(src)
    check_signatures(src)
    check_handled(src)
    return sorted(set(src.problems), key=lambda p: (p.split(":")[0], int(p.split(":")[1])))


def check_readme_example() -> list[str]:
    """The runtime README's worked module keeps the module rules too (the build compiles it)."""
    readme = RUNTIME / "README.md"
    text = readme.read_text(encoding="utf-8")
    start = text.index("```cpp\n") + len("```cpp\n")
    # Blank lines in place of the text before it, so problems name the README's own lines.
    return check(readme, text="\n" * text.count("\n", 0, start) + text[start : text.index("```\n", start)])


def main(argv: list[str]) -> int:
    paths = [Path(p).resolve() for p in argv] or sorted([*MODULES.rglob("*.cpp"), *MODULES.rglob("*.hpp")])
    problems = [p for path in paths for p in check(path)]
    problems += check_bounds_once([RUNTIME_HEADER, *paths])
    if not argv:
        others = sorted([*RUNTIME.rglob("*.cpp"), *RUNTIME.rglob("*.hpp"), *NATIVE_TESTS.rglob("*.cpp")])
        problems += [p for path in others for p in check(path, modules_rules=False)]
        problems += check_map()
        problems += check_readme_example()
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} source rule(s) broken; see scripts/check_sources.py for each rule's why")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
