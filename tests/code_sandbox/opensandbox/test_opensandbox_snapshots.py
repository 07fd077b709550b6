"""Snapshot lookup by name: the real synchronous SDK against the OpenSandbox fake, and
plain stand-in managers for what the SDK never sends (a page without pagination, a
record without a creation time)."""

from __future__ import annotations

import asyncio
import logging
import random
import subprocess
import sys
import threading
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
    assert snaps.SNAPSHOT_LIST_MAX_PAGES == 1000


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
    opensandbox_fake.list_error_on_page = None
    opensandbox_fake.endless_listing = True
    monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", 2)
    with pytest.raises(RuntimeError, match="after 2 pages"):
        newest_ready_snapshot_id("base", connection_config=sync_config)
    cancelled = threading.Event()
    cancelled.set()
    with pytest.raises(asyncio.CancelledError):
        newest_ready_snapshot_id("base", connection_config=sync_config, cancelled=cancelled)
    assert len(spy.closed) == 4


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


# ---------------------------------------------------------------- listings that never end


class Record:
    """A snapshot record that counts how many of its kind are alive."""

    alive = 0

    def __init__(self, name, created_at, id_):
        self.name, self.created_at, self.id = name, created_at, id_
        Record.alive += 1

    def __del__(self):
        Record.alive -= 1


class EndlessManager:
    """A manager whose every page holds `per_page` new records of `name` (newer page after
    page) and announces a next page, until page `last` (None: never) says it is the last.
    Notes how many records were alive when each page was asked for."""

    def __init__(self, name="t", per_page=3, last=None):
        self.name, self.per_page, self.last = name, per_page, last
        self.pages = []
        self.alive_at_request = []
        self.closed = False

    def list_snapshots(self, snapshot_filter):
        page = snapshot_filter.page
        self.pages.append(page)
        self.alive_at_request.append(Record.alive)
        records = [Record(self.name, page * 1000 + i, f"p{page}-{i}") for i in range(self.per_page)]
        more = self.last is None or page < self.last
        return SimpleNamespace(snapshot_infos=records, pagination=SimpleNamespace(has_next_page=more))

    def close(self):
        self.closed = True


def serve(monkeypatch, manager):
    """`newest_ready_snapshot_id` gets `manager` instead of one on a server."""
    monkeypatch.setattr(snaps.SandboxManagerSync, "create", staticmethod(lambda **kwargs: manager))


BOUND_TEXT = "OpenSandbox snapshot lookup for 't' stopped: the server still announced a next page after {} pages"


@pytest.mark.parametrize(
    ("bound", "last", "ends"),
    [
        (3, None, False),  # never ends: stopped at the bound
        (3, 4, False),  # ends one page past the bound
        (3, 3, True),  # ends exactly at the bound: a good answer
        (3, 1, True),
        (1, None, False),
        (1, 1, True),
        (1000, None, False),  # the default bound
        (1000, 1000, True),
        (0, None, False),  # the first page is always read
    ],
)
def test_a_listing_is_read_up_to_the_page_bound(monkeypatch, caplog, bound, last, ends):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", bound)
    listed, resolved = EndlessManager(last=last), EndlessManager(last=last)
    serve(monkeypatch, resolved)
    if ends:
        found = list_snapshots_named(listed, "t", ready_only=False)
        assert len(found) == 3 * last and found[0].id == f"p{last}-2"
        assert newest_ready_snapshot_id("t", connection_config=None) == f"p{last}-2"
    else:
        message = "^" + BOUND_TEXT.format(max(bound, 1)) + r" \(SNAPSHOT_LIST_MAX_PAGES\)$"
        with pytest.raises(RuntimeError, match=message):
            list_snapshots_named(listed, "t", ready_only=False)
        with pytest.raises(RuntimeError, match=message):
            newest_ready_snapshot_id("t", connection_config=None)
    read = min(max(bound, 1), last or 1000)
    assert listed.pages == resolved.pages == list(range(1, read + 1))
    assert resolved.closed and warnings_of(caplog) == []


def test_the_resolution_keeps_only_the_newest_record_while_it_pages(monkeypatch):
    # 1,000 pages of 100 matches each: the records of a page are gone before the next is asked for.
    manager = EndlessManager(per_page=100)
    serve(monkeypatch, manager)
    before = Record.alive
    with pytest.raises(RuntimeError, match="after 1000 pages"):
        newest_ready_snapshot_id("t", connection_config=None)
    assert len(manager.pages) == 1000
    assert max(manager.alive_at_request) - before <= 1
    assert Record.alive == before


def test_a_set_event_stops_the_resolution_before_its_next_page(monkeypatch):
    cancelled = threading.Event()

    class CancelledWhileListing(EndlessManager):
        def list_snapshots(self, snapshot_filter):
            if snapshot_filter.page == 2:
                cancelled.set()  # the caller stops waiting while page 2 is on its way
            return super().list_snapshots(snapshot_filter)

    manager = CancelledWhileListing()
    serve(monkeypatch, manager)
    with pytest.raises(asyncio.CancelledError, match="^OpenSandbox snapshot lookup for 't' was cancelled$"):
        newest_ready_snapshot_id("t", connection_config=None, cancelled=cancelled)
    assert manager.pages == [1, 2] and manager.closed
    # An event that is never set changes nothing.
    serve(monkeypatch, EndlessManager(last=2))
    assert newest_ready_snapshot_id("t", connection_config=None, cancelled=threading.Event()) == "p2-2"


