// The OpenSandbox template builder. A template is a persistent snapshot named after the
// template id: a disposable build sandbox starts from the spec's image (with a basic
// registry login made from the credentials), the packages are installed into it, it is
// captured, and the builder polls until the snapshot is Ready; a successful build then deletes
// the older snapshots of the name. Everything blocks the calling thread.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_template.opensandbox_template_builder");

constexpr const char* kMissingClient =
    "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: pip install 'vorn-tools[opensandbox]'";
constexpr const char* kAuthRequiresImage = "registry_auth requires 'image' (the registry reference it authenticates)";
constexpr double kPollIntervalSeconds = 2.0;
constexpr int kSnapshotReadyTimeoutSeconds = 180;

// The OpenSandbox client classes and the clock are read from the module at each use, so a
// test can stand in for them.
Late ConnectionConfigSync{"ConnectionConfigSync"};
Late SandboxImageAuth{"SandboxImageAuth"};
Late SandboxImageSpec{"SandboxImageSpec"};
Late SandboxManagerSync{"SandboxManagerSync"};
Late SandboxSync{"SandboxSync"};
Late time_{"time"};

Bound timedelta, shlex_quote, b64decode;
Bound Config, SNAPSHOT_READY_STATE, SNAPSHOT_FAILED_STATE, list_snapshots_named;
Bound BasicAuth, AwsAuth, GcpAuth, TemplateBuildResult, TemplateBuildStatus, SandboxProvider;

py::object seconds(py::handle n) { return timedelta(py::arg("seconds") = n); }

py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

[[noreturn]] void raise_text(py::handle type, py::str text) {
  raise_instance(py::reinterpret_borrow<py::object>(type)(text));
}

