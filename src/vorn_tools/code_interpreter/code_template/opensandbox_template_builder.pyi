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
    """Template builder for OpenSandbox servers: a template is a snapshot named after the template id."""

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
    ) -> None: ...
    @property
    def provider(self) -> SandboxProvider: ...
    @property
    def supports_build(self) -> bool: ...
    def is_usable(self, template_id: str) -> bool: ...
    def build(self, spec: TemplateSpec) -> TemplateBuildResult: ...
    def _image_arg(self, spec: TemplateSpec) -> str | SandboxImageSpec: ...
    def _to_basic_credentials(self, auth: RegistryAuth) -> tuple[str, str]: ...
    @staticmethod
    def _ecr_credentials(auth: AwsAuth) -> tuple[str, str]: ...
    def _resolve_ref(self, template_id: str) -> str | None: ...
    def _snapshots_named(self, name: str, *, ready_only: bool) -> list[SnapshotInfo]: ...
    def _wait_until_ready(self, snapshot_id: str) -> bool: ...
    def _replace_older_snapshots(self, name: str, *, keep_id: str) -> None: ...
    def _install_packages(self, sandbox: SandboxSync, packages: list[str]) -> str: ...
    @staticmethod
    def _execution_output(execution: Any) -> tuple[str, str]: ...
    @staticmethod
    def _dispose_build_sandbox(sandbox: SandboxSync | None) -> None: ...
    def _connection_config(self) -> ConnectionConfigSync: ...
    def _manager(self) -> SandboxManagerSync: ...
    def _failed(self, detail: str, *, logs: str = "") -> TemplateBuildResult: ...