def test_an_endless_listing_of_the_real_server_stops_at_the_bound(opensandbox_fake, sync_config, monkeypatch, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    spy = ClosingSpy(monkeypatch)
    monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", 4)
    opensandbox_fake.endless_listing = True
    opensandbox_fake.endless_listing_name = "t"
    with pytest.raises(RuntimeError, match=r"^OpenSandbox snapshot lookup for 't' stopped: .* after 4 pages"):
        newest_ready_snapshot_id("t", connection_config=sync_config)
    assert [q["page"] for q in opensandbox_fake.snapshot_queries] == [1, 2, 3, 4]
    with SandboxManagerSync.create(connection_config=sync_config) as m:
        with pytest.raises(RuntimeError, match="after 4 pages"):
            list_snapshots_named(m, "t", ready_only=True, page_size=5)
    assert len(spy.closed) == 2 and warnings_of(caplog) == []  # the lookup's manager and this test's


# ---------------------------------------------------------------- against the same lookup written in Python


class Bounded(Exception):
    pass


def twin_list(manager, name, *, ready_only, page_size=100, max_pages=1000, log=None):
    states = ["Ready"] if ready_only else None
    matches = []
    ended = False
    try:
        page = 1
        while True:
            listing = manager.list_snapshots(snaps.SnapshotFilter(states=states, page_size=page_size, page=page))
            for info in listing.snapshot_infos or []:
                if info.name == name:
                    matches.append(info)
            if not listing.pagination or not listing.pagination.has_next_page:
                ended = True
                break
            if page >= max_pages:
                break
            page += 1
    except Exception as e:
        log.append(f"OpenSandbox snapshot lookup failed for {name!r}: {e}")
        return []
    if not ended:
        raise RuntimeError(BOUND_TEXT.replace("'t'", repr(name)).format(max_pages) + " (SNAPSHOT_LIST_MAX_PAGES)")
    return sorted(matches, key=lambda s: s.created_at, reverse=True)


def twin_newest(manager, name, *, max_pages, log):
    found = twin_list(manager, name, ready_only=True, max_pages=max_pages, log=log)
    return found[0].id if found else None


def random_pages(rng):
    pages = []
    for number in range(1, rng.randint(1, 6) + 1):
        if rng.random() < 0.08:
            pages.append(ConnectionError(f"page {number} failed"))
            continue
        records = [
            rec(
                rng.choice(["t", "t", "T", "t ", "other"]),
                None if rng.random() < 0.03 else rng.randint(0, 5),
                f"id-{number}-{i}",
            )
            for i in range(rng.randint(0, 4))
        ]
        if rng.random() < 0.1:
            records = rng.choice([None, []])
        pagination = rng.random() < 0.85
        has_next = None if not pagination else rng.random() < 0.75
        pages.append((records, has_next))
    if isinstance(pages[-1], tuple) and pages[-1][1]:
        pages[-1] = (pages[-1][0], rng.choice([False, None, True]))
    return pages


def outcome(warnings, fn, /, *args, **kwargs):
    """What `fn(*args, **kwargs)` gave (record ids for a list), or what it raised, with the warnings
    `warnings()` gives afterwards."""
    try:
        value = fn(*args, **kwargs)
    except (RuntimeError, TypeError) as e:
        # Which pair of creation times fails first is the sort's business: the type tells.
        return ("raised", type(e).__name__, str(e) if isinstance(e, RuntimeError) else None, warnings())
    if isinstance(value, list):
        value = [s.id for s in value]
    return ("returned", value, warnings())


@pytest.mark.parametrize("seed", range(40))
def test_random_listings_against_the_python_twin(monkeypatch, caplog, seed):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    rng = random.Random(seed)

    def logged():
        lines = warnings_of(caplog)
        caplog.clear()
        return lines

    for _ in range(25):
        pages = random_pages(rng)
        bound = rng.randint(1, 6)
        monkeypatch.setattr(snaps, "SNAPSHOT_LIST_MAX_PAGES", bound)
        for ready_only in (True, False):
            twin_log = []
            native = outcome(logged, list_snapshots_named, PagedManager(*pages), "t", ready_only=ready_only)
            twin = outcome(
                twin_log.copy,
                twin_list,
                PagedManager(*pages),
                "t",
                ready_only=ready_only,
                max_pages=bound,
                log=twin_log,
            )
            assert native == twin, (pages, bound, ready_only)
        twin_log = []
        manager, twin_manager = PagedManager(*pages), PagedManager(*pages)
        serve(monkeypatch, manager)
        native = outcome(logged, newest_ready_snapshot_id, "t", connection_config=None)
        twin = outcome(twin_log.copy, twin_newest, twin_manager, "t", max_pages=bound, log=twin_log)
        assert native == twin, (pages, bound)
        assert [f.page for f in manager.filters] == [f.page for f in twin_manager.filters]