// `a, b = values` with Python's own unpacking errors.
std::pair<py::object, py::object> unpack_two(py::handle values) {
  py::list items(py::reinterpret_borrow<py::object>(values));
  if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (items.size() < 2) {
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

// Every manager owns a pooled HTTP transport: release it when the operation that made it is
// done, whichever way it ends. The client's close logs its own failures and never raises.
struct ClosingManager {
  py::object manager;
  ~ClosingManager() {
    PyObject* pending = PyErr_GetRaisedException();
    try {
      manager.attr("close")();
    } catch (...) {
      caught_error();
    }
    PyErr_SetRaisedException(pending);
  }
};

// ------------------------------------------------------------------ settings and lookup

py::object init(Args& a) {
  py::handle self = a["self"];
  for (const char* name : {"api_key", "domain", "protocol", "use_server_proxy", "ready_timeout",
                           "snapshot_ready_timeout", "snapshot_poll_interval"}) {
    py::setattr(self, py::str("_{}").format(name), a[name]);
  }
  return py::none();
}

py::object provider(Args&) { return SandboxProvider.attr("OPENSANDBOX"); }

py::object supports_build(Args&) { return py::bool_(true); }

py::object is_usable(Args& a) { return py::bool_(!a["self"].attr("_resolve_ref")(a["template_id"]).is_none()); }

py::object resolve_ref(Args& a) {
  py::object ready = a["self"].attr("_snapshots_named")(a["template_id"], py::arg("ready_only") = true);
  if (truthy(ready)) return a["template_id"];
  return py::none();
}

py::object snapshots_named(Args& a) {
  py::handle self = a["self"], name = a["name"];
  Outcome found = attempt_call([&] {
    ClosingManager m{self.attr("_manager")()};
    return list_snapshots_named(m.manager, name, py::arg("ready_only") = a["ready_only"]);
  });
  if (!found) {
    logger.warning("OpenSandbox snapshot lookup failed for {!r}: {}", name, found.text());
    return py::list();
  }
  return found.value;
}

py::object connection_config(Args& a) {
  py::handle self = a["self"];
  return ConnectionConfigSync(py::arg("domain") = self.attr("_domain"), py::arg("protocol") = self.attr("_protocol"),
                              py::arg("api_key") = self.attr("_api_key"),
                              py::arg("request_timeout") = seconds(self.attr("_ready_timeout")),
                              py::arg("use_server_proxy") = self.attr("_use_server_proxy"));
}

py::object manager(Args& a) {
  return SandboxManagerSync.attr("create")(py::arg("connection_config") = a["self"].attr("_connection_config")());
}

py::object failed(Args& a) {
  return TemplateBuildResult(py::arg("status") = TemplateBuildStatus.attr("FAILED"),
                             py::arg("template_ref") = py::none(), py::arg("detail") = a["detail"],
                             py::arg("logs") = a["logs"]);
}

// ------------------------------------------------------------------ image and registry login

// Credentials authenticate the pull of `image` and nothing else: without an image reference
// they would go with the legacy base or the public default image, toward another registry.
py::object image_arg(Args& a) {
  py::handle self = a["self"], spec = a["spec"];
  py::object reference = spec.attr("image");
  py::object auth = spec.attr("registry_auth");
  if (!truthy(reference)) {
    if (!auth.is_none()) raise(PyExc_ValueError, kAuthRequiresImage);
    reference = spec.attr("base_template");
    if (!truthy(reference)) reference = Config.attr("DEFAULT_IMAGE");
  }
  if (auth.is_none()) return reference;
  auto [username, password] = unpack_two(self.attr("_to_basic_credentials")(auth));
  return SandboxImageSpec(
      py::arg("image") = reference,
      py::arg("auth") = SandboxImageAuth(py::arg("username") = username, py::arg("password") = password));
}

py::object to_basic_credentials(Args& a) {
  py::handle self = a["self"], auth = a["auth"];
  if (py::isinstance(auth, BasicAuth)) {
    py::object username = auth.attr("username");
    return py::make_tuple(username, auth.attr("reveal_password")());
  }
  if (py::isinstance(auth, AwsAuth)) return self.attr("_ecr_credentials")(auth);
  if (py::isinstance(auth, GcpAuth)) return py::make_tuple("_json_key", auth.attr("resolved_service_account_json")());
  raise_text(PyExc_ValueError, py::str("Unsupported registry auth: {}").format(py::type::of(auth).attr("__name__")));
}

// ECR hands out a short-lived basic login: base64 of "user:password". It only has to
// outlive this build's one pull, so nothing is cached.
py::object ecr_credentials(Args& a) {
  py::handle auth = a["auth"];
  py::object client =
      import("boto3").attr("client")("ecr", py::arg("aws_access_key_id") = auth.attr("access_key_id"),
                                     py::arg("aws_secret_access_key") = auth.attr("reveal_secret_key")(),
                                     py::arg("region_name") = auth.attr("region"));
  Outcome reply = attempt_call([&] { return client.attr("get_authorization_token")(); });
  attempt_call([&] { return client.attr("close")(); });  // its connection pool; the client is not reused
  if (!reply) reply.rethrow();
  py::object token = reply.value["authorizationData"][py::int_(0)]["authorizationToken"];
  py::object text = b64decode(token).attr("decode")("utf-8");
  auto [username, password] = unpack_two(text.attr("split")(":", 1));
  return py::make_tuple(username, password);
}

// ------------------------------------------------------------------ package installation

py::object execution_texts(py::handle logs, const char* stream) {
  py::object messages = py::none();
  if (!logs.is_none()) messages = attr_or_none(logs, stream);
  py::list lines;
  if (truthy(messages)) {
    for (py::handle message : messages) lines.append(message.attr("text").attr("rstrip")("\n"));
  }
  return py::str("\n").attr("join")(lines);
}

py::object execution_output(Args& a) {
  py::object logs = attr_or_none(a["execution"], "logs");
  return py::make_tuple(execution_texts(logs, "stdout"), execution_texts(logs, "stderr"));
}

py::object install_packages(Args& a) {
  py::handle self = a["self"], sandbox = a["sandbox"];
  py::list quoted;
  for (py::handle package : a["packages"]) quoted.append(shlex_quote(package));
  py::object packages = py::str(" ").attr("join")(quoted);
  logger.info("Installing packages into OpenSandbox build sandbox: {}", packages);
  py::object execution = sandbox.attr("commands").attr("run")(py::str("pip install -q ") + packages);
  auto [out, err] = unpack_two(self.attr("_execution_output")(execution));

  py::object error = attr_or_none(execution, "error");
  py::object exit_code = attr_or_none(execution, "exit_code");
  bool failed = truthy(error) || (!exit_code.is_none() && exit_code.not_equal(py::int_(0))) ||
                attr_or_none(execution, "success").is(py::bool_(false));
  if (failed) {
    py::object why = out;
    if (truthy(err)) {
      why = err;
    } else if (truthy(error)) {
      why = py::str(error);
    }
    raise_text(PyExc_RuntimeError, py::str("pip install failed: ") + why);
  }
  py::list parts;
  for (py::handle text : {py::handle(out), py::handle(err)}) {
    if (truthy(text)) parts.append(text);
  }
  return py::str("\n").attr("join")(parts);
}

// ------------------------------------------------------------------ snapshot build

// The state a snapshot record reports; "" when it has no status.
py::object snapshot_state(py::handle snapshot) {
  py::object status = snapshot.attr("status");
  if (!truthy(status)) return py::str("");
  return status.attr("state");
}

// A snapshot neither Ready nor Failed is still being made, by a build that is waiting for it.
bool in_progress(py::handle snapshot) {
  py::object state = snapshot_state(snapshot);
  return !state.equal(SNAPSHOT_READY_STATE) && !state.equal(SNAPSHOT_FAILED_STATE);
}

py::object wait_until_ready(Args& a) {
  py::handle self = a["self"], snapshot_id = a["snapshot_id"];
  ClosingManager m{self.attr("_manager")()};
  py::object clock = time_.attr("monotonic");
  py::object timeout = self.attr("_snapshot_ready_timeout");
  py::object deadline = clock() + timeout;
  while (clock() < deadline) {
    Outcome record = attempt_call([&] { return m.manager.attr("get_snapshot")(snapshot_id); });
    if (!record) {
      logger.warning("OpenSandbox get_snapshot failed for {}: {}", snapshot_id, record.text());
      return py::bool_(false);
    }
    py::object state = snapshot_state(record.value);
    if (state.equal(SNAPSHOT_READY_STATE)) return py::bool_(true);
    if (state.equal(SNAPSHOT_FAILED_STATE)) {
      logger.warning("OpenSandbox snapshot {} failed: {}", snapshot_id, record.value.attr("status").attr("message"));
      return py::bool_(false);
    }
    time_.attr("sleep")(self.attr("_snapshot_poll_interval"));
  }
  logger.warning("OpenSandbox snapshot {} not Ready within {}s", snapshot_id, timeout);
  return py::bool_(false);
}

// Builds of one name may overlap: each deletes only what is older than the snapshot it keeps,
// and leaves alone what another build is still making (that build settles it when it ends).
// So the newest snapshot of the name always stays, and with it every reference handed out.
py::object replace_older_snapshots(Args& a) {
  py::handle self = a["self"], name = a["name"], keep_id = a["keep_id"];
  Outcome done = attempt_call([&] {
    ClosingManager m{self.attr("_manager")()};
    py::object snapshots = self.attr("_snapshots_named")(name, py::arg("ready_only") = false);
    py::object kept = py::none();
    for (py::handle snapshot : snapshots) {
      if (keep_id.equal(snapshot.attr("id"))) kept = py::reinterpret_borrow<py::object>(snapshot);
    }
    if (kept.is_none()) return py::none();  // not listed: nothing is known to be older
    py::object kept_at = kept.attr("created_at");
    for (py::handle snapshot : snapshots) {
      py::object id = snapshot.attr("id"), created_at = snapshot.attr("created_at");
      if (id.equal(keep_id) || !(created_at < kept_at) || in_progress(snapshot)) continue;
      Outcome deleted = attempt_call([&] {
        m.manager.attr("delete_snapshot")(id);
        logger.info("Deleted old OpenSandbox snapshot {} (name={})", id, name);
        return py::none();
      });
      if (!deleted) logger.warning("Failed to delete old snapshot {}: {}", id, deleted.text());
    }
    return py::none();
  });
  if (!done) logger.warning("OpenSandbox snapshot cleanup failed for {!r}: {}", name, done.text());
  return py::none();
}

py::object dispose_build_sandbox(Args& a) {
  py::handle sandbox = a["sandbox"];
  if (sandbox.is_none()) return py::none();
  Outcome killed = attempt_call([&] { return sandbox.attr("kill")(); });
  if (!killed) logger.warning("Error killing build sandbox: {}", killed.text());
  Outcome closed = attempt_call([&] { return sandbox.attr("close")(); });
  if (!closed) logger.warning("Error closing build sandbox: {}", closed.text());
  return py::none();
}

// The build sandbox runs the client's readiness check (endpoints, then execd's ping) within
// `ready_timeout`, so the install never reaches a sandbox that cannot answer yet; a start that
// does not become ready in time is ended by the client itself.
py::object start_build_sandbox(py::handle self, py::handle image) {
  return SandboxSync.attr("create")(image, py::arg("connection_config") = self.attr("_connection_config")(),
                                    py::arg("ready_timeout") = seconds(self.attr("_ready_timeout")),
                                    py::arg("skip_health_check") = false);
}

py::object build(Args& a) {
  py::handle self = a["self"], spec = a["spec"];
  if (truthy(spec.attr("dockerfile"))) {
    logger.info("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages");
  }
  py::object image = self.attr("_image_arg")(spec);

  py::object sandbox = py::none(), logs = py::str(""), snapshot_id, failure;
  bool ready = false;
  std::optional<py::error_already_set> escaping;
  try {
    Outcome waited = attempt_call([&] {
      sandbox = start_build_sandbox(self, image);
      py::object packages = spec.attr("packages");
      if (truthy(packages)) logs = self.attr("_install_packages")(sandbox, packages);
      snapshot_id = sandbox.attr("create_snapshot")(py::arg("name") = spec.attr("template_id")).attr("id");
      return self.attr("_wait_until_ready")(snapshot_id);
    });
    if (waited) {
      ready = truthy(waited.value);
    } else {
      logger.warning("OpenSandbox snapshot build failed for {!r}: {}", spec.attr("template_id"), waited.text());
      failure = self.attr("_failed")(py::str("snapshot build failed: ") + waited.text(), py::arg("logs") = logs);
    }
  } catch (...) {
    escaping = caught_error();
  }
  // The snapshot does not depend on the sandbox: dispose of it before anything else.
  self.attr("_dispose_build_sandbox")(sandbox);
  if (escaping) throw *escaping;
  if (failure) return failure;
  if (!ready) {
    return self.attr("_failed")(
        py::str("snapshot {} did not reach '{}' state").format(snapshot_id, SNAPSHOT_READY_STATE),
        py::arg("logs") = logs);
  }

  py::object template_id = spec.attr("template_id");
  self.attr("_replace_older_snapshots")(template_id, py::arg("keep_id") = snapshot_id);
  logger.info("OpenSandbox snapshot built: name={} id={}", template_id, snapshot_id);
  return TemplateBuildResult(py::arg("status") = TemplateBuildStatus.attr("SUCCESS"),
                             py::arg("template_ref") = self.attr("_make_ref")(template_id), py::arg("logs") = logs);
}

// ------------------------------------------------------------------ module

void import_client(Module& m) {
  try {
    m.add("ConnectionConfigSync", import_from("opensandbox.config.connection_sync", "ConnectionConfigSync"));
    const char* models = "opensandbox.models.sandboxes";
    m.add("SandboxImageAuth", import_from(models, "SandboxImageAuth"));
    m.add("SandboxImageSpec", import_from(models, "SandboxImageSpec"));
    m.add("SnapshotInfo", import_from(models, "SnapshotInfo"));
    m.add("SandboxManagerSync", import_from("opensandbox.sync.manager", "SandboxManagerSync"));
    m.add("SandboxSync", import_from("opensandbox.sync.sandbox", "SandboxSync"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(PyExc_ImportError, kMissingClient, e);
  }
}

}  // namespace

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

  const char* models = "vorn_tools.code_interpreter.code_template.models";
  AwsAuth = import_from(models, "AwsAuth");
  BasicAuth = import_from(models, "BasicAuth");
  GcpAuth = import_from(models, "GcpAuth");
  py::object registry_auth = import_from(models, "RegistryAuth");
  SandboxProvider = import_from(models, "SandboxProvider");
  TemplateBuildResult = import_from(models, "TemplateBuildResult");
  TemplateBuildStatus = import_from(models, "TemplateBuildStatus");
  py::object template_spec = import_from(models, "TemplateSpec");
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

  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
  m.add("_SNAPSHOT_POLL_INTERVAL_SECONDS", py::float_(kPollIntervalSeconds));
  m.add("_SNAPSHOT_READY_TIMEOUT_SECONDS", py::int_(kSnapshotReadyTimeoutSeconds));

  py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
  py::object none = py::none(), any_t = typing_any();
  py::object pair_t = generic(builtin("tuple"), {str_t, str_t});
  py::object sandbox_t = m.get("SandboxSync");
  py::object image_spec_t = m.get("SandboxImageSpec");
  py::object snapshots_t = generic(builtin("list"), {m.get("SnapshotInfo")});

  ClassBuilder c("OpenSandboxTemplateBuilder", {base});
  c.doc(
      "Template builder for OpenSandbox servers: a template is a snapshot named after the template id.\n\n"
      "A build starts a disposable sandbox from the image, installs the packages, captures it as a\n"
      "snapshot, waits until the snapshot is Ready and deletes the older snapshots of that name.\n"
      "Every operation blocks; run `ensure` on a worker thread from an event loop.");
  c.method(
      "__init__",
      {arg("self"), kwonly("api_key", optional(str_t), none), kwonly("domain", str_t, Config.attr("DEFAULT_DOMAIN")),
       kwonly("protocol", str_t, Config.attr("DEFAULT_PROTOCOL")), kwonly("use_server_proxy", bool_t, py::bool_(false)),
       kwonly("ready_timeout", int_t, Config.attr("DEFAULT_READY_TIMEOUT")),
       kwonly("snapshot_ready_timeout", int_t, py::int_(kSnapshotReadyTimeoutSeconds)),
       kwonly("snapshot_poll_interval", float_t, py::float_(kPollIntervalSeconds))},
      none, "Store the server's connection settings and the build's time limits.", init);
  c.property("provider", SandboxProvider.object(), "The OpenSandbox provider.", provider);
  c.property("supports_build", bool_t, "OpenSandbox builds templates (snapshots).", supports_build);
  c.method("is_usable", {arg("self"), arg("template_id", str_t)}, bool_t,
           "Whether a Ready snapshot of this name exists.", is_usable);
  c.method("build", {arg("self"), arg("spec", template_spec)}, TemplateBuildResult.object(),
           "Build a snapshot named after the template id from the image and packages.", build);
  c.method("_image_arg", {arg("self"), arg("spec", template_spec)}, union_of({str_t, image_spec_t}),
           "The image the build sandbox starts from, with a basic registry login when there are credentials.",
           image_arg);
  c.method("_to_basic_credentials", {arg("self"), arg("auth", registry_auth)}, pair_t,
           "The (user name, password) login for registry credentials.", to_basic_credentials);
  c.staticmethod("_ecr_credentials", {arg("auth", AwsAuth.object())}, pair_t,
                 "A basic login for AWS ECR, minted from an authorization token.", ecr_credentials);
  c.method("_resolve_ref", {arg("self"), arg("template_id", str_t)}, optional(str_t),
           "The template id when a Ready snapshot of that name exists, else None.", resolve_ref);
  c.method("_snapshots_named", {arg("self"), arg("name", str_t), kwonly("ready_only", bool_t)}, snapshots_t,
           "The snapshots of exactly this name, newest first; empty after a failed lookup.", snapshots_named);
  c.method("_wait_until_ready", {arg("self"), arg("snapshot_id", str_t)}, bool_t,
           "Poll the snapshot until it is Ready (True), or Failed, unreadable or late (False).", wait_until_ready);
  c.method("_replace_older_snapshots", {arg("self"), arg("name", str_t), kwonly("keep_id", str_t)}, none,
           "Delete the snapshots of the name older than the kept one, best effort; those still being made\n"
           "are left to the build that makes them.",
           replace_older_snapshots);
  c.method("_install_packages",
           {arg("self"), arg("sandbox", sandbox_t), arg("packages", generic(builtin("list"), {str_t}))}, str_t,
           "Install packages into the build sandbox with one pip command; the output is the build log.",
           install_packages);
  c.staticmethod("_execution_output", {arg("execution", any_t)}, pair_t,
                 "The stdout and stderr texts of a command's execution record.", execution_output);
  c.staticmethod("_dispose_build_sandbox", {arg("sandbox", optional(sandbox_t))}, none,
                 "Kill and close the build sandbox, best effort.", dispose_build_sandbox);
  c.method("_connection_config", {arg("self")}, m.get("ConnectionConfigSync"),
           "Fresh connection settings for the builder's server.", connection_config);
  c.method("_manager", {arg("self")}, m.get("SandboxManagerSync"), "A new snapshot manager on the builder's server.",
           manager);
  c.method("_failed", {arg("self"), arg("detail", str_t), kwonly("logs", str_t, py::str(""))},
           TemplateBuildResult.object(), "A FAILED result without a reference.", failed);
  m.add("OpenSandboxTemplateBuilder", c.build());
}
