// The OpenSandbox template builder. A template is a persistent snapshot named after the
// template id: a disposable build sandbox starts from the spec's image (with a basic
// registry login made from the credentials), the packages are installed into it, it is
// captured, and the builder polls until the snapshot is Ready; a successful build then deletes
// the older snapshots of the name. Everything blocks the calling thread.
#include "../code_sandbox/constants.hpp"
#include "../code_sandbox/opensandbox_snapshots.hpp"
#include "models.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_sandbox::config_sync_type;
using vt::code_sandbox::default_domain;
using vt::code_sandbox::default_protocol;
using vt::code_sandbox::default_ready_timeout;
using vt::code_sandbox::manager_type;
using vt::code_sandbox::snapshot_list_type;
using vt::code_template::kModels;
using vt::code_template::registry_auth_type;
using vt::code_template::template_spec_type;

namespace {

Logger logger("vorn_tools.code_interpreter.code_template.opensandbox_template_builder");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingClient =
    "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: pip install 'vorn-tools[opensandbox]'";
constexpr const char* kAuthRequiresImage = "registry_auth requires 'image' (the registry reference it authenticates)";
constexpr const char* kOpenSandboxSnapshotLookupFailed = "OpenSandbox snapshot lookup failed for {!r}: {}";
constexpr const char* kInstallingPackagesIntoOpenSandbox = "Installing packages into OpenSandbox build sandbox: {}";
constexpr const char* kOpenSandboxGetSnapshotFailed = "OpenSandbox get_snapshot failed for {}: {}";
constexpr const char* kOpenSandboxSnapshotFailed = "OpenSandbox snapshot {} failed: {}";
constexpr const char* kOpenSandboxSnapshotNotReady = "OpenSandbox snapshot {} not Ready within {}s";
constexpr const char* kDeletedOldOpenSandboxSnapshot = "Deleted old OpenSandbox snapshot {} (name={})";
constexpr const char* kFailedToDeleteOldSnapshot = "Failed to delete old snapshot {}: {}";
constexpr const char* kOpenSandboxSnapshotCleanupFailed = "OpenSandbox snapshot cleanup failed for {!r}: {}";
constexpr const char* kErrorKillingBuildSandbox = "Error killing build sandbox: {}";
constexpr const char* kErrorClosingBuildSandbox = "Error closing build sandbox: {}";
constexpr const char* kOpenSandboxTemplateBuilderIgnoresSpecDockerfile =
    "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages";
constexpr const char* kOpenSandboxSnapshotBuildFailed = "OpenSandbox snapshot build failed for {!r}: {}";
constexpr const char* kOpenSandboxSnapshotBuiltName = "OpenSandbox snapshot built: name={} id={}";
constexpr const char* kUnsupportedRegistryAuth = "Unsupported registry auth: {}";
constexpr const char* kPipInstallFailed = "pip install failed: ";
constexpr const char* kSnapshotBuildFailed = "snapshot build failed: ";
constexpr const char* kSnapshotNotReady = "snapshot {} did not reach '{}' state";
}  // namespace texts

// Default for `snapshot_poll_interval`, also exported as `_SNAPSHOT_POLL_INTERVAL_SECONDS`. With
// the 180 s default timeout, a wait makes at most about 180 / 2 = 90 polls, fewer when each
// `get_snapshot` call itself takes time.
constexpr double kPollIntervalSeconds = 2.0;
// Default for `snapshot_ready_timeout`, in seconds, measured on the monotonic clock by
// `_wait_until_ready` and exported as `_SNAPSHOT_READY_TIMEOUT_SECONDS`.
constexpr int kSnapshotReadyTimeoutSeconds = 180;

// The OpenSandbox client classes and the clock are read from the module at each use, so a
// test can stand in for them.
Late ConnectionConfigSync{"ConnectionConfigSync"};
Late SandboxImageAuth{"SandboxImageAuth"};
Late SandboxImageSpec{"SandboxImageSpec"};
Late SandboxManagerSync{"SandboxManagerSync"};
Late SandboxSync{"SandboxSync"};
Late time_module{"time"};

// These are filled once in the module body below, so none of the helpers that read them can run
// before the module has finished importing.
Bound timedelta, shlex_quote, b64decode;
Bound Config, SNAPSHOT_READY_STATE, SNAPSHOT_FAILED_STATE, list_snapshots_named;
Bound BasicAuth, AwsAuth, GcpAuth, TemplateBuildResult, TemplateBuildStatus, SandboxProvider;

