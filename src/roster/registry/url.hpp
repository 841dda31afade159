#pragma once
// A small URL parser in the manner of the WHATWG URL standard: enough to validate a provider's base_url the
// way a browser would read it (trimming, scheme detection, special-scheme authorities, IPv4 and IPv6 hosts,
// ports, percent-encoding of path, query and fragment). There is no base URL: relative input fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvane::registry {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // serialized: a domain in lower case, dotted IPv4, or [IPv6]
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // "/a/b" for hierarchical URLs, the opaque text otherwise
  std::optional<std::string> query;     // without the `?`; present and empty for a lone `?`
  std::optional<std::string> fragment;  // without the `#`

  // Fails with the parser's error text, such as "relative URL without a base" or "invalid port number".
  static Expected<Url, std::string> parse(std::string_view input);
};

}  // namespace norvane::registry
