// Values shared by the sandbox contract, its utilities and the backends.
#include "constants.hpp"

#include "vorn/runtime.hpp"

using namespace vt;

namespace {

// A plain class of class attributes: read as Group.NAME, never instantiated or iterated.
py::object group(const char* name, const char* doc, std::initializer_list<std::pair<const char*, py::object>> members) {
  ClassBuilder b(name);
  b.doc(doc);
  for (auto& [k, v] : members) b.attr(k, v);
  // The finished class is returned to the module body, which adds it under the same name it was
  // built with, so `Group.NAME` is reached through the module's attribute.
  return b.build();
}

// Like `group`, but the class derives from `enum.StrEnum`, so each member becomes an enum member
// whose value is its text: `Language.PYTHON == "python"` holds, and `Language("python")` returns
// that member.
py::object text_enum(const char* name, const char* doc,
                     std::initializer_list<std::pair<const char*, const char*>> members) {
  ClassBuilder b(name, {import_from("enum", "StrEnum")});
  b.doc(doc);
  // Each value is wrapped as a Python str, the type `StrEnum` requires of every member value.
  for (auto& [k, v] : members) b.attr(k, py::str(v));
  return b.build();
}

}  // namespace

VT_MODULE("Constants for code sandbox.") {
  using S = py::str;
  using I = py::int_;
  // This one str object serves both `DEFAULT_UPLOAD_DIR` and `OpenSandboxConfig.UPLOAD_DIR`, so
  // the two can never differ.
  py::str upload_dir("/files");
  m.add("DEFAULT_UPLOAD_DIR", upload_dir);
  // The value comes from the header constant, so a signature default compiled into another module
  // and the number published here are the same (30).
  m.add("DEFAULT_EXECUTION_TIMEOUT", I(vt::code_sandbox::kDefaultExecutionTimeout));
  m.add("Language", text_enum("Language", "Programming languages supported by code sandbox.", {{"PYTHON", "python"}}));

  m.add("BedrockClientConfig", group("BedrockClientConfig", "Configuration for Bedrock client.",
                                     {{"AWS_SERVICE_NAME", S("bedrock-agentcore")},
                                      {"CODE_INTERPRETER_ID", S("aws.codeinterpreter.v1")},
                                      {"DEFAULT_REGION", S("us-east-1")},
                                      {"DEFAULT_SESSION_TIMEOUT", I(60)},
                                      {"SESSION_NAME_PREFIX", S("bedrock-sandbox-")}}));
  m.add("BedrockAgentCoreSandboxOperation",
        group("BedrockAgentCoreSandboxOperation", "Operations supported by Bedrock AgentCore sandbox.",
              {{"EXECUTE_CODE", S("executeCode")}, {"WRITE_FILES", S("writeFiles")}, {"READ_FILES", S("readFiles")}}));
  // The attribute names are upper snake case, while the values keep the exact spelling given,
  // camel case included (`sessionId`, `isError`, `structuredContent`); a lookup by value must
  // match that spelling exactly.
  m.add("BedrockAgentCoreSandboxField",
        group("BedrockAgentCoreSandboxField", "Fields used by Bedrock AgentCore sandbox.",
              {{"STREAM", S("stream")},
               {"RESULT", S("result")},
               {"SESSION_ID", S("sessionId")},
               {"IS_ERROR", S("isError")},
               {"CONTENT", S("content")},
               {"TYPE", S("type")},
               {"TEXT", S("text")},
               {"DATA", S("data")},
               {"BLOB", S("blob")},
               {"RESOURCE", S("resource")},
               {"PATHS", S("paths")},
               {"PATH", S("path")},
               {"LANGUAGE", S("language")},
               {"CODE", S("code")},
               {"STRUCTURED_CONTENT", S("structuredContent")},
               {"STDOUT", S("stdout")},
               {"STDERR", S("stderr")}}));
  // Content types are a `StrEnum` rather than a plain group, so a raw type string compares equal
  // to its member and can be turned back into one by value.
  m.add("BedrockAgentCoreSandboxContentType",
        text_enum("BedrockAgentCoreSandboxContentType", "Content types used by Bedrock AgentCore sandbox.",
                  {{"TEXT", "text"}, {"IMAGE", "image"}, {"RESOURCE", "resource"}, {"BLOB", "blob"}}));
  m.add("OpenSandboxConfig", group("OpenSandboxConfig", "Configuration defaults for OpenSandbox.",
                                   {{"DEFAULT_IMAGE", S("opensandbox/code-interpreter:v1.0.2")},
                                    {"DEFAULT_DOMAIN", S("localhost:8080")},
                                    {"DEFAULT_PROTOCOL", S("http")},
                                    {"DEFAULT_READY_TIMEOUT", I(60)},
                                    {"UPLOAD_DIR", upload_dir}}));
  // Texts that hold "{}" are `str.format` templates, each taking one value:
  // `EXECUTION_TIMEOUT.format(30)` gives "Execution exceeded timeout of 30 seconds".
  m.add("OpenSandboxErrorMessage",
        group("OpenSandboxErrorMessage", "Error messages used by OpenSandbox.",
              {{"SANDBOX_NOT_INITIALIZED", S("Sandbox is not initialized")},
               {"SANDBOX_START_FAILED", S("Failed to start OpenSandbox: {}")},
               {"EXECUTION_TIMEOUT", S("Execution exceeded timeout of {} seconds")},
               {"EXECD_NOT_REACHABLE",
                S("Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
                  "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2).")}}));
  // Both `EXECUTION_TIMEOUT` texts are written out alike in the two error groups, so a change to
  // one does not reach the other.
  m.add("BedrockAgentCoreSandboxErrorMessage",
        group("BedrockAgentCoreSandboxErrorMessage", "Error messages used by Bedrock AgentCore sandbox.",
              {{"EXECUTION_FAILED", S("Execution failed")},
               {"UNSUPPORTED_LANGUAGE", S("Bedrock AgentCore only supports Python, got: {}")},
               {"SESSION_START_FAILED", S("Failed to start Bedrock session: {}")},
               {"SESSION_NOT_STARTED", S("Sandbox is not started")},
               {"EXECUTION_TIMEOUT", S("Execution exceeded timeout of {} seconds")}}));
}
