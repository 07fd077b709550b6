// The E2B template builder: a TemplateSpec becomes an E2B template definition (a registry
// image with its credentials, or a legacy Dockerfile or base template; packages; a start
// command), which the E2B build service builds under the alias `template_id`. An alias is
// usable when it exists and carries at least one tag (a finished build).
//
// Credentials are revealed only in the call into the E2B library and never logged.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_template.e2b_template_builder");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kMissingLibrary =
    "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vorn-tools[e2b]'";
// Raised by `_create_template` when `image`, `dockerfile` and `base_template` are all empty or
// None; `build` turns it into a FAILED result.
constexpr const char* kNoSource = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')";
// Says what is wrong without quoting the value: it is a secret, or the path of one.
constexpr const char* kBadServiceAccount =
    "GCP service_account_json must be a service-account JSON object: JSON content or the path of a readable JSON file";
// Mirrors the message Python gives for a failed `from module import name`.
constexpr const char* kCannotImportNameFrom = "cannot import name {!r} from {!r}";
constexpr const char* kE2BTemplateExistsCheck = "E2B template exists check failed for {!r}: {}";
constexpr const char* kE2BTemplateTagCheck = "E2B template tag check failed for {!r}: {}";
constexpr const char* kUnsupportedRegistryAuth = "Unsupported registry auth: {}";
constexpr const char* kCreatingE2BTemplateFromImage = "Creating E2B template from image registry: {}";
constexpr const char* kCreatingE2BTemplateFromDockerfile = "Creating E2B template from Dockerfile: {}";
constexpr const char* kCreatingE2BTemplateFromBase = "Creating E2B template from base: {}";
constexpr const char* kBakingPackagesIntoTemplate = "Baking packages into template: {}";
constexpr const char* kSettingE2BStartCommand = "Setting E2B start command: {}";
constexpr const char* kE2BTemplateCreationFailed = "E2B template creation failed for {!r}: {}";
constexpr const char* kE2BTemplateBuildFailed = "E2B template build failed for {!r}: {}";
constexpr const char* kE2BTemplateBuilt = "E2B template built: {}";
constexpr const char* kTemplateCreationFailed = "template creation failed: {}";
constexpr const char* kBuildFailed = "build failed: {}";
}  // namespace texts

// The start command an image-based spec gets when it gives none; also exported as
// `_DEFAULT_CI_START_CMD`.
constexpr const char* kDefaultStartCmd = "sudo /root/.jupyter/start-up.sh";
// The port the default readiness check waits on when the spec gives no `ready_cmd`; also exported
// as `_DEFAULT_CI_PORT`.
constexpr int kDefaultPort = 49999;

// The library's names are module attributes, looked up at each use so tests can replace them.
Late Template{"Template"}, default_build_logger{"default_build_logger"}, wait_for_port{"wait_for_port"};
// Bound in the module body after the e2b imports succeed; the methods below rely on that order.
Bound TemplateBuildResult, SUCCESS, FAILED, E2B, BasicAuth, AwsAuth, GcpAuth, shlex_quote, json_loads;
// Used only as the declared return type of `_from_registry` and `_create_template`.
Bound template_builder_type;  // e2b.template.main.TemplateBuilder, bound with the library's other names
constexpr const char* kModels = "vorn_tools.code_interpreter.code_template.models";
Bound sandbox_provider_type{[] { return import_from(kModels, "SandboxProvider"); }};  // models.SandboxProvider
Bound template_spec_type{[] { return import_from(kModels, "TemplateSpec"); }};        // models.TemplateSpec
Bound registry_auth_type{[] { return import_from(kModels, "RegistryAuth"); }};        // models.RegistryAuth

// `from module import name`, with a missing name reported as ImportError as Python does.
py::object from_import(const char* module, const char* name) {
  py::object mod = import(module);
  // The `hasattr` test comes first so that an e2b package lacking a name fails with ImportError
  // inside the `requiring` block, not with AttributeError.
  if (!py::hasattr(mod, name)) {
    raise(PyExc_ImportError, format(texts::kCannotImportNameFrom, py::str(name), py::str(module)));
  }
  return attr(mod, py::str(name));
}

constexpr Def api_opts_def{
    "_api_opts", {arg("self")}, str_any_dict_type, "The API key and domain to pass to the E2B service calls."};
