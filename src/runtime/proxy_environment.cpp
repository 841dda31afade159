// What a client takes from the environment when it is built: the proxy variables, each checked as curl would
// read it, and the trust store variables.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/curl_exchange.hpp"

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

std::string errno_text(int error) { return std::generic_category().message(error); }

// The schemes curl takes for a proxy.
constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

struct ProxyUrl {
  std::string problem;   // empty: usable
  std::string userinfo;  // as written, "user:password" or "user"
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
  if (!url) return {"it could not be parsed (out of memory)", {}};
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (rc == CURLUE_OK) {
    const std::string scheme = lower(url_part(url, CURLUPART_SCHEME));
    const std::string port = url_part(url, CURLUPART_PORT);
    out.userinfo = url_part(url, CURLUPART_USER);
    if (std::string password = url_part(url, CURLUPART_PASSWORD); !password.empty()) out.userinfo += ":" + password;
    bool known = false;
    for (auto s : kProxySchemes) known = known || scheme == s;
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

// Why `path` is no CA file curl could load, or nothing. Reading stops at the first PEM certificate.
std::optional<std::string> ca_file_problem(const std::string& path) {
  // Non-blocking, so that a FIFO fails the check below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "which cannot be read (" + errno_text(errno) + ")";
  struct stat st {};
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = "which cannot be read (" + errno_text(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    problem = S_ISDIR(st.st_mode) ? "which is a directory, not a file" : "which is not a regular file";
  } else {
    // The labels OpenSSL reads a certificate under; a window of the last bytes catches one split between reads.
    auto holds_certificate = [](std::string_view text) {
      for (std::string_view label : {"-----BEGIN CERTIFICATE-----", "-----BEGIN TRUSTED CERTIFICATE-----",
                                     "-----BEGIN X509 CERTIFICATE-----"})
        if (text.find(label) != std::string_view::npos) return true;
      return false;
    };
    std::string window;
    char buffer[1 << 16];
    problem = "which holds no PEM certificate (`-----BEGIN CERTIFICATE-----`)";
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = "which cannot be read (" + errno_text(errno) + ")";
        break;
      }
      if (n == 0) break;
      window.append(buffer, static_cast<std::size_t>(n));
      if (holds_certificate(window)) {
        problem.reset();
        break;
      }
      if (window.size() > 64) window.erase(0, window.size() - 64);
    }
  }
  ::close(fd);
  return problem;
}

// Why `path` is no directory curl could look certificates up in, or nothing.
std::optional<std::string> ca_dir_problem(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return "which cannot be read as a directory (" + errno_text(errno) + ")";
  ::closedir(dir);
  return std::nullopt;
}

}  // namespace

Expected<ProxySettings, HttpError> read_proxy_environment() {
  ProxySettings p;
  std::optional<std::string>* slots[] = {&p.http, &p.https, &p.all};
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
    if (!url.userinfo.empty()) p.userinfo.push_back(std::move(url.userinfo));
    *slots[i] = std::move(found[i]->value);
  }
  if (auto no_proxy = env({"no_proxy", "NO_PROXY"})) p.no_proxy = std::move(no_proxy->value);
  return p;
}

Expected<TrustSettings, HttpError> read_trust_environment() {
  TrustSettings t;
  constexpr std::string_view kOrUnset = ", or unset it to verify servers against the system store";
  if (auto file = env({"SSL_CERT_FILE"})) {
    if (auto problem = ca_file_problem(file->value)) {
      return fail(HttpError{"the `SSL_CERT_FILE` environment variable names `" + file->value + "`, " + *problem +
                            "; name a PEM file of CA certificates" + std::string(kOrUnset)});
    }
    t.ca_file = std::move(file->value);
  }
  if (auto dirs = env({"SSL_CERT_DIR"})) {
    // Several directories may be given, `:` between them, as OpenSSL reads the variable.
    bool any = false;
    std::string_view rest = dirs->value;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        any = true;
        if (auto problem = ca_dir_problem(dir)) {
          return fail(HttpError{"the `SSL_CERT_DIR` environment variable names `" + dir + "`, " + *problem +
                                "; name directories of CA certificates in the `openssl rehash` layout" +
                                std::string(kOrUnset)});
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (any) t.ca_dir = std::move(dirs->value);
  }
  return t;
}

}  // namespace norvane::runtime::detail
