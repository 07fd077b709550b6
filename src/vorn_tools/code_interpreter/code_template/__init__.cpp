// Package root of the template builders: re-exports the models and the builder contract,
// and no builder, so importing it loads no provider's client library.
#include "vorn/runtime.hpp"

using namespace vt;

VT_MODULE("Sandbox template builders: models and the builder contract.") {
  py::object models = import("vorn_tools.code_interpreter.code_template.models");
  for (const char* name : {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                           "TemplateBuildStatus", "TemplateRef", "TemplateSpec"}) {
    m.add(name, models.attr(name));
  }
  m.add("BaseTemplateBuilder",
        import_from("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder"));
  m.set_all({"AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
             "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
}
