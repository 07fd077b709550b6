"""The tagged reply text of ``run_python_code``, laid out as the real server lays it out.

Lines joined by ``\\n``: ``<status>S</status>``; when there was output, ``<output>``, one line per
printed line, ``</output>``; then on success with a return value ``<return_value>``, the value,
``</return_value>``, and on failure ``<error>``, the error text, ``</error>``. S is ``success``,
``run-error`` or ``install-error``. Inside each value, any opening or closing tag of the
enclosing element (``<output>``, ``</output>``, ``</ output>``, ``<OUTPUT foo>``... matched
case-insensitively) has its ``<`` and ``>`` written as ``&lt;`` and ``&gt;``, so a reader that
takes the text up to the first closing tag gets the whole value; nothing else is escaped and the
reader does not unescape.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence

STATUS_SUCCESS = "success"
STATUS_RUN_ERROR = "run-error"
STATUS_INSTALL_ERROR = "install-error"


def escape_closing(tag: str) -> Callable[[str], str]:
    pattern = re.compile(r"</?\s*" + re.escape(tag) + r"(?:.*?>)?", re.IGNORECASE)

    def escape(text: str) -> str:
        return pattern.sub(lambda m: m.group(0).replace("<", "&lt;").replace(">", "&gt;"), text)

    return escape


def as_xml(
    status: str,
    output: Sequence[str],
    *,
    return_value_json: str | None = None,
    error: str | None = None,
) -> str:
    """Build the reply text.

    ``return_value_json`` is only written on success and only when it is a non-empty text;
    ``error`` is written (as the empty text when none) whenever the status is not success.
    """
    xml = [f"<status>{status}</status>"]
    if output:
        escape_output = escape_closing("output")
        xml.append("<output>")
        xml.extend(escape_output(line) for line in output)
        xml.append("</output>")
    if status == STATUS_SUCCESS:
        if return_value_json:
            xml.append("<return_value>")
            xml.append(escape_closing("return_value")(return_value_json))
            xml.append("</return_value>")
    else:
        xml.append("<error>")
        xml.append(escape_closing("error")(error or ""))
        xml.append("</error>")
    return "\n".join(xml)
