// Opens every MCP connection the client makes: one transport and one ClientSession per
// operation, handed over entered but not initialised, and closed (session first, then
// transport) when the caller leaves, whether it leaves normally, with an error or cancelled.
//
// The managers are plain classes with native __aenter__/__aexit__ coroutines. What they
// entered is kept on an AsyncExitStack, so leaving runs the library's exits innermost
// first with the caller's exception, exactly as nested `async with` blocks would.
#include "vorn/runtime.hpp"

#include <algorithm>
#include <cctype>

using namespace vt;

namespace {

Logger g_log("vorn_tools.mcp.client.session");
py::handle g_module, g_manager, g_exit_stack, g_mapping, g_catch_warnings, g_filterwarnings, g_environ;
py::handle g_urlsplit, g_urlunsplit;
py::handle STDIO_TRANSPORT, SSE_TRANSPORT;

enum class Opener { Session, Stdio, Sse, StreamableHttp };

// The one error inside nested single-member exception groups (the error itself otherwise).
py::object sole_leaf(py::object error) {
  while (PyObject_IsInstance(error.ptr(), PyExc_BaseExceptionGroup) == 1) {
    py::tuple members = error.attr("exceptions");
    if (members.size() != 1) break;
    error = members[0];
  }
  return error;
}

// ------------------------------------------------------------------ masked configuration
//
// Configurations carry credentials: header and environment values, and often a URL with
// user-info or a token in its query, or a command line with a token or a connection
// string. The text shown in log lines and in the invalid-configuration error keeps every
// key and hides those values.

constexpr const char* kMask = "***";

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Names that announce a secret value: option names, NAME=value pairs, extra config keys.
bool secret_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"token", "secret", "pass", "key", "auth", "credential", "cookie", "signature"}) {
    if (contains(name, word)) return true;
  }
  return false;
}

// scheme://user:password@host/path?token=abc#frag -> scheme://***@host/path?token=***#***
std::string mask_url(const std::string& url) {
  py::object parts;
  try {
    parts = py::handle(g_urlsplit)(url);
  } catch (py::error_already_set&) {
    return kMask;  // not parseable: show nothing of it
  }
  std::string netloc = py::str(parts.attr("netloc"));
  size_t at = netloc.rfind('@');
  if (at != std::string::npos) netloc = std::string(kMask) + netloc.substr(at);
  std::string query = py::str(parts.attr("query")), masked_query;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    if (start) masked_query += "&";
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      masked_query += item.substr(0, eq + 1) + kMask;
    } else if (!item.empty()) {
      masked_query += kMask;
    }
    start = end + 1;
  }
  std::string fragment = py::str(parts.attr("fragment"));
  if (!fragment.empty()) fragment = kMask;
  return py::str(py::handle(g_urlunsplit)(
      py::make_tuple(parts.attr("scheme"), netloc, parts.attr("path"), masked_query, fragment)));
}

py::object mask_url_value(py::handle value) {
  if (value.is_none()) return py::none();
  return py::str(mask_url(str(value)));
}

// Every value of a headers or env mapping is hidden; the keys stay readable.
py::object mask_mapping(py::handle value) {
  if (value.is_none()) return py::none();
  if (!py::isinstance(value, g_mapping)) return py::str(kMask);
  py::dict out;
  for (py::handle key : value) out[key] = py::str(kMask);
  return out;
}

// A command line: values of secret-named options ("--token abc", "--api-key=abc",
// "GITHUB_TOKEN=abc") and the credentials of URLs ("postgresql://user:pw@host/db").
py::object mask_args(py::handle value) {
  if (py::isinstance<py::str>(value)) return mask_args(py::make_tuple(value))[py::int_(0)];
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  py::list out;
  bool hide_next = false;
  for (py::handle item : value) {
    if (hide_next) {
      out.append(py::str(kMask));
      hide_next = false;
      continue;
    }
    if (!py::isinstance<py::str>(item)) {
      out.append(item);
      continue;
    }
    std::string s = item.cast<std::string>();
    size_t eq = s.find('=');
    size_t scheme = s.find("://");
    bool pair = eq != std::string::npos && (scheme == std::string::npos || eq < scheme);
    if (pair && secret_name(s.substr(0, eq))) {
      out.append(py::str(s.substr(0, eq + 1) + kMask));
    } else if (pair && scheme != std::string::npos) {
      out.append(py::str(s.substr(0, eq + 1) + mask_url(s.substr(eq + 1))));
    } else if (scheme != std::string::npos) {
      out.append(py::str(mask_url(s)));
    } else {
      if (!s.empty() && s[0] == '-' && secret_name(s)) hide_next = true;
      out.append(item);
    }
  }
  return out;
}

