// The annotations of the models module that the builders' signatures name, declared once.
// Header-only: each builder is its own extension module, with its own copy of these, made when a
// signature first names one (the models module is one each builder imports anyway).
#pragma once

#include "vorn/runtime.hpp"

namespace vt::code_template {

constexpr const char* kModels = "vorn_tools.code_interpreter.code_template.models";

namespace {

Bound sandbox_provider_type{[] { return import_from(kModels, "SandboxProvider"); }};  // models.SandboxProvider
Bound template_spec_type{[] { return import_from(kModels, "TemplateSpec"); }};        // models.TemplateSpec
Bound registry_auth_type{[] { return import_from(kModels, "RegistryAuth"); }};        // models.RegistryAuth

}  // namespace

}  // namespace vt::code_template
