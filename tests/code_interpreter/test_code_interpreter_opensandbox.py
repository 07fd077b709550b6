"""End to end: the code interpreter over the OpenSandbox backend, the real SDK against the loopback fake."""

from support.interpreter_script import CODE, SALES, ask_for_the_total, assert_the_answer
from support.opensandbox_fake import CodeReply
from support.opensandbox_fixtures import FAKE_API_KEY

from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox


async def test_a_message_answered_with_code_run_in_opensandbox(opensandbox_fake):
    opensandbox_fake.on_code(CODE, CodeReply(stdout=("42\n",)))

    sandbox = await OpenSandbox.create(domain=opensandbox_fake.domain, api_key=FAKE_API_KEY, ready_timeout=10)
    try:
        opensandbox_fake.sandboxes[sandbox.sandbox_id].files["/files/out.csv"] = b"total\n42\n"
        output = await ask_for_the_total(sandbox)
    finally:
        await sandbox.terminate()

    assert_the_answer(output, "42")
    assert [u[1:] for u in opensandbox_fake.uploads] == [("/files/sales.csv", SALES.data)]
    assert [r["code"] for r in opensandbox_fake.code_runs] == [CODE]
    assert opensandbox_fake.kills == [sandbox_id for sandbox_id in opensandbox_fake.sandboxes]