// The configuration as the host prints a mapping, with the secrets above hidden.
std::string masked(py::handle config) {
  if (!py::isinstance(config, g_mapping)) return vt::repr(config);
  py::dict out;
  for (py::handle key : config) {
    py::object value = config[key];
    std::string name = py::isinstance<py::str>(key) ? key.cast<std::string>() : std::string();
    if (name == "headers" || name == "env") {
      out[key] = mask_mapping(value);
    } else if (name == "url") {
      out[key] = mask_url_value(value);
    } else if (name == "args") {
      out[key] = mask_args(value);
    } else if (!value.is_none() && secret_name(name)) {
      out[key] = py::str(kMask);
    } else {
      out[key] = value;
    }
  }
  return vt::repr(out);
}

// ------------------------------------------------------------------ helpers

py::object module_attr(const char* name) { return g_module.attr(name); }

// `key in container`, with the host's TypeError for a container that is none.
bool has(py::handle container, const char* key) {
  int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `a, b = value` (or three names) with the host's own error texts.
std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  for (py::handle item : py::iter(value)) {
    if (out.size() == n) raise(PyExc_ValueError, format("too many values to unpack (expected {})", n));
    out.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (out.size() < n) {
    raise(PyExc_ValueError, format("not enough values to unpack (expected {}, got {})", n, out.size()));
  }
  return out;
}

// The keyword arguments of a transport: the cleaned configuration minus the session's.
py::dict transport_kwargs(py::handle config) {
  py::dict kw;
  for (py::handle key : config) {
    if (py::str(key).equal(py::str("session_kwargs"))) continue;
    kw[key] = config[key];
  }
  return kw;
}

// The library marks streamablehttp_client deprecated and warns on every call; the warning
// is about this module's choice of API, not the host's code, so it is kept from the host.
struct QuietStreamableHttpDeprecation {
  py::object cm;
  QuietStreamableHttpDeprecation() : cm(g_catch_warnings()) {
    cm.attr("__enter__")();
    g_filterwarnings("ignore", py::arg("message") = "Use `streamable_http_client` instead",
                     py::arg("category") = py::handle(PyExc_DeprecationWarning));
  }
  ~QuietStreamableHttpDeprecation() {
    try {
      cm.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring warning filters");
    }
  }
};

// Enters `cm` on the stack; the stack leaves it when the manager is left.
py::object enter_on(py::handle stack, py::handle cm) { return stack.attr("enter_async_context")(cm); }

Coro open_client_session(py::object config, py::object stack, py::object read, py::object write) {
  py::object session_kwargs = config.attr("get")("session_kwargs");
  py::object cls = module_attr("ClientSession");
  py::object session = truthy(session_kwargs) ? cls(read, write, **py::dict(session_kwargs)) : cls(read, write);
  py::object entered = co_await enter_on(stack, session);
  co_return entered;
}

// ------------------------------------------------------------------ the openers

Coro open_stdio(py::object config, py::object stack) {
  py::str env_key("env"), path_key("PATH");
  if (has(config, "env")) {
    py::object env = config[env_key];
    if (!has(env, "PATH")) {
      // Completed in a copy: the caller's own env mapping stays as it wrote it.
      py::object completed = builtin("dict")(env);
      completed[path_key] = py::handle(g_environ).attr("get")(path_key, py::str(""));
      config[env_key] = completed;
    }
  }
  if (!truthy(config.attr("get")("args"))) raise(PyExc_ValueError, "args is required for stdio configuration");
  py::object params = module_attr("StdioServerParameters")(**transport_kwargs(config));
  py::object streams = co_await enter_on(stack, module_attr("stdio_client")(params));
  std::vector<py::object> rw = unpack(streams, 2);
  if (g_log.enabled(10)) g_log.debug("Creating new stdio session with config: {}", masked(config));
  py::object session = co_await open_client_session(config, stack, rw[0], rw[1]);
  co_return session;
}

Coro open_http(py::object config, py::object stack, bool sse) {
  py::str headers_key("headers");
  py::object headers = config.attr("get")(headers_key, py::dict());
  if (truthy(headers)) {
    py::dict kept;
    for (py::handle key : headers) {
      py::object value = headers[key];
      if (!value.is_none()) kept[key] = value;
    }
    config[headers_key] = kept;
  }
  py::dict kw = transport_kwargs(config);
  py::object transport;
  if (sse) {
    transport = module_attr("sse_client")(**kw);
  } else {
    QuietStreamableHttpDeprecation quiet;
    transport = module_attr("streamablehttp_client")(**kw);
  }
  py::object streams = co_await enter_on(stack, transport);
  std::vector<py::object> rw = unpack(streams, sse ? 2 : 3);
  if (g_log.enabled(10)) {
    const char* line =
        sse ? "Creating new sse session with config: " : "Creating new streamable http session with config: ";
    g_log.log(10, line + masked(config));
  }
  py::object session = co_await open_client_session(config, stack, rw[0], rw[1]);
  co_return session;
}

Coro open_session(py::object config, py::object stack) {
  if (g_log.enabled(10)) g_log.debug("Creating session with config: {}", masked(config));
  py::object transport = config.attr("get")("transport");
  const char* opener;
  if (has(config, "command") || transport.equal(STDIO_TRANSPORT)) {
    g_log.debug("Creating stdio session");
    opener = "_create_stdio_session";
  } else if (has(config, "url") && transport.equal(SSE_TRANSPORT)) {
    g_log.debug("Creating sse session");
    opener = "_create_sse_session";
  } else if (has(config, "url")) {
    g_log.debug("Creating streamable http session");
    opener = "_create_streamable_http_session";
  } else {
    raise(PyExc_ValueError, "Invalid configuration: " + masked(config));
  }
  py::object cleaned = module_attr("_exclude_keys")(config);
  py::object session = co_await enter_on(stack, module_attr(opener)(cleaned));
  co_return session;
}

Coro open_kind(Opener kind, py::object config, py::object stack) {
  switch (kind) {
    case Opener::Session:
      return open_session(std::move(config), std::move(stack));
    case Opener::Stdio:
      return open_stdio(std::move(config), std::move(stack));
    case Opener::Sse:
      return open_http(std::move(config), std::move(stack), true);
    case Opener::StreamableHttp:
      break;
  }
  return open_http(std::move(config), std::move(stack), false);
}

py::object manager(Opener kind, py::handle config) {
  return py::handle(g_manager)(py::int_(static_cast<int>(kind)), config);
}

}  // namespace

