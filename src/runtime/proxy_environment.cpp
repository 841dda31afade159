// The proxy settings a client takes from the environment.
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/curl_exchange.hpp"

namespace norvane::runtime::detail {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

ProxySettings read_proxy_environment() {
  ProxySettings p;
  // The upper-case HTTP_PROXY is ignored on purpose, as curl does: CGI servers set it from a request header.
  p.http = env("http_proxy");
  p.https = env("https_proxy");
  if (!p.https) p.https = env("HTTPS_PROXY");
  p.all = env("all_proxy");
  if (!p.all) p.all = env("ALL_PROXY");
  p.no_proxy = env("no_proxy");
  if (!p.no_proxy) p.no_proxy = env("NO_PROXY");
  return p;
}

}  // namespace norvane::runtime::detail
