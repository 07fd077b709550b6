// The vocabulary of the template builders: what a caller asks for (TemplateSpec, with
// registry credentials), what a builder answers (TemplateBuildResult) and the reference it
// hands out (TemplateRef). Credentials are pydantic secret texts: masked in str, repr, JSON
// and every part of a validation error, revealed only by the explicit reveal operations.
#include "../attachments.hpp"
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kBaseTemplateDeprecated =
    "base_template is deprecated; use 'image' (an image registry reference) instead.";
constexpr const char* kDockerfileDeprecated =
    "dockerfile is deprecated; use 'image' (an image registry reference) instead.";
constexpr const char* kAuthRequiresImage = "registry_auth requires 'image' (the registry reference it authenticates)";
}  // namespace texts

Bound Field, SecretStr, Literal, isfile, Path, model_validator;
Bound ValidationError, PydanticCustomError, known_error_types, MaskingValidator;
Bound base_validate_json;  // BaseModel.model_validate_json, the function under the classmethod
// pydantic.ValidatorFunctionWrapHandler
Bound wrap_handler_type{[] { return import_from("pydantic", "ValidatorFunctionWrapHandler"); }};

py::object secret_value(py::handle self, py::handle field) {
  py::object secret = attr(self, field);
  return call_method(secret, "get_secret_value"_n);
}

constexpr Def reveal_password_def{"reveal_password", {arg("self")}, str_type, "Return the plain password."};
py::object reveal_password(Binds<reveal_password_def>, py::handle self) { return secret_value(self, "password"_n); }

constexpr Def reveal_secret_key_def{
    "reveal_secret_key", {arg("self")}, str_type, "Return the plain secret access key."};
py::object reveal_secret_key(Binds<reveal_secret_key_def>, py::handle self) {
  return secret_value(self, "secret_access_key"_n);
}

// The file is read afresh at every call. A value that cannot be a path, or a file the system
// will not let us read, is taken as content; a file that is not UTF-8 is the caller's error to see.
constexpr Def resolved_service_account_json_def{
    "resolved_service_account_json",
    {arg("self")},
    str_type,
    "Return the service-account JSON: the file's content when the value names a file, else the value."};
py::object resolved_service_account_json(Binds<resolved_service_account_json_def>, py::handle self) {
  py::object value = secret_value(self, "service_account_json"_n);
  if (!truthy(isfile(value))) return value;  // isfile answers False for values it cannot stat
  try {
    py::object path = Path(value);
    return call_method(path, "read_text"_n, "encoding"_kw = "utf-8");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return value;
    throw;
  }
}

Bound typing_self_type{[] { return import_from("typing", "Self"); }};  // typing.Self

// Credentials only authenticate the pull of `image`; absence is tested, not emptiness.
constexpr Def registry_auth_requires_image_def{
    "_registry_auth_requires_image", {arg("self")}, typing_self_type, "Credentials need the image they authenticate."};
py::object registry_auth_requires_image(Binds<registry_auth_requires_image_def>, py::handle self) {
  if (!attr(self, "registry_auth"_n).is_none() && attr(self, "image"_n).is_none())
    raise(PyExc_ValueError, texts::kAuthRequiresImage);
  return owned(self);
}

// What a validation error of a model that may hold a secret shows for the input.
constexpr const char* kHiddenInput = "**********";

// The same errors (type, location, message, context), every input replaced by the mask. A
// type the model layer does not know (a custom error) keeps its rendered message only.
py::object with_hidden_input(py::handle error) {
  py::list lines;
  for (py::handle found : call_method(error, "errors"_n, "include_url"_kw = false)) {
    py::dict line;
    py::object type = found["type"];
    bool known = PySet_Contains(known_error_types.ptr(), type.ptr()) == 1;
    if (known) {
      line["type"] = type;
    } else {
      line["type"] = PydanticCustomError(type, found["msg"]);
    }
    line["loc"] = found["loc"];
    line["input"] = py::str(kHiddenInput);
    if (known && found.contains("ctx")) line["ctx"] = found["ctx"];
    lines.append(line);
  }
  py::object title = attr(error, "title"_n);
  return call_method(ValidationError, "from_exception_data"_n, title, lines, "hide_input"_kw = true);
}

// A validation step whose ValidationError is raised again with the input masked.
template <class Step>
py::object masking_errors(Step step, Where where = Where::current()) {
  py::object masked;
  try {
    return step();
  } catch (py::error_already_set& e) {
    if (!e.matches(ValidationError.ptr())) throw;
    Handled error(e);
    masked = with_hidden_input(error.value());
  }
  raise_instance(masked, where);
}

