// The code-interpreter contract and the parts of the system message every interpreter shares.
#include "../attachments.hpp"
#include "vorn/runtime.hpp"

using namespace vt;
using vt::code_interpreter::attachments_type;

namespace {

// The texts are module globals read at each call, as Python reads them, so that the module's
// own constants stay the single source of what the model is told.
Late default_system_message{"_DEFAULT_SYSTEM_MESSAGE"};
// Read at call time, like the message above. _format_files_section fills its "{file_list}" field
// with the file lines joined by newlines.
Late files_section_template{"_FILES_SECTION_TEMPLATE"};

Bound entries_type{[] { return generic(list_type, {str_any_dict_type.made()}); }};  // list[dict[str, Any]]

// "".join(parts): keeps whatever text the parts hold (no round trip through UTF-8).
py::str concat(std::initializer_list<py::handle> parts) {
  py::list l;
  for (py::handle p : parts) l.append(p);
  // str.join needs every part to be a str and raises TypeError otherwise, so callers pass only str
  // objects.
  return call_method(py::str(""), "join"_n, l);
}

// Implementations answer in their own type: SandboxCodeInterpreter returns an LMOutput.
constexpr Def execute_def{
    "execute",
    {arg("self"), arg("message", str_type), arg("files", or_none(attachments_type), None), varkw("kwargs", any_type)},
    any_type,
    "Execute code interpretation for a user message.\n\n"
    "Args:\n"
    "    message (str): The user's message.\n"
    "    files (list[Attachment] | None): Attachments to make available in the sandbox.\n"
    "    **kwargs (Any): Additional parameters for the implementation.\n\n"
    "Returns:\n"
    "    Any: The interpreter's answer.\n"};

constexpr Def build_system_message_def{
    "_build_system_message",
    {arg("self"), arg("uploaded_files", or_none(entries_type), None)},
    str_type,
    "Build the system message, listing the uploaded files when there are any.\n\n"
    "Args:\n"
    "    uploaded_files (list[dict[str, Any]] | None): Uploaded-file entries; the key\n"
    "        \"filename\" names the file, every other key is shown as metadata.\n\n"
    "Returns:\n"
    "    str: The system message.\n"};
// Builds the message by dispatching through self, so a subclass's _format_single_file or
// _format_files_section is used. The sandbox interpreter's override calls this and appends its own
// text. Example: [{"filename": "a.csv", "file_path": "/files/a.csv"}] gives the base message, then
// "\n\nAvailable files:\n- a.csv [file_path: /files/a.csv]\n\nThese files are accessible…".
py::object build_system_message(Binds<build_system_message_def>, py::handle self, py::handle uploaded_files) {
  py::object base = default_system_message.get();
  // None or an empty list returns the base message alone, with no files section.
  if (uploaded_files.is_none() || !truthy(uploaded_files)) return base;
  py::list lines;
  for (py::handle entry : uploaded_files) lines.append(call_method(self, "_format_single_file"_n, entry));
  py::object section = call_method(self, "_format_files_section"_n, lines);
  return concat({base, section});
}

constexpr Def format_single_file_def{
    "_format_single_file",
    {arg("self"), arg("file_item", str_any_dict_type)},
    str_type,
    "Format one uploaded-file entry as a line of the files section.\n\n"
    "Args:\n"
    "    file_item (dict[str, Any]): The entry.\n\n"
    "Returns:\n"
    "    str: \"- name\", followed by \" [key: value, ...]\" when the entry has metadata.\n"};
py::object format_single_file(Binds<format_single_file_def>, py::handle self, py::handle file_item) {
  py::str filename_key("filename");
  // An entry with no "filename" key still gets a line, "- unknown".
  py::object name = call_method(file_item, "get"_n, filename_key, py::str("unknown"));
  py::list metadata;
  for (py::handle kv : call_method(file_item, "items"_n)) {
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    // The filename is shown once, as the line's name, and never again among the metadata.
    if (key.equal(filename_key)) continue;
    // Example: {"filename": "a.csv", "size": 3} gives "- a.csv [size: 3]". Metadata keeps the
    // dict's item order.
    metadata.append(py::str("{}: {}").format(key, value));
  }
  py::str line = py::str("- {}").format(name);
  // An entry holding only "filename" gives "- name", with no empty brackets.
  if (metadata.empty()) return line;
  return concat({line, py::str(" ["), call_method(py::str(", "), "join"_n, metadata), py::str("]")});
}

constexpr Def format_files_section_def{"_format_files_section",
                                       {arg("self"), arg("file_info", str_list_type)},
                                       str_type,
                                       "Format the section that lists the uploaded files.\n\n"
                                       "Args:\n"
                                       "    file_info (list[str]): One line per file.\n\n"
                                       "Returns:\n"
                                       "    str: The section, or an empty string when there is no line.\n"};
py::object format_files_section(Binds<format_files_section_def>, py::handle self, py::handle file_info) {
  // None or an empty list gives "", so the template's heading never appears without files under
  // it.
  if (file_info.is_none() || !truthy(file_info)) return py::str("");
  return call_method(files_section_template, "format"_n,
                     "file_list"_kw = call_method(py::str("\n"), "join"_n, file_info));
}

}  // namespace

VT_MODULE("Base class defining the code interpreter interface.") {
  // The texts are module attributes, read through Late at each call. Replacing them on the module
  // changes what later calls produce.
  m.add("_DEFAULT_SYSTEM_MESSAGE", py::str("You are a helpful assistant with code execution capabilities."));
  m.add("_FILES_SECTION_TEMPLATE",
        py::str("\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution environment."));

  // The three helpers are ordinary methods that subclasses inherit and may override. Only execute
  // is left to each subclass.
  ClassBuilder c("BaseCodeInterpreter", {import_from("abc", "ABC")});
  c.doc("Base class for code interpreter implementations.")
      .abstract_coroutine<execute_def>()
      .method<build_system_message>()
      .method<format_single_file>()
      .method<format_files_section>();
  m.add("BaseCodeInterpreter", c.build());
}
