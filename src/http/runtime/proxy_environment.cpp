// The proxy variables a client takes from the environment when it is built, each checked as curl would read it.
// The trust store variables are read beside them, in trust_cache.cpp.
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/runtime/curl_exchange.hpp"

namespace norvane::runtime::detail {

namespace {

struct EnvValue {
  const char* name;
  std::string value;
};

// The first of `names` that is set and not empty.
std::optional<EnvValue> env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return EnvValue{name, v};
  }
  return std::nullopt;
}

// The schemes curl takes for a proxy.
constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

struct ProxyUrl {
  std::string problem;   // empty: usable
  std::string userinfo;  // as written, "user:password" or "user"
  std::string endpoint;  // host:port, the port curl's default for the scheme when none is written
  bool forwards = false;  // http or https
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

// Reads `value` the way curl reads a proxy: through its URL parser, a missing scheme guessed (plain `host:port`
// is http), then held to the proxy schemes. The problem never quotes the value's user-info.
ProxyUrl parse_proxy(const std::string& value) {
  ProxyUrl out;
  CURLU* url = curl_url();
  if (!url) return {"it could not be parsed (out of memory)", {}, {}};
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (rc == CURLUE_OK) {
    const std::string scheme = lower(url_part(url, CURLUPART_SCHEME));
    const std::string port = url_part(url, CURLUPART_PORT);
    out.userinfo = url_part(url, CURLUPART_USER);
    // curl's default proxy ports: 443 for an https proxy, 1080 for every other kind.
    out.endpoint = url_part(url, CURLUPART_HOST) + ":" + (port.empty() ? (scheme == "https" ? "443" : "1080") : port);
    if (std::string password = url_part(url, CURLUPART_PASSWORD); !password.empty()) out.userinfo += ":" + password;
    bool known = false;
    for (auto s : kProxySchemes) known = known || scheme == s;
    out.forwards = scheme == "http" || scheme == "https";
    if (!known) {
      out.problem = "its scheme `" + scheme + "` is none of http, https, socks4, socks4a, socks5 and socks5h";
      if (value.find("://") == std::string::npos)
        out.problem += " (written without one, the scheme is guessed from the host name: write `http://` first)";
    } else if (port == "0") {
      out.problem = "its port is not a number from 1 to 65535";
    }
  } else {
    switch (rc) {
      case CURLUE_BAD_PORT_NUMBER: out.problem = "its port is not a number from 1 to 65535"; break;
      case CURLUE_NO_HOST: out.problem = "it names no host"; break;
      case CURLUE_BAD_HOSTNAME: out.problem = "its host name is not valid"; break;
      case CURLUE_BAD_USER:
      case CURLUE_BAD_PASSWORD:
      case CURLUE_BAD_LOGIN:
        out.problem = "its user name or password holds a character that must be percent-encoded";
        break;
      default: out.problem = std::string("it is not a well-formed URL (") + curl_url_strerror(rc) + ")";
    }
    // A parse that failed cannot tell a password from a host: the likeliest cause, when one may be there.
    if (value.find('@') != std::string::npos)
      out.problem += "; in a user name or password, write `@` as `%40`, `:` as `%3A` and `/` as `%2F`";
  }
  curl_url_cleanup(url);
  return out;
}

}  // namespace

Expected<ProxySettings, HttpError> read_proxy_environment() {
  ProxySettings p;
  std::optional<std::string>* slots[] = {&p.http, &p.https, &p.all};
  ProxySettings::Origin* origins[] = {&p.http_origin, &p.https_origin, &p.all_origin};
  // The upper-case HTTP_PROXY is ignored on purpose, as curl does: CGI servers set it from a request header.
  const std::optional<EnvValue> found[] = {env({"http_proxy"}), env({"https_proxy", "HTTPS_PROXY"}),
                                           env({"all_proxy", "ALL_PROXY"})};
  for (std::size_t i = 0; i < std::size(found); ++i) {
    if (!found[i]) continue;
    ProxyUrl url = parse_proxy(found[i]->value);
    if (!url.problem.empty()) {
      return fail(HttpError{"the `" + std::string(found[i]->name) +
                            "` environment variable is not a proxy URL norvane can use: " + url.problem +
                            ". Its value is not shown, as it may hold a password"});
    }
    // As curl reads it, and as the library's texts would quote it, should the two differ.
    if (!url.userinfo.empty()) p.held.push_back(secrets::hold_userinfo(url.userinfo));
    p.held.push_back(hold_userinfos(found[i]->value));
    *origins[i] = {found[i]->name, std::move(url.endpoint), url.forwards};
    *slots[i] = std::move(found[i]->value);
  }
  if (auto no_proxy = env({"no_proxy", "NO_PROXY"})) p.no_proxy = std::move(no_proxy->value);
  return p;
}

}  // namespace norvane::runtime::detail
