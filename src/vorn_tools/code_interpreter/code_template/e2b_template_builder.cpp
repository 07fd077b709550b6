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

constexpr const char* kMissingLibrary =
    "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vorn-tools[e2b]'";
constexpr const char* kNoSource = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')";
// Says what is wrong without quoting the value: it is a secret, or the path of one.
constexpr const char* kBadServiceAccount =
    "GCP service_account_json must be a service-account JSON object: JSON content or the path of a readable JSON file";
constexpr const char* kDefaultStartCmd = "sudo /root/.jupyter/start-up.sh";
constexpr int kDefaultPort = 49999;

// The library's names are module attributes, looked up at each use so tests can replace them.
Late Template{"Template"}, default_build_logger{"default_build_logger"}, wait_for_port{"wait_for_port"};
Bound TemplateBuildResult, SUCCESS, FAILED, E2B, BasicAuth, AwsAuth, GcpAuth, shlex_quote, json_loads;

// `from module import name`, with a missing name reported as ImportError as Python does.
py::object from_import(const char* module, const char* name) {
  py::object mod = import(module);
  if (!py::hasattr(mod, name)) {
    raise(PyExc_ImportError, format("cannot import name {!r} from {!r}", py::str(name), py::str(module)));
  }
  return mod.attr(name);
}

py::object api_opts(Args& a) {
  py::handle self = a["self"];
  py::dict opts;
  if (!self.attr("_api_key").is_none()) opts["api_key"] = self.attr("_api_key");
  if (!self.attr("_domain").is_none()) opts["domain"] = self.attr("_domain");
  return opts;
}

py::object failed(Args& a) {
  return TemplateBuildResult(py::arg("status") = FAILED, py::arg("template_ref") = py::none(),
                             py::arg("detail") = a["detail"]);
}

