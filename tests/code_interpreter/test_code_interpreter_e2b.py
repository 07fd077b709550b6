"""End to end: the code interpreter over the E2B backend, the real SDK against the loopback fake."""

from support.e2b_fake import FAKE_API_KEY, CodeReply
from support.interpreter_script import CODE, SALES, ask_for_the_total, assert_the_answer

from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox


async def test_a_message_answered_with_code_run_in_e2b(e2b_fake):
    e2b_fake.on_code(CODE, CodeReply(stdout=["42\n"]))
    e2b_fake.files["/files/out.csv"] = b"total\n42\n"

    sandbox = await E2BSandbox.create(api_key=FAKE_API_KEY, debug=True)
    try:
        output = await ask_for_the_total(sandbox)
    finally:
        await sandbox.terminate()

    assert_the_answer(output, "42\n")
    assert [(u.path, u.data) for u in e2b_fake.uploads] == [("/files/sales.csv", SALES.data)]
    assert [r.code for r in e2b_fake.code_runs] == [CODE]
