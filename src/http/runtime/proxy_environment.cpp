// What a client takes from the environment when it is built: the proxy variables, each checked as curl would
// read it, and the trust store variables, whose files are read and checked once for each content in the process
// and made into one store that every client naming them shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

struct InfosDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// How OpenSSL reads a file: a CA file (SSL_CERT_FILE) through X509_load_cert_crl_file, whose PEM_X509_INFO reader
// decodes the blocks it knows (certificates, revocation lists, unencrypted keys) and skips every other; an entry
// of a hashed directory, at call time, through X509_load_cert_file, which reads certificate blocks only.
enum class Reading { CaFile, DirectoryEntry };

bool certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// What the file system tells of a file's content: the same stamp is taken for the same content.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

std::atomic<std::uint64_t> files_read{0};

}  // namespace

// One file as OpenSSL would read it: what is wrong with it (a clause to follow its name), or, for a CA file, the
// certificates and revocation lists it holds.
struct CheckedFile {
  CheckedFile() = default;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile() {
    for (X509* x : certificates) X509_free(x);
    for (X509_CRL* crl : revocations) X509_CRL_free(crl);
  }
  FileStamp stamp;
  std::optional<std::string> problem;
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> revocations;
};

// The store a client's connections verify against when a trust store variable is set.
struct TrustStore {
  TrustStore() = default;
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore() { X509_STORE_free(store); }
  std::shared_ptr<const CheckedFile> file;  // SSL_CERT_FILE's, or nullptr
  std::optional<std::string> dirs;          // SSL_CERT_DIR, looked in by OpenSSL as it verifies
  X509_STORE* store = nullptr;
};

namespace {

// What is wrong with `text` read as OpenSSL reads it (`reading`), or nothing; the certificates and revocation lists
// of a CA file go to `out`. One block that fails makes OpenSSL refuse the whole file, so the problem names it.
// Each block is handed on its own to OpenSSL's reader, which skips what it does not know as it would in the file.
std::optional<std::string> read_pem(std::string_view text, Reading reading, CheckedFile& out) {
  // The blocks as the PEM reader finds them: a line that starts with the BEGIN marker.
  std::size_t blocks = 0;
  for (std::size_t at = 0; (at = text.find("-----BEGIN ", at)) != std::string_view::npos; at += 11)
    if (at == 0 || text[at - 1] == '\n') ++blocks;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return "could not be read (out of memory)";
  // Where the reader is in `text`: a memory BIO reports what it has left.
  const auto offset = [&] { return text.size() - static_cast<std::size_t>(BIO_pending(bio.get())); };
  ERR_clear_error();
  std::size_t index = 0, certificates = 0;
  const auto of = [&] { return std::to_string(index) + " of " + std::to_string(std::max(blocks, index)); };
  static char no_passphrase[] = "";  // as X509_load_cert_crl_file passes: encrypted keys are kept undecrypted
  for (;;) {
    const std::size_t start = offset();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) break;
      ++index;
      return "has a PEM block " + of() + " that is not well-formed: " + openssl_reason();
    }
    ++index;
    const std::string label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (reading == Reading::DirectoryEntry && !certificate_label(label)) continue;  // never decoded there
    const std::string_view block = text.substr(start, offset() - start);
    std::unique_ptr<BIO, BioDeleter> one(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!one) return "could not be read (out of memory)";
    ERR_clear_error();
    std::unique_ptr<STACK_OF(X509_INFO), InfosDeleter> infos(
        PEM_X509_INFO_read_bio(one.get(), nullptr, nullptr, no_passphrase));
    if (!infos) {
      if (certificate_label(label) || label == "X509 CRL")
        return "has a PEM block " + of() + " that is not a certificate: " + openssl_reason();
      return "has a PEM block " + of() + " that is a `" + label + "` OpenSSL cannot load: " + openssl_reason();
    }
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509) ++certificates;
      if (reading != Reading::CaFile) continue;
      if (info->x509) {
        out.certificates.push_back(info->x509);
        info->x509 = nullptr;
      }
      if (info->crl) {
        out.revocations.push_back(info->crl);
        info->crl = nullptr;
      }
    }
  }
  ERR_clear_error();
  // With no certificate at all, the file is not a CA file, whatever else it holds (a key, say).
  if (certificates == 0) return "holds no PEM certificate (`-----BEGIN CERTIFICATE-----`)";
  return std::nullopt;
}