py::object alias_exists(Args& a) {
  py::handle self = a["self"], template_id = a["template_id"];
  Outcome r = attempt_call([&] {
    py::dict opts = self.attr("_api_opts")();
    return py::bool_(truthy(Template.attr("exists")(template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning("E2B template exists check failed for {!r}: {}", template_id, r.text());
  return py::bool_(false);
}

// An alias can exist without a finished build; a tag marks one that sandboxes can use.
py::object is_usable(Args& a) {
  py::handle self = a["self"], template_id = a["template_id"];
  if (!truthy(self.attr("_alias_exists")(template_id))) return py::bool_(false);
  Outcome r = attempt_call([&] {
    py::dict opts = self.attr("_api_opts")();
    return py::bool_(truthy(Template.attr("get_tags")(template_id, **opts)));
  });
  if (r) return r.value;
  logger.warning("E2B template tag check failed for {!r}: {}", template_id, r.text());
  return py::bool_(false);
}

// e2b reads a text as a file path, relative to its own context: hand it the parsed object.
// Only a JSON object is a service account (a JSON string would be read as a path again).
py::object service_account(py::handle auth) {
  py::object content = auth.attr("resolved_service_account_json")();
  Outcome parsed = attempt_call([&] { return json_loads(content); });
  if (!parsed || !py::isinstance<py::dict>(parsed.value)) raise(PyExc_ValueError, kBadServiceAccount);
  return parsed.value;
}

py::object from_registry(Args& a) {
  py::handle image = a["image"], auth = a["auth"];
  if (auth.is_none()) return Template().attr("from_image")(image);
  if (py::isinstance(auth, BasicAuth)) {
    return Template().attr("from_image")(image, py::arg("username") = auth.attr("username"),
                                         py::arg("password") = auth.attr("reveal_password")());
  }
  if (py::isinstance(auth, AwsAuth)) {
    return Template().attr("from_aws_registry")(image, py::arg("access_key_id") = auth.attr("access_key_id"),
                                                py::arg("secret_access_key") = auth.attr("reveal_secret_key")(),
                                                py::arg("region") = auth.attr("region"));
  }
  if (py::isinstance(auth, GcpAuth)) {
    return Template().attr("from_gcp_registry")(image, py::arg("service_account_json") = service_account(auth));
  }
  raise(PyExc_ValueError, format("Unsupported registry auth: {}", py::type::of(auth).attr("__name__")));
}

// Every entry quoted as one shell word, joined by blanks.
py::str package_text(py::handle packages) {
  py::list quoted;
  for (py::handle p : packages) quoted.append(shlex_quote(p));
  return py::str(" ").attr("join")(quoted);
}

py::object create_template(Args& a) {
  py::handle self = a["self"], spec = a["spec"];
  py::object definition;
  bool from_image = false;
  // First source wins; the deprecated fields are read only when no image is given.
  py::object image = spec.attr("image");
  if (truthy(image)) {
    logger.info("Creating E2B template from image registry: {}", image);
    definition = self.attr("_from_registry")(image, spec.attr("registry_auth"));
    from_image = true;
  } else if (py::object dockerfile = spec.attr("dockerfile"); truthy(dockerfile)) {
    logger.info("Creating E2B template from Dockerfile: {}", dockerfile);
    definition = Template().attr("from_dockerfile")(dockerfile);
  } else if (py::object base = spec.attr("base_template"); truthy(base)) {
    logger.info("Creating E2B template from base: {}", base);
    definition = Template().attr("from_template")(base);
  } else {
    raise(PyExc_ValueError, kNoSource);
  }

  py::object packages = spec.attr("packages");
  if (truthy(packages)) {
    py::str text = package_text(packages);
    logger.info("Baking packages into template: {}", text);
    definition = definition.attr("run_cmd")(py::str("pip install -q {}").format(text));
  }

  // The sandbox does not run an image's own entry point, so an image always gets one.
  py::object start_cmd = spec.attr("start_cmd");
  if (truthy(start_cmd) || from_image) {
    py::object command = truthy(start_cmd) ? start_cmd : py::str(kDefaultStartCmd);
    py::object ready = spec.attr("ready_cmd");
    if (!truthy(ready)) ready = wait_for_port(kDefaultPort);
    logger.info("Setting E2B start command: {}", command);
    definition = definition.attr("set_start_cmd")(command, ready);
  }
  return definition;
}

py::object build(Args& a) {
  py::handle self = a["self"], spec = a["spec"];
  py::object template_id = spec.attr("template_id");
  Outcome made = attempt_call([&] { return self.attr("_create_template")(spec); });
  if (!made) {
    logger.warning("E2B template creation failed for {!r}: {}", template_id, made.text());
    return self.attr("_failed")(py::str("template creation failed: {}").format(made.text()));
  }
  Outcome built = attempt_call([&] {
    py::dict kwargs;
    kwargs["alias"] = template_id;
    kwargs["on_build_logs"] = default_build_logger();
    kwargs.attr("update")(self.attr("_api_opts")());
    return Template.attr("build")(made.value, **kwargs);
  });
  if (!built) {
    logger.warning("E2B template build failed for {!r}: {}", template_id, built.text());
    return self.attr("_failed")(py::str("build failed: {}").format(built.text()));
  }
  logger.info("E2B template built: {}", template_id);
  return TemplateBuildResult(py::arg("status") = SUCCESS,
                             py::arg("template_ref") = self.attr("_make_ref")(template_id));
}

py::object init(Args& a) {
  a["self"].attr("_api_key") = a["api_key"];
  a["self"].attr("_domain") = a["domain"];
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
    raise_from(PyExc_ImportError, kMissingLibrary, e);
  }

  py::object models = import("vorn_tools.code_interpreter.code_template.models");
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  TemplateBuildResult = models.attr("TemplateBuildResult");
  SUCCESS = models.attr("TemplateBuildStatus").attr("SUCCESS");
  FAILED = models.attr("TemplateBuildStatus").attr("FAILED");
  E2B = models.attr("SandboxProvider").attr("E2B");
  BasicAuth = models.attr("BasicAuth");
  AwsAuth = models.attr("AwsAuth");
  GcpAuth = models.attr("GcpAuth");
  shlex_quote = import_from("shlex", "quote");
  json_loads = import_from("json", "loads");
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
  m.add("_DEFAULT_CI_START_CMD", py::str(kDefaultStartCmd));
  m.add("_DEFAULT_CI_PORT", py::int_(kDefaultPort));

  py::object str_t = builtin("str"), bool_t = builtin("bool"), opt_str = optional(builtin("str"));
  py::object spec_t = models.attr("TemplateSpec"), result_t = TemplateBuildResult.object();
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
      .method("__init__", {arg("self"), kwonly("api_key", opt_str, py::none()), kwonly("domain", opt_str, py::none())},
              py::none(), "Store the E2B API settings; nothing is contacted.", init)
      .property("provider", models.attr("SandboxProvider"), "SandboxProvider.E2B.",
                [](Args&) -> py::object { return E2B.object(); })
      .property("supports_build", bool_t, "Always True.", [](Args&) -> py::object { return py::bool_(true); })
      .method("is_usable", {arg("self"), arg("template_id", str_t)}, bool_t,
              "Whether the alias exists and has at least one tag; False on lookup errors.", is_usable)
      .method("_alias_exists", {arg("self"), arg("template_id", str_t)}, bool_t,
              "Whether the alias exists; False on lookup errors.", alias_exists)
      .method("build", {arg("self"), arg("spec", spec_t)}, result_t,
              "Build (or rebuild) the alias spec.template_id; failures are FAILED results.", build)
      .method("_create_template", {arg("self"), arg("spec", spec_t)}, template_builder_t,
              "Turn the TemplateSpec into an E2B template definition.", create_template)
      .method("_from_registry", {arg("self"), arg("image", str_t), arg("auth", optional(models.attr("RegistryAuth")))},
              template_builder_t, "Start a definition from a registry image with matching credentials.", from_registry)
      .method("_api_opts", {arg("self")}, generic(builtin("dict"), {str_t, typing_any()}),
              "The API key and domain to pass to the E2B service calls.", api_opts)
      .method("_failed", {arg("self"), arg("detail", str_t)}, result_t, "A FAILED result carrying detail.", failed);
  m.add("E2BTemplateBuilder", c.build());
}
