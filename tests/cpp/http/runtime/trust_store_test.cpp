// The trust store variables' files are read once for each content in the process, and the store made of them is
// shared by every client that names them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/runtime/curl_exchange.hpp"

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

class TrustStoreCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    fs::remove_all(dir_);
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static TrustSettings read() {
    auto read = read_trust_environment();
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
    return read.ok() ? std::move(*read) : TrustSettings{};
  }

  fs::path dir_;
};

TEST_F(TrustStoreCache, AFileIsReadOnceForEachContent) {
  const fs::path file = dir_ / "ca.pem";
  write(file, kCertificate);
  setenv("SSL_CERT_FILE", file.c_str(), 1);

  const auto before = trust_files_read();
  const TrustSettings first = read();
  const TrustSettings second = read();
  EXPECT_EQ(trust_files_read() - before, 1u);
  ASSERT_TRUE(first.store);
  EXPECT_EQ(first.store, second.store);  // one store, shared

  // New content: read again, and a store of its own; the first clients keep theirs.
  write(file, std::string(kCertificate) + "# a comment after the certificate\n");
  const TrustSettings changed = read();
  EXPECT_EQ(trust_files_read() - before, 2u);
  EXPECT_NE(changed.store, first.store);
  EXPECT_NE(x509_store(*first.store), nullptr);

  // The same bytes under a new modification time count as a change too: only the stamp is compared.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  read();
  read();
  EXPECT_EQ(trust_files_read() - before, 3u);

  // Another variable beside it makes another store of the same parsed file.
  setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  const TrustSettings with_dir = read();
  EXPECT_EQ(trust_files_read() - before, 3u);
  EXPECT_NE(with_dir.store, changed.store);
}

TEST_F(TrustStoreCache, ClientsBuiltAtOnceReadTheFileOnce) {
  const fs::path file = dir_ / "ca.pem";
  std::string text;
  for (int i = 0; i < 200; ++i) text += kCertificate;  // long enough to be read while the others wait
  write(file, text);
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  const auto before = trust_files_read();
  std::vector<std::thread> threads;
  std::vector<TrustSettings> got(8);
  for (auto& slot : got) threads.emplace_back([&slot] { slot = read(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trust_files_read() - before, 1u);
  for (const auto& t : got) EXPECT_EQ(t.store, got.front().store);
}

TEST_F(TrustStoreCache, ADirectorysCertificateFilesAreReadOnceAndAChangeIsSeen) {
  const fs::path certs = dir_ / "certs";
  fs::create_directory(certs);
  write(certs / "b52fd393.0", kCertificate);
  setenv("SSL_CERT_DIR", certs.c_str(), 1);

  const auto before = trust_files_read();
  const TrustSettings first = read();
  const TrustSettings second = read();
  EXPECT_EQ(trust_files_read() - before, 1u);
  EXPECT_EQ(first.store, second.store);

  // An entry rewritten in place: read again, and a new store.
  write(certs / "b52fd393.0", std::string(kCertificate) + "\n");
  const TrustSettings edited = read();
  EXPECT_EQ(trust_files_read() - before, 2u);
  EXPECT_NE(edited.store, first.store);

  // An entry added: only it is read.
  write(certs / "b52fd393.1", kCertificate);
  const TrustSettings grown = read();
  EXPECT_EQ(trust_files_read() - before, 3u);
  EXPECT_NE(grown.store, edited.store);

  // A broken file found on a later build fails it, and is read again once mended.
  write(certs / "b52fd393.1", "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  auto broken = read_trust_environment();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("holds `b52fd393.1`, which has a PEM block 1 of 1 that is not a certificate: "),
            std::string::npos)
      << broken.error().message;
  write(certs / "b52fd393.1", std::string(kCertificate) + "\n\n");
  read();
  EXPECT_EQ(trust_files_read() - before, 5u);
}

}  // namespace
}  // namespace norvane::runtime::detail
