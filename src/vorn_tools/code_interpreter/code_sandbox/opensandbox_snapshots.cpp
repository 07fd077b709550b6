// Snapshot lookup by name on an OpenSandbox server. The server names snapshots by generated
// ids and cannot filter its listing by name, so a name is resolved by paging through the
// whole listing (optionally Ready snapshots only), keeping exact name matches and taking the
// newest. Shared by the OpenSandbox backend (name -> id at start) and the OpenSandbox
// template builder. Blocking: it speaks through the synchronous client; callers on an event
// loop run it on a worker thread.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingClient =
    "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install 'vorn-tools[opensandbox]'";
constexpr const char* kOpenSandboxSnapshotLookupFailed = "OpenSandbox snapshot lookup failed for {!r}: {}";
}  // namespace texts

constexpr const char* kReadyState = "Ready";
constexpr const char* kFailedState = "Failed";
constexpr int kPageSize = 100;

// The client's types, looked up on this module at each use so that a test can spy on them.
Late SandboxManagerSync{"SandboxManagerSync"};
Late SnapshotFilter{"SnapshotFilter"};
Late list_snapshots_named{"list_snapshots_named"};

Bound sorted, created_at_key;

// The client's types as annotations, imported with the module (a missing client is reported there).
Bound config_sync_type;    // opensandbox.config.connection_sync.ConnectionConfigSync
Bound snapshot_info_type;  // opensandbox.models.sandboxes.SnapshotInfo
Bound manager_type;        // opensandbox.sync.manager.SandboxManagerSync
Bound snapshot_list_type{[] { return generic(list_type, {snapshot_info_type}); }};  // list[SnapshotInfo]

// `a == b` as Python evaluates it in a condition.
bool equals(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

// Appends to `matches` the records of every page whose name equals `name`, page after page
// until the server reports no next page. Any error ends the scan (the caller drops `matches`).
void scan_pages(py::handle manager, py::handle name, py::handle states, py::handle page_size, py::list& matches) {
  for (long page = 1;; ++page) {
    py::object filter = SnapshotFilter("states"_kw = states, "page_size"_kw = page_size, "page"_kw = page);
    py::object listing = call_method(manager, "list_snapshots"_n, filter);
    py::object infos = attr(listing, "snapshot_infos"_n);
    if (truthy(infos)) {
      for (py::handle info : infos) {
        if (equals(attr(info, "name"_n), name)) matches.append(info);
      }
    }
    py::object pagination = attr(listing, "pagination"_n);
    if (!truthy(pagination) || !truthy(attr(pagination, "has_next_page"_n))) return;
  }
}

constexpr Def list_named_def{"list_snapshots_named",
                             {arg("manager", manager_type), arg("name", str_type), kwonly("ready_only", bool_type),
                              kwonly("page_size", int_type, kPageSize)},
                             snapshot_list_type,
                             "List the snapshots named exactly `name`, newest first.\n\n"
                             "Pages through the server's listing (Ready snapshots only when `ready_only` is true). A\n"
                             "listing that fails is logged as a warning and gives an empty list."};
py::object list_named(Binds<list_named_def>, py::handle manager, py::handle name, py::handle ready_only,
                      py::handle page_size) {
  py::object states = py::none();
  if (truthy(ready_only)) states = py::list(py::make_tuple(py::str(kReadyState)));
  py::list matches;
  Outcome scanned = attempt_call([&] {
    scan_pages(manager, name, states, page_size, matches);
    return py::none();
  });
  if (!scanned) {
    logger.warning(texts::kOpenSandboxSnapshotLookupFailed, name, scanned.text());
    return py::list();
  }
  // Outside the guard: creation times that cannot be compared are the caller's to see.
  // sorted() is stable also in reverse, so equal times keep their listing order.
  return sorted(matches, "key"_kw = created_at_key, "reverse"_kw = true);
}

// The manager serves one lookup and owns a pooled connection: released on every way out.
// A failing close changes nothing about the lookup's answer.
void close_manager(py::handle manager) {
  attempt_call([&] { return call_method(manager, "close"_n); });
}

constexpr Def newest_ready_def{
    "newest_ready_snapshot_id",
    {arg("name", str_type), kwonly("connection_config", config_sync_type), kwonly("page_size", int_type, kPageSize)},
    or_none(str_type),
    "Return the id of the newest Ready snapshot named `name`, or None when there is none."};
py::object newest_ready(Binds<newest_ready_def>, py::handle name, py::handle connection_config, py::handle page_size) {
  py::object manager = call_method(SandboxManagerSync, "create"_n, "connection_config"_kw = connection_config);
  py::object found;
  try {
    found = list_snapshots_named(manager, name, "ready_only"_kw = true, "page_size"_kw = page_size);
  } VT_CATCH_ALL {
    py::error_already_set err = caught_error();
    close_manager(manager);
    throw err;
  }
  close_manager(manager);
  if (!truthy(found)) return py::none();
  return attr(found[py::int_(0)], "id"_n);
}

}  // namespace

VT_MODULE("OpenSandbox snapshot lookup by name, shared by the sandbox backend and the template builder.") {
  py::object filter;
  requiring(texts::kMissingClient, [&] {
    config_sync_type = import_from("opensandbox.config.connection_sync", "ConnectionConfigSync");
    filter = import_from("opensandbox.models.sandboxes", "SnapshotFilter");
    snapshot_info_type = import_from("opensandbox.models.sandboxes", "SnapshotInfo");
    manager_type = import_from("opensandbox.sync.manager", "SandboxManagerSync");
  });
  m.add("ConnectionConfigSync", config_sync_type.object());
  m.add("SnapshotFilter", filter);
  m.add("SnapshotInfo", snapshot_info_type.object());
  m.add("SandboxManagerSync", manager_type.object());
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  m.add("SNAPSHOT_READY_STATE", py::str(kReadyState));
  m.add("SNAPSHOT_FAILED_STATE", py::str(kFailedState));
  m.add("SNAPSHOT_LIST_PAGE_SIZE", py::int_(kPageSize));

  sorted = builtin("sorted");
  created_at_key = call_method(import("operator"), "attrgetter"_n, "created_at");

  m.def<list_named>();
  m.def<newest_ready>();
}
