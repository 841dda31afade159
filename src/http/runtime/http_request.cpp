// Requests and headers: the checks a request passes before it is sent, and the redirect policy.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/runtime/curl_exchange.hpp"

namespace norvane::runtime {

namespace detail {


std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string resolve_reference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  std::string out = reference;
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace detail

namespace {

using detail::iequals;
using detail::lower;

bool is_token_char(unsigned char c) {
  // ASCII only, whatever the locale says; strchr would also find the terminating NUL.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Scheme, host and port of a URL, as curl's own parser sees them.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> parse_uncached(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// A client sends to the same few URLs over and over, and each request is checked twice (by the transport, then
// by the client): the last answer on this thread is kept, the parse being a function of the text alone.
std::optional<Origin> parse_origin(const std::string& url) {
  thread_local struct {
    bool known = false;
    std::string url;
    std::optional<Origin> origin;
  } last;
  if (!last.known || last.url != url) {
    last.origin = parse_uncached(url);
    last.url = url;
    last.known = true;
  }
  return last.origin;
}

}  // namespace

// -- requests and headers

void HttpRequest::set_header(std::string_view name, std::string value, bool sensitive) {
  std::erase_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
  headers.push_back(HttpHeader{std::string(name), std::move(value), sensitive});
}

std::optional<HttpError> HttpRequest::check() const {
  auto origin = parse_origin(url);
  if (!origin || origin->host.empty())
    return HttpError{"`" + without_url_credentials(url) + "` is not an absolute URL with a host"};
  if (origin->scheme != "http" && origin->scheme != "https")
    return HttpError{"URL scheme `" + origin->scheme + "` is not supported; only http and https are"};
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(c); }))
    return HttpError{"invalid HTTP method"};
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(c); }))
      return HttpError{"invalid header name `" + h.name + "`"};
    for (unsigned char c : h.value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return HttpError{"header `" + lower(h.name) + "` holds a byte that cannot be sent in a header"};
  }
  return std::nullopt;
}

std::optional<HttpError> apply_redirect(HttpRequest& request, std::uint16_t status, const std::string& target) {
  auto from = parse_origin(request.url);
  auto to = parse_origin(target);
  if (!from || !to || to->host.empty() || (to->scheme != "http" && to->scheme != "https"))
    return HttpError{"cannot follow the redirect to `" + without_url_credentials(target) + "`"};
  if (from->scheme == "https" && to->scheme == "http")
    return HttpError{"refusing to follow a redirect from https to http"};
  if (!(*from == *to)) {
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return h.sensitive || iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
             iequals(h.name, "proxy-authorization");
    });
  }
  // 303 asks for a GET; 301 and 302 turn a POST into a GET as browsers do; 307 and 308 keep the request.
  if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return iequals(h.name, "content-type") || iequals(h.name, "content-length");
    });
  }
  request.url = target;
  return std::nullopt;
}

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return &v;
  return nullptr;
}

}  // namespace norvane::runtime
