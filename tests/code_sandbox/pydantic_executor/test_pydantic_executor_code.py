"""The Pydantic executor sandbox's models, attachment preamble and reply mapping."""

from __future__ import annotations

import ast

import pydantic
import pytest
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pes
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.sandbox import BaseSandbox

PydanticExecutorSandbox = pes.PydanticExecutorSandbox
S, E = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR


@pytest.fixture
def bare():
    """An instance that never started a child: these members do not touch one."""
    return PydanticExecutorSandbox.__new__(PydanticExecutorSandbox)


# ---------------------------------------------------------------- module and models


def test_module_surface():
    classes = {"CodeExecutionRequest", "MCPRequest", "MCPResponse", "PydanticExecutorSandbox"}
    assert [n for n in vars(pes) if n in classes] == [
        "CodeExecutionRequest",
        "MCPRequest",
        "MCPResponse",
        "PydanticExecutorSandbox",
    ]
    assert pes.logger.name == "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"
    assert issubclass(PydanticExecutorSandbox, BaseSandbox)
    assert PydanticExecutorSandbox.__doc__.startswith("Pydantic MCP Code Executor.")
    members = [n for n in vars(PydanticExecutorSandbox) if n == "__init__" or not n.startswith(("__", "_abc"))]
    assert members == [
        "__init__",
        "execute_code",
        "terminate",
        "download_file",
        "_extract_xml_tag_content",
        "_parse_xml_response",
        "_get_next_request_id",
        "_send_mcp_request",
        "_send_initialize_request",
        "_prepare_code_with_files",
    ]
    import vorn_tools.code_interpreter.code_sandbox as root

    assert not hasattr(root, "PydanticExecutorSandbox")


def test_model_fields():
    def fields(model):
        return [(n, f.default if not f.is_required() else ...) for n, f in model.model_fields.items()]

    assert pes.MCPRequest.__doc__ == "Model for MCP server requests."
    assert fields(pes.MCPRequest) == [("jsonrpc", "2.0"), ("id", ...), ("method", ...), ("params", ...)]
    assert pes.MCPResponse.__doc__ == "Model for MCP server responses."
    assert fields(pes.MCPResponse) == [("jsonrpc", ...), ("id", ...), ("result", None), ("error", None)]
    assert pes.CodeExecutionRequest.__doc__ == "Pydantic model for validating code execution requests."
    assert fields(pes.CodeExecutionRequest) == [
        ("code", ...),
        ("language", "python"),
        ("timeout", 30),
        ("max_output_length", 10000),
    ]
    assert [f.description for f in pes.CodeExecutionRequest.model_fields.values()] == [
        "Python code to execute",
        "Programming language",
        "Execution timeout in seconds (advisory)",
        "Maximum output length",
    ]


def test_request_serialisation_is_compact_and_keeps_order_and_unicode():
    request = pes.MCPRequest(id=7, method="m", params={"b": 1, "a": {"é": "✓"}})
    assert request.model_dump_json() == '{"jsonrpc":"2.0","id":7,"method":"m","params":{"b":1,"a":{"é":"✓"}}}'
    with pytest.raises(pydantic.ValidationError):
        pes.MCPRequest(id=1, method="m", params="not a mapping")


@pytest.mark.parametrize(
    "reply, ok",
    [
        ({"jsonrpc": "2.0", "id": 1, "result": {"a": 1}, "extra": True}, True),
        ({"jsonrpc": "1.0", "id": 99}, True),  # neither jsonrpc nor id is compared
        ({"jsonrpc": "2.0", "id": 1, "result": None, "error": {}}, True),
        ({"id": 1, "result": {}}, False),
        ({"jsonrpc": "2.0", "result": {}}, False),
        ({"jsonrpc": "2.0", "id": None, "result": {}}, False),
        ({"jsonrpc": "2.0", "id": 1.5}, False),
        ({"jsonrpc": "2.0", "id": 1, "result": "text"}, False),
        ({"jsonrpc": "2.0", "id": 1, "error": []}, False),
        ([1, 2], False),
    ],
)
def test_response_validation(reply, ok):
    if ok:
        assert pes.MCPResponse.model_validate(reply).id == reply["id"]
    else:
        with pytest.raises(pydantic.ValidationError):
            pes.MCPResponse.model_validate(reply)


