// The trust store variables and the cache of what they name: each file read and checked as OpenSSL would read it,
// the stores made of them shared by the clients that name the same content, and both kept while a client holds
// them, and the few used last for a while after.
#include "http/runtime/trust_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/fork.hpp"
#include "http/runtime/openssl_lifetime.hpp"

namespace norvane::runtime::detail {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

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
// of a hashed directory through X509_load_cert_file, which reads certificate blocks only. OpenSSL would read a
// directory's entries as it verifies; here they are read as the client is built, and their certificates go
// into the store.
enum class Reading { CaFile, DirectoryEntry };

bool certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// What the file system tells of a file's content: a change of content changes the stamp, but for a change made
// within the same tick of the file system's clock as the one before it.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

std::int64_t nanoseconds(std::int64_t s, std::int64_t ns) { return s * 1'000'000'000 + ns; }

// The wall clock, which file systems stamp files by, in nanoseconds since the epoch.
std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now.tv_sec, now.tv_nsec);
}

// True when `stamp` is old enough at `read_at` to vouch for the content then read: its last change, of content
// or of inode, came at least `settle` earlier. A stamp from the future (another machine's clock) never is.
bool settled(const FileStamp& stamp, std::int64_t read_at, std::chrono::nanoseconds settle) {
  const std::int64_t last = std::max(nanoseconds(stamp.modified_s, stamp.modified_ns),
                                     nanoseconds(stamp.changed_s, stamp.changed_ns));
  return last < read_at - static_cast<std::int64_t>(settle.count());
}

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of `text`, to tell a file read again for its stamp that turns out unchanged; nothing when OpenSSL
// is out of memory.
std::optional<Digest> digest_of(std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

}  // namespace

// One file as OpenSSL would read it: what is wrong with it (a clause to follow its name), or the certificates
// (and, for a CA file, revocation lists) it holds. Once OpenSSL has shut down at exit they are left allocated.
struct CheckedFile {
  CheckedFile() = default;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile() {
    openssl::Use use;
    if (!use) return;
    for (X509* x : certificates) X509_free(x);
    for (X509_CRL* crl : revocations) X509_CRL_free(crl);
  }
  std::optional<Digest> digest;  // of the bytes read
  std::size_t bytes = 0;         // read
  std::optional<std::string> problem;
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> revocations;
};

// A certificate file of SSL_CERT_DIR's directories, and whether OpenSSL would ever open it: it looks up
// `<hash>.0`, `<hash>.1`, ... in turn, and stops at the first name that is missing.
struct HashedFile {
  std::shared_ptr<const CheckedFile> file;
  bool looked_up = false;
  bool operator==(const HashedFile&) const = default;
};
using HashedFiles = std::vector<HashedFile>;

