#pragma once
// The trust store variables as a client takes them when it is built: SSL_CERT_FILE and SSL_CERT_DIR, their files
// read and checked as OpenSSL would read them, and one X509_STORE of every certificate they hold that every client
// naming the same content shares. The cache that makes this cheap keeps a file and a store while a client holds
// them, and the stores built with last for a while after, within a bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/types.h>

#include "base/limits.hpp"
#include "base/result.hpp"
#include "http/runtime/http_client.hpp"

namespace norvane::runtime::detail {

// The store of certificates the trust store variables name, with the checked files it was made of.
struct TrustStore;

// Where servers' certificates are verified against: both unset means the system store, as curl is built.
struct TrustSettings {
  std::optional<std::string> ca_file;  // SSL_CERT_FILE: a PEM file of CA certificates
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR: directories in the `openssl rehash` layout, `:` between
  std::shared_ptr<const TrustStore> store;  // what they hold, set when either is
};

// How much of what no client holds any more the cache keeps: the stores built with last, at most `stores` of
// them and `bytes` of the files they were made of (a store alone over that is not kept).
struct TrustRetention {
  std::size_t stores = limits::kTrustStoresKept;
  std::size_t bytes = limits::kTrustStoreBytesKept;
};

// What one process (one fork generation of it) has read of trust files and the stores made of them, each found
// again by its path while a client holds it or it is among the stores kept as recent (`TrustRetention`): beyond
// those, the cache holds weak references and the stamps to tell a change by. A file is read again when its stamp (device, inode, size, modification and
// change times) is not the one last read, or when that stamp was within `settle` of the moment it was read: a
// file rewritten within one tick of its file system's clock keeps its stamp, so only a stamp that had settled
// by then vouches for the content.
class TrustCache {
 public:
  explicit TrustCache(std::chrono::nanoseconds settle = limits::kTrustFileSettleTime, TrustRetention keep = {});
  TrustCache(TrustCache&&) noexcept;
  TrustCache& operator=(TrustCache&&) noexcept;
  ~TrustCache();

  // The settings for `ca_file` and `ca_dir` (either may be unset), as read_trust_environment makes them.
  Expected<TrustSettings, HttpError> settings(std::optional<std::string> ca_file, std::optional<std::string> ca_dir);
  // How many times a trust file's content has been read.
  std::uint64_t files_read() const noexcept;
  // Entries the cache keeps, files and stores, in use or not yet swept out.
  std::size_t entries() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// SSL_CERT_FILE and SSL_CERT_DIR, through this fork generation's cache; a file or directory that cannot be read
// fails, naming the variable.
Expected<TrustSettings, HttpError> read_trust_environment();
// The settings for a forked child's new multi handle: the same, with a store of its own made of what the parent
// read (the inherited store's lock may be held for good).
TrustSettings trust_for_child(const TrustSettings& inherited);
// curl's SSL context callback (CURLOPT_SSL_CTX_FUNCTION): hands the context `store`, an X509_STORE.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) noexcept;
X509_STORE* x509_store(const TrustStore& store) noexcept;

}  // namespace norvane::runtime::detail