// What this process has read of trust files, each content once, and the stores made of them. A forked child
// starts a cache of its own: a lock of the parent's may be held there for good.
struct TrustCache {
  struct FileSlot {
    std::mutex mutex;  // held while the file is read, so that clients built at once read it once
    std::shared_ptr<const CheckedFile> file;
  };
  struct StoreSlot {
    std::mutex mutex;
    std::shared_ptr<const CheckedFile> file;
    std::vector<FileStamp> directories;
    std::shared_ptr<const TrustStore> store;
  };
  std::mutex mutex;  // guards the maps, never held while a file is read
  std::unordered_map<std::string, std::shared_ptr<FileSlot>> files;    // by the way of reading, then the path
  std::unordered_map<std::string, std::shared_ptr<StoreSlot>> stores;  // by the CA file's path, then SSL_CERT_DIR

  template <class Slot>
  std::shared_ptr<Slot> slot(std::unordered_map<std::string, std::shared_ptr<Slot>>& map, const std::string& key) {
    std::lock_guard lock(mutex);
    auto& found = map[key];
    if (!found) found = std::make_shared<Slot>();
    return found;
  }
};

TrustCache& trust_cache() {
  // Never destroyed: clients in use at exit still hold what it made.
  static auto& caches = *new PerGeneration<TrustCache*>();
  return *caches.get([](TrustCache* const*) { return new TrustCache(); });
}

std::shared_ptr<const CheckedFile> file_problem(std::string problem) {
  auto out = std::make_shared<CheckedFile>();
  out->problem = std::move(problem);
  return out;
}

// `path` read and checked as OpenSSL would read it (`reading`), once for each content in this process: a file
// whose stamp is the one last read is not read again. Only a regular file is opened (a FIFO would block the open
// or the read), and one over the limit is refused before it is read.
std::shared_ptr<const CheckedFile> checked_file(const std::string& path, Reading reading) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file_problem("cannot be read (" + errno_text(errno) + ")");
  if (S_ISDIR(st.st_mode)) return file_problem("is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return file_problem("is not a regular file");
  const auto too_large = [] {
    return "is larger than " + std::to_string(limits::kMaxTrustFileBytes) +
           " bytes, the most norvane reads from a CA file";
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limits::kMaxTrustFileBytes) return file_problem(too_large());

  TrustCache& cache = trust_cache();
  auto slot = cache.slot(cache.files, (reading == Reading::CaFile ? "f" : "d") + path);
  std::lock_guard lock(slot->mutex);
  if (slot->file && slot->file->stamp == stamp_of(st)) return slot->file;

  // Non-blocking, should the path have become something else since the look above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file_problem("cannot be read (" + errno_text(errno) + ")");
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
  if (problem) return file_problem(std::move(*problem));  // not kept: the next client looks again
  auto checked = std::make_shared<CheckedFile>();
  checked->stamp = stamp_of(st);
  checked->problem = read_pem(text, reading, *checked);
  files_read.fetch_add(1, std::memory_order_relaxed);
  slot->file = checked;
  return checked;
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
// so it fails here. Other entries are never opened, here or by OpenSSL. The stamps of the directory and of the
// certificate files it holds go to `stamps`, to tell a changed directory.
std::optional<std::string> ca_dir_problem(const std::string& path, std::vector<FileStamp>& stamps) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return "cannot be read as a directory (" + errno_text(errno) + ")";
  struct stat st {};
  if (::fstat(::dirfd(dir), &st) == 0) stamps.push_back(stamp_of(st));
  std::optional<std::string> problem;
  while (const dirent* entry = ::readdir(dir)) {
    bool revocations = false;
    const std::string name = entry->d_name;
    if (!hashed_name(name, revocations)) continue;
    const std::string full = path + (path.ends_with('/') ? "" : "/") + name;
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link: OpenSSL stops looking there too
    if (!S_ISREG(st.st_mode)) {
      problem = "holds `" + name + "`, which is not a regular file" +
                (S_ISDIR(st.st_mode) ? std::string(" but a directory") : std::string()) +
                ", named as OpenSSL looks certificates up";
      break;
    }
    if (revocations) continue;  // read only when revocation is checked, which norvane does not ask for
    auto checked = checked_file(full, Reading::DirectoryEntry);
    if (checked->problem) {
      problem = "holds `" + name + "`, which " + *checked->problem;
      break;
    }
    stamps.push_back(checked->stamp);
  }
  ::closedir(dir);
  return problem;
}

