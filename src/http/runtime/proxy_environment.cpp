// What a client takes from the environment when it is built: the proxy variables, each checked as curl would
// read it, and the trust store variables.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

std::string errno_text(int error) { return std::generic_category().message(error); }

// The schemes curl takes for a proxy.
constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

struct ProxyUrl {
  std::string problem;   // empty: usable
  std::string userinfo;  // as written, "user:password" or "user"
  std::string endpoint;  // host:port, the port curl's default for the scheme when none is written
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

// OpenSSL's reason for the earliest error it queued on this thread (the cause; later ones only add where it
// surfaced), and an empty queue.
std::string openssl_reason() {
  unsigned long first = 0;
  while (const unsigned long code = ERR_get_error())
    if (!first) first = code;
  const char* reason = first ? ERR_reason_error_string(first) : nullptr;
  return reason ? reason : "no reason given";
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// What is wrong with `text` as a file of CA certificates, read as OpenSSL reads one (every PEM block must load,
// or OpenSSL refuses the whole file), or nothing. A clause to follow the file's name: "`x.pem` <clause>".
std::optional<std::string> pem_problem(std::string_view text) {
  // The blocks as the PEM reader finds them: a line that starts with the BEGIN marker.
  std::size_t blocks = 0;
  for (std::size_t at = 0; (at = text.find("-----BEGIN ", at)) != std::string_view::npos; at += 11)
    if (at == 0 || text[at - 1] == '\n') ++blocks;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return "could not be read (out of memory)";
  ERR_clear_error();
  std::size_t index = 0, certificates = 0;
  std::optional<std::string> problem;
  bool foreign = false;  // the problem is a block of another kind
  const auto of = [&] { return std::to_string(index) + " of " + std::to_string(std::max(blocks, index)); };
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long last = ERR_peek_last_error();
      const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
      if (at_end) {
        ERR_clear_error();
      } else if (!problem) {
        ++index;
        problem = "has a PEM block " + of() + " that is not well-formed: " + openssl_reason();
      }
      break;
    }
    ++index;
    const std::string_view label = name;
    const unsigned char* der = data;
    bool loaded = false, certificate = false;
    if (label == "CERTIFICATE" || label == "X509 CERTIFICATE") {
      X509* x = d2i_X509(nullptr, &der, length);
      loaded = certificate = x != nullptr;
      X509_free(x);
    } else if (label == "TRUSTED CERTIFICATE") {
      X509* x = d2i_X509_AUX(nullptr, &der, length);
      loaded = certificate = x != nullptr;
      X509_free(x);
    } else if (label == "X509 CRL") {  // OpenSSL loads revocation lists from the same file
      X509_CRL* crl = d2i_X509_CRL(nullptr, &der, length);
      loaded = crl != nullptr;
      X509_CRL_free(crl);
    } else if (!problem) {
      problem = "has a PEM block " + of() + " that is a `" + std::string(label) + "`, not a certificate";
      foreign = true;
    }
    if (!loaded && !problem && (label == "CERTIFICATE" || label == "X509 CERTIFICATE" ||
                                label == "TRUSTED CERTIFICATE" || label == "X509 CRL"))
      problem = "has a PEM block " + of() + " that is not a certificate: " + openssl_reason();
    certificates += certificate ? 1 : 0;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  // With no certificate at all, the file is not a CA file, whatever else it holds (a key, say); but a
  // certificate that fails to load is named as such.
  if (certificates == 0 && (!problem || foreign)) return "holds no PEM certificate (`-----BEGIN CERTIFICATE-----`)";
  return problem;
}

// Why `path` is no CA file OpenSSL would load, or nothing: a clause to follow its name. Only a regular file is
// opened (a FIFO would block the open or the read), and one over the limit is refused before it is read.
std::optional<std::string> ca_file_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot be read (" + errno_text(errno) + ")";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  const auto too_large = [] {
    return "is larger than " + std::to_string(limits::kMaxTrustFileBytes) +
           " bytes, the most norvane reads from a CA file";
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limits::kMaxTrustFileBytes) return too_large();
  // Non-blocking, should the path have become something else since the look above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot be read (" + errno_text(errno) + ")";
  std::optional<std::string> problem;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot be read (" + errno_text(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else {
    // At most a byte past the limit, however large the file has grown since it was looked at.
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limits::kMaxTrustFileBytes) + 1);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limits::kMaxTrustFileBytes + 1 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = "cannot be read (" + errno_text(errno) + ")";
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > limits::kMaxTrustFileBytes) {
        problem = too_large();
        break;
      }
    }
  }
  ::close(fd);
  if (problem) return problem;
  return pem_problem(text);
}

// Names OpenSSL looks a certificate up under in a hashed directory: eight hexadecimal digits of the subject's
// hash, then `.N` for certificates and `.rN` for revocation lists.
bool hashed_name(std::string_view name, bool& revocations) {
  const auto dot = name.find('.');
  if (dot != 8) return false;
  for (char c : name.substr(0, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;  // written in lower case
  std::string_view rest = name.substr(9);
  revocations = !rest.empty() && rest.front() == 'r';
  if (revocations) rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

// Why `path` is no directory OpenSSL could look certificates up in, or nothing: a clause to follow its name.
// Every entry OpenSSL would open when it looks a certificate up is checked as it would read it; an entry under
// such a name that is not a regular file (a FIFO would hang the call that opened it) cannot be skipped there,
// so it fails here. Other entries are never opened, here or by OpenSSL.
std::optional<std::string> ca_dir_problem(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return "cannot be read as a directory (" + errno_text(errno) + ")";
  std::optional<std::string> problem;
  while (const dirent* entry = ::readdir(dir)) {
    bool revocations = false;
    const std::string name = entry->d_name;
    if (!hashed_name(name, revocations)) continue;
    const std::string full = path + (path.ends_with('/') ? "" : "/") + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link: OpenSSL stops looking there too
    if (!S_ISREG(st.st_mode)) {
      problem = "holds `" + name + "`, which is not a regular file" +
                (S_ISDIR(st.st_mode) ? std::string(" but a directory") : std::string()) +
                ", named as OpenSSL looks certificates up";
      break;
    }
    if (revocations) continue;  // read only when revocation is checked, which norvane does not ask for
    if (auto bad = ca_file_problem(full)) {
      problem = "holds `" + name + "`, which " + *bad;
      break;
    }
  }
  ::closedir(dir);
  return problem;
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
    if (!url.userinfo.empty()) p.held.push_back(secrets::hold_userinfo(url.userinfo));
    *origins[i] = {found[i]->name, std::move(url.endpoint)};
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
      return fail(HttpError{"the `SSL_CERT_FILE` environment variable names `" + file->value + "`, which " + *problem +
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
          return fail(HttpError{"the `SSL_CERT_DIR` environment variable names `" + dir + "`, which " + *problem +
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