// Only settings that are not None go in, so the e2b library keeps its own defaults for the rest.
// For example, `api_key="k"` with `domain=None` gives `{"api_key": "k"}`.
py::object api_opts(Binds<api_opts_def>, py::handle self) {
  py::dict opts;
  py::object api_key = attr(self, "_api_key"_n), domain = attr(self, "_domain"_n);
  if (!api_key.is_none()) opts["api_key"] = api_key;
  if (!domain.is_none()) opts["domain"] = domain;
  return opts;
}

constexpr Def failed_def{
    "_failed", {arg("self"), arg("detail", str_type)}, TemplateBuildResult, "A FAILED result carrying detail."};
py::object failed(Binds<failed_def>, py::handle self, py::handle detail) {
  // A failure never carries a template reference; `detail` holds the reason.
  return TemplateBuildResult("status"_kw = FAILED, "template_ref"_kw = py::none(), "detail"_kw = detail);
}

constexpr Def alias_exists_def{"_alias_exists",
                               {arg("self"), arg("template_id", str_type)},
                               bool_type,
                               "Whether the alias exists; False on lookup errors."};
py::object alias_exists(Binds<alias_exists_def>, py::handle self, py::handle template_id) {
  // Any exception from the lookup, a network error included, is caught, so a failing service reads
  // the same as a missing alias.
  Outcome r = attempt_call([&] {
    py::dict opts = call_method(self, "_api_opts"_n);
    return py::bool_(truthy(call_method(Template, "exists"_n, template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning(texts::kE2BTemplateExistsCheck, template_id, r.text());
  return py::bool_(false);
}

// An alias can exist without a finished build; a tag marks one that sandboxes can use.
constexpr Def is_usable_def{"is_usable",
                            {arg("self"), arg("template_id", str_type)},
                            bool_type,
                            "Whether the alias exists and has at least one tag; False on lookup errors."};
py::object is_usable(Binds<is_usable_def>, py::handle self, py::handle template_id) {
  // Short-circuits: `get_tags` is called only for an alias that was found. A failed existence
  // check therefore also answers False without a second call.
  if (!truthy(call_method(self, "_alias_exists"_n, template_id))) return py::bool_(false);
  Outcome r = attempt_call([&] {
    py::dict opts = call_method(self, "_api_opts"_n);
    // An empty tag list is falsy, so an alias that exists with no finished build answers False.
    return py::bool_(truthy(call_method(Template, "get_tags"_n, template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning(texts::kE2BTemplateTagCheck, template_id, r.text());
  return py::bool_(false);
}

// e2b reads a text as a file path, relative to its own context: hand it the parsed object.
// Only a JSON object is a service account (a JSON string would be read as a path again).
py::object service_account(py::handle auth) {
  // This may read a file named by the secret value; see `GcpAuth.resolved_service_account_json`.
  py::object content = call_method(auth, "resolved_service_account_json"_n);
  Outcome parsed = attempt_call([&] { return json_loads(content); });
  // Parse errors and parsed values that are not objects (a JSON list, number or string) both raise
  // the fixed message, so the secret text never reaches the error.
  if (!parsed || !py::isinstance<py::dict>(parsed.value)) raise(PyExc_ValueError, texts::kBadServiceAccount);
  return parsed.value;
}

constexpr Def from_registry_def{"_from_registry",
                                {arg("self"), arg("image", str_type), arg("auth", or_none(registry_auth_type))},
                                template_builder_type,
                                "Start a definition from a registry image with matching credentials."};
py::object from_registry(Binds<from_registry_def>, py::handle self, py::handle image, py::handle auth) {
  // With no credentials the image is pulled as given, with nothing but its reference.
  if (auth.is_none()) return call_method(Template(), "from_image"_n, image);
  if (py::isinstance(auth, BasicAuth)) {
    py::object username = attr(auth, "username"_n);
    // The password is revealed only here, as an argument to the e2b call, and is never logged.
    return call_method(Template(), "from_image"_n, image, "username"_kw = username,
                       "password"_kw = call_method(auth, "reveal_password"_n));
  }
  if (py::isinstance(auth, AwsAuth)) {
    py::object access_key_id = attr(auth, "access_key_id"_n), region = attr(auth, "region"_n);
    // The secret key is revealed only as this keyword argument; the access key id and region are
    // passed as plain fields.
    return call_method(Template(), "from_aws_registry"_n, image, "access_key_id"_kw = access_key_id,
                       "secret_access_key"_kw = call_method(auth, "reveal_secret_key"_n), "region"_kw = region);
  }
  if (py::isinstance(auth, GcpAuth)) {
    // The parsed object is handed over, not the text, because e2b would read a text as a path.
    return call_method(Template(), "from_gcp_registry"_n, image, "service_account_json"_kw = service_account(auth));
  }
  // Only the credential's type name goes into the message, never its values.
  raise(PyExc_ValueError, format(texts::kUnsupportedRegistryAuth, attr(py::type::of(auth), "__name__"_n)));
}

// Every entry quoted as one shell word, joined by blanks.
py::str package_text(py::handle packages) {
  py::list quoted;
  // Each package is quoted on its own. For example, `["numpy", "pandas>=2"]` gives `numpy
  // 'pandas>=2'`, because `>` is not shell-safe.
  for (py::handle p : packages) quoted.append(shlex_quote(p));
  return call_method(py::str(" "), "join"_n, quoted);
}

constexpr Def create_template_def{"_create_template",
                                  {arg("self"), arg("spec", template_spec_type)},
                                  template_builder_type,
                                  "Turn the TemplateSpec into an E2B template definition."};
py::object create_template(Binds<create_template_def>, py::handle self, py::handle spec) {
  py::object definition;
  bool from_image = false;
  // First source wins; the deprecated fields are read only when no image is given.
  py::object image = attr(spec, "image"_n);
  // This is a truthiness test, so an empty `image` string counts as absent and the deprecated
  // fields are tried next.
  if (truthy(image)) {
    logger.info(texts::kCreatingE2BTemplateFromImage, image);
    // `registry_auth` is passed even when it is None; `_from_registry` then pulls without
    // credentials.
    definition = call_method(self, "_from_registry"_n, image, attr(spec, "registry_auth"_n));
    from_image = true;
  } else if (py::object dockerfile = attr(spec, "dockerfile"_n); truthy(dockerfile)) {
    logger.info(texts::kCreatingE2BTemplateFromDockerfile, dockerfile);
    definition = call_method(Template(), "from_dockerfile"_n, dockerfile);
  } else if (py::object base = attr(spec, "base_template"_n); truthy(base)) {
    logger.info(texts::kCreatingE2BTemplateFromBase, base);
    definition = call_method(Template(), "from_template"_n, base);
  } else {
    raise(PyExc_ValueError, texts::kNoSource);
  }

  py::object packages = attr(spec, "packages"_n);
  // Both None and an empty list skip the pip step.
  if (truthy(packages)) {
    py::str text = package_text(packages);
    logger.info(texts::kBakingPackagesIntoTemplate, text);
    // All packages go into one quiet `pip install` layer, for example `pip install -q numpy
    // 'pandas>=2'`.
    definition = call_method(definition, "run_cmd"_n, py::str("pip install -q {}").format(text));
  }

  // The sandbox does not run an image's own entry point, so an image always gets one.
  py::object start_cmd = attr(spec, "start_cmd"_n);
  // A Dockerfile or base template without a `start_cmd` gets no start command. An image always
  // gets one: the spec's own if given, else `kDefaultStartCmd`.
  if (truthy(start_cmd) || from_image) {
    py::object command = truthy(start_cmd) ? start_cmd : py::str(kDefaultStartCmd);
    py::object ready = attr(spec, "ready_cmd"_n);
    // An empty `ready_cmd` falls back to waiting for port 49999.
    if (!truthy(ready)) ready = wait_for_port(kDefaultPort);
    logger.info(texts::kSettingE2BStartCommand, command);
    definition = call_method(definition, "set_start_cmd"_n, command, ready);
  }
  return definition;
}

constexpr Def build_def{"build",
                        {arg("self"), arg("spec", template_spec_type)},
                        TemplateBuildResult,
                        "Build (or rebuild) the alias spec.template_id; failures are FAILED results."};
py::object build(Binds<build_def>, py::handle self, py::handle spec) {
  py::object template_id = attr(spec, "template_id"_n);
  // Every exception from building the definition, including the ValueErrors for a missing source
  // or bad credentials, becomes a FAILED result instead of propagating.
  Outcome made = attempt_call([&] { return call_method(self, "_create_template"_n, spec); });
  if (!made) {
    logger.warning(texts::kE2BTemplateCreationFailed, template_id, made.text());
    return call_method(self, "_failed"_n, py::str(texts::kTemplateCreationFailed).format(made.text()));
  }
  Outcome built = attempt_call([&] {
    py::dict kwargs;
    kwargs["alias"] = template_id;
    // A fresh build logger is made for each build; `Late` looks up the module attribute at this
    // call.
    kwargs["on_build_logs"] = default_build_logger();
    // The API settings are merged last, so they go along with the alias on the build call.
    call_method(kwargs, "update"_n, call_method(self, "_api_opts"_n));
    // The return value of `Template.build` is not used; success is decided only by the absence of
    // an exception.
    return call_method(Template, "build"_n, made.value, **kwargs);
  });
  if (!built) {
    logger.warning(texts::kE2BTemplateBuildFailed, template_id, built.text());
    return call_method(self, "_failed"_n, py::str(texts::kBuildFailed).format(built.text()));
  }
  logger.info(texts::kE2BTemplateBuilt, template_id);
  // On success the reference comes from `_make_ref`, which is not defined in this class.
  return TemplateBuildResult("status"_kw = SUCCESS, "template_ref"_kw = call_method(self, "_make_ref"_n, template_id));
}

constexpr Def init_def{
    "__init__",
    {arg("self"), kwonly("api_key", or_none(str_type), None), kwonly("domain", or_none(str_type), None)},
    None,
    "Store the E2B API settings; nothing is contacted."};
// Both settings are stored as given, None included; `_api_opts` drops the None ones at each call.
py::object init(Binds<init_def>, py::handle self, py::handle api_key, py::handle domain) {
  set_attr(self, "_api_key"_n, api_key);
  set_attr(self, "_domain"_n, domain);
  return py::none();
}

constexpr Def provider_def{"provider", {arg("self")}, sandbox_provider_type, "SandboxProvider.E2B."};
// Answers `SandboxProvider.E2B`, bound in the module body.
py::object provider(Binds<provider_def>, py::handle self) { return E2B.object(); }

constexpr Def supports_build_def{"supports_build", {arg("self")}, bool_type, "Always True."};
// Answers True regardless of the instance's settings.
py::object supports_build(Binds<supports_build_def>, py::handle self) { return py::bool_(true); }

}  // namespace

VT_MODULE("E2B template builder: builds E2B templates under an alias from a TemplateSpec.") {
  // The e2b names are imported first, inside the block that carries the install hint, so a missing
  // package stops loading before any model is bound.
  requiring(texts::kMissingLibrary, [&] {
    // These three are stored as module attributes because the `Late` handles read them from there
    // at each use.
    m.add("Template", from_import("e2b", "Template"));
    m.add("default_build_logger", from_import("e2b", "default_build_logger"));
    m.add("wait_for_port", from_import("e2b", "wait_for_port"));
    template_builder_type = from_import("e2b.template.main", "TemplateBuilder");
    m.add("TemplateBuilder", template_builder_type.object());
  });

  py::object models = import(kModels);
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  TemplateBuildResult = attr(models, "TemplateBuildResult"_n);
  SUCCESS = attr(attr(models, "TemplateBuildStatus"_n), "SUCCESS"_n);
  FAILED = attr(attr(models, "TemplateBuildStatus"_n), "FAILED"_n);
  E2B = attr(attr(models, "SandboxProvider"_n), "E2B"_n);
  BasicAuth = attr(models, "BasicAuth"_n);
  AwsAuth = attr(models, "AwsAuth"_n);
  GcpAuth = attr(models, "GcpAuth"_n);
  // `shlex.quote` protects package names in the pip command, and `json.loads` parses the GCP
  // service account.
  shlex_quote = import_from("shlex", "quote");
  json_loads = import_from("json", "loads");
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
  m.add("_DEFAULT_CI_START_CMD", py::str(kDefaultStartCmd));
  m.add("_DEFAULT_CI_PORT", py::int_(kDefaultPort));

  // `_make_ref` and every other member not defined here come from `BaseTemplateBuilder`.
  ClassBuilder c("E2BTemplateBuilder", {base});
  c.doc(
       "Template builder for E2B: builds a template under the alias `template_id`.\n\n"
       "The template is built from `image` (with its registry credentials), or from the\n"
       "deprecated `dockerfile` or `base_template`; packages are installed with one pip step,\n"
       "and image-based templates get the code-interpreter start command unless the\n"
       "spec gives one. An alias is usable when it exists and has a tag.\n\n"
       "Args:\n"
       "    api_key: E2B API key; None leaves it to the E2B library (E2B_API_KEY).\n"
       "    domain: E2B domain replacing the library's default; None keeps the default.\n")
      .method<init>()
      .property<provider>()
      .property<supports_build>()
      .method<is_usable>()
      .method<alias_exists>()
      .method<build>()
      .method<create_template>()
      .method<from_registry>()
      .method<api_opts>()
      .method<failed>();
  m.add("E2BTemplateBuilder", c.build());
}
