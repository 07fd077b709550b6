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
constexpr const char* kNoSource = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')";
// Says what is wrong without quoting the value: it is a secret, or the path of one.
constexpr const char* kBadServiceAccount =
    "GCP service_account_json must be a service-account JSON object: JSON content or the path of a readable JSON file";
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

constexpr const char* kDefaultStartCmd = "sudo /root/.jupyter/start-up.sh";
constexpr int kDefaultPort = 49999;

// The library's names are module attributes, looked up at each use so tests can replace them.
Late Template{"Template"}, default_build_logger{"default_build_logger"}, wait_for_port{"wait_for_port"};
Bound TemplateBuildResult, SUCCESS, FAILED, E2B, BasicAuth, AwsAuth, GcpAuth, shlex_quote, json_loads;

// `from module import name`, with a missing name reported as ImportError as Python does.
py::object from_import(const char* module, const char* name) {
  py::object mod = import(module);
  if (!py::hasattr(mod, name)) {
    raise(PyExc_ImportError, format(texts::kCannotImportNameFrom, py::str(name), py::str(module)));
  }
  return attr(mod, py::str(name));
}

py::object api_opts(ArgView& a) {
  py::handle self = a["self"];
  py::dict opts;
  py::object api_key = attr(self, "_api_key"_n), domain = attr(self, "_domain"_n);
  if (!api_key.is_none()) opts["api_key"] = api_key;
  if (!domain.is_none()) opts["domain"] = domain;
  return opts;
}

py::object failed(ArgView& a) {
  return TemplateBuildResult("status"_kw = FAILED, "template_ref"_kw = py::none(), "detail"_kw = a["detail"]);
}

