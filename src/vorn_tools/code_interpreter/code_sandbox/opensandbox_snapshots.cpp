// Snapshot lookup by name on an OpenSandbox server. The server names snapshots by generated
// ids and cannot filter its listing by name, so a name is resolved by paging through the
// whole listing (optionally Ready snapshots only), keeping exact name matches and taking the
// newest. Shared by the OpenSandbox backend (name -> id at start) and the OpenSandbox
// template builder. Blocking: it speaks through the synchronous client; callers on an event
// loop run it on a worker thread.
//
// A server that announces a next page on every page would hold the caller for ever: a lookup
// reads at most SNAPSHOT_LIST_MAX_PAGES pages and then fails with an error naming that bound.
// Resolving a name keeps only the newest match seen so far, never the pages. A worker thread
// cannot be stopped from outside, so the resolution takes an event that its caller sets when
// it no longer waits (cancelled): the lookup ends before its next page request.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingClient =
    "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install 'vorn-tools[opensandbox]'";
constexpr const char* kOpenSandboxSnapshotLookupFailed = "OpenSandbox snapshot lookup failed for {!r}: {}";
constexpr const char* kListingDidNotEnd =
    "OpenSandbox snapshot lookup for {!r} stopped: the server still announced a next page after {} pages "
    "(SNAPSHOT_LIST_MAX_PAGES)";
constexpr const char* kLookupCancelled = "OpenSandbox snapshot lookup for {!r} was cancelled";
}  // namespace texts

constexpr const char* kReadyState = "Ready";
constexpr const char* kFailedState = "Failed";
constexpr int kPageSize = 100;
// The most pages one lookup reads (the MCP loaders stop their listings at the same figure).
constexpr int kMaxPages = 1000;

// The client's types, looked up on this module at each use so that a test can spy on them.
Late SandboxManagerSync{"SandboxManagerSync"};
Late SnapshotFilter{"SnapshotFilter"};
Late SNAPSHOT_LIST_MAX_PAGES{"SNAPSHOT_LIST_MAX_PAGES"};  // a setting: read at each lookup

Bound sorted, created_at_key, CancelledError;

// The client's types as annotations, imported with the module (a missing client is reported there).
Bound config_sync_type;    // opensandbox.config.connection_sync.ConnectionConfigSync
Bound snapshot_info_type;  // opensandbox.models.sandboxes.SnapshotInfo
Bound manager_type;        // opensandbox.sync.manager.SandboxManagerSync
Bound snapshot_list_type{[] { return generic(list_type, {snapshot_info_type}); }};  // list[SnapshotInfo]
Bound event_type{[] { return import_from("threading", "Event"); }};                 // threading.Event