// The annotations and defaults of the signatures below.
constexpr const char* kSandboxModels = "opensandbox.models.sandboxes";
Bound text_pair_type{[] { return generic(tuple_type, {str_type, str_type}); }};                  // tuple[str, str]
Bound sandbox_sync_type{[] { return import_from("opensandbox.sync.sandbox", "SandboxSync"); }};  // SandboxSync
// str | SandboxImageSpec
Bound image_arg_type{[] { return union_of({str_type, import_from(kSandboxModels, "SandboxImageSpec")}); }};

// Converts a plain count of seconds into the `timedelta` the client's timeouts take. For example,
// a `ready_timeout` of 30 becomes `timedelta(seconds=30)`.
py::object seconds(py::handle n) { return timedelta("seconds"_kw = n); }

// Execution and snapshot records may lack optional attributes. Reading them with a None default
// keeps a missing field from raising `AttributeError` in the middle of a build.
py::object attr_or_none(py::handle o, py::handle name) { return py::getattr(o, name, py::none()); }

// Every manager owns a pooled HTTP transport: release it when the operation that made it is
// done, whichever way it ends. The client's close logs its own failures and never raises.
auto closing(py::handle manager) {
  // The lambda captures only a handle. Every caller declares the manager object before this guard,
  // so the guard is destroyed first and `close` runs while the manager is still held.
  return Defer([manager] { call_method(manager, "close"_n); });
}

// ------------------------------------------------------------------ settings and lookup

constexpr Def init_def{
    "__init__",
    {arg("self"), kwonly("api_key", or_none(str_type), None), kwonly("domain", str_type, default_domain),
     kwonly("protocol", str_type, default_protocol), kwonly("use_server_proxy", bool_type, false),
     kwonly("ready_timeout", int_type, default_ready_timeout),
     kwonly("snapshot_ready_timeout", int_type, kSnapshotReadyTimeoutSeconds),
     kwonly("snapshot_poll_interval", float_type, kPollIntervalSeconds)},
    None,
    "Store the server's connection settings and the build's time limits."};
// Only stores the settings. Nothing connects here: each method builds a fresh config and manager
// from these attributes on every call, so changing them takes effect on the next operation.
// `ready_timeout` serves both as the HTTP request timeout and as the sandbox readiness limit.
py::object init(Binds<init_def>, py::handle self, py::handle api_key, py::handle domain, py::handle protocol,
                py::handle use_server_proxy, py::handle ready_timeout, py::handle snapshot_ready_timeout,
                py::handle snapshot_poll_interval) {
  set_attr(self, "_api_key"_n, api_key);
  set_attr(self, "_domain"_n, domain);
  set_attr(self, "_protocol"_n, protocol);
  set_attr(self, "_use_server_proxy"_n, use_server_proxy);
  set_attr(self, "_ready_timeout"_n, ready_timeout);
  set_attr(self, "_snapshot_ready_timeout"_n, snapshot_ready_timeout);
  set_attr(self, "_snapshot_poll_interval"_n, snapshot_poll_interval);
  return py::none();
}

constexpr Def provider_def{"provider", {arg("self")}, SandboxProvider, "The OpenSandbox provider."};
// The base class's `_make_ref` reads this property to tag every `TemplateRef` this builder hands
// out.
py::object provider(Binds<provider_def>, py::handle self) { return attr(SandboxProvider, "OPENSANDBOX"_n); }

constexpr Def supports_build_def{
    "supports_build", {arg("self")}, bool_type, "OpenSandbox builds templates (snapshots)."};
// Always True, so `build` results are expected to carry a reusable reference.
py::object supports_build(Binds<supports_build_def>, py::handle self) { return py::bool_(true); }

constexpr Def is_usable_def{"is_usable",
                            {arg("self"), arg("template_id", str_type)},
                            bool_type,
                            "Whether a Ready snapshot of this name exists."};
py::object is_usable(Binds<is_usable_def>, py::handle self, py::handle template_id) {
  // The base class's `_resolve_ref` asks `is_usable`. Here the direction is reversed:
  // `_resolve_ref` queries the server itself, so the two overrides never call each other in a
  // loop.
  return py::bool_(!call_method(self, "_resolve_ref"_n, template_id).is_none());
}

constexpr Def resolve_ref_def{"_resolve_ref",
                              {arg("self"), arg("template_id", str_type)},
                              or_none(str_type),
                              "The template id when a Ready snapshot of that name exists, else None."};