// Wraps the validation of a model that may hold a secret. Every error the model layer reports
// carries the raw input (for a missing field, the whole mapping, password included) in
// `errors()` and `json()`, which hosts hand back to their callers; the mask goes in its place.
constexpr Def mask_error_input_def{"_mask_error_input",
                                   {arg("cls"), arg("data", any_type), arg("handler", wrap_handler_type)},
                                   any_type,
                                   "Validate, with the input masked in every error."};
py::object mask_error_input(Binds<mask_error_input_def>, py::handle cls, py::handle data, py::handle handler) {
  return masking_errors([&] { return handler(data); });
}

// JSON text that does not parse fails before any validator runs, and that error carries the
// raw text, secret and all: the same mask goes over it.
constexpr Def validate_json_masked_def{
    "model_validate_json",
    {arg("cls"), varargs("args"), varkw("kwargs")},
    {},
    "Validate JSON text, with the input masked in every error (unparsable text too)."};
py::object validate_json_masked(Binds<validate_json_masked_def>, py::handle cls, py::handle args, py::handle kwargs) {
  return masking_errors([&] { return call(base_validate_json, cls, *args, **kwargs); });
}

// ---------------------------------------------------------------- the model's validator
//
// JSON text reaches the model's own validator (`__pydantic_validator__`) directly from every
// path but the model's own: `TypeAdapter(Model)` uses it as it is. Text that does not parse
// fails there before any validator of the model runs, so the model's validator is kept behind
// this one, which masks the input of the errors of JSON text and is the model's otherwise.

constexpr Def masking_validator_init_def{
    "__init__", {arg("self"), arg("validator", any_type)}, None, "Keep the model's validator."};
py::object masking_validator_init(Binds<masking_validator_init_def>, py::handle self, py::handle validator) {
  set_attr(self, "_validator"_n, validator);
  // The paths that need no mask are the validator's own methods, read without a fallback.
  for (py::handle name : {"validate_python"_n, "validate_strings"_n, "validate_assignment"_n})
    set_attr(self, name, py::getattr(validator, name));
  return py::none();
}

constexpr Def masking_validate_json_def{
    "validate_json",
    {arg("self"), varargs("args"), varkw("kwargs")},
    any_type,
    "Validate JSON text, with the input masked in every error (unparsable text too)."};
py::object masking_validate_json(Binds<masking_validate_json_def>, py::handle self, py::handle args,
                                 py::handle kwargs) {
  return masking_errors([&] { return call_method(attr(self, "_validator"_n), "validate_json"_n, *args, **kwargs); });
}

constexpr Def masking_getattr_def{
    "__getattr__", {arg("self"), arg("name", str_type)}, any_type, "The model validator's own."};
py::object masking_getattr(Binds<masking_getattr_def>, py::handle self, py::handle name) {
  if (name.equal("_validator"_n)) raise(PyExc_AttributeError, "_validator");  // not set yet
  return py::getattr(attr(self, "_validator"_n), name);
}

// A pydantic model validator (`mode` "wrap" or "after") as the class member `name`.
void add_model_validator(ClassBuilder& c, const char* name, const char* mode, py::handle fn) {
  py::object decorate = model_validator("mode"_kw = mode);
  c.attr(name, call(decorate, fn));
}

// A model that may hold a secret: the model layer hides the input in the text of its
// validation errors; `build_masked` hides it in every other part. Its validator is the last
// member, so that it wraps the model's own validators too.
ClassBuilder secret_holder(const char* name) {
  ClassBuilder c(name, {import_from("pydantic", "BaseModel")});
  c.kw("hide_input_in_errors", py::bool_(true));
  return c;
}

py::object build_masked(ClassBuilder& c) {
  py::object masking = function<mask_error_input>();
  add_model_validator(c, "_mask_error_input", "wrap", call(builtin("classmethod"), masking));
  c.classmethod<validate_json_masked>();
  py::object cls = c.build();
  set_attr(cls, "__pydantic_validator__"_n, MaskingValidator(attr(cls, "__pydantic_validator__"_n)));
  return cls;
}

// A credential kind: a model whose first field is its constant tag.
ClassBuilder credential(const char* name, const char* tag, const char* doc) {
  ClassBuilder c = secret_holder(name);
  c.doc(doc).field("type", Literal[py::str(tag)], py::str(tag));
  return c;
}

// An enum class whose members have text values.
py::object text_members(const char* name, py::handle base, const char* doc,
                        std::initializer_list<std::pair<const char*, const char*>> members) {
  ClassBuilder c(name, {base});
  c.doc(doc);
  for (auto [member, value] : members) c.attr(member, py::str(value));
  return c.build();
}

py::object deprecated_field(const char* message) { return Field("default"_kw = py::none(), "deprecated"_kw = message); }

}  // namespace

