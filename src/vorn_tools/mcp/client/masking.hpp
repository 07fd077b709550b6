// Masked text of an MCP server configuration, for log lines and error texts.
//
// Configurations carry credentials: header and environment values, and often a URL with
// user-info or a token in its query, or a command line with a token or a connection
// string. The masked text keeps every key and hides those values. All work is done on
// Python text, so any str (a lone surrogate included) masks as Python would handle it.
#pragma once

#include "vorn/runtime.hpp"

namespace vt::mcp {

inline py::str mask_text() { return py::str("***"); }

// Names that announce a secret value: option names, NAME=value pairs, extra config keys. A
// short word counts only whole ("--pat", "GITHUB_PAT", not "PATH").
inline bool secret_name(py::handle name) {
  py::object lowered = call_method(name, "lower"_n);
  for (const char* word : {"token", "secret", "pass", "key", "auth", "credential", "cookie", "signature", "bearer"}) {
    if (call_method(lowered, "__contains__"_n, word).cast<bool>()) return true;
  }
  static py::handle split = keep_forever(import_from("re", "split"));
  py::list words = split("[^a-z0-9]+", lowered);
  return words.contains("pat");
}

// A command-line option whose next argument is a secret: a secret-named one, or "-k".
inline bool secret_flag(py::handle word) {
  if (!call_method(word, "startswith"_n, "-").cast<bool>()) return false;
  return secret_name(word) || word.equal(py::str("-k"));
}

// An option whose argument is an HTTP header ("--header 'Authorization: Bearer abc'").
inline bool header_flag(py::handle word) { return word.equal(py::str("--header")) || word.equal(py::str("-H")); }

// "Name: value" -> "Name: ***"; without a colon the whole text is hidden.
inline py::object mask_header(py::handle header) {
  py::tuple split = call_method(header, "partition"_n, ":");
  if (!truthy(split[1])) return mask_text();
  return py::object(split[0]) + py::str(": ") + mask_text();
}

// scheme://user:password@host/path?token=abc#frag -> scheme://***@host/path?token=***#***
inline py::str mask_url(py::handle url) {
  static py::handle urlsplit = keep_forever(import_from("urllib.parse", "urlsplit"));
  static py::handle urlunsplit = keep_forever(import_from("urllib.parse", "urlunsplit"));
  Outcome parts = attempt_call([&] { return urlsplit(url); });
  if (!parts) return mask_text();  // not parseable: show nothing of it
  py::object netloc = attr(parts.value, "netloc"_n);
  Py_ssize_t at = call_method(netloc, "rfind"_n, "@").cast<Py_ssize_t>();
  if (at >= 0) netloc = mask_text() + netloc[py::slice(at, PY_SSIZE_T_MAX, 1)];
  py::list masked_query;
  py::object query = attr(parts.value, "query"_n);
  if (truthy(query)) {
    for (py::handle item : call_method(query, "split"_n, "&")) {
      py::tuple split = call_method(item, "partition"_n, "=");
      if (truthy(split[1])) {
        masked_query.append(py::object(split[0]) + py::str("=") + mask_text());
      } else {
        masked_query.append(truthy(item) ? mask_text() : py::str(""));
      }
    }
  }
  py::object fragment = attr(parts.value, "fragment"_n);
  if (truthy(fragment)) fragment = mask_text();
  return urlunsplit(py::make_tuple(attr(parts.value, "scheme"_n), netloc, attr(parts.value, "path"_n),
                                   call_method(py::str("&"), "join"_n, masked_query), fragment));
}

// Every value of a headers or env mapping is hidden; the keys stay readable.
inline py::object mask_mapping(py::handle value) {
  static py::handle Mapping = keep_forever(import_from("collections.abc", "Mapping"));
  if (value.is_none()) return py::none();
  if (!py::isinstance(value, Mapping)) return mask_text();
  py::dict out;
  for (py::handle key : value) out[key] = mask_text();
  return out;
}

// One command-line word that is not hidden as a whole.
inline py::object mask_word(py::handle word) {
  py::object text = py::reinterpret_borrow<py::object>(word);
  Py_ssize_t eq = call_method(text, "find"_n, "=").cast<Py_ssize_t>();
  Py_ssize_t scheme = call_method(text, "find"_n, "://").cast<Py_ssize_t>();
  bool pair = eq >= 0 && (scheme < 0 || eq < scheme);
  if (pair) {
    py::object name = text[py::slice(0, eq, 1)], value = text[py::slice(eq + 1, PY_SSIZE_T_MAX, 1)];
    if (secret_name(name) || name.equal(py::str("-k"))) return name + py::str("=") + mask_text();
    if (header_flag(name)) return name + py::str("=") + mask_header(value);
    if (scheme >= 0) return name + py::str("=") + mask_url(value);
  }
  if (scheme >= 0) return mask_url(text);
  return text;
}

// A command line: values of secret-named options ("--token abc", "--api-key=abc", "-k abc",
// "GITHUB_TOKEN=abc"), the values of header options ("--header 'Authorization: Bearer abc'",
// "--header=X-Api-Key: abc") and the credentials of URLs ("postgresql://user:pw@host/db").
inline py::object mask_args(py::handle value) {
  if (py::isinstance<py::str>(value)) return mask_word(value);
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  py::list out;
  enum class Next { Plain, Secret, Header } next = Next::Plain;
  for (py::handle item : value) {
    bool text = py::isinstance<py::str>(item);
    if (next == Next::Secret) {
      out.append(mask_text());
      next = Next::Plain;
    } else if (next == Next::Header) {
      out.append(text ? mask_header(item) : mask_text());
      next = Next::Plain;
    } else if (!text) {
      out.append(item);
    } else {
      py::object masked = mask_word(item);
      if (masked.is(item) && header_flag(item)) {
        next = Next::Header;
      } else if (masked.is(item) && secret_flag(item)) {
        next = Next::Secret;
      }
      out.append(masked);
    }
  }
  return out;
}

// The configuration as the host prints a mapping, with the secrets above hidden.
inline py::str masked_config(py::handle config) {
  static py::handle Mapping = keep_forever(import_from("collections.abc", "Mapping"));
  if (!py::isinstance(config, Mapping)) return py::repr(config);
  py::dict out;
  for (py::handle key : config) {
    py::object value = config[key];
    bool text_key = py::isinstance<py::str>(key);
    if (text_key && (key.equal("headers"_n) || key.equal("env"_n))) {
      out[key] = mask_mapping(value);
    } else if (text_key && key.equal("url"_n)) {
      out[key] = value.is_none() ? py::object(py::none()) : py::object(mask_url(py::str(value)));
    } else if (text_key && key.equal("args"_n)) {
      out[key] = mask_args(value);
    } else if (text_key && !value.is_none() && secret_name(key)) {
      out[key] = mask_text();
    } else {
      out[key] = value;
    }
  }
  return py::repr(out);
}

}  // namespace vt::mcp
