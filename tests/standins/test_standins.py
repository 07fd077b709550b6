"""Checks of the development stand-ins that other tests lean on."""

import asyncio

import pytest
from vorn_inference.lm_invoker.scripted import ScriptedLMInvoker, ScriptExhaustedError
from vorn_inference.prompt_builder.prompt_builder import PromptBuilder
from vorn_inference.schema import LMOutput, Message, ToolCall


@pytest.mark.parametrize(
    ("template", "mapping", "expected"),
    [
        # Free text with braces passes through untouched when nothing is to be filled.
        ("print({'a': 1}) {", {}, "print({'a': 1}) {"),
        ("x = f'{y}' {{z}}", {}, "x = f'{y}' {{z}}"),
        # Known keys are filled; unknown placeholders and stray braces stay.
        ("n={n} m={m} }{", {"n": 3}, "n=3 m={m} }{"),
    ],
)
def test_prompt_builder_fills_only_known_keys(template, mapping, expected):
    prompt = PromptBuilder(system_template=template, user_template=template).format(mapping)
    assert [m.text for m in prompt] == [expected, expected]
    assert [m.role for m in prompt] == ["system", "user"]


def test_prompt_copy_is_shallow_and_same_type():
    prompt = PromptBuilder(system_template="s", user_template="u").format({})
    copy = prompt.copy()
    copy.append(Message.user("more"))
    assert type(copy) is type(prompt)
    assert len(prompt) == 2 and copy[0] is prompt[0]


def test_scripted_invoker_plays_back_and_records():
    call = ToolCall(id="c1", name="execute_code_tool", args={"code": "1"})
    first = LMOutput(outputs=["thinking", call])
    invoker = ScriptedLMInvoker([first, "plain text", ValueError("boom")])
    invoker.set_tools(["tool-a"])
    messages = [Message.user("hi")]

    async def run():
        assert await invoker.invoke(messages, temperature=0) is first
        messages.append(Message.user("again"))
        invoker.set_tools(["tool-b"])
        assert await invoker.invoke(messages) == "plain text"
        with pytest.raises(ValueError, match="boom"):
            await invoker.invoke(messages)
        with pytest.raises(ScriptExhaustedError):
            await invoker.invoke(messages)

    asyncio.run(run())
    # Each record is a snapshot: later appends to the caller's list do not leak back.
    assert [len(c.messages) for c in invoker.calls] == [1, 2, 2, 2]
    assert invoker.calls[0].prompt is messages
    assert invoker.calls[0].kwargs == {"temperature": 0} and invoker.calls[1].kwargs == {}
    assert [c.tools for c in invoker.calls[:2]] == [["tool-a"], ["tool-b"]]
    assert first.text == "thinking" and first.tool_calls == [call]
