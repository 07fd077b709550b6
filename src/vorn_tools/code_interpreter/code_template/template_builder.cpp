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

constexpr const char* kAlreadyUsable = "already usable";
constexpr const char* kUsableAfterFailure = "usable after failed build (concurrent build?)";

Bound TemplateBuildResult, TemplateRef, SKIPPED, FAILED;

py::object abstract_body(Args&) { raise(PyExc_NotImplementedError); }

py::object skipped(py::handle self, py::handle ref, const char* detail) {
  return self.attr("_skipped")(ref, py::str(detail));
}

// The idempotent entry point; see the class documentation for the outcome of each case.
py::object ensure(Args& a) {
  py::handle self = a["self"], spec = a["spec"];
  Outcome r = attempt_call([&]() -> py::object {
    if (!truthy(spec.attr("force_rebuild"))) {
      py::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
      if (!ref.is_none()) return skipped(self, ref, kAlreadyUsable);
    }
    py::object result = self.attr("build")(spec);
    if (result.attr("status").ptr() != FAILED.ptr() || truthy(spec.attr("force_rebuild"))) return result;
    // A concurrent builder may have produced the template while ours failed.
    py::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
    if (!ref.is_none()) return skipped(self, ref, kUsableAfterFailure);
    return result;
  });
  if (r) return r.value;
  logger.warning("ensure failed for template {!r}: {}", py::getattr(spec, "template_id", py::none()), r.text());
  return TemplateBuildResult(py::arg("status") = FAILED, py::arg("template_ref") = py::none(),
                             py::arg("detail") = r.text());
}

py::object resolve_ref(Args& a) {
  if (truthy(a["self"].attr("is_usable")(a["template_id"]))) return a["template_id"];
  return py::none();
}

py::object make_ref(Args& a) {
  return TemplateRef(py::arg("provider") = a["self"].attr("provider"), py::arg("value") = a["value"]);
}

py::object make_skipped(Args& a) {
  return TemplateBuildResult(py::arg("status") = SKIPPED,
                             py::arg("template_ref") = a["self"].attr("_make_ref")(a["value"]),
                             py::arg("detail") = a["detail"]);
}

}  // namespace

VT_MODULE("Template builder contract: BaseTemplateBuilder and its idempotent ensure rule.") {
  py::object models = import("vorn_tools.code_interpreter.code_template.models");
  TemplateBuildResult = models.attr("TemplateBuildResult");
  TemplateRef = models.attr("TemplateRef");
  py::object status = models.attr("TemplateBuildStatus");
  SKIPPED = status.attr("SKIPPED");
  FAILED = status.attr("FAILED");
  py::object spec_t = models.attr("TemplateSpec");
  py::object result_t = TemplateBuildResult.object();
  py::object str_t = builtin("str");

  ClassBuilder c("BaseTemplateBuilder", {import_from("abc", "ABC")});
  c.doc(
       "Contract of a sandbox template builder.\n\n"
       "A builder prepares a reusable template for one sandbox provider from a TemplateSpec and\n"
       "hands out a TemplateRef. Hosts call `ensure`, which reuses a usable template, builds\n"
       "otherwise, and never raises for an ordinary error: it answers with a FAILED result.\n"
       "Every operation blocks; an asynchronous host runs `ensure` on a worker thread.\n")
      .abstract_property("provider", models.attr("SandboxProvider"), "The sandbox provider this builder targets.")
      .abstract_property("supports_build", builtin("bool"), "Whether `build` can produce a reusable reference.")
      .method("is_usable", {arg("self"), arg("template_id", str_t)}, builtin("bool"),
              "Whether a usable template resolves for the handle.", abstract_body)
      .abstract()
      .method("build", {arg("self"), arg("spec", spec_t)}, result_t, "Build or refresh the template described by spec.",
              abstract_body)
      .abstract()
      .method("ensure", {arg("self"), arg("spec", spec_t)}, result_t,
              "Make sure the template exists: reuse a usable one, build otherwise.\n\n"
              "Unless spec.force_rebuild is set, a usable template gives SKIPPED ('already usable')\n"
              "without a build. A failed, unforced build that finds the template usable afterwards\n"
              "gives SKIPPED ('usable after failed build (concurrent build?)'). Any other build\n"
              "result is returned unchanged; an ordinary error gives FAILED with its text.",
              ensure)
      .method("_resolve_ref", {arg("self"), arg("template_id", str_t)}, optional(str_t),
              "The provider-native reference of a usable template, or None.", resolve_ref)
      .method("_make_ref", {arg("self"), arg("value", str_t)}, models.attr("TemplateRef"),
              "A TemplateRef of this builder's provider.", make_ref)
      .method("_skipped", {arg("self"), arg("value", str_t), arg("detail", str_t)}, result_t,
              "A SKIPPED result referring to value.", make_skipped);
  m.add("BaseTemplateBuilder", c.build());
  m.add("logger", py::reinterpret_borrow<py::object>(logger.get()));
}
