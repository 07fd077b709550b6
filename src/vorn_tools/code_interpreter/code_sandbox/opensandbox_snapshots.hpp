// The OpenSandbox client's types that the snapshot lookup and the template builder's signatures
// name, declared once. Header-only: each module has its own copy, made when first named (the
// lookup makes them at import, inside its `requiring`); only modules that load the client include it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_sandbox {

namespace {

Bound config_sync_type{[] { return import_from("opensandbox.config.connection_sync", "ConnectionConfigSync"); }};
Bound snapshot_info_type{[] { return import_from("opensandbox.models.sandboxes", "SnapshotInfo"); }};
Bound manager_type{[] { return import_from("opensandbox.sync.manager", "SandboxManagerSync"); }};
Bound snapshot_list_type{[] { return generic(list_type, {snapshot_info_type.object()}); }};  // list[SnapshotInfo]

}  // namespace

}  // namespace vt::code_sandbox