py::object resolve_ref(Binds<resolve_ref_def>, py::handle self, py::handle template_id) {
  // `ready_only` keeps a snapshot that is still being made, or one that failed, from counting as
  // usable. Because a failed lookup yields an empty list, a server error reads as "not usable",
  // which makes `ensure` try a build.
  py::object ready = call_method(self, "_snapshots_named"_n, template_id, "ready_only"_kw = true);
  // The reference is the template id, which is also the snapshot name. This is the same value
  // `build` passes to `_make_ref`, so both paths hand out identical references.
  if (truthy(ready)) return owned(template_id);
  return py::none();
}

constexpr Def snapshots_named_def{"_snapshots_named",
                                  {arg("self"), arg("name", str_type), kwonly("ready_only", bool_type)},
                                  snapshot_list_type,
                                  "The snapshots of exactly this name, newest first; empty after a failed lookup."};
py::object snapshots_named(Binds<snapshots_named_def>, py::handle self, py::handle name, py::handle ready_only) {
  // Creating the manager happens inside the attempt too, so connection errors also end in the
  // empty list. The manager is closed before the attempt returns.
  Outcome found = attempt_call([&] {
    py::object manager = call_method(self, "_manager"_n);
    auto release = closing(manager);
    return list_snapshots_named(manager, name, "ready_only"_kw = ready_only);
  });
  if (!found) {
    logger.warning(texts::kOpenSandboxSnapshotLookupFailed, name, found.text());
    return py::list();
  }
  return found.value;
}

constexpr Def connection_config_def{
    "_connection_config", {arg("self")}, config_sync_type, "Fresh connection settings for the builder's server."};
py::object connection_config(Binds<connection_config_def>, py::handle self) {
  // A new config on each call, built from the stored settings. The request timeout is derived from
  // `_ready_timeout`.
  return ConnectionConfigSync("domain"_kw = attr(self, "_domain"_n), "protocol"_kw = attr(self, "_protocol"_n),
                              "api_key"_kw = attr(self, "_api_key"_n),
                              "request_timeout"_kw = seconds(attr(self, "_ready_timeout"_n)),
                              "use_server_proxy"_kw = attr(self, "_use_server_proxy"_n));
}

constexpr Def manager_def{"_manager", {arg("self")}, manager_type, "A new snapshot manager on the builder's server."};
py::object manager(Binds<manager_def>, py::handle self) {
  // Every call makes a new manager with its own transport. Each caller must close it, which the
  // callers here do through `closing`.
  return call_method(SandboxManagerSync, "create"_n,
                     "connection_config"_kw = call_method(self, "_connection_config"_n));
}

constexpr Def failed_def{"_failed",
                         {arg("self"), arg("detail", str_type), kwonly("logs", str_type, "")},
                         TemplateBuildResult,
                         "A FAILED result without a reference."};
py::object failed(Binds<failed_def>, py::handle self, py::handle detail, py::handle logs) {
  // `logs` defaults to "", so a failure that occurs before any install output still yields a
  // string log.
  return TemplateBuildResult("status"_kw = attr(TemplateBuildStatus, "FAILED"_n), "template_ref"_kw = py::none(),
                             "detail"_kw = detail, "logs"_kw = logs);
}

// ------------------------------------------------------------------ image and registry login

// Credentials authenticate the pull of `image` and nothing else: without an image reference
// they would go with the legacy base or the public default image, toward another registry.
constexpr Def image_arg_def{
    "_image_arg",
    {arg("self"), arg("spec", template_spec_type)},
    image_arg_type,
    "The image the build sandbox starts from, with a basic registry login when there are credentials."};
// The image is chosen in this order: `spec.image`, then `spec.base_template`, then
// `Config.DEFAULT_IMAGE`. For example, with image "" and base_template "py-base", the result is
// the plain string "py-base". `build` calls this before its try block, so the ValueError raised
// here escapes `build`; `ensure` then turns it into a FAILED result.
py::object image_arg(Binds<image_arg_def>, py::handle self, py::handle spec) {
  py::object reference = attr(spec, "image"_n);
  py::object auth = attr(spec, "registry_auth"_n);
  if (!truthy(reference)) {
    if (!auth.is_none()) raise(PyExc_ValueError, texts::kAuthRequiresImage);
    reference = attr(spec, "base_template"_n);
    if (!truthy(reference)) reference = attr(Config, "DEFAULT_IMAGE"_n);
  }
  // Without credentials the result is a plain string. With credentials it is a `SandboxImageSpec`
  // that carries the login, and `SandboxSync.create` accepts either form.
  if (auth.is_none()) return reference;
  // `unpack<2>` requires exactly two items, so any override of `_to_basic_credentials` must return
  // a pair.
  auto [username, password] = unpack<2>(call_method(self, "_to_basic_credentials"_n, auth));
  return SandboxImageSpec("image"_kw = reference,
                          "auth"_kw = SandboxImageAuth("username"_kw = username, "password"_kw = password));
}

