// Bedrock AgentCore runs code in a fixed, AWS-managed interpreter: no custom image, no
// preinstalled packages. This builder exists so that every provider has one; it never
// finds a template and answers every build with UNSUPPORTED, without contacting AWS.
#include "vorn/runtime.hpp"

using namespace vt;

namespace {

// The module's fixed error and log texts.
namespace texts {
constexpr const char* kUnsupportedDetail =
    "Bedrock AgentCore has no template mechanism; install packages per session via "
    "BedrockAgentCoreSandbox.execute_command('pip install ...').";
}  // namespace texts

Bound TemplateBuildResult, UNSUPPORTED, BEDROCK;

py::object build(ArgView&) {
  return TemplateBuildResult("status"_kw = UNSUPPORTED, "template_ref"_kw = py::none(),
                             "detail"_kw = texts::kUnsupportedDetail);
}

}  // namespace

VT_MODULE("Bedrock AgentCore template builder: the provider has no template mechanism.") {
  py::object models = import("vorn_tools.code_interpreter.code_template.models");
  TemplateBuildResult = attr(models, "TemplateBuildResult"_n);
  UNSUPPORTED = attr(attr(models, "TemplateBuildStatus"_n), "UNSUPPORTED"_n);
  BEDROCK = attr(attr(models, "SandboxProvider"_n), "BEDROCK"_n);
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  m.add("_UNSUPPORTED_DETAIL", py::str(texts::kUnsupportedDetail));

  ClassBuilder c("BedrockTemplateBuilder", {base});
  c.doc(
       "Template builder for Bedrock AgentCore, which cannot build templates.\n\n"
       "`supports_build` is False, no template is ever usable, and every build or ensure answers\n"
       "UNSUPPORTED with no reference; install packages per session instead.\n")
      .property("provider", attr(models, "SandboxProvider"_n), "SandboxProvider.BEDROCK.",
                [](ArgView&) -> py::object { return BEDROCK.object(); })
      .property("supports_build", builtin("bool"), "Always False.",
                [](ArgView&) -> py::object { return py::bool_(false); })
      .method("is_usable", {legacy_arg("self"), legacy_arg("template_id", builtin("str"))}, builtin("bool"),
              "Always False: there are no templates.", [](ArgView&) -> py::object { return py::bool_(false); })
      .method("build", {legacy_arg("self"), legacy_arg("spec", attr(models, "TemplateSpec"_n))}, TemplateBuildResult.object(),
              "Answer UNSUPPORTED with no reference.", build);
  m.add("BedrockTemplateBuilder", c.build());
}
