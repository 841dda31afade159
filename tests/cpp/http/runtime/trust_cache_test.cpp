// The trust cache: a file is read again only when its stamp changed or was too recent to vouch for its content,
// the store made of it is shared by every client that names the same content, both go with their last holder
// unless the store is among the few built with last, and a directory's certificates are in the store itself.
#include "http/runtime/trust_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::runtime::detail {
namespace {

namespace fs = std::filesystem;

// A self-signed CA certificate, subject hash b52fd393; nothing is verified against it here.
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUOgAwIBAgIUMUjmf7pf5cMcuq4ilnOEP4mI4XQwCgYIKoZIzj0EAwIw
IzEhMB8GA1UEAwwYbm9ydmFuZSB0cnVzdCBjYWNoZSB0ZXN0MCAXDTI2MTIxMzE2
MDIwOVoYDzIxMjYxMTE5MTYwMjA5WjAjMSEwHwYDVQQDDBhub3J2YW5lIHRydXN0
IGNhY2hlIHRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQ6aNPmYsspOewF
q/JB+BvHQZ1UDySaA7axAqzOB2C4c4UYtkLZa5BUCyhsvG5iwExLfVSO1EgHP02c
Mwglomt6o1MwUTAdBgNVHQ4EFgQUeMgtbTVViIpeBV4H8m4FUQNkA8UwHwYDVR0j
BBgwFoAUeMgtbTVViIpeBV4H8m4FUQNkA8UwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNHADBEAiBPyx7ksy/xpsQakKxKcTaDDEppzojE8LvpkBWJC8gwwQIg
FjGiLgqDzCLCcRRhapXDGRclriBWzRg1yUfQqt3RF3I=
-----END CERTIFICATE-----
)";

// A cache that trusts any stamp it saw settle by the time it read the file (the rewrites below come long after
// the reads they follow, by the file system's clock, or change the size), and one that trusts none.
constexpr std::chrono::nanoseconds kSettled{0};
constexpr std::chrono::hours kNeverSettled{1};

class TrustCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static TrustSettings read(TrustCache& cache, std::optional<std::string> file,
                            std::optional<std::string> dir = std::nullopt) {
    auto read = cache.settings(std::move(file), std::move(dir));
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
    return read.ok() ? std::move(*read) : TrustSettings{};
  }

  fs::path dir_;
};

TEST_F(TrustCacheTest, AFileIsReadOnceForEachContent) {
  TrustCache cache(kSettled);
  const fs::path file = dir_ / "ca.pem";
  write(file, kCertificate);

  const TrustSettings first = read(cache, file);
  const TrustSettings second = read(cache, file);
  EXPECT_EQ(cache.files_read(), 1u);
  ASSERT_TRUE(first.store);
  EXPECT_EQ(first.store, second.store);  // one store, shared

  // New content: read again, and a store of its own; the first clients keep theirs.
  write(file, std::string(kCertificate) + "# a comment after the certificate\n");
  const TrustSettings changed = read(cache, file);
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_NE(changed.store, first.store);
  EXPECT_NE(x509_store(*first.store), nullptr);

  // The same bytes under a new modification time are read again for the stamp, and found the same: the store
  // is still shared.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(read(cache, file).store, changed.store);
  EXPECT_EQ(read(cache, file).store, changed.store);
  EXPECT_EQ(cache.files_read(), 3u);

  // Another variable beside it makes another store of the same file, read no more.
  const TrustSettings with_dir = read(cache, file, dir_.string());
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_NE(with_dir.store, changed.store);
}

TEST_F(TrustCacheTest, AStampTooRecentToVouchForTheContentIsReadAgain) {
  TrustCache cache(kNeverSettled);
  const fs::path file = dir_ / "ca.pem";
  write(file, std::string(kCertificate) + "# one\n");
  const TrustSettings first = read(cache, file);
  const TrustSettings again = read(cache, file);
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_EQ(again.store, first.store);  // the same bytes: the same store

  // Rewritten in place, the size kept: the next build has the new content whatever the stamp says.
  write(file, std::string(kCertificate) + "# two\n");
  EXPECT_NE(read(cache, file).store, first.store);
  EXPECT_EQ(cache.files_read(), 3u);
}

// Rewrites in place that keep the size, each right after a build read the file: on a file system whose clock
// ticks coarsely, some keep the stamp too. Every one must reach the next build.
TEST_F(TrustCacheTest, ARewriteWithinOneTickOfTheClockIsSeen) {
  TrustCache cache;  // the process's settle time
  const fs::path file = dir_ / "ca.pem";
  for (int i = 0; i < 40; ++i) {
    write(file, std::string(kCertificate) + "# " + std::to_string(100 + i) + "\n");
    const TrustSettings before = read(cache, file);
    write(file, std::string(kCertificate) + "# " + std::to_string(200 + i) + "\n");
    EXPECT_NE(read(cache, file).store, before.store) << "rewrite " << i;
  }
}