constexpr Def to_basic_credentials_def{"_to_basic_credentials",
                                       {arg("self"), arg("auth", registry_auth_type)},
                                       text_pair_type,
                                       "The (user name, password) login for registry credentials."};
py::object to_basic_credentials(Binds<to_basic_credentials_def>, py::handle self, py::handle auth) {
  // The auth kinds are checked in the order basic, AWS, GCP. Any other `RegistryAuth` subclass
  // ends in the ValueError below, which names the subclass.
  if (py::isinstance(auth, BasicAuth)) {
    py::object username = attr(auth, "username"_n);
    // The password is obtained through `reveal_password` rather than read as a plain attribute.
    return py::make_tuple(username, call_method(auth, "reveal_password"_n));
  }
  // The static method is called through `self`, so a subclass or test can replace how ECR logins
  // are minted.
  if (py::isinstance(auth, AwsAuth)) return call_method(self, "_ecr_credentials"_n, auth);
  if (py::isinstance(auth, GcpAuth)) {
    // A GCP login uses the literal user name "_json_key" with the resolved service-account JSON as
    // the password.
    return py::make_tuple("_json_key", call_method(auth, "resolved_service_account_json"_n));
  }
  raise(PyExc_ValueError, py::str(texts::kUnsupportedRegistryAuth).format(attr(py::type::of(auth), "__name__"_n)));
}

// ECR hands out a short-lived basic login: base64 of "user:password". It only has to
// outlive this build's one pull, so nothing is cached.
constexpr Def ecr_credentials_def{"_ecr_credentials",
                                  {arg("auth", AwsAuth)},
                                  text_pair_type,
                                  "A basic login for AWS ECR, minted from an authorization token."};
py::object ecr_credentials(Binds<ecr_credentials_def>, py::handle auth) {
  // boto3 is imported only when this runs, so only builds that use `AwsAuth` need it installed.
  py::object client = call_method(
      import("boto3"), "client"_n, "ecr", "aws_access_key_id"_kw = attr(auth, "access_key_id"_n),
      "aws_secret_access_key"_kw = call_method(auth, "reveal_secret_key"_n), "region_name"_kw = attr(auth, "region"_n));
  // The token request is wrapped so that the client's close below runs whether or not the request
  // failed. The close's own error is discarded, and a request error is then re-raised unchanged.
  Outcome reply = attempt_call([&] { return call_method(client, "get_authorization_token"_n); });
  attempt_call([&] { return call_method(client, "close"_n); });  // its connection pool; the client is not reused
  if (!reply) reply.rethrow();
  // Only the first authorization entry is used.
  py::object token = reply.value["authorizationData"][py::int_(0)]["authorizationToken"];
  py::object text = call_method(b64decode(token), "decode"_n, "utf-8");
  // Splitting at most once keeps any colon inside the password. For example, "AWS:ab:cd" gives
  // ("AWS", "ab:cd"). Text without a colon yields a single item, and the unpack then fails.
  auto [username, password] = unpack<2>(call_method(text, "split"_n, ":", 1));
  return py::make_tuple(username, password);
}

// ------------------------------------------------------------------ package installation

py::object execution_texts(py::handle logs, py::handle stream) {
  // Each message's text has its trailing newlines stripped before the messages are joined. For
  // example, messages "a\n" and "b" give "a\nb". Missing logs, a missing stream, or an empty
  // stream all give "".
  py::object messages = py::none();
  if (!logs.is_none()) messages = attr_or_none(logs, stream);
  py::list lines;
  if (truthy(messages)) {
    for (py::handle message : messages) lines.append(call_method(attr(message, "text"_n), "rstrip"_n, "\n"));
  }
  return call_method(py::str("\n"), "join"_n, lines);
}

constexpr Def execution_output_def{"_execution_output",
                                   {arg("execution", any_type)},
                                   text_pair_type,
                                   "The stdout and stderr texts of a command's execution record."};
