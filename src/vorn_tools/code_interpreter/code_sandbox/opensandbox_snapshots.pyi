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
) -> list[SnapshotInfo]: ...
def newest_ready_snapshot_id(
    name: str,
    *,
    connection_config: ConnectionConfigSync,
    page_size: int = ...,
    cancelled: threading.Event | None = None,
) -> str | None: ...