// A store of `file`'s certificates and revocation lists that looks in `dirs` as it verifies, with the flags curl
// sets on the stores it makes; nullptr when OpenSSL is out of memory.
std::shared_ptr<const TrustStore> make_store(std::shared_ptr<const CheckedFile> file,
                                             const std::optional<std::string>& dirs) {
  auto made = std::make_shared<TrustStore>();
  made->file = std::move(file);
  made->dirs = dirs;
  made->store = X509_STORE_new();
  bool ok = made->store != nullptr;
  if (ok && made->file) {
    for (X509* x : made->file->certificates) ok = ok && X509_STORE_add_cert(made->store, x) == 1;
    for (X509_CRL* crl : made->file->revocations) ok = ok && X509_STORE_add_crl(made->store, crl) == 1;
  }
  // OpenSSL splits the list at `:` and reads a directory's files only as it looks a certificate up.
  if (ok && dirs) ok = X509_STORE_load_path(made->store, dirs->c_str()) == 1;
  // An issuer from the store is tried first, and a certificate of the store is trusted even when it is not a root.
  if (ok) ok = X509_STORE_set_flags(made->store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();  // nothing left on this thread's queue for curl to mistake for its own
  return ok ? made : nullptr;
}

// The store for `path`'s content (when a CA file is named) and `dirs` as they are now, made once and shared.
std::shared_ptr<const TrustStore> shared_store(const std::string& path, const std::shared_ptr<const CheckedFile>& file,
                                               const std::optional<std::string>& dirs,
                                               std::vector<FileStamp> directories) {
  std::string key = path;
  key.push_back('\0');
  if (dirs) key += *dirs;
  TrustCache& cache = trust_cache();
  auto slot = cache.slot(cache.stores, key);
  std::lock_guard lock(slot->mutex);
  if (slot->store && slot->file == file && slot->directories == directories) return slot->store;
  auto made = make_store(file, dirs);
  if (!made) return nullptr;
  slot->file = file;
  slot->directories = std::move(directories);
  slot->store = made;
  return made;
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
    *origins[i] = {found[i]->name, std::move(url.endpoint), url.forwards};
    *slots[i] = std::move(found[i]->value);
  }
  if (auto no_proxy = env({"no_proxy", "NO_PROXY"})) p.no_proxy = std::move(no_proxy->value);
  return p;
}

Expected<TrustSettings, HttpError> read_trust_environment() {
  TrustSettings t;
  constexpr std::string_view kOrUnset = ", or unset it to verify servers against the system store";
  std::shared_ptr<const CheckedFile> file;
  if (auto named = env({"SSL_CERT_FILE"})) {
    file = checked_file(named->value, Reading::CaFile);
    if (file->problem) {
      return fail(HttpError{"the `SSL_CERT_FILE` environment variable names `" + named->value + "`, which " +
                            *file->problem + "; name a PEM file of CA certificates" + std::string(kOrUnset)});
    }
    t.ca_file = std::move(named->value);
  }
  std::vector<FileStamp> directories;
  if (auto dirs = env({"SSL_CERT_DIR"})) {
    // Several directories may be given, `:` between them, as OpenSSL reads the variable.
    bool any = false;
    std::string_view rest = dirs->value;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        any = true;
        if (auto problem = ca_dir_problem(dir, directories)) {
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
  if (t.ca_file || t.ca_dir) {
    t.store = shared_store(t.ca_file.value_or(""), file, t.ca_dir, std::move(directories));
    if (!t.store) return fail(HttpError{"the trust store could not be made (out of memory)"});
  }
  return t;
}

TrustSettings trust_for_child(const TrustSettings& inherited) {
  TrustSettings t{inherited.ca_file, inherited.ca_dir, nullptr};
  // Made anew from what the parent parsed: a verification on another of its threads may have held the
  // inherited store's lock as the process forked. Should that fail (out of memory), a store-less one makes every
  // handshake fail (use_trust_store) rather than fall back to the system store.
  if (inherited.store) t.store = make_store(inherited.store->file, inherited.store->dirs);
  if (!t.store && inherited.store) t.store = std::make_shared<TrustStore>();
  return t;
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) noexcept {
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

X509_STORE* x509_store(const TrustStore& store) noexcept { return store.store; }

std::uint64_t trust_files_read() noexcept { return files_read.load(std::memory_order_relaxed); }

}  // namespace norvane::runtime::detail
