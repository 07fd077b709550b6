"""OpenSandbox snapshot lookup by name, shared by the sandbox backend and the template builder."""

import logging
import threading

from opensandbox.config.connection_sync import ConnectionConfigSync as ConnectionConfigSync
from opensandbox.models.sandboxes import SnapshotFilter as SnapshotFilter
from opensandbox.models.sandboxes import SnapshotInfo as SnapshotInfo
from opensandbox.sync.manager import SandboxManagerSync as SandboxManagerSync

logger: logging.Logger

SNAPSHOT_READY_STATE: str
SNAPSHOT_FAILED_STATE: str
SNAPSHOT_LIST_PAGE_SIZE: int
SNAPSHOT_LIST_MAX_PAGES: int

def list_snapshots_named(
    manager: SandboxManagerSync, name: str, *, ready_only: bool, page_size: int = ...
) -> list[SnapshotInfo]:
    """List the snapshots named exactly `name`, newest first.

    Pages through the server's listing (Ready snapshots only when `ready_only` is true). A
    listing that fails is logged as a warning and gives an empty list; a listing still
    announcing a next page after SNAPSHOT_LIST_MAX_PAGES pages raises RuntimeError.
    """

def newest_ready_snapshot_id(
    name: str,
    *,
    connection_config: ConnectionConfigSync,
    page_size: int = ...,
    cancelled: threading.Event | None = None,
) -> str | None:
    """Return the id of the newest Ready snapshot named `name`, or None when there is none.

    A listing that fails is logged as a warning and gives None; a listing still announcing a
    next page after SNAPSHOT_LIST_MAX_PAGES pages raises RuntimeError. When `cancelled` is set
    (by a caller that no longer waits), the lookup raises CancelledError before its next page.
    """
