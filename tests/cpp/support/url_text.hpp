#pragma once
// A parsed URL written out again as the WHATWG standard serializes it, so that a test (or the URL fuzz target)
// can state a whole parse as one text and read it back. The library itself only inspects the parts.
#include <string>

#include "roster/registry/url.hpp"

namespace norvane::registry::testing {

inline std::string url_text(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || url.password) {
      out += url.username;
      if (url.password) out += ":" + *url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    // Without a host, a path whose first segment is empty would read back as an authority: "/." keeps it a
    // path, and reading "/." drops it again.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace norvane::registry::testing
