// The template builder contract. Each provider's builder says whether a template is usable
// and how to build one; `ensure` alone decides between reusing and building, and answers
// every ordinary error with a FAILED result, so a host can fall back to a default sandbox.
//
// Every step of `ensure` goes through attribute look-up on the instance, so builders
// written in Python override `build`, `is_usable` or `_resolve_ref` like any method.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

Logger logger("vorn_tools.code_interpreter.code_template.template_builder");

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kAlreadyUsable = "already usable";
constexpr const char* kUsableAfterFailure = "usable after failed build (concurrent build?)";
constexpr const char* kEnsureFailedForTemplate = "ensure failed for template {!r}: {}";
}  // namespace texts

constexpr const char* kModels = "vorn_tools.code_interpreter.code_template.models";
Bound TemplateBuildResult, TemplateRef, SKIPPED, FAILED;
Bound sandbox_provider_type{[] { return import_from(kModels, "SandboxProvider"); }};  // models.SandboxProvider
Bound template_spec_type{[] { return import_from(kModels, "TemplateSpec"); }};        // models.TemplateSpec

constexpr Def provider_def{
    "provider", {arg("self")}, sandbox_provider_type, "The sandbox provider this builder targets."};
constexpr Def supports_build_def{
    "supports_build", {arg("self")}, bool_type, "Whether `build` can produce a reusable reference."};

constexpr Def is_usable_def{"is_usable",
                            {arg("self"), arg("template_id", str_type)},
                            bool_type,
                            "Whether a usable template resolves for the handle."};
// Registered as abstract: each provider's builder must supply this. The base `_resolve_ref` below
// relies on it.
py::object is_usable(Binds<is_usable_def>, py::handle self, py::handle template_id) {
  raise(PyExc_NotImplementedError);
}

constexpr Def build_def{"build",
                        {arg("self"), arg("spec", template_spec_type)},
                        TemplateBuildResult,
                        "Build or refresh the template described by spec."};
// Registered as abstract. `ensure` calls this only when no usable template was found or when a
// rebuild is forced.
py::object build(Binds<build_def>, py::handle self, py::handle spec) { raise(PyExc_NotImplementedError); }

// Goes through `self._skipped`, so an override of `_skipped` or `_make_ref` shapes every SKIPPED
// result.
py::object skipped(py::handle self, py::handle ref, const char* detail) {
  return call_method(self, "_skipped"_n, ref, py::str(detail));
}

constexpr Def ensure_def{"ensure",
                         {arg("self"), arg("spec", template_spec_type)},
                         TemplateBuildResult,
                         "Make sure the template exists: reuse a usable one, build otherwise.\n\n"
                         "Unless spec.force_rebuild is set, a usable template gives SKIPPED ('already usable')\n"
                         "without a build. A failed, unforced build that finds the template usable afterwards\n"
                         "gives SKIPPED ('usable after failed build (concurrent build?)'). Any other build\n"
                         "result is returned unchanged; an ordinary error gives FAILED with its text."};
py::object ensure(Binds<ensure_def>, py::handle self, py::handle spec) {
  Outcome r = attempt_call([&]() -> py::object {
    // A forced rebuild skips the reuse check and always calls `build`.
    if (!truthy(attr(spec, "force_rebuild"_n))) {
      py::object ref = call_method(self, "_resolve_ref"_n, attr(spec, "template_id"_n));
      if (!ref.is_none()) return skipped(self, ref, texts::kAlreadyUsable);
    }
    py::object result = call_method(self, "build"_n, spec);
    // The status is compared by identity with the captured FAILED enum member. Any other status is
    // returned as it is, and so is a FAILED result from a forced build, with no second look.
    if (attr(result, "status"_n).ptr() != FAILED.ptr() || truthy(attr(spec, "force_rebuild"_n))) return result;
    // A concurrent builder may have produced the template while ours failed.
    py::object ref = call_method(self, "_resolve_ref"_n, attr(spec, "template_id"_n));
    // The reference is checked only after a failed build that was not forced.
    if (!ref.is_none()) return skipped(self, ref, texts::kUsableAfterFailure);
    return result;
  });
  // Errors raised by `_resolve_ref` or `build` land here rather than propagating to the host.
  if (r) return r.value;
  // `template_id` is read with a None default, so the log line cannot itself raise when `spec`
  // lacks the attribute.
  logger.warning(texts::kEnsureFailedForTemplate, py::getattr(spec, "template_id"_n, py::none()), r.text());
  // The FAILED result carries the error text as its detail, with no reference and no logs.
  return TemplateBuildResult("status"_kw = FAILED, "template_ref"_kw = py::none(), "detail"_kw = r.text());
}

constexpr Def resolve_ref_def{"_resolve_ref",
                              {arg("self"), arg("template_id", str_type)},
                              or_none(str_type),
                              "The provider-native reference of a usable template, or None."};
py::object resolve_ref(Binds<resolve_ref_def>, py::handle self, py::handle template_id) {
  // The default reference is the template id itself, returned only when `is_usable` answers true.
  if (truthy(call_method(self, "is_usable"_n, template_id))) return owned(template_id);
  return py::none();
}

constexpr Def make_ref_def{
    "_make_ref", {arg("self"), arg("value", str_type)}, TemplateRef, "A TemplateRef of this builder's provider."};
py::object make_ref(Binds<make_ref_def>, py::handle self, py::handle value) {
  // `provider` is read through attribute lookup, so a subclass's property supplies the value.
  py::object provider = attr(self, "provider"_n);
  return TemplateRef("provider"_kw = provider, "value"_kw = value);
}

constexpr Def make_skipped_def{"_skipped",
                               {arg("self"), arg("value", str_type), arg("detail", str_type)},
                               TemplateBuildResult,
                               "A SKIPPED result referring to value."};
py::object make_skipped(Binds<make_skipped_def>, py::handle self, py::handle value, py::handle detail) {
  py::object ref = call_method(self, "_make_ref"_n, value);
  return TemplateBuildResult("status"_kw = SKIPPED, "template_ref"_kw = ref, "detail"_kw = detail);
}

}  // namespace

VT_MODULE("Template builder contract: BaseTemplateBuilder and its idempotent ensure rule.") {
  // The models module is imported once, at module import. `SKIPPED` and `FAILED` are the enum
  // members that `ensure` compares by identity.
  py::object models = import(kModels);
  TemplateBuildResult = attr(models, "TemplateBuildResult"_n);
  TemplateRef = attr(models, "TemplateRef"_n);
  py::object status = attr(models, "TemplateBuildStatus"_n);
  SKIPPED = attr(status, "SKIPPED"_n);
  FAILED = attr(status, "FAILED"_n);

  ClassBuilder c("BaseTemplateBuilder", {import_from("abc", "ABC")});
  c.doc(
       "Contract of a sandbox template builder.\n\n"
       "A builder prepares a reusable template for one sandbox provider from a TemplateSpec and\n"
       "hands out a TemplateRef. Hosts call `ensure`, which reuses a usable template, builds\n"
       "otherwise, and never raises for an ordinary error: it answers with a FAILED result.\n"
       "Every operation blocks; an asynchronous host runs `ensure` on a worker thread.\n")
      .abstract_property<provider_def>()
      .abstract_property<supports_build_def>()
      .method<is_usable>()
      .abstract()
      .method<build>()
      .abstract()
      .method<ensure>()
      .method<resolve_ref>()
      .method<make_ref>()
      .method<make_skipped>();
  m.add("BaseTemplateBuilder", c.build());
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
}