VT_MODULE("MCP session management: one connected client session per operation, by transport.") {
  g_module = keep(py::reinterpret_borrow<py::object>(m.obj()));
  g_exit_stack = keep(import_from("contextlib", "AsyncExitStack"));
  g_mapping = keep(import_from("collections.abc", "Mapping"));
  g_catch_warnings = keep(import_from("warnings", "catch_warnings"));
  g_filterwarnings = keep(import_from("warnings", "filterwarnings"));
  g_environ = keep(import_from("os", "environ"));
  g_urlsplit = keep(import_from("urllib.parse", "urlsplit"));
  g_urlunsplit = keep(import_from("urllib.parse", "urlunsplit"));

  py::object mcp = import("mcp");
  m.add("ClientSession", mcp.attr("ClientSession"));
  m.add("StdioServerParameters", mcp.attr("StdioServerParameters"));
  m.add("stdio_client", mcp.attr("stdio_client"));
  m.add("sse_client", import_from("mcp.client.sse", "sse_client"));
  m.add("streamablehttp_client", import_from("mcp.client.streamable_http", "streamablehttp_client"));

  py::object config_mod = import("vorn_tools.mcp.client.config");
  py::object handler = config_mod.attr("EncodingErrorHandler");
  py::object mcp_config = config_mod.attr("MCPConfiguration");
  STDIO_TRANSPORT = keep(config_mod.attr("STDIO_TRANSPORT"));
  SSE_TRANSPORT = keep(config_mod.attr("SSE_TRANSPORT"));
  m.add("STDIO_TRANSPORT", py::reinterpret_borrow<py::object>(STDIO_TRANSPORT));
  m.add("SSE_TRANSPORT", py::reinterpret_borrow<py::object>(SSE_TRANSPORT));
  m.add("EncodingErrorHandler", handler);
  for (const char* shape : {"MCPConfiguration", "StdioConfiguration", "SseConfiguration", "StreamConfiguration"}) {
    m.add(shape, config_mod.attr(shape));
  }

  py::set blacklist;
  blacklist.add(py::str("transport"));
  m.add("_CONFIG_BLACKLIST", blacklist);
  // Offered to hosts that want them; no key is filled in here, so the library's own
  // default applies to whatever a configuration leaves out.
  py::object timedelta = import_from("datetime", "timedelta");
  m.add("DEFAULT_ENCODING", py::str("utf-8"));
  m.add("DEFAULT_ENCODING_ERROR_HANDLER", py::str("strict"));
  m.add("DEFAULT_HTTP_TIMEOUT", py::int_(5));
  m.add("DEFAULT_SSE_READ_TIMEOUT", py::int_(300));
  m.add("DEFAULT_STREAMABLE_HTTP_TIMEOUT", timedelta(py::arg("seconds") = 30));
  m.add("DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT", timedelta(py::arg("seconds") = 300));
  m.add("logger", py::reinterpret_borrow<py::object>(g_log.get()));

  py::object session_t = mcp.attr("ClientSession");
  py::object any_t = typing_any();
  py::object str_t = builtin("str");

  ClassBuilder cm("_SessionContext");
  cm.doc(
        "Asynchronous context manager of one MCP session and its transport.\n\n"
        "Entering opens them and gives the entered, not yet initialised ClientSession; leaving\n"
        "closes the session, then the transport. One entry at a time.\n")
      .method("__init__",
              {arg("self"), arg("kind", builtin("int")), arg("config", py::reinterpret_borrow<py::object>(g_mapping))},
              py::none(), nullptr,
              [](Args& a) -> py::object {
                a["self"].attr("_kind") = a["kind"];
                a["self"].attr("_config") = a["config"];
                a["self"].attr("_exit_stack") = py::none();
                return py::none();
              })
      .coroutine("__aenter__", {arg("self")}, session_t, nullptr,
                 [](Args a) -> Coro {
                   py::object self = a["self"];
                   if (!self.attr("_exit_stack").is_none()) {
                     raise(PyExc_RuntimeError, "The MCP session is already open");
                   }
                   py::object stack = py::handle(g_exit_stack)();
                   self.attr("_exit_stack") = stack;
                   Opener kind = static_cast<Opener>(self.attr("_kind").cast<int>());
                   std::optional<py::error_already_set> err;
                   py::object session;
                   try {
                     session = co_await open_kind(kind, self.attr("_config"), stack);
                   } catch (...) {
                     err = caught_error();
                   }
                   if (err) {
                     // Whatever was entered before the failure is left with it, innermost first.
                     self.attr("_exit_stack") = py::none();
                     py::object value = err->value();
                     py::object tb = py::none();
                     if (err->trace()) tb = err->trace();
                     co_await stack.attr("__aexit__")(py::type::of(value), value, tb);
                     throw *err;
                   }
                   co_return session;
                 })
      .coroutine("__aexit__", {arg("self"), arg("exc_type"), arg("exc_value"), arg("traceback")},
                 optional(builtin("bool")), nullptr, [](Args a) -> Coro {
                   py::object self = a["self"];
                   py::object stack = self.attr("_exit_stack");
                   if (stack.is_none()) raise(PyExc_RuntimeError, "The MCP session is not open");
                   self.attr("_exit_stack") = py::none();
                   py::object suppress;
                   std::optional<py::error_already_set> err;
                   try {
                     suppress = co_await stack.attr("__aexit__")(a["exc_type"], a["exc_value"], a["traceback"]);
                   } catch (py::error_already_set& e) {
                     err = e;
                   }
                   if (err) {
                     // The library's task groups wrap the body's own error in exception groups;
                     // the caller gets back the error its body raised, as from any `async with`.
                     if (sole_leaf(err->value()).is(a["exc_value"])) raise_instance(a["exc_value"]);
                     throw *err;
                   }
                   co_return suppress;
                 });
  py::object cm_cls = cm.build();
  g_manager = keep(cm_cls);
  m.add("_SessionContext", cm_cls);

  py::object acm = generic(import_from("contextlib", "AbstractAsyncContextManager"), {session_t});
  m.def({"create_session",
         {arg("config", mcp_config)},
         acm,
         "Create an MCP client session for the given configuration.\n\n"
         "The transport follows the configuration: stdio when it has a command or its transport\n"
         "is \"stdio\"; otherwise, with a url, SSE when its transport is \"sse\" and Streamable\n"
         "HTTP in every other case. The session is given entered but not initialised; await\n"
         "its initialize() before any request.\n\n"
         "Raises:\n"
         "    ValueError: The configuration selects no transport, or a stdio configuration has\n"
         "        no args.\n"},
        [](Args& a) -> py::object { return manager(Opener::Session, a["config"]); });
  m.def({"_create_stdio_session",
         {arg("config", config_mod.attr("StdioConfiguration"))},
         acm,
         "Open a stdio transport and a client session on it."},
        [](Args& a) -> py::object { return manager(Opener::Stdio, a["config"]); });
  m.def({"_create_sse_session",
         {arg("config", config_mod.attr("SseConfiguration"))},
         acm,
         "Open an SSE transport and a client session on it."},
        [](Args& a) -> py::object { return manager(Opener::Sse, a["config"]); });
  m.def({"_create_streamable_http_session",
         {arg("config", config_mod.attr("StreamConfiguration"))},
         acm,
         "Open a Streamable HTTP transport and a client session on it."},
        [](Args& a) -> py::object { return manager(Opener::StreamableHttp, a["config"]); });
  py::object dict_any = generic(builtin("dict"), {str_t, any_t});
  m.def({"_exclude_keys",
         {arg("config", dict_any), arg("blacklist", generic(builtin("set"), {str_t}), blacklist)},
         dict_any,
         "Return a new mapping without the given keys, in the order of the configuration."},
        [](Args& a) -> py::object {
          py::object config = a["config"], excluded = a["blacklist"];
          py::dict out;
          for (py::handle key : config) {
            if (!excluded.contains(key)) out[key] = config[key];
          }
          return out;
        });
}