TEST_F(TrustCacheTest, WhatNoClientHoldsIsLetGoBeyondTheStoresKept) {
  TrustCache cache(kSettled, TrustRetention{0, 0});
  const fs::path file = dir_ / "ca.pem";
  write(file, kCertificate);
  TrustSettings held = read(cache, file);
  std::weak_ptr<const TrustStore> store = held.store;
  EXPECT_EQ(read(cache, file).store, held.store);
  EXPECT_EQ(cache.files_read(), 1u);

  held = TrustSettings{};
  EXPECT_TRUE(store.expired());  // the cache kept no share of it
  read(cache, file);
  EXPECT_EQ(cache.files_read(), 2u);  // nor of the file it was made of
}

// A client built and dropped for each request: its store is found again, unread, while it is among the stores
// built with last; the oldest go first, by count and by the bytes of their files.
TEST_F(TrustCacheTest, TheStoresBuiltWithLastAreKeptWithinTheirBounds) {
  const std::string certificate = kCertificate;
  const auto file_of = [&](int i, std::size_t copies = 1) {
    const fs::path path = dir_ / ("ca" + std::to_string(i) + ".pem");
    std::string text;
    for (std::size_t c = 0; c < copies; ++c) text += certificate;
    write(path, text);
    return path.string();
  };
  struct Case {
    const char* what;
    TrustRetention keep;
    std::size_t copies;       // of the certificate in each file
    std::vector<bool> found;  // for files 0..N-1 each used once in turn, then each asked for again
  };
  const std::size_t one = certificate.size();
  const std::vector<Case> cases = {
      {"by count", {2, std::size_t{1} << 20}, 1, {false, true, true}},
      {"by bytes", {10, 2 * one + 1}, 1, {false, true, true}},
      {"a store alone over the bytes", {10, one - 1}, 1, {false, false, false}},
      {"the default bounds", {}, 1, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrustCache cache(kSettled, c.keep);
    std::vector<std::weak_ptr<const TrustStore>> stores;
    for (std::size_t i = 0; i < c.found.size(); ++i) stores.push_back(read(cache, file_of(int(i), c.copies)).store);
    EXPECT_EQ(cache.files_read(), c.found.size());
    for (std::size_t i = 0; i < c.found.size(); ++i) EXPECT_EQ(!stores[i].expired(), c.found[i]) << "file " << i;
  }

  // Found again, it is the most recent: what is let go next is the one used longest ago.
  TrustCache cache(kSettled, TrustRetention{2, std::size_t{1} << 20});
  const std::string a = file_of(10), b = file_of(11), c = file_of(12);
  std::weak_ptr<const TrustStore> kept_a = read(cache, a).store;
  std::weak_ptr<const TrustStore> kept_b = read(cache, b).store;
  EXPECT_EQ(read(cache, a).store, kept_a.lock());
  read(cache, c);
  EXPECT_FALSE(kept_a.expired());
  EXPECT_TRUE(kept_b.expired());
  EXPECT_EQ(cache.files_read(), 3u);
}

// Many files, each used by one client and dropped, from several threads at once: the cache keeps a bounded
// number of entries. Files still held are found again, unread.
TEST_F(TrustCacheTest, EntriesNoClientHoldsAreSweptOut) {
  TrustCache cache(kSettled);
  constexpr int kThreads = 4, kFilesEach = 100;
  for (int i = 0; i < kThreads * kFilesEach; ++i) write(dir_ / ("ca" + std::to_string(i) + ".pem"), kCertificate);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kFilesEach; i < (t + 1) * kFilesEach; ++i)
        EXPECT_TRUE(read(cache, (dir_ / ("ca" + std::to_string(i) + ".pem")).string()).store);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.files_read(), std::uint64_t{kThreads * kFilesEach});
  // A file map and a store map, each swept once it reaches the floor: a thread's entry in use is never swept.
  EXPECT_LE(cache.entries(), 2 * limits::kTrustCacheSweepFloor);

  std::vector<TrustSettings> held;
  for (int i = 0; i < 200; ++i) held.push_back(read(cache, (dir_ / ("ca" + std::to_string(i) + ".pem")).string()));
  const auto read_before = cache.files_read();
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(read(cache, (dir_ / ("ca" + std::to_string(i) + ".pem")).string()).store, held[i].store);
  EXPECT_EQ(cache.files_read(), read_before);
  EXPECT_GE(cache.entries(), 400u);
}