py::object execution_output(Binds<execution_output_def>, py::handle execution) {
  // Static, and the record's `logs` may be absent, in which case both texts come out as "".
  py::object logs = attr_or_none(execution, "logs"_n);
  return py::make_tuple(execution_texts(logs, "stdout"_n), execution_texts(logs, "stderr"_n));
}

constexpr Def install_packages_def{
    "_install_packages",
    {arg("self"), arg("sandbox", sandbox_sync_type), arg("packages", str_list_type)},
    str_type,
    "Install packages into the build sandbox with one pip command; the output is the build log."};
py::object install_packages(Binds<install_packages_def>, py::handle self, py::handle sandbox, py::handle packages) {
  py::list quoted;
  // Each package is shell-quoted, so a requirement such as `numpy>=1.26` becomes `'numpy>=1.26'`
  // and is not read by the shell as an output redirect.
  for (py::handle package : packages) quoted.append(shlex_quote(package));
  py::object words = call_method(py::str(" "), "join"_n, quoted);
  logger.info(texts::kInstallingPackagesIntoOpenSandbox, words);
  // All packages go into a single pip run, so one bad package fails the whole install.
  py::object execution = call_method(attr(sandbox, "commands"_n), "run"_n, py::str("pip install -q ") + words);
  auto [out, err] = unpack<2>(call_method(self, "_execution_output"_n, execution));

  py::object error = attr_or_none(execution, "error"_n);
  py::object exit_code = attr_or_none(execution, "exit_code"_n);
  // Any one of three signals marks a failure: an error object, a nonzero exit code, or `success`
  // being exactly False. An absent `exit_code` or `success` does not count as failure.
  bool failed = truthy(error) || (!exit_code.is_none() && exit_code.not_equal(py::int_(0))) ||
                attr_or_none(execution, "success"_n).is(py::bool_(false));
  if (failed) {
    // The error message prefers stderr, then the error object's text, and falls back to stdout.
    py::object why = out;
    if (truthy(err)) {
      why = err;
    } else if (truthy(error)) {
      why = py::str(error);
    }
    raise(PyExc_RuntimeError, py::str(texts::kPipInstallFailed) + why);
  }
  // On success, stdout and stderr are joined with a newline, skipping empty parts. The result
  // becomes the build result's `logs`.
  py::list parts;
  for (py::handle text : {py::handle(out), py::handle(err)}) {
    if (truthy(text)) parts.append(text);
  }
  return call_method(py::str("\n"), "join"_n, parts);
}

// ------------------------------------------------------------------ snapshot build

// The state a snapshot record reports; "" when it has no status.
py::object snapshot_state(py::handle snapshot) {
  // A record without a status yields "", which matches neither terminal state, so `in_progress`
  // treats it as still being made.
  py::object status = attr(snapshot, "status"_n);
  if (!truthy(status)) return py::str("");
  return attr(status, "state"_n);
}

// A snapshot neither Ready nor Failed is still being made, by a build that is waiting for it.
bool in_progress(py::handle snapshot) {
  py::object state = snapshot_state(snapshot);
  return !state.equal(SNAPSHOT_READY_STATE) && !state.equal(SNAPSHOT_FAILED_STATE);
}

constexpr Def wait_until_ready_def{
    "_wait_until_ready",
    {arg("self"), arg("snapshot_id", str_type)},
    bool_type,
    "Poll the snapshot until it is Ready (True), or Failed, unreadable or late (False)."};
py::object wait_until_ready(Binds<wait_until_ready_def>, py::handle self, py::handle snapshot_id) {
  // A single manager serves the whole polling loop and is closed on every return path.
  py::object manager = call_method(self, "_manager"_n);
  auto release = closing(manager);
  // The clock is read through the module's `time` entry on each call, so a test can substitute a
  // fake clock and sleep.
  py::object clock = attr(time_module, "monotonic"_n);
  py::object timeout = attr(self, "_snapshot_ready_timeout"_n);
  // For example, if monotonic reads 1000.0 and the timeout is 180, polling stops once the clock
  // reaches 1180.0.
  py::object deadline = clock() + timeout;
  while (clock() < deadline) {
    // A single failed `get_snapshot` ends the wait with False; it is not retried.
    Outcome record = attempt_call([&] { return call_method(manager, "get_snapshot"_n, snapshot_id); });
    if (!record) {
      logger.warning(texts::kOpenSandboxGetSnapshotFailed, snapshot_id, record.text());
      return py::bool_(false);
    }
    py::object state = snapshot_state(record.value);
    if (state.equal(SNAPSHOT_READY_STATE)) return py::bool_(true);
    if (state.equal(SNAPSHOT_FAILED_STATE)) {
      logger.warning(texts::kOpenSandboxSnapshotFailed, snapshot_id, attr(attr(record.value, "status"_n), "message"_n));
      return py::bool_(false);
    }
    // The loop sleeps only after a non-terminal state. The last sleep can carry the loop past the
    // deadline by up to one interval before the loop ends.
    call_method(time_module, "sleep"_n, attr(self, "_snapshot_poll_interval"_n));
  }
  logger.warning(texts::kOpenSandboxSnapshotNotReady, snapshot_id, timeout);
  return py::bool_(false);
}

