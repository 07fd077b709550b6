"""OpenSandbox template builder: templates as snapshots of a prepared build sandbox."""

import logging
from typing import Any

from opensandbox.config.connection_sync import ConnectionConfigSync as ConnectionConfigSync
from opensandbox.models.sandboxes import SandboxImageAuth as SandboxImageAuth
from opensandbox.models.sandboxes import SandboxImageSpec as SandboxImageSpec
from opensandbox.models.sandboxes import SnapshotInfo as SnapshotInfo
from opensandbox.sync.manager import SandboxManagerSync as SandboxManagerSync
from opensandbox.sync.sandbox import SandboxSync as SandboxSync

from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxConfig as Config
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    SNAPSHOT_FAILED_STATE as SNAPSHOT_FAILED_STATE,
)
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    SNAPSHOT_READY_STATE as SNAPSHOT_READY_STATE,
)
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    list_snapshots_named as list_snapshots_named,
)
from vorn_tools.code_interpreter.code_template.models import AwsAuth as AwsAuth
from vorn_tools.code_interpreter.code_template.models import BasicAuth as BasicAuth
from vorn_tools.code_interpreter.code_template.models import GcpAuth as GcpAuth
from vorn_tools.code_interpreter.code_template.models import RegistryAuth as RegistryAuth
from vorn_tools.code_interpreter.code_template.models import SandboxProvider as SandboxProvider
from vorn_tools.code_interpreter.code_template.models import TemplateBuildResult as TemplateBuildResult
from vorn_tools.code_interpreter.code_template.models import TemplateBuildStatus as TemplateBuildStatus
from vorn_tools.code_interpreter.code_template.models import TemplateSpec as TemplateSpec
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder as BaseTemplateBuilder

logger: logging.Logger
_SNAPSHOT_POLL_INTERVAL_SECONDS: float
_SNAPSHOT_READY_TIMEOUT_SECONDS: int

class OpenSandboxTemplateBuilder(BaseTemplateBuilder):
    """Template builder for OpenSandbox servers: a template is a snapshot named after the template id.

    A build starts a disposable sandbox from the image, installs the packages, captures it as a
    snapshot, waits until the snapshot is Ready and deletes the older snapshots of that name.
    Every operation blocks; run `ensure` on a worker thread from an event loop.
    """

    def __init__(
        self,
        *,
        api_key: str | None = None,
        domain: str = ...,
        protocol: str = ...,
        use_server_proxy: bool = False,
        ready_timeout: int = ...,
        snapshot_ready_timeout: int = ...,
        snapshot_poll_interval: float = ...,
    ) -> None:
        """Store the server's connection settings and the build's time limits."""
    @property
    def provider(self) -> SandboxProvider:
        """The OpenSandbox provider."""
    @property
    def supports_build(self) -> bool:
        """OpenSandbox builds templates (snapshots)."""
    def is_usable(self, template_id: str) -> bool:
        """Whether a Ready snapshot of this name exists."""
    def build(self, spec: TemplateSpec) -> TemplateBuildResult:
        """Build a snapshot named after the template id from the image and packages."""
    def _image_arg(self, spec: TemplateSpec) -> str | SandboxImageSpec:
        """The image the build sandbox starts from, with a basic registry login when there are credentials."""
    def _to_basic_credentials(self, auth: RegistryAuth) -> tuple[str, str]:
        """The (user name, password) login for registry credentials."""
    @staticmethod
    def _ecr_credentials(auth: AwsAuth) -> tuple[str, str]:
        """A basic login for AWS ECR, minted from an authorization token."""
    def _resolve_ref(self, template_id: str) -> str | None:
        """The template id when a Ready snapshot of that name exists, else None."""
    def _snapshots_named(self, name: str, *, ready_only: bool) -> list[SnapshotInfo]:
        """The snapshots of exactly this name, newest first; empty after a failed lookup."""
    def _wait_until_ready(self, snapshot_id: str) -> bool:
        """Poll the snapshot until it is Ready (True), or Failed, unreadable or late (False)."""
    def _replace_older_snapshots(self, name: str, *, keep_id: str) -> None:
        """Delete the snapshots of the name older than the kept one, best effort; those still being made
        are left to the build that makes them.
        """
    def _install_packages(self, sandbox: SandboxSync, packages: list[str]) -> str:
        """Install packages into the build sandbox with one pip command; the output is the build log."""
    @staticmethod
    def _execution_output(execution: Any) -> tuple[str, str]:
        """The stdout and stderr texts of a command's execution record."""
    @staticmethod
    def _dispose_build_sandbox(sandbox: SandboxSync | None) -> None:
        """Kill and close the build sandbox, best effort."""
    def _connection_config(self) -> ConnectionConfigSync:
        """Fresh connection settings for the builder's server."""
    def _manager(self) -> SandboxManagerSync:
        """A new snapshot manager on the builder's server."""
    def _failed(self, detail: str, *, logs: str = "") -> TemplateBuildResult:
        """A FAILED result without a reference."""