// The store a client's connections verify against when a trust store variable is set: every certificate OpenSSL
// could find through the variables, so that no connection opens a file. It holds the files it was made of, so
// that the cache finds them again while it is used. Once OpenSSL has shut down at exit it is left allocated.
struct TrustStore {
  TrustStore() = default;
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore() {
    openssl::Use use;
    if (use) X509_STORE_free(store);
  }
  // What the cache counts a kept store by: the bytes of the files it was made of.
  std::size_t bytes() const {
    std::size_t total = file ? file->bytes : 0;
    for (const auto& entry : entries) total += entry.file->bytes;
    return total;
  }
  std::shared_ptr<const CheckedFile> file;  // SSL_CERT_FILE's, or nullptr
  HashedFiles entries;                 // the certificate files of SSL_CERT_DIR's directories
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
      if (info->x509) {
        ++certificates;
        out.certificates.push_back(info->x509);
        info->x509 = nullptr;
      }
      if (info->crl && reading == Reading::CaFile) {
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

// A name OpenSSL looks a certificate up under in a hashed directory: eight hexadecimal digits of the subject's
// hash, then `.N` for certificates and `.rN` for revocation lists.
struct HashedName {
  unsigned long hash = 0;
  bool revocations = false;
  std::optional<unsigned> number;  // N when written as OpenSSL writes it (no leading zero), the one name it opens
};

std::optional<HashedName> hashed_name(std::string_view name) {
  if (name.find('.') != 8) return std::nullopt;
  HashedName out;
  for (char c : name.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;  // written in lower case
    out.hash = out.hash * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  std::string_view rest = name.substr(9);
  out.revocations = !rest.empty() && rest.front() == 'r';
  if (out.revocations) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  if (rest.size() <= 9 && (rest.size() == 1 || rest.front() != '0')) {
    unsigned n = 0;
    for (char c : rest) n = n * 10 + static_cast<unsigned>(c - '0');
    out.number = n;
  }
  return out;
}

// Drops the certificates of a directory entry named for `hash` whose subject has another: OpenSSL opens the entry
// only to look up a subject of that hash, so they are never found there.
void keep_subjects_of(unsigned long hash, CheckedFile& file) {
  std::erase_if(file.certificates, [&](X509* x) {
    int ok = 0;
    if (X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, &ok) == hash && ok) return false;
    X509_free(x);
    return true;
  });
  ERR_clear_error();
}

std::shared_ptr<const CheckedFile> file_problem(std::string problem) {
  auto out = std::make_shared<CheckedFile>();
  out->problem = std::move(problem);
  return out;
}

// A store of `file`'s certificates and revocation lists and those of the directory entries OpenSSL would look
// up, with the flags curl sets on the stores it makes; nullptr when OpenSSL is out of memory.
std::shared_ptr<const TrustStore> make_store(std::shared_ptr<const CheckedFile> file, HashedFiles entries) {
  auto made = std::make_shared<TrustStore>();
  made->file = std::move(file);
  made->entries = std::move(entries);
  made->store = X509_STORE_new();
  bool ok = made->store != nullptr;
  if (ok && made->file) {
    for (X509* x : made->file->certificates) ok = ok && X509_STORE_add_cert(made->store, x) == 1;
    for (X509_CRL* crl : made->file->revocations) ok = ok && X509_STORE_add_crl(made->store, crl) == 1;
  }
  for (const auto& entry : made->entries) {
    if (!entry.looked_up) continue;
    for (X509* x : entry.file->certificates) ok = ok && X509_STORE_add_cert(made->store, x) == 1;
  }
  // An issuer from the store is tried first, and a certificate of the store is trusted even when it is not a root.
  if (ok) ok = X509_STORE_set_flags(made->store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();  // nothing left on this thread's queue for curl to mistake for its own
  return ok ? made : nullptr;
}

// Entries under keys, each with a lock of its own. One whose content no client holds any more (`held()` false) is
// swept out by a new entry once the map has grown to kTrustCacheSweepFloor entries, or to twice what the last
// sweep left: a sweep looks at every entry, and the entries added since pay for it.
template <class Slot>
class Slots {
 public:
  // The entry for `key`, made when there is none. `lock` guards every map of one cache.
  std::shared_ptr<Slot> get(std::mutex& lock, const std::string& key) {
    std::lock_guard guard(lock);
    auto& found = map_[key];
    if (found) return found;
    found = std::make_shared<Slot>();
    std::shared_ptr<Slot> out = found;  // held: not swept
    if (map_.size() >= sweep_at_) sweep();
    return out;
  }
  std::size_t size() const { return map_.size(); }

 private:
  void sweep() {
    for (auto it = map_.begin(); it != map_.end();) {
      // Only an entry no thread is at: a thread takes an entry under the cache's lock, held here, and then its
      // own, which is released before the entry is.
      std::unique_lock busy(it->second->mutex, std::try_to_lock);
      const bool unused = busy.owns_lock() && it->second.use_count() == 1 && !it->second->held();
      if (busy.owns_lock()) busy.unlock();
      it = unused ? map_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max(limits::kTrustCacheSweepFloor, 2 * map_.size());
  }

  std::unordered_map<std::string, std::shared_ptr<Slot>> map_;
  std::size_t sweep_at_ = limits::kTrustCacheSweepFloor;
};

}  // namespace

struct TrustCache::State {
  // A file under its path: the content last read while a client still holds it, and the stamp it was read with.
  struct FileSlot {
    std::mutex mutex;  // held while the file is read, so that clients built at once parse it once
    std::weak_ptr<const CheckedFile> file;
    FileStamp stamp;
    bool settled = false;  // the stamp vouches for the content
    bool held() const { return !file.expired(); }
  };
  // A store under the CA file's path and SSL_CERT_DIR's value, while a client holds it.
  struct StoreSlot {
    std::mutex mutex;
    std::weak_ptr<const TrustStore> store;
    bool held() const { return !store.expired(); }
  };

  State(std::chrono::nanoseconds s, TrustRetention k) : settle(s), keep(k) {}

  std::shared_ptr<const CheckedFile> checked_file(const std::string& path, Reading reading,
                                                  unsigned long subject_hash = 0);
  std::optional<std::string> ca_dir_problem(const std::string& path, HashedFiles& entries);
  std::shared_ptr<const TrustStore> shared_store(const std::string& path,
                                                 const std::shared_ptr<const CheckedFile>& file,
                                                 const std::optional<std::string>& dirs, HashedFiles entries);
  void used(std::shared_ptr<const TrustStore> store);

  const std::chrono::nanoseconds settle;
  const TrustRetention keep;
  std::mutex mutex;  // guards the maps and `recent`, never held while a file is read
  Slots<FileSlot> files;    // by the way of reading, then the path
  Slots<StoreSlot> stores;  // by the CA file's path, then SSL_CERT_DIR
  // The stores built with last, most recent first, within `keep`: what a program that builds a client for
  // each request is about to ask for again, although the last client that held it is gone.
  std::vector<std::shared_ptr<const TrustStore>> recent;
  std::atomic<std::uint64_t> files_read{0};
};

// `store` was just built with: first of the recent ones; the ones past `keep` are let go (freed, when no client
// holds them, once the cache's lock is given back).
void TrustCache::State::used(std::shared_ptr<const TrustStore> store) {
  std::vector<std::shared_ptr<const TrustStore>> let_go;  // declared first, so freed once `lock` is given back
  std::lock_guard lock(mutex);
  std::erase(recent, store);
  recent.insert(recent.begin(), std::move(store));
  std::size_t count = 0, bytes = 0;
  for (auto it = recent.begin(); it != recent.end();) {
    bytes += (*it)->bytes();
    if (++count > keep.stores || bytes > keep.bytes) {
      bytes -= (*it)->bytes();
      let_go.push_back(std::move(*it));
      it = recent.erase(it);
    } else {
      ++it;
    }
  }
}

// `path` read and checked as OpenSSL would read it (`reading`; a directory entry is named for `subject_hash`). A
// file whose stamp is the one last read, and had settled then, is not read again while what was read is held (by
// a client, or by the stores kept as recent). Only a regular file is opened (a FIFO would
// block the open or the read), and one over the limit is refused before it is read.
std::shared_ptr<const CheckedFile> TrustCache::State::checked_file(const std::string& path, Reading reading,
                                                                   unsigned long subject_hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file_problem("cannot be read (" + errno_text(errno) + ")");
  if (S_ISDIR(st.st_mode)) return file_problem("is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return file_problem("is not a regular file");
  const auto too_large = [] {
    return "is larger than " + std::to_string(limits::kMaxTrustFileBytes) +
           " bytes, the most norvane reads from a CA file";
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limits::kMaxTrustFileBytes) return file_problem(too_large());

  auto slot = files.get(mutex, (reading == Reading::CaFile ? "f" : "d") + path);
  std::lock_guard lock(slot->mutex);
  std::shared_ptr<const CheckedFile> kept = slot->file.lock();
  if (kept && slot->settled && slot->stamp == stamp_of(st)) return kept;

  // Taken before the stamp below: a change after this moment within the stamp's tick leaves it unsettled.
  const std::int64_t read_at = wall_clock_ns();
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
  files_read.fetch_add(1, std::memory_order_relaxed);
  // The same bytes as the content still held (read again for its stamp): that, so its store is shared too.
  const std::optional<Digest> digest = digest_of(text);
  if (!kept || !digest || kept->digest != digest) {
    auto checked = std::make_shared<CheckedFile>();
    checked->digest = digest;
    checked->bytes = text.size();
    checked->problem = read_pem(text, reading, *checked);
    if (reading == Reading::DirectoryEntry) keep_subjects_of(subject_hash, *checked);
    kept = std::move(checked);
  }
  slot->file = kept;
  slot->stamp = stamp_of(st);
  slot->settled = settled(slot->stamp, read_at, settle);
  return kept;
}

// Why `path` is no directory OpenSSL could look certificates up in, or nothing: a clause to follow its name.
// Every entry OpenSSL would open when it looks a certificate up is checked as it would read it; an entry under
// such a name that is not a regular file (a FIFO would hang the call that opened it) cannot be skipped there,
// so it fails here. Other entries are never opened, here or by OpenSSL. The certificate files checked go to
// `entries`, to tell a changed directory and to keep them while its store is used, each marked with whether
// OpenSSL would look it up: `<hash>.<N>` only once `<hash>.0` to `<hash>.<N-1>` are there.
std::optional<std::string> TrustCache::State::ca_dir_problem(const std::string& path, HashedFiles& entries) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return "cannot be read as a directory (" + errno_text(errno) + ")";
  struct stat st {};
  std::optional<std::string> problem;
  const std::size_t first = entries.size();
  std::vector<HashedName> names;  // of this directory's certificate files, beside their entries
  std::set<std::pair<unsigned long, unsigned>> present;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::optional<HashedName> hashed = hashed_name(name);
    if (!hashed) continue;
    const std::string full = path + (path.ends_with('/') ? "" : "/") + name;
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link: OpenSSL stops looking there too
    if (!S_ISREG(st.st_mode)) {
      problem = "holds `" + name + "`, which is not a regular file" +
                (S_ISDIR(st.st_mode) ? std::string(" but a directory") : std::string()) +
                ", named as OpenSSL looks certificates up";
      break;
    }
    if (hashed->revocations) continue;  // read only when revocation is checked, which norvane does not ask for
    auto checked = checked_file(full, Reading::DirectoryEntry, hashed->hash);
    if (checked->problem) {
      problem = "holds `" + name + "`, which " + *checked->problem;
      break;
    }
    if (hashed->number) present.emplace(hashed->hash, *hashed->number);
    names.push_back(*hashed);
    entries.push_back({std::move(checked), false});
  }
  ::closedir(dir);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const HashedName& name = names[i];
    bool found = name.number.has_value();
    for (unsigned n = 0; found && name.number && n < *name.number; ++n) found = present.contains({name.hash, n});
    entries[first + i].looked_up = found;
  }
  return problem;
}

// The store for `path`'s content (when a CA file is named) and `dirs` with the certificate files `entries` they
// hold now, made once and shared while it is held.
std::shared_ptr<const TrustStore> TrustCache::State::shared_store(const std::string& path,
                                                                 const std::shared_ptr<const CheckedFile>& file,
                                                                 const std::optional<std::string>& dirs,
                                                                 HashedFiles entries) {
  std::string key = path;
  key.push_back('\0');
  if (dirs) key += *dirs;
  auto slot = stores.get(mutex, key);
  std::lock_guard lock(slot->mutex);
  if (auto kept = slot->store.lock(); kept && kept->file == file && kept->entries == entries) return kept;
  auto made = make_store(file, std::move(entries));
  if (made) slot->store = made;
  return made;
}

TrustCache::TrustCache(std::chrono::nanoseconds settle, TrustRetention keep)
    : state_(std::make_unique<State>(settle, keep)) {}
TrustCache::TrustCache(TrustCache&&) noexcept = default;
TrustCache& TrustCache::operator=(TrustCache&&) noexcept = default;
TrustCache::~TrustCache() = default;

std::uint64_t TrustCache::files_read() const noexcept { return state_->files_read.load(std::memory_order_relaxed); }

std::size_t TrustCache::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->files.size() + state_->stores.size();
}

