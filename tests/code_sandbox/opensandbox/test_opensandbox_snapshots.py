"""Snapshot lookup by name: the real synchronous SDK against the OpenSandbox fake, and
plain stand-in managers for what the SDK never sends (a page without pagination, a
record without a creation time)."""

from __future__ import annotations

import logging
import subprocess
import sys
from datetime import UTC, datetime, timedelta
from types import SimpleNamespace

import pytest
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.sync.manager import SandboxManagerSync
from support.opensandbox_fixtures import connection_kwargs

from vorn_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    SNAPSHOT_FAILED_STATE,
    SNAPSHOT_LIST_PAGE_SIZE,
    SNAPSHOT_READY_STATE,
    list_snapshots_named,
    newest_ready_snapshot_id,
)

LOGGER = "vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots"
T0 = datetime(2026, 1, 1, tzinfo=UTC)


def at(minutes: int) -> datetime:
    return T0 + timedelta(minutes=minutes)


@pytest.fixture
def sync_config(opensandbox_fake):
    return ConnectionConfigSync(**connection_kwargs(opensandbox_fake))


@pytest.fixture
def manager(sync_config):
    with SandboxManagerSync.create(connection_config=sync_config) as m:
        yield m


def warnings_of(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


class PagedManager:
    """A manager whose pages are given as (records, pagination) pairs; records the filters."""

    def __init__(self, *pages):
        self.pages = list(pages)
        self.filters = []

    def list_snapshots(self, snapshot_filter):
        self.filters.append(snapshot_filter)
        page = self.pages[snapshot_filter.page - 1]
        if isinstance(page, BaseException):
            raise page
        records, has_next = page
        pagination = None if has_next is None else SimpleNamespace(has_next_page=has_next)
        return SimpleNamespace(snapshot_infos=records, pagination=pagination)


def rec(name, created_at, id_=None):
    return SimpleNamespace(name=name, created_at=created_at, id=id_ or f"id-{name}-{created_at}")


def test_constants():
    assert (SNAPSHOT_READY_STATE, SNAPSHOT_FAILED_STATE, SNAPSHOT_LIST_PAGE_SIZE) == ("Ready", "Failed", 100)


@pytest.mark.parametrize(("ready_only", "states"), [(True, ["Ready"]), (1, ["Ready"]), (False, None), (0, None)])
def test_every_request_carries_the_state_filter_and_page_size(ready_only, states):
    m = PagedManager(([], True), ([], False))
    assert list_snapshots_named(m, "t", ready_only=ready_only, page_size=7) == []
    assert [(f.states, f.page_size, f.page) for f in m.filters] == [(states, 7, 1), (states, 7, 2)]


def test_pages_through_the_real_listing_and_keeps_exact_names_newest_first(opensandbox_fake, manager):
    names = ["t", "T", "t ", "other", "t", "t"]
    ids = [opensandbox_fake.add_snapshot(n, created_at=at(i)) for i, n in enumerate(names)]
    opensandbox_fake.add_snapshot("t", state="Failed", created_at=at(9))
    found = list_snapshots_named(manager, "t", ready_only=True, page_size=2)
    assert [s.id for s in found] == [ids[5], ids[4], ids[0]]
    assert [(q["page"], q["states"], q["page_size"]) for q in opensandbox_fake.snapshot_queries] == [
        (1, ["Ready"], 2),
        (2, ["Ready"], 2),
        (3, ["Ready"], 2),
    ]
    everything = list_snapshots_named(manager, "t", ready_only=False)
    assert len(everything) == 4 and everything[0].status.state == "Failed"


def test_pagination_missing_ends_the_scan_and_empty_pages_do_not():
    m = PagedManager((None, True), ([], True), ([rec("t", 1)], None), ([rec("t", 2)], False))
    assert [s.created_at for s in list_snapshots_named(m, "t", ready_only=True)] == [1]
    assert [f.page for f in m.filters] == [1, 2, 3]


def test_creation_order_is_newest_first_and_stable():
    m = PagedManager(([rec("t", 1), rec("t", 3, "a")], True), ([rec("t", 2), rec("t", 3, "b")], False))
    assert [(s.created_at, s.id) for s in list_snapshots_named(m, "t", ready_only=True)] == [
        (3, "a"),
        (3, "b"),
        (2, "id-t-2"),
        (1, "id-t-1"),
    ]


def test_a_failure_on_a_later_page_drops_earlier_matches_with_one_warning(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    m = PagedManager(([rec("t", 1)], True), ([rec("t", 2)], True), ConnectionError("server gone"))
    assert list_snapshots_named(m, "ci-template", ready_only=True) == []
    m = PagedManager(([rec("t", 1)], True), ([rec("t", 2)], True), ConnectionError("server gone"))
    assert list_snapshots_named(m, "t", ready_only=True) == []
    assert warnings_of(caplog) == [
        "OpenSandbox snapshot lookup failed for 'ci-template': server gone",
        "OpenSandbox snapshot lookup failed for 't': server gone",
    ]


def test_ordering_failures_reach_the_caller_unlogged(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert [
        s.created_at for s in list_snapshots_named(PagedManager(([rec("t", None)], False)), "t", ready_only=True)
    ] == [None]
    mixed = PagedManager(([rec("t", None), rec("t", T0)], False))
    with pytest.raises(TypeError):
        list_snapshots_named(mixed, "t", ready_only=True)
    assert warnings_of(caplog) == []


def test_interrupts_pass_through_the_listing_guard():
    with pytest.raises(KeyboardInterrupt):
        list_snapshots_named(PagedManager(KeyboardInterrupt()), "t", ready_only=True)


@pytest.mark.parametrize(
    "call",
    [
        lambda: list_snapshots_named(PagedManager(), "t"),
        lambda: list_snapshots_named(PagedManager(), "t", True),
        lambda: newest_ready_snapshot_id("t"),
        lambda: newest_ready_snapshot_id("t", object()),
    ],
)
def test_keyword_only_parameters(call):
    with pytest.raises(TypeError):
        call()


def test_newest_ready_id_of_a_name(opensandbox_fake, sync_config, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    first = opensandbox_fake.add_snapshot("base", created_at=at(1))
    opensandbox_fake.add_snapshot("base", created_at=at(1))
    opensandbox_fake.add_snapshot("base", state="Failed", created_at=at(5))
    opensandbox_fake.add_snapshot("other", created_at=at(6))
    assert newest_ready_snapshot_id("base", connection_config=sync_config) == first
    assert newest_ready_snapshot_id("none-such", connection_config=sync_config) is None
    assert warnings_of(caplog) == []
    assert {q["page_size"] for q in opensandbox_fake.snapshot_queries} == {100}


def test_a_failed_listing_looks_like_no_snapshot_after_a_warning(opensandbox_fake, sync_config, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    opensandbox_fake.add_snapshot("base")
    opensandbox_fake.list_error_on_page = 1
    assert newest_ready_snapshot_id("base", connection_config=sync_config, page_size=5) is None
    (line,) = warnings_of(caplog)
    assert line.startswith("OpenSandbox snapshot lookup failed for 'base': ")
    assert opensandbox_fake.snapshot_queries[0]["page_size"] == 5


class ClosingSpy:
    def __init__(self, monkeypatch, create_error=None):
        self.closed = []
        real = SandboxManagerSync.create

        def create(**kwargs):
            if create_error is not None:
                raise create_error
            m = real(**kwargs)
            close = m.close

            def spy_close():
                self.closed.append(m)
                close()

            m.close = spy_close
            return m

        monkeypatch.setattr(snaps.SandboxManagerSync, "create", staticmethod(create))


def test_the_lookup_closes_its_manager_on_every_way_out(opensandbox_fake, sync_config, monkeypatch):
    spy = ClosingSpy(monkeypatch)
    opensandbox_fake.add_snapshot("base")
    assert newest_ready_snapshot_id("base", connection_config=sync_config) is not None
    opensandbox_fake.list_error_on_page = 1
    assert newest_ready_snapshot_id("base", connection_config=sync_config) is None
    monkeypatch.setattr(snaps, "list_snapshots_named", lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        newest_ready_snapshot_id("base", connection_config=sync_config)
    assert len(spy.closed) == 3


def test_a_manager_that_cannot_be_made_fails_the_lookup(sync_config, monkeypatch):
    ClosingSpy(monkeypatch, create_error=ValueError("bad settings"))
    with pytest.raises(ValueError, match="bad settings"):
        newest_ready_snapshot_id("base", connection_config=sync_config)


def test_missing_client_library_fails_the_import_with_the_install_hint():
    code = (
        "import sys\n"
        "sys.modules['opensandbox.sync.manager'] = None\n"
        "try:\n"
        "    import vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(type(e.__cause__).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [
        "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install 'vorn-tools[opensandbox]'",
        "ModuleNotFoundError",
    ], out.stderr


@pytest.mark.parametrize(
    ("module", "loaded"),
    [
        ("vorn_tools.code_interpreter.code_sandbox", []),
        ("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots", ["opensandbox"]),
        ("vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox", ["code_interpreter", "opensandbox"]),
    ],
)
def test_the_client_libraries_load_only_with_the_modules_that_need_them(module, loaded):
    code = (
        f"import sys; import {module}; "
        "print(sorted({m.split('.')[0] for m in sys.modules} & {'opensandbox', 'code_interpreter'}))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == repr(loaded), out.stderr
