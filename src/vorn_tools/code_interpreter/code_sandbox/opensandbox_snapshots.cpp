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
constexpr long kPageSize = 100;

// The client's types, looked up on this module at each use so that a test can spy on them.
Late SandboxManagerSync{"SandboxManagerSync"};
Late SnapshotFilter{"SnapshotFilter"};
Late list_snapshots_named{"list_snapshots_named"};

Bound sorted, created_at_key;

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

py::object list_named(ArgView& a) {
  py::handle name = a["name"];
  py::object states = py::none();
  if (truthy(a["ready_only"])) states = py::list(py::make_tuple(py::str(kReadyState)));
  py::list matches;
  Outcome scanned = attempt_call([&] {
    scan_pages(a["manager"], name, states, a["page_size"], matches);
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

py::object newest_ready(ArgView& a) {
  py::object manager = call_method(SandboxManagerSync, "create"_n, "connection_config"_kw = a["connection_config"]);
  py::object found;
  try {
    found = list_snapshots_named(manager, a["name"], "ready_only"_kw = true, "page_size"_kw = a["page_size"]);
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
  py::object sync_config, filter_t, info_t, manager_t;
  try {
    sync_config = import_from("opensandbox.config.connection_sync", "ConnectionConfigSync");
    filter_t = import_from("opensandbox.models.sandboxes", "SnapshotFilter");
    info_t = import_from("opensandbox.models.sandboxes", "SnapshotInfo");
    manager_t = import_from("opensandbox.sync.manager", "SandboxManagerSync");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) raise_from(PyExc_ImportError, texts::kMissingClient, e);
    throw;
  }
  m.add("ConnectionConfigSync", sync_config);
  m.add("SnapshotFilter", filter_t);
  m.add("SnapshotInfo", info_t);
  m.add("SandboxManagerSync", manager_t);
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));

  m.add("SNAPSHOT_READY_STATE", py::str(kReadyState));
  m.add("SNAPSHOT_FAILED_STATE", py::str(kFailedState));
  m.add("SNAPSHOT_LIST_PAGE_SIZE", py::int_(kPageSize));

  sorted = builtin("sorted");
  created_at_key = call_method(import("operator"), "attrgetter"_n, "created_at");

  py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");
  py::object page_size = py::int_(kPageSize);
  m.def({"list_snapshots_named",
         {legacy_arg("manager", manager_t), legacy_arg("name", str_t), legacy_kwonly("ready_only", bool_t),
          legacy_kwonly("page_size", int_t, page_size)},
         generic(builtin("list"), {info_t}),
         "List the snapshots named exactly `name`, newest first.\n\n"
         "Pages through the server's listing (Ready snapshots only when `ready_only` is true). A\n"
         "listing that fails is logged as a warning and gives an empty list."},
        list_named);
  m.def({"newest_ready_snapshot_id",
         {legacy_arg("name", str_t), legacy_kwonly("connection_config", sync_config), legacy_kwonly("page_size", int_t, page_size)},
         optional(str_t),
         "Return the id of the newest Ready snapshot named `name`, or None when there is none."},
        newest_ready);
}