// Builds of one name may overlap: each deletes only what is older than the snapshot it keeps,
// and leaves alone what another build is still making (that build settles it when it ends).
// So the newest snapshot of the name always stays, and with it every reference handed out.
constexpr Def replace_older_snapshots_def{
    "_replace_older_snapshots",
    {arg("self"), arg("name", str_type), kwonly("keep_id", str_type)},
    None,
    "Delete the snapshots of the name older than the kept one, best effort; those still being made\n"
    "are left to the build that makes them."};
// Deletion is best effort: nothing here raises, so a successful build is never turned into a
// failure by its cleanup.
py::object replace_older_snapshots(Binds<replace_older_snapshots_def>, py::handle self, py::handle name,
                                   py::handle keep_id) {
  Outcome done = attempt_call([&] {
    py::object manager = call_method(self, "_manager"_n);
    auto release = closing(manager);
    // `_snapshots_named` opens its own manager and turns a lookup error into an empty list. In
    // that case nothing is matched and nothing is deleted. The outer manager is used only for the
    // deletions.
    py::object snapshots = call_method(self, "_snapshots_named"_n, name, "ready_only"_kw = false);
    py::object kept = py::none();
    for (py::handle snapshot : snapshots) {
      if (keep_id.equal(attr(snapshot, "id"_n))) kept = py::reinterpret_borrow<py::object>(snapshot);
    }
    if (kept.is_none()) return py::none();  // not listed: nothing is known to be older
    py::object kept_at = attr(kept, "created_at"_n);
    for (py::handle snapshot : snapshots) {
      py::object id = attr(snapshot, "id"_n), created_at = attr(snapshot, "created_at"_n);
      // A snapshot is skipped if it is the kept one, if it was created at the same time as or
      // after the kept one, or if it is still in progress. For example, if the kept snapshot was
      // created at t=5, a Ready snapshot from t=3 is deleted, while one from t=7 made by a
      // concurrent build stays.
      if (id.equal(keep_id) || !(created_at < kept_at) || in_progress(snapshot)) continue;
      // Each deletion is attempted on its own, so one failure is logged and the loop continues
      // with the rest.
      Outcome deleted = attempt_call([&] {
        call_method(manager, "delete_snapshot"_n, id);
        logger.info(texts::kDeletedOldOpenSandboxSnapshot, id, name);
        return py::none();
      });
      if (!deleted) logger.warning(texts::kFailedToDeleteOldSnapshot, id, deleted.text());
    }
    return py::none();
  });
  // This catches failures outside the per-snapshot deletions, such as manager creation.
  if (!done) logger.warning(texts::kOpenSandboxSnapshotCleanupFailed, name, done.text());
  return py::none();
}

constexpr Def dispose_build_sandbox_def{"_dispose_build_sandbox",
                                        {arg("sandbox", or_none(sandbox_sync_type))},
                                        None,
                                        "Kill and close the build sandbox, best effort."};
// Static. The sandbox is None when `SandboxSync.create` itself raised. Kill and close are
// attempted separately, so close still runs after a failed kill.
py::object dispose_build_sandbox(Binds<dispose_build_sandbox_def>, py::handle sandbox) {
  if (sandbox.is_none()) return py::none();
  Outcome killed = attempt_call([&] { return call_method(sandbox, "kill"_n); });
  if (!killed) logger.warning(texts::kErrorKillingBuildSandbox, killed.text());
  Outcome closed = attempt_call([&] { return call_method(sandbox, "close"_n); });
  if (!closed) logger.warning(texts::kErrorClosingBuildSandbox, closed.text());
  return py::none();
}