py::object alias_exists(ArgView& a) {
  py::handle self = a["self"], template_id = a["template_id"];
  Outcome r = attempt_call([&] {
    py::dict opts = call_method(self, "_api_opts"_n);
    return py::bool_(truthy(call_method(Template, "exists"_n, template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning(texts::kE2BTemplateExistsCheck, template_id, r.text());
  return py::bool_(false);
}

// An alias can exist without a finished build; a tag marks one that sandboxes can use.
py::object is_usable(ArgView& a) {
  py::handle self = a["self"], template_id = a["template_id"];
  if (!truthy(call_method(self, "_alias_exists"_n, template_id))) return py::bool_(false);
  Outcome r = attempt_call([&] {
    py::dict opts = call_method(self, "_api_opts"_n);
    return py::bool_(truthy(call_method(Template, "get_tags"_n, template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning(texts::kE2BTemplateTagCheck, template_id, r.text());
  return py::bool_(false);
}

// e2b reads a text as a file path, relative to its own context: hand it the parsed object.
// Only a JSON object is a service account (a JSON string would be read as a path again).
py::object service_account(py::handle auth) {
  py::object content = call_method(auth, "resolved_service_account_json"_n);
  Outcome parsed = attempt_call([&] { return json_loads(content); });
  if (!parsed || !py::isinstance<py::dict>(parsed.value)) raise(PyExc_ValueError, texts::kBadServiceAccount);
  return parsed.value;
}

py::object from_registry(ArgView& a) {
  py::handle image = a["image"], auth = a["auth"];
  if (auth.is_none()) return call_method(Template(), "from_image"_n, image);
  if (py::isinstance(auth, BasicAuth)) {
    py::object username = attr(auth, "username"_n);
    return call_method(Template(), "from_image"_n, image, "username"_kw = username,
                       "password"_kw = call_method(auth, "reveal_password"_n));
  }
  if (py::isinstance(auth, AwsAuth)) {
    py::object access_key_id = attr(auth, "access_key_id"_n), region = attr(auth, "region"_n);
    return call_method(Template(), "from_aws_registry"_n, image, "access_key_id"_kw = access_key_id,
                       "secret_access_key"_kw = call_method(auth, "reveal_secret_key"_n), "region"_kw = region);
  }
  if (py::isinstance(auth, GcpAuth)) {
    return call_method(Template(), "from_gcp_registry"_n, image, "service_account_json"_kw = service_account(auth));
  }
  raise(PyExc_ValueError, format(texts::kUnsupportedRegistryAuth, attr(py::type::of(auth), "__name__"_n)));
}

// Every entry quoted as one shell word, joined by blanks.
py::str package_text(py::handle packages) {
  py::list quoted;
  for (py::handle p : packages) quoted.append(shlex_quote(p));
  return call_method(py::str(" "), "join"_n, quoted);
}

py::object create_template(ArgView& a) {
  py::handle self = a["self"], spec = a["spec"];
  py::object definition;
  bool from_image = false;
  // First source wins; the deprecated fields are read only when no image is given.
  py::object image = attr(spec, "image"_n);
  if (truthy(image)) {
    logger.info(texts::kCreatingE2BTemplateFromImage, image);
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
  if (truthy(packages)) {
    py::str text = package_text(packages);
    logger.info(texts::kBakingPackagesIntoTemplate, text);
    definition = call_method(definition, "run_cmd"_n, py::str("pip install -q {}").format(text));
  }

  // The sandbox does not run an image's own entry point, so an image always gets one.
  py::object start_cmd = attr(spec, "start_cmd"_n);
  if (truthy(start_cmd) || from_image) {
    py::object command = truthy(start_cmd) ? start_cmd : py::str(kDefaultStartCmd);
    py::object ready = attr(spec, "ready_cmd"_n);
    if (!truthy(ready)) ready = wait_for_port(kDefaultPort);
    logger.info(texts::kSettingE2BStartCommand, command);
    definition = call_method(definition, "set_start_cmd"_n, command, ready);
  }
  return definition;
}

py::object build(ArgView& a) {
  py::handle self = a["self"], spec = a["spec"];
  py::object template_id = attr(spec, "template_id"_n);
  Outcome made = attempt_call([&] { return call_method(self, "_create_template"_n, spec); });
  if (!made) {
    logger.warning(texts::kE2BTemplateCreationFailed, template_id, made.text());
    return call_method(self, "_failed"_n, py::str(texts::kTemplateCreationFailed).format(made.text()));
  }
  Outcome built = attempt_call([&] {
    py::dict kwargs;
    kwargs["alias"] = template_id;
    kwargs["on_build_logs"] = default_build_logger();
    call_method(kwargs, "update"_n, call_method(self, "_api_opts"_n));
    return call_method(Template, "build"_n, made.value, **kwargs);
  });
  if (!built) {
    logger.warning(texts::kE2BTemplateBuildFailed, template_id, built.text());
    return call_method(self, "_failed"_n, py::str(texts::kBuildFailed).format(built.text()));
  }
  logger.info(texts::kE2BTemplateBuilt, template_id);
  return TemplateBuildResult("status"_kw = SUCCESS, "template_ref"_kw = call_method(self, "_make_ref"_n, template_id));
}

py::object init(ArgView& a) {
  set_attr(a["self"], "_api_key"_n, a["api_key"]);
  set_attr(a["self"], "_domain"_n, a["domain"]);
  return py::none();
}

}  // namespace

VT_MODULE("E2B template builder: builds E2B templates under an alias from a TemplateSpec.") {
  py::object template_builder_t;
  try {
    m.add("Template", from_import("e2b", "Template"));
    m.add("default_build_logger", from_import("e2b", "default_build_logger"));
    m.add("wait_for_port", from_import("e2b", "wait_for_port"));
    template_builder_t = from_import("e2b.template.main", "TemplateBuilder");
    m.add("TemplateBuilder", template_builder_t);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(PyExc_ImportError, texts::kMissingLibrary, e);
  }

  py::object models = import("vorn_tools.code_interpreter.code_template.models");
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  TemplateBuildResult = attr(models, "TemplateBuildResult"_n);
  SUCCESS = attr(attr(models, "TemplateBuildStatus"_n), "SUCCESS"_n);
  FAILED = attr(attr(models, "TemplateBuildStatus"_n), "FAILED"_n);
  E2B = attr(attr(models, "SandboxProvider"_n), "E2B"_n);
  BasicAuth = attr(models, "BasicAuth"_n);
  AwsAuth = attr(models, "AwsAuth"_n);
  GcpAuth = attr(models, "GcpAuth"_n);
  shlex_quote = import_from("shlex", "quote");
  json_loads = import_from("json", "loads");
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
  m.add("_DEFAULT_CI_START_CMD", py::str(kDefaultStartCmd));
  m.add("_DEFAULT_CI_PORT", py::int_(kDefaultPort));

  py::object str_t = builtin("str"), bool_t = builtin("bool"), opt_str = optional(builtin("str"));
  py::object spec_t = attr(models, "TemplateSpec"_n), result_t = TemplateBuildResult.object();
  ClassBuilder c("E2BTemplateBuilder", {base});
  c.doc(
       "Template builder for E2B: builds a template under the alias `template_id`.\n\n"
       "The template is built from `image` (with its registry credentials), or from the\n"
       "deprecated `dockerfile` or `base_template`; packages are installed with one pip step,\n"
       "and image-based templates get the code-interpreter start command unless the\n"
       "spec gives one. An alias is usable when it exists and has a tag.\n\n"
       "ArgView:\n"
       "    api_key: E2B API key; None leaves it to the E2B library (E2B_API_KEY).\n"
       "    domain: E2B domain replacing the library's default; None keeps the default.\n")
      .method("__init__", {legacy_arg("self"), legacy_kwonly("api_key", opt_str, py::none()), legacy_kwonly("domain", opt_str, py::none())},
              py::none(), "Store the E2B API settings; nothing is contacted.", init)
      .property("provider", attr(models, "SandboxProvider"_n), "SandboxProvider.E2B.",
                [](ArgView&) -> py::object { return E2B.object(); })
      .property("supports_build", bool_t, "Always True.", [](ArgView&) -> py::object { return py::bool_(true); })
      .method("is_usable", {legacy_arg("self"), legacy_arg("template_id", str_t)}, bool_t,
              "Whether the alias exists and has at least one tag; False on lookup errors.", is_usable)
      .method("_alias_exists", {legacy_arg("self"), legacy_arg("template_id", str_t)}, bool_t,
              "Whether the alias exists; False on lookup errors.", alias_exists)
      .method("build", {legacy_arg("self"), legacy_arg("spec", spec_t)}, result_t,
              "Build (or rebuild) the alias spec.template_id; failures are FAILED results.", build)
      .method("_create_template", {legacy_arg("self"), legacy_arg("spec", spec_t)}, template_builder_t,
              "Turn the TemplateSpec into an E2B template definition.", create_template)
      .method("_from_registry",
              {legacy_arg("self"), legacy_arg("image", str_t), legacy_arg("auth", optional(attr(models, "RegistryAuth"_n)))},
              template_builder_t, "Start a definition from a registry image with matching credentials.", from_registry)
      .method("_api_opts", {legacy_arg("self")}, generic(builtin("dict"), {str_t, typing_any()}),
              "The API key and domain to pass to the E2B service calls.", api_opts)
      .method("_failed", {legacy_arg("self"), legacy_arg("detail", str_t)}, result_t, "A FAILED result carrying detail.", failed);
  m.add("E2BTemplateBuilder", c.build());
}
