"""What `await` itself does on the running interpreter, for tests that compare with it."""


def await_refusal(obj: object) -> str:
    """What `await obj` raises on this interpreter (3.14 words it anew)."""

    async def awaiting() -> None:
        await obj  # type: ignore[misc]

    c = awaiting()
    try:
        c.send(None)
    except TypeError as e:
        return str(e)
    finally:
        c.close()
    raise AssertionError(f"{obj!r} was awaited")