// The build sandbox runs the client's readiness check (endpoints, then execd's ping) within
// `ready_timeout`, so the install never reaches a sandbox that cannot answer yet; a start that
// does not become ready in time is ended by the client itself.
py::object start_build_sandbox(py::handle self, py::handle image) {
  // `image` is either a string or a `SandboxImageSpec` from `_image_arg`.
  return call_method(SandboxSync, "create"_n, image, "connection_config"_kw = call_method(self, "_connection_config"_n),
                     "ready_timeout"_kw = seconds(attr(self, "_ready_timeout"_n)), "skip_health_check"_kw = false);
}

constexpr Def build_def{"build",
                        {arg("self"), arg("spec", template_spec_type)},
                        TemplateBuildResult,
                        "Build a snapshot named after the template id from the image and packages."};
// The steps run in this order: resolve the image, start the sandbox, install packages, capture a
// snapshot named after the template id, wait for Ready, then delete older snapshots. Each failure
// along the way ends in a FAILED result, except the image check, which raises.
py::object build(Binds<build_def>, py::handle self, py::handle spec) {
  // Read from the instance's fields: the deprecated field's own getter would warn every host,
  // including those that never set it.
  if (truthy(call_method(attr(spec, "__dict__"_n), "get"_n, "dockerfile"_n))) {
    logger.info(texts::kOpenSandboxTemplateBuilderIgnoresSpecDockerfile);
  }
  py::object image = call_method(self, "_image_arg"_n, spec);

  // `logs` is declared outside the block so that a failure after the install, such as during
  // snapshot creation or waiting, still reports the install output. An install failure itself
  // leaves `logs` at "", because its output goes into the error text instead.
  py::object logs = py::str(""), snapshot_id, ready;
  {
    // The sandbox stays None until the start returns, so disposal does nothing when the start
    // itself failed.
    py::object sandbox = py::none();
    // The snapshot does not depend on the sandbox: the sandbox goes first, however the steps
    // that use it end.
    Defer dispose([&] { call_method(self, "_dispose_build_sandbox"_n, sandbox); });
    try {
      sandbox = start_build_sandbox(self, image);
      py::object packages = attr(spec, "packages"_n);
      if (truthy(packages)) logs = call_method(self, "_install_packages"_n, sandbox, packages);
      snapshot_id = attr(call_method(sandbox, "create_snapshot"_n, "name"_kw = attr(spec, "template_id"_n)), "id"_n);
      // This blocks for up to `snapshot_ready_timeout`, polling every `snapshot_poll_interval`.
      ready = call_method(self, "_wait_until_ready"_n, snapshot_id);
    } VT_CATCH_ALL {
      Handled error = caught_exception();
      logger.warning(texts::kOpenSandboxSnapshotBuildFailed, attr(spec, "template_id"_n), error.text());
      return call_method(self, "_failed"_n, py::str(texts::kSnapshotBuildFailed) + error.text(), "logs"_kw = logs);
    }
  }
  // A snapshot that is not Ready is left in place, and older snapshots are not deleted, so the
  // previous template stays usable.
  if (!truthy(ready)) {
    return call_method(self, "_failed"_n, py::str(texts::kSnapshotNotReady).format(snapshot_id, SNAPSHOT_READY_STATE),
                       "logs"_kw = logs);
  }

  py::object template_id = attr(spec, "template_id"_n);
  // Cleanup runs only after the new snapshot is Ready, so a build that fails never removes the
  // snapshot already in use.
  call_method(self, "_replace_older_snapshots"_n, template_id, "keep_id"_kw = snapshot_id);
  logger.info(texts::kOpenSandboxSnapshotBuiltName, template_id, snapshot_id);
  // The reference value is the template id, made by the base class's `_make_ref` and tagged with
  // this builder's provider.
  return TemplateBuildResult("status"_kw = attr(TemplateBuildStatus, "SUCCESS"_n),
                             "template_ref"_kw = call_method(self, "_make_ref"_n, template_id), "logs"_kw = logs);
}

// ------------------------------------------------------------------ module

void import_client(Module& m) {
  requiring(texts::kMissingClient, [&] {
    // Each client class is added under the name that the matching `Late` entry reads, so replacing
    // the module attribute replaces what the builder uses.
    m.add("ConnectionConfigSync", import_from("opensandbox.config.connection_sync", "ConnectionConfigSync"));
    m.add("SandboxImageAuth", import_from(kSandboxModels, "SandboxImageAuth"));
    m.add("SandboxImageSpec", import_from(kSandboxModels, "SandboxImageSpec"));
    m.add("SnapshotInfo", import_from(kSandboxModels, "SnapshotInfo"));
    m.add("SandboxManagerSync", import_from("opensandbox.sync.manager", "SandboxManagerSync"));
    m.add("SandboxSync", import_from("opensandbox.sync.sandbox", "SandboxSync"));
  });
}

}  // namespace