@pytest.mark.parametrize(
    "changes, ok",
    [
        ({}, True),
        ({"code": ""}, False),
        ({"language": "Python"}, False),
        ({"language": "python3"}, False),
        ({"timeout": 0}, True),
        ({"timeout": 300}, True),
        ({"timeout": 300.5}, False),
        ({"timeout": -1}, False),
        ({"max_output_length": 1}, True),
        ({"max_output_length": 0}, False),
        ({"no_such_field": 1}, True),
    ],
)
def test_code_execution_request_validation(changes, ok):
    values = {"code": "x = 1", **changes}
    if ok:
        pes.CodeExecutionRequest(**values)
    else:
        with pytest.raises(pydantic.ValidationError):
            pes.CodeExecutionRequest(**values)


# ---------------------------------------------------------------- attachment preamble


def _block(i, data_b64, literal):
    return [
        f"content_{i} = base64.b64decode('{data_b64}')",
        f"os.makedirs(os.path.dirname({literal}) or '.', exist_ok=True)",
        f"with open({literal}, 'wb') as f:",
        f"    f.write(content_{i})",
        f"print('File uploaded: ' + {literal} + f' ({{len(content_{i})}} bytes)')",
        "",
    ]


def test_preamble_layout(bare):
    code = bare._prepare_code_with_files("print(1)", [Attachment(filename="notes.txt", data=b"")], 0.0)
    assert code.split("\n") == [
        "import base64",
        "import os",
        "content_0 = base64.b64decode('')",
        "os.makedirs(os.path.dirname('/files/notes.txt') or '.', exist_ok=True)",
        "with open('/files/notes.txt', 'wb') as f:",
        "    f.write(content_0)",
        "print('File uploaded: ' + '/files/notes.txt' + f' ({len(content_0)} bytes)')",
        "",
        "print(1)",
    ]


@pytest.mark.parametrize(
    "upload_dir, paths",
    [
        ("/data/", ["/data/a.csv", "/data/sub/b.txt"]),
        ("", ["a.csv", "sub/b.txt"]),
        (None, ["/files/a.csv", "/files/sub/b.txt"]),
    ],
)
def test_preamble_blocks_per_attachment(bare, upload_dir, paths):
    files = [Attachment(filename="a.csv", data=b"1,2"), Attachment(filename="sub/b.txt", data=b"\x00\xff")]
    code = bare._prepare_code_with_files("run()", files, 0.0, upload_dir)
    expected = [
        "import base64",
        "import os",
        *_block(0, "MSwy", repr(paths[0])),
        *_block(1, "AP8=", repr(paths[1])),
        "run()",
    ]
    assert code == "\n".join(expected)
    # Same result with the upload directory given by keyword and no start time.
    assert bare._prepare_code_with_files("run()", files, upload_dir=upload_dir) == code


@pytest.mark.parametrize("files", [None, []])
def test_no_attachments_leave_the_code_unchanged(bare, files):
    assert bare._prepare_code_with_files("x = 1", files, 0.0) == "x = 1"


def test_empty_code_after_a_preamble(bare):
    code = bare._prepare_code_with_files("", [Attachment(filename="a", data=b"x")], 0.0)
    assert code.endswith("bytes)')\n\n") and code.count("\n") == 8


class _EvilName(str):
    def __repr__(self):
        return "__import__('os').system('echo pwned')"

    def __str__(self):
        return str.__str__(self)


HOSTILE_NAMES = [
    "it's.txt",  # a single quote and no double quote: double-quoted literal
    'say "hi".txt',
    "both ' and \".txt",
    "x'); import os; os.system('echo pwned'); ('",
    "line\nbreak\r\tand\x01control.txt",
    "back\\slash\\'.txt",
    "naïve ✓ 名前.txt",
    "\u2028sep\x85.txt",
    _EvilName("evil.txt"),
]


