// Bedrock AgentCore runs code in a fixed, AWS-managed interpreter: no custom image, no
// preinstalled packages. This builder exists so that every provider has one; it never
// finds a template and answers every build with UNSUPPORTED, without contacting AWS.
#include "models.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_template::kModels;
using vt::code_template::sandbox_provider_type;
using vt::code_template::template_spec_type;

namespace {

// The module's fixed error and log texts.
namespace texts {
// The same text is the detail of every build result here and is exported as `_UNSUPPORTED_DETAIL`,
// so a change shows in both places.
constexpr const char* kUnsupportedDetail =
    "Bedrock AgentCore has no template mechanism; install packages per session via "
    "BedrockAgentCoreSandbox.execute_command('pip install ...').";
}  // namespace texts

// These are bound from the models module in the module body, so the methods below work only once
// that body has run.
Bound TemplateBuildResult, UNSUPPORTED, BEDROCK;

constexpr Def provider_def{"provider", {arg("self")}, sandbox_provider_type, "SandboxProvider.BEDROCK."};
// Answers `SandboxProvider.BEDROCK` and reads nothing from `self`.
py::object provider(Binds<provider_def>, py::handle self) { return BEDROCK.object(); }

constexpr Def supports_build_def{"supports_build", {arg("self")}, bool_type, "Always False."};
py::object supports_build(Binds<supports_build_def>, py::handle self) { return py::bool_(false); }

constexpr Def is_usable_def{
    "is_usable", {arg("self"), arg("template_id", str_type)}, bool_type, "Always False: there are no templates."};
// The template id is not looked at: with no template mechanism, no id can be usable.
py::object is_usable(Binds<is_usable_def>, py::handle self, py::handle template_id) { return py::bool_(false); }

constexpr Def build_def{"build",
                        {arg("self"), arg("spec", template_spec_type)},
                        TemplateBuildResult,
                        "Answer UNSUPPORTED with no reference."};
py::object build(Binds<build_def>, py::handle self, py::handle spec) {
  // The spec is never read, so every spec, whatever its image, packages or flags, gets this same
  // UNSUPPORTED result with no reference and the per-session install hint as its detail.
  return TemplateBuildResult("status"_kw = UNSUPPORTED, "template_ref"_kw = py::none(),
                             "detail"_kw = texts::kUnsupportedDetail);
}

}  // namespace

VT_MODULE("Bedrock AgentCore template builder: the provider has no template mechanism.") {
  py::object models = import(kModels);
  TemplateBuildResult = attr(models, "TemplateBuildResult"_n);
  UNSUPPORTED = attr(attr(models, "TemplateBuildStatus"_n), "UNSUPPORTED"_n);
  BEDROCK = attr(attr(models, "SandboxProvider"_n), "BEDROCK"_n);
  py::object base = import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
  m.add("_UNSUPPORTED_DETAIL", py::str(texts::kUnsupportedDetail));

  // Only `provider`, `supports_build`, `is_usable` and `build` are defined here; every other
  // member comes from `BaseTemplateBuilder`.
  ClassBuilder c("BedrockTemplateBuilder", {base});
  c.doc(
       "Template builder for Bedrock AgentCore, which cannot build templates.\n\n"
       "`supports_build` is False, no template is ever usable, and every build or ensure answers\n"
       "UNSUPPORTED with no reference; install packages per session instead.\n")
      .property<provider>()
      .property<supports_build>()
      .method<is_usable>()
      .method<build>();
  m.add("BedrockTemplateBuilder", c.build());
}