VT_MODULE("Template models: template specs, references, build results and registry credentials.") {
  vt::code_interpreter::require_pydantic();
  Field = import_from("pydantic", "Field");
  SecretStr = import_from("pydantic", "SecretStr");
  Literal = import_from("typing", "Literal");
  isfile = import_from("os.path", "isfile");
  model_validator = import_from("pydantic", "model_validator");
  Path = import_from("pathlib", "Path");
  ValidationError = import_from("pydantic", "ValidationError");
  PydanticCustomError = import_from("pydantic_core", "PydanticCustomError");
  known_error_types =
      builtin("frozenset")(import_from("typing", "get_args")(import_from("pydantic_core.core_schema", "ErrorType")));
  py::object BaseModel = import_from("pydantic", "BaseModel");
  base_validate_json = attr(attr(BaseModel, "__dict__"_n)["model_validate_json"], "__func__"_n);
  py::object str_t = builtin("str"), bool_t = builtin("bool");
  ClassBuilder masking("_MaskingValidator");
  masking.doc("A model's own validator, with the input masked in the errors of JSON text.")
      .method<masking_validator_init>()
      .method<masking_validate_json>()
      .method<masking_getattr>();
  MaskingValidator = masking.build();
  m.add("_MaskingValidator", MaskingValidator.object());
  py::object opt_str = optional(str_t);
  py::object none = py::none();

  py::object status_cls = text_members(
      "TemplateBuildStatus", import_from("enum", "Enum"), "Outcome of a template build or ensure.",
      {{"SUCCESS", "success"}, {"SKIPPED", "skipped"}, {"UNSUPPORTED", "unsupported"}, {"FAILED", "failed"}});
  m.add("TemplateBuildStatus", status_cls);

  py::object provider_cls = text_members("SandboxProvider", import_from("enum", "StrEnum"),
                                         "Sandbox backend a template reference belongs to.",
                                         {{"E2B", "e2b"}, {"OPENSANDBOX", "opensandbox"}, {"BEDROCK", "bedrock"}});
  m.add("SandboxProvider", provider_cls);

  ClassBuilder basic = credential("BasicAuth", "basic", "Username and password (or token) for a container registry.");
  basic.field("username", str_t).field("password", SecretStr.object()).method<reveal_password>();
  py::object basic_cls = build_masked(basic);
  m.add("BasicAuth", basic_cls);

  ClassBuilder aws = credential("AwsAuth", "aws", "AWS IAM credentials for an AWS ECR registry.");
  aws.field("access_key_id", str_t)
      .field("secret_access_key", SecretStr.object())
      .field("region", str_t)
      .method<reveal_secret_key>();
  py::object aws_cls = build_masked(aws);
  m.add("AwsAuth", aws_cls);

  ClassBuilder gcp = credential("GcpAuth", "gcp", "GCP service account for an Artifact or Container Registry.");
  gcp.field("service_account_json", SecretStr.object()).method<resolved_service_account_json>();
  py::object gcp_cls = build_masked(gcp);
  m.add("GcpAuth", gcp_cls);

  py::object registry_auth = import_from(
      "typing",
      "Annotated")[py::make_tuple(union_of({basic_cls, aws_cls, gcp_cls}), Field("discriminator"_kw = "type"))];
  m.add("RegistryAuth", registry_auth);

  py::object rule = function<registry_auth_requires_image>();
  ClassBuilder spec = secret_holder("TemplateSpec");
  spec.doc("Provider-neutral inputs of one template build.")
      .field("template_id", str_t)
      .field("image", opt_str, none)
      .field("registry_auth", optional(registry_auth), none)
      .field("packages", optional(generic(builtin("list"), {str_t})), none)
      .field("start_cmd", opt_str, none)
      .field("ready_cmd", opt_str, none)
      .field("base_template", opt_str, deprecated_field(texts::kBaseTemplateDeprecated))
      .field("dockerfile", opt_str, deprecated_field(texts::kDockerfileDeprecated))
      .field("force_rebuild", bool_t, py::bool_(false));
  add_model_validator(spec, "_registry_auth_requires_image", "after", rule);
  m.add("TemplateSpec", build_masked(spec));

  ClassBuilder ref("TemplateRef", {BaseModel});
  ref.doc("Self-describing reference to a built template: the backend and its native reference.")
      .field("provider", provider_cls)
      .field("value", str_t);
  py::object ref_cls = ref.build();
  m.add("TemplateRef", ref_cls);

  ClassBuilder result("TemplateBuildResult", {BaseModel});
  result.doc("Provider-agnostic result of a template build or ensure.")
      .field("status", status_cls)
      .field("template_ref", optional(ref_cls), none)
      .field("detail", str_t, py::str(""))
      .field("logs", str_t, py::str(""));
  m.add("TemplateBuildResult", result.build());
}