TEST_F(TrustCacheTest, ClientsBuiltAtOnceReadTheFileOnce) {
  TrustCache cache(kSettled);
  const fs::path file = dir_ / "ca.pem";
  std::string text;
  for (int i = 0; i < 200; ++i) text += kCertificate;  // long enough to be read while the others wait
  write(file, text);
  std::vector<std::thread> threads;
  std::vector<TrustSettings> got(8);
  for (auto& slot : got) threads.emplace_back([&] { slot = read(cache, file); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.files_read(), 1u);
  for (const auto& t : got) EXPECT_EQ(t.store, got.front().store);
}

TEST_F(TrustCacheTest, ADirectorysCertificateFilesAreReadOnceAndAChangeIsSeen) {
  TrustCache cache(kSettled);
  const fs::path certs = dir_ / "certs";
  fs::create_directory(certs);
  write(certs / "b52fd393.0", kCertificate);
  const auto read_dir = [&] { return read(cache, std::nullopt, certs.string()); };

  const TrustSettings first = read_dir();
  const TrustSettings second = read_dir();
  EXPECT_EQ(cache.files_read(), 1u);
  EXPECT_EQ(first.store, second.store);

  // An entry rewritten in place: read again, and a new store.
  write(certs / "b52fd393.0", std::string(kCertificate) + "\n");
  const TrustSettings edited = read_dir();
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_NE(edited.store, first.store);

  // An entry added: only it is read.
  write(certs / "b52fd393.1", kCertificate);
  const TrustSettings grown = read_dir();
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_NE(grown.store, edited.store);

  // An entry taken away: nothing read, and a new store.
  fs::remove(certs / "b52fd393.1");
  const TrustSettings shrunk = read_dir();
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_NE(shrunk.store, grown.store);

  // A broken file found on a later build fails it, and is read again once mended.
  write(certs / "b52fd393.1", "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  auto broken = cache.settings(std::nullopt, certs.string());
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("holds `b52fd393.1`, which has a PEM block 1 of 1 that is not a certificate: "),
            std::string::npos)
      << broken.error().message;
  write(certs / "b52fd393.1", std::string(kCertificate) + "\n\n");
  read_dir();
  EXPECT_EQ(cache.files_read(), 5u);
}

// The store holds the certificates OpenSSL would find in the directory as it verifies: those of `<hash>.N` whose
// subject has that hash, `<hash>.0` up to the first number missing. Nothing is left to read at call time.
TEST_F(TrustCacheTest, ADirectorysCertificatesAreInTheStore) {
  struct Case {
    const char* what;
    std::vector<const char*> names;  // each holding the certificate, subject hash b52fd393
    int in_store;
  };
  const std::vector<Case> cases = {
      {"looked up", {"b52fd393.0"}, 1},
      {"under another subject's hash", {"0123abcd.0"}, 0},
      {"past a missing number", {"b52fd393.1"}, 0},
      {"written with a leading zero", {"b52fd393.00"}, 0},
      {"a revocation list's name", {"b52fd393.r0"}, 0},
      {"two in turn", {"b52fd393.0", "b52fd393.1"}, 1},  // the same certificate twice
      {"beside other files", {"b52fd393.0", "ca.pem", "README"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path certs = dir_ / "certs";
    fs::remove_all(certs);
    fs::create_directory(certs);
    for (const char* name : c.names) write(certs / name, kCertificate);
    TrustCache cache(kSettled);
    const TrustSettings got = read(cache, std::nullopt, certs.string());
    ASSERT_TRUE(got.store);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(x509_store(*got.store))), c.in_store);
    // Emptied once the store is made: the store does not look there again.
    fs::remove_all(certs);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(x509_store(*got.store))), c.in_store);
  }
}

TEST_F(TrustCacheTest, AForkedChildsStoreIsItsOwnOfTheSameCertificates) {
  TrustCache cache(kSettled);
  const fs::path file = dir_ / "ca.pem";
  write(file, kCertificate);
  const TrustSettings parent = read(cache, file);
  const TrustSettings child = trust_for_child(parent);
  EXPECT_EQ(child.ca_file, parent.ca_file);
  ASSERT_TRUE(child.store);
  EXPECT_NE(child.store, parent.store);
  ASSERT_NE(x509_store(*child.store), nullptr);
  EXPECT_NE(x509_store(*child.store), x509_store(*parent.store));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(x509_store(*child.store))), 1);
  EXPECT_TRUE(trust_for_child(TrustSettings{}).store == nullptr);  // the system store stays the system store

  // A directory's certificates come with it, read by the parent.
  const fs::path certs = dir_ / "certs";
  fs::create_directory(certs);
  write(certs / "b52fd393.0", kCertificate);
  const TrustSettings with_dir = read(cache, std::nullopt, certs.string());
  fs::remove_all(certs);
  const TrustSettings dir_child = trust_for_child(with_dir);
  ASSERT_TRUE(dir_child.store);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(x509_store(*dir_child.store))), 1);
}

}  // namespace
}  // namespace norvane::runtime::detail