Expected<TrustSettings, HttpError> TrustCache::settings(std::optional<std::string> ca_file,
                                                        std::optional<std::string> ca_dir) {
  TrustSettings t;
  if (!ca_file && !ca_dir) return t;
  // Held before any lock of the cache is taken: a build kept out holds none that one let in could wait for.
  openssl::Use use;
  if (!use) return fail(HttpError{"the trust store could not be made: OpenSSL has shut down, as the process exits"});
  constexpr std::string_view kOrUnset = ", or unset it to verify servers against the system store";
  std::shared_ptr<const CheckedFile> file;
  if (ca_file) {
    file = state_->checked_file(*ca_file, Reading::CaFile);
    if (file->problem) {
      return fail(HttpError{"the `SSL_CERT_FILE` environment variable names `" + *ca_file + "`, which " +
                            *file->problem + "; name a PEM file of CA certificates" + std::string(kOrUnset)});
    }
    t.ca_file = std::move(ca_file);
  }
  HashedFiles entries;
  if (ca_dir) {
    // Several directories may be given, `:` between them, as OpenSSL reads the variable.
    bool any = false;
    std::string_view rest = *ca_dir;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        any = true;
        if (auto problem = state_->ca_dir_problem(dir, entries)) {
          return fail(HttpError{"the `SSL_CERT_DIR` environment variable names `" + dir + "`, which " + *problem +
                                "; name directories of CA certificates in the `openssl rehash` layout" +
                                std::string(kOrUnset)});
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (any) t.ca_dir = std::move(ca_dir);
  }
  if (t.ca_file || t.ca_dir) {
    t.store = state_->shared_store(t.ca_file.value_or(""), file, t.ca_dir, std::move(entries));
    if (!t.store) return fail(HttpError{"the trust store could not be made (out of memory)"});
    state_->used(t.store);
  }
  return t;
}

namespace {

// This fork generation's cache, made on first use; a forked child starts one of its own, since a parent's
// thread may have held one of its locks as the process forked. Made as the library loads and never destroyed:
// a client may be built while the process exits. No function-local static, whose guard a child forked while
// another thread was making it would wait on for ever.
PerGeneration<TrustCache>& process_caches = *new PerGeneration<TrustCache>();

// A variable's value, when it is set and not empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

Expected<TrustSettings, HttpError> read_trust_environment() {
  TrustCache& cache = process_caches.get([](const TrustCache*) { return TrustCache(); });
  return cache.settings(variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR"));
}

TrustSettings trust_for_child(const TrustSettings& inherited) {
  TrustSettings t{inherited.ca_file, inherited.ca_dir, nullptr};
  // Made anew from what the parent read: a verification on another of its threads may have held the
  // inherited store's lock as the process forked. Should that fail (out of memory, or OpenSSL shut down at exit),
  // a store-less one makes every handshake fail (use_trust_store) rather than fall back to the system store.
  if (const auto& from = inherited.store) {
    openssl::Use use;
    if (use) t.store = make_store(from->file, from->entries);
    if (!t.store) t.store = std::make_shared<TrustStore>();
  }
  return t;
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) noexcept {
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

X509_STORE* x509_store(const TrustStore& store) noexcept { return store.store; }

}  // namespace norvane::runtime::detail