@pytest.mark.parametrize("upload_dir", [None, ""])
@pytest.mark.parametrize("name", HOSTILE_NAMES, ids=range(len(HOSTILE_NAMES)))
def test_file_names_stay_data(bare, name, upload_dir):
    code = bare._prepare_code_with_files("pass", [Attachment(filename=name, data=b"d")], 0.0, upload_dir)
    path = str.__str__(name) if upload_dir == "" else "/files/" + str.__str__(name)
    literal = repr(path)
    lines = code.split("\n")
    assert lines[3:8] == _block(0, "ZA==", literal)[1:]
    # The generated module parses, and the only names it calls are the preamble's own.
    tree = ast.parse(code)
    literals = [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
    assert literals.count(path) == 3
    calls = {ast.unparse(n.func) for n in ast.walk(tree) if isinstance(n, ast.Call)}
    assert calls == {"base64.b64decode", "os.makedirs", "os.path.dirname", "open", "f.write", "print", "len"}
    if "'" in path and '"' not in path:
        assert literal.startswith('"')


def test_attachment_that_cannot_be_prepared_stops_the_preamble(bare):
    class Later:
        looked_at = False

        @property
        def filename(self):
            Later.looked_at = True
            return "later.txt"

    bad = Attachment.model_construct(filename="bad.txt", data="not bytes")
    with pytest.raises(RuntimeError) as info:
        bare._prepare_code_with_files("pass", [Attachment(filename="ok", data=b""), bad, Later()], 0.0)
    assert str(info.value) == "Failed to process file bad.txt: a bytes-like object is required, not 'str'"
    assert isinstance(info.value.__cause__, TypeError)
    assert not Later.looked_at


def test_a_file_name_that_is_no_text_is_refused(bare):
    odd = Attachment.model_construct(filename=5, data=b"x")
    with pytest.raises(RuntimeError, match=r"^Failed to process file 5: file name must be a str, not int$"):
        bare._prepare_code_with_files("pass", [odd], 0.0, "")


# ---------------------------------------------------------------- tags and reply mapping


@pytest.mark.parametrize(
    "text, tag, value",
    [
        ("<status>success</status>", "status", "success"),
        ("a<output>\nhi\n</output>b", "output", "\nhi\n"),
        ("<output>a</output><output>b</output>", "output", "a"),
        ("<output>never closed", "output", ""),
        ("no tags", "output", ""),
        ("</output>x<output>y</output>", "output", "y"),
        ("<output>&lt;b&gt;</output>", "output", "&lt;b&gt;"),
        ("<output><output>in</output></output>", "output", "<output>in"),
        ("<é>ü</é>", "é", "ü"),
        ("<error></error>", "error", ""),
    ],
)
def test_extract_tag(bare, text, tag, value):
    assert bare._extract_xml_tag_content(text, tag) == value


@pytest.mark.parametrize(
    "reply, status, stdout, error",
    [
        ("<status>success</status><output>hi\n</output><return_value>42</return_value>", S, "hi\n\n42", ""),
        ("<status>success</status><return_value>42</return_value>", S, "42", ""),
        ("<status>success</status><output>out</output><return_value>None</return_value>", S, "out", ""),
        ("<status>success</status><output>out</output><return_value></return_value>", S, "out", ""),
        ("<status>success</status>", S, "", ""),
        ("<status>Success</status><output>o</output>", E, "o", "Execution failed with status: Success"),
        ("<status> success</status>", E, "", "Execution failed with status:  success"),
        (
            "<status>run-error</status><output>o</output><error>boom</error><return_value>1</return_value>",
            E,
            "o",
            "boom",
        ),
        ("nothing tagged", E, "", "Execution failed with status: "),
    ],
)
def test_reply_mapping(bare, reply, status, stdout, error):
    r = bare._parse_xml_response(reply, "the code", 12)
    assert r == ExecutionResult.create(status, "the code", stdout, error, error, 12)
    assert r.text == (error or stdout) and r.exit_code == (0 if status is S else 1)


def test_reply_mapping_failure_is_a_result(bare):
    r = bare._parse_xml_response(None, "c", 3)
    assert r == ExecutionResult.create(
        E,
        "c",
        "",
        "Error parsing response: 'NoneType' object has no attribute 'find'",
        "Error parsing response: 'NoneType' object has no attribute 'find'",
        3,
    )