// The module body fills the `Bound` globals before the class is built, and importing
// `BaseTemplateBuilder` loads the base module first.
VT_MODULE("OpenSandbox template builder: templates as snapshots of a prepared build sandbox.") {
  m.add("logging", import("logging"));
  m.add("shlex", import("shlex"));
  m.add("time", import("time"));
  timedelta = import_from("datetime", "timedelta");
  m.add("timedelta", timedelta.object());
  shlex_quote = import_from("shlex", "quote");
  b64decode = import_from("base64", "b64decode");

  import_client(m);

  Config = import_from("vorn_tools.code_interpreter.code_sandbox.constants", "OpenSandboxConfig");
  m.add("Config", Config.object());
  const char* snapshots = "vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots";
  SNAPSHOT_FAILED_STATE = import_from(snapshots, "SNAPSHOT_FAILED_STATE");
  SNAPSHOT_READY_STATE = import_from(snapshots, "SNAPSHOT_READY_STATE");
  list_snapshots_named = import_from(snapshots, "list_snapshots_named");
  m.add("SNAPSHOT_FAILED_STATE", SNAPSHOT_FAILED_STATE.object());
  m.add("SNAPSHOT_READY_STATE", SNAPSHOT_READY_STATE.object());
  m.add("list_snapshots_named", list_snapshots_named.object());

  AwsAuth = import_from(kModels, "AwsAuth");
  BasicAuth = import_from(kModels, "BasicAuth");
  GcpAuth = import_from(kModels, "GcpAuth");
  py::object registry_auth = import_from(kModels, "RegistryAuth");
  SandboxProvider = import_from(kModels, "SandboxProvider");
  TemplateBuildResult = import_from(kModels, "TemplateBuildResult");
  TemplateBuildStatus = import_from(kModels, "TemplateBuildStatus");
  py::object template_spec = import_from(kModels, "TemplateSpec");
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  m.add("AwsAuth", AwsAuth.object());
  m.add("BasicAuth", BasicAuth.object());
  m.add("GcpAuth", GcpAuth.object());
  m.add("RegistryAuth", registry_auth);
  m.add("SandboxProvider", SandboxProvider.object());
  m.add("TemplateBuildResult", TemplateBuildResult.object());
  m.add("TemplateBuildStatus", TemplateBuildStatus.object());
  m.add("TemplateSpec", template_spec);
  m.add("BaseTemplateBuilder", base);

  m.add("logger", logger.object());
  // These mirror the constructor defaults. Changing the exported values does not change those
  // defaults.
  m.add("_SNAPSHOT_POLL_INTERVAL_SECONDS", py::float_(kPollIntervalSeconds));
  m.add("_SNAPSHOT_READY_TIMEOUT_SECONDS", py::int_(kSnapshotReadyTimeoutSeconds));

  // The class subclasses the imported `BaseTemplateBuilder`, so `ensure`, `_make_ref` and
  // `_skipped` come from the base class and call the overrides registered here through attribute
  // lookup.
  ClassBuilder c("OpenSandboxTemplateBuilder", {base});
  c.doc(
      "Template builder for OpenSandbox servers: a template is a snapshot named after the template id.\n\n"
      "A build starts a disposable sandbox from the image, installs the packages, captures it as a\n"
      "snapshot, waits until the snapshot is Ready and deletes the older snapshots of that name.\n"
      "Every operation blocks; run `ensure` on a worker thread from an event loop.");
  // `_ecr_credentials`, `_execution_output` and `_dispose_build_sandbox` are static, yet every
  // caller reaches them through `self`, so they can still be overridden per subclass.
  c.method<init>()
      .property<provider>()
      .property<supports_build>()
      .method<is_usable>()
      .method<build>()
      .method<image_arg>()
      .method<to_basic_credentials>()
      .staticmethod<ecr_credentials>()
      .method<resolve_ref>()
      .method<snapshots_named>()
      .method<wait_until_ready>()
      .method<replace_older_snapshots>()
      .method<install_packages>()
      .staticmethod<execution_output>()
      .staticmethod<dispose_build_sandbox>()
      .method<connection_config>()
      .method<manager>()
      .method<failed>();
  m.add("OpenSandboxTemplateBuilder", c.build());
}