// `a == b` as Python evaluates it in a condition.
bool equals(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

// `a < b` as Python evaluates it in a condition.
bool less(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The page bound in force; the first page is always read.
long max_pages() {
  long n = PyLong_AsLong(SNAPSHOT_LIST_MAX_PAGES.get().ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n < 1 ? 1 : n;
}

[[noreturn]] void raise_listing_did_not_end(py::handle name, long pages) {
  raise_instance(call(PyExc_RuntimeError, py::str(texts::kListingDidNotEnd).format(name, pages)));
}

// Hands `keep` every record of every page whose name equals `name`, page after page until
// the server reports no next page; false when `pages` pages were read and the server still
// announced another. Before each request, a set `cancelled` event ends the scan with
// CancelledError. The listing's own errors end the scan too (the caller guards them).
template <class Keep>
bool scan_pages(py::handle manager, py::handle name, py::handle states, py::handle page_size, long pages,
                py::handle cancelled, Keep&& keep) {
  for (long page = 1;; ++page) {
    if (!cancelled.is_none() && truthy(call_method(cancelled, "is_set"_n))) {
      raise_instance(call(CancelledError, py::str(texts::kLookupCancelled).format(name)));
    }
    py::object filter = SnapshotFilter("states"_kw = states, "page_size"_kw = page_size, "page"_kw = page);
    py::object listing = call_method(manager, "list_snapshots"_n, filter);
    py::object infos = attr(listing, "snapshot_infos"_n);
    if (truthy(infos)) {
      for (py::handle info : infos) {
        if (equals(attr(info, "name"_n), name)) keep(info);
      }
    }
    py::object pagination = attr(listing, "pagination"_n);
    if (!truthy(pagination) || !truthy(attr(pagination, "has_next_page"_n))) return true;
    if (page >= pages) return false;
  }
}

py::object state_filter(bool ready_only) {
  if (!ready_only) return py::none();
  return py::list(py::make_tuple(py::str(kReadyState)));
}

constexpr Def list_named_def{"list_snapshots_named",
                             {arg("manager", manager_type), arg("name", str_type), kwonly("ready_only", bool_type),
                              kwonly("page_size", int_type, kPageSize)},
                             snapshot_list_type,
                             "List the snapshots named exactly `name`, newest first.\n\n"
                             "Pages through the server's listing (Ready snapshots only when `ready_only` is true). A\n"
                             "listing that fails is logged as a warning and gives an empty list; a listing still\n"
                             "announcing a next page after SNAPSHOT_LIST_MAX_PAGES pages raises RuntimeError."};
py::object list_named(Binds<list_named_def>, py::handle manager, py::handle name, py::handle ready_only,
                      py::handle page_size) {
  long pages = max_pages();
  py::object states = state_filter(truthy(ready_only));
  py::list matches;
  bool ended = false;
  Outcome scanned = attempt_call([&] {
    ended =
        scan_pages(manager, name, states, page_size, pages, py::none(), [&](py::handle info) { matches.append(info); });
    return py::none();
  });
  if (!scanned) {
    logger.warning(texts::kOpenSandboxSnapshotLookupFailed, name, scanned.text());
    return py::list();
  }
  if (!ended) raise_listing_did_not_end(name, pages);
  // Outside the guard: creation times that cannot be compared are the caller's to see.
  // sorted() is stable also in reverse, so equal times keep their listing order.
  return sorted(matches, "key"_kw = created_at_key, "reverse"_kw = true);
}

// The manager serves one lookup and owns a pooled connection: released on every way out.
// A failing close changes nothing about the lookup's answer.
void close_manager(py::handle manager) {
  attempt_call([&] { return call_method(manager, "close"_n); });
}

// The newest of the records it is shown, as the first record of the listing sorted newest
// first would be (a later record replaces it only when strictly newer). Every record's
// creation time is read, as the sort reads it; the first failure to read or compare one is
// kept, and is the lookup's error once the listing has been read without failing.
struct Newest {
  py::object record = py::none(), created_at;
  Caught order_error;
  void see(py::handle info) {
    if (order_error) return;
    try {
      py::object at = attr(info, "created_at"_n);
      if (record.is_none() || less(created_at, at)) {
        record = py::reinterpret_borrow<py::object>(info);
        created_at = at;
      }
    } VT_CATCH_ALL {
      order_error = caught_exception();
      record = py::none();
      created_at = py::object();
    }
  }
};

// The id of the newest Ready snapshot named `name`, read with `manager`; None when there is
// none or the listing failed (with a warning).
py::object newest_ready_id(py::handle manager, py::handle name, py::handle page_size, py::handle cancelled) {
  long pages = max_pages();
  py::object states = state_filter(true);
  Newest newest;
  bool ended = false;
  Outcome scanned = attempt_call([&] {
    ended = scan_pages(manager, name, states, page_size, pages, cancelled, [&](py::handle info) { newest.see(info); });
    return py::none();
  });
  if (!scanned) {
    logger.warning(texts::kOpenSandboxSnapshotLookupFailed, name, scanned.text());
    return py::none();
  }
  if (!ended) raise_listing_did_not_end(name, pages);
  if (newest.order_error) newest.order_error.rethrow();
  if (newest.record.is_none()) return py::none();
  return attr(newest.record, "id"_n);
}

constexpr Def newest_ready_def{
    "newest_ready_snapshot_id",
    {arg("name", str_type), kwonly("connection_config", config_sync_type), kwonly("page_size", int_type, kPageSize),
     kwonly("cancelled", or_none(event_type), None)},
    or_none(str_type),
    "Return the id of the newest Ready snapshot named `name`, or None when there is none.\n\n"
    "A listing that fails is logged as a warning and gives None; a listing still announcing a\n"
    "next page after SNAPSHOT_LIST_MAX_PAGES pages raises RuntimeError. When `cancelled` is set\n"
    "(by a caller that no longer waits), the lookup raises CancelledError before its next page."};
py::object newest_ready(Binds<newest_ready_def>, py::handle name, py::handle connection_config, py::handle page_size,
                        py::handle cancelled) {
  py::object manager = call_method(SandboxManagerSync, "create"_n, "connection_config"_kw = connection_config);
  py::object found;
  try {
    found = newest_ready_id(manager, name, page_size, cancelled);
  } VT_CATCH_ALL {
    Handled error = caught_error();
    close_manager(manager);
    error.rethrow();
  }
  close_manager(manager);
  return found;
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
  m.add("SNAPSHOT_LIST_MAX_PAGES", py::int_(kMaxPages));

  sorted = builtin("sorted");
  created_at_key = call_method(import("operator"), "attrgetter"_n, "created_at");
  CancelledError = import_from("asyncio", "CancelledError");

  m.def<list_named>();
  m.def<newest_ready>();
}
