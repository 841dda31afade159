#include "roster/auth/cloud_credentials.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_provider_process.hpp"
#include "roster/auth/process.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "base/limits.hpp"
#include "http/runtime/runtime.hpp"
#include "support/secret_scan.hpp"

namespace norvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvane-auth-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                         fs::perms::owner_write) {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
    return p.string();
  }
};

// A loopback address where nothing listens (port 1 is tcpmux, which no test machine serves).
const std::string kNobodyHome = "127.0.0.1:1";

// One scripted reply of the fake provider.
std::string reply(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  json::Object o;
  o.put("status", status);
  o.put("body", body);
  json::Array hs;
  for (auto& [name, value] : headers) hs.emplace_back(json::Array{json::Value(name), json::Value(value)});
  o.put("headers", std::move(hs));
  return json::to_string(json::Value(std::move(o)));
}

std::string json_text(std::initializer_list<std::pair<std::string, std::string>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.put(k, v);
  return json::to_string(json::Value(std::move(o)));
}

// A test RSA key, generated once per run; never stored anywhere but memory and the tests' temporary files.
struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
};
const TestKey& test_key() {
  static const TestKey k = [] {
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return TestKey{key, std::string(data, static_cast<std::size_t>(n))};
  }();
  return k;
}

std::string base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    ADD_FAILURE() << "not base64url: " << c;
    return 0;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return fields;
}

bool verify_rs256(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

class CloudCredentialsTest : public testing::SecretScanTest {
 protected:
  TempDir dir;
  FakeProvider& fake = FakeProvider::get();
  std::map<std::string, std::string> vars;

  CloudSettings settings() {
    CloudSettings s;
    s.env = env_of(vars);
    s.token_timeout = 10s;
    s.metadata_probe_timeout = 5s;
    s.cli_timeout = 10s;
    return s;
  }
  // A machine with nothing on it: no file variable, an empty home, no metadata server, an empty PATH.
  void SetUp() override {
    fs::create_directories(dir.path / "home");
    fs::create_directories(dir.path / "bin");
    vars = {{"HOME", (dir.path / "home").string()},
            {"GCE_METADATA_HOST", kNobodyHome},
            {"PATH", (dir.path / "bin").string()}};
  }

  Expected<std::shared_ptr<CloudCredentials>, std::string> find() {
    auto found = runtime::block_on(find_cloud_credentials(settings()));
    if (!found.ok()) seen_text(found.error());
    return found;
  }
  Expected<AccessToken, std::string> token_from(CloudCredentials& c) {
    auto token = runtime::block_on(c.access_token(kCloudPlatformScope));
    if (!token.ok()) seen_text(token.error());
    return token;
  }
  // The error of finding credentials, or of the first token when finding succeeds.
  std::string first_failure() {
    auto found = find();
    if (!found.ok()) return found.error();
    auto token = token_from(**found);
    return token.ok() ? "no failure" : token.error();
  }

  std::string service_account_file(const std::string& token_uri) {
    return dir.write("sa.json", json_text({{"type", "service_account"},
                                           {"project_id", "proj"},
                                           {"private_key_id", "kid-1"},
                                           {"private_key", secret(test_key().pem)},
                                           {"client_email", "robot@proj.iam.gserviceaccount.com"},
                                           {"token_uri", token_uri}}));
  }
  std::string authorized_user_json(const std::string& token_uri) {
    return json_text({{"type", "authorized_user"},
                      {"client_id", "client-123.apps"},
                      {"client_secret", secret("cs-5ecret-value")},
                      {"refresh_token", secret("1//refresh-token-value")},
                      {"token_uri", token_uri}});
  }
};

TEST_F(CloudCredentialsTest, ServiceAccountExchangesASignedAssertion) {
  fake.script("/token", reply(200, R"({"access_token":")" + secret("ya29.service-token") +
                                       R"(","expires_in":3599,"token_type":"Bearer"})"));
  vars["GOOGLE_APPLICATION_CREDENTIALS"] = service_account_file(fake.url("/token"));
  auto found = find();
  ASSERT_TRUE(found.ok()) << found.error();
  auto before = std::chrono::system_clock::now();
  auto token = token_from(**found);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token->token, "ya29.service-token");
  EXPECT_GE(token->expires_at, before + 3598s);
  EXPECT_LE(token->expires_at, std::chrono::system_clock::now() + 3600s);

  EXPECT_EQ(fake.field(0, "method"), "POST");
  EXPECT_EQ(fake.field(0, "path"), "/token");
  EXPECT_EQ(fake.field(0, "header/content-type"), "application/x-www-form-urlencoded");
  auto form = form_fields(*fake.field(0, "body"));
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string& jwt = form["assertion"];
  auto dot1 = jwt.find('.');
  auto dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = json::parse(base64url_decode(jwt.substr(0, dot1)));
  auto claims = json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(header.ok() && claims.ok());
  EXPECT_EQ(*header->get("alg")->if_string(), "RS256");
  EXPECT_EQ(*header->get("typ")->if_string(), "JWT");
  EXPECT_EQ(*header->get("kid")->if_string(), "kid-1");
  EXPECT_EQ(*claims->get("iss")->if_string(), "robot@proj.iam.gserviceaccount.com");
  EXPECT_EQ(*claims->get("scope")->if_string(), "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(*claims->get("aud")->if_string(), fake.url("/token"));
  auto iat = claims->get("iat")->as_u64();
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  EXPECT_LE(iat, now);
  EXPECT_GE(iat + 60, now);
  EXPECT_EQ(claims->get("exp")->as_u64(), iat + 3600);

  std::string signature = base64url_decode(jwt.substr(dot2 + 1));
  EXPECT_TRUE(verify_rs256(test_key().key.get(), jwt.substr(0, dot2), signature));
  signature[10] ^= 1;
  EXPECT_FALSE(verify_rs256(test_key().key.get(), jwt.substr(0, dot2), signature)) << "the check can fail";
}

TEST_F(CloudCredentialsTest, ApplicationDefaultAuthorizedUserUsesTheRefreshGrant) {
  fake.script("/oauth/token", reply(200, R"({"access_token":")" + secret("ya29.user-token") + R"(","expires_in":120})"));
  dir.write("home/.config/gcloud/application_default_credentials.json", authorized_user_json(fake.url("/oauth/token")));
  auto found = find();
  ASSERT_TRUE(found.ok()) << found.error();
  auto token = token_from(**found);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token->token, "ya29.user-token");

  auto form = form_fields(*fake.field(0, "body"));
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                      {"client_id", "client-123.apps"},
                                                      {"client_secret", "cs-5ecret-value"},
                                                      {"refresh_token", "1//refresh-token-value"}}));
}

TEST_F(CloudCredentialsTest, CloudSdkConfigDirectoryTakesPrecedenceOverHome) {
  fake.script("/t", reply(200, R"({"access_token":"tok-from-sdk-dir","expires_in":60})"));
  dir.write("sdk/application_default_credentials.json", authorized_user_json(fake.url("/t")));
  dir.write("home/.config/gcloud/application_default_credentials.json", "not json");
  vars["CLOUDSDK_CONFIG"] = (dir.path / "sdk").string();
  auto found = find();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(token_from(**found)->token, "tok-from-sdk-dir");
}

TEST_F(CloudCredentialsTest, TokenEndpointFailuresNameTheEndpointAndNoSecret) {
  struct Case {
    std::string script;
    std::string error;  // after "the token endpoint `{url}` "
  };
  const std::string refresh = "1//refresh-token-value";
  const Case cases[] = {
      {reply(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"),
       "answered HTTP 400: invalid_grant: Token has been expired or revoked."},
      {reply(403, R"({"error":{"code":403,"message":"caller lacks permission","status":"PERMISSION_DENIED"}})"),
       "answered HTTP 403: caller lacks permission"},
      {reply(500, "upstream echoed refresh_token=" + refresh), "answered HTTP 500"},
      {reply(200, "[1,2]"), "sent a reply that is not a JSON object"},
      {reply(200, R"({"expires_in":60})"), "sent no `access_token`"},
      {reply(200, R"({"access_token":"tok-no-expiry"})"), "sent no usable `expires_in`"},
      {reply(200, R"({"access_token":"tok-negative","expires_in":-5})"), "sent no usable `expires_in`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake.reset();
    fake.script("/token", c.script);
    vars["GOOGLE_APPLICATION_CREDENTIALS"] = dir.write("user.json", authorized_user_json(fake.url("/token")));
    EXPECT_EQ(first_failure(), "the token endpoint `" + fake.url("/token") + "` " + c.error);
  }
}

// The user-info of a URL read from a credentials file or a variable is sent, so it is held while its source lives
// (the password, or a user name alone) and quoted nowhere: a token endpoint's, the metadata host's.
TEST_F(CloudCredentialsTest, TheUserInfoOfATokenEndpointOrMetadataHostIsHeld) {
  const std::string password = secret("Endp0int-pw");
  const std::string endpoint = "127.0.0.1:" + std::to_string(fake.port());
  fake.script("/token", reply(401, R"({"error":"unauthorized","error_description":"robot:)" + password +
                                       R"( may not"})"));
  vars["GOOGLE_APPLICATION_CREDENTIALS"] =
      dir.write("user.json", authorized_user_json("http://robot:" + password + "@" + endpoint + "/token"));
  EXPECT_EQ(first_failure(),
            "the token endpoint `http://" + endpoint + "/token` answered HTTP 401: unauthorized: robot:[REDACTED] may not");

  fake.reset();
  vars.erase("GOOGLE_APPLICATION_CREDENTIALS");
  const std::string user = secret("metadata-Tok3n-x");
  fake.script("/computeMetadata/v1/", reply(200, "", {{"Metadata-Flavor", "Google"}}));
  fake.script("/computeMetadata/v1/instance/service-accounts/default/token?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform",
              reply(403, R"({"error":{"message":"user )" + user + R"( lacks permission"}})"));
  vars["GCE_METADATA_HOST"] = user + "@" + endpoint;
  EXPECT_EQ(first_failure(),
            "the metadata server at `" + endpoint + "` answered HTTP 403: user [REDACTED] lacks permission");
}

TEST_F(CloudCredentialsTest, UnreachableTokenEndpointIsReported) {
  std::string uri = "http://" + kNobodyHome + "/token";
  vars["GOOGLE_APPLICATION_CREDENTIALS"] = dir.write("user.json", authorized_user_json(uri));
  EXPECT_EQ(first_failure().rfind("the token endpoint `" + uri + "` could not be reached: ", 0), 0u);
}

TEST_F(CloudCredentialsTest, UnusableCredentialsFilesAreErrorsNotReasonsToLookFurther) {
  // A metadata server and a tool are both available: neither may be used once the variable names a file.
  fake.script("/computeMetadata/v1/", reply(200, "", {{"Metadata-Flavor", "Google"}}));
  vars["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(fake.port());
  struct Case {
    std::string file;  // empty: the variable names a file that does not exist
    std::string error;
  };
  const std::string bad_pem = "-----BEGIN PRIVATE KEY-----\nTUlJRXZn-not-a-key-" + secret("k3ymaterial") +
                              "\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"", "could not read the credentials file `{}`: No such file or directory"},
      {"{\"type\": ", "the credentials file `{}` is not a JSON object"},
      {"[]", "the credentials file `{}` is not a JSON object"},
      {R"({"client_email":"a@b"})", "the credentials file `{}` names no `type`"},
      {R"({"type":"external_account"})",
       "the credentials file `{}` holds credentials of type `external_account`; norvane reads `service_account` and "
       "`authorized_user` files"},
      {R"({"type":"service_account","private_key":"x"})", "the credentials file `{}` lacks `client_email`"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s"})",
       "the credentials file `{}` lacks `refresh_token`"},
      {json_text({{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", bad_pem}}),
       "the credentials file `{}`: the private key is not an unencrypted PEM private key"},
      {R"({"type":"authorized_user","pad":")" + std::string(1 << 20, 'x') + "\"}",
       "could not read the credentials file `{}`: the file is larger than 1 MiB (1048576 bytes), the most norvane "
       "reads from a roster or credentials file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string path = c.file.empty() ? (dir.path / "missing.json").string() : dir.write("creds.json", c.file);
    vars["GOOGLE_APPLICATION_CREDENTIALS"] = path;
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, path);
    auto found = find();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "GOOGLE_APPLICATION_CREDENTIALS: " + expected);
  }
  EXPECT_EQ(fake.count(), 0) << "the metadata server was never asked";
}

TEST_F(CloudCredentialsTest, MetadataServerServesTokensWithoutAKeyFile) {
  fake.script("/computeMetadata/v1/", reply(200, "computeMetadata/", {{"Metadata-Flavor", "Google"}}));
  fake.script("/computeMetadata/v1/instance/service-accounts/default/token?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform",
              reply(200, R"({"access_token":")" + secret("ya29.metadata-token") +
                             R"(","expires_in":1800,"token_type":"Bearer"})",
                    {{"Metadata-Flavor", "Google"}}));
  vars["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(fake.port());
  auto found = find();
  ASSERT_TRUE(found.ok()) << found.error();
  auto token = token_from(**found);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token->token, "ya29.metadata-token");
  ASSERT_EQ(fake.count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fake.field(i, "method"), "GET");
    EXPECT_EQ(fake.field(i, "header/metadata-flavor"), "Google");
  }
}

// A stand-in for the cloud command-line tool: records its arguments, then behaves as `body` says.
std::string fake_tool(TempDir& dir, const std::string& body) {
  return dir.write("bin/gcloud", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + body,
                   fs::perms::owner_all);
}

TEST_F(CloudCredentialsTest, CommandLineToolIsTheLastResort) {
  // Something answers at the metadata address, but not as a metadata server.
  fake.script("/computeMetadata/v1/", reply(200, "hello"));
  vars["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(fake.port());
  fake_tool(dir, "echo '{\"credential\": {\"access_token\": \"" + secret("ya29.cli-token") +
                     "\", \"id_token\": \"" + secret("eyJ.cli-id-token") +
                     "\", \"token_expiry\": \"2031-02-03T04:05:06Z\"}}'\n");
  auto found = find();
  ASSERT_TRUE(found.ok()) << found.error();
  auto token = token_from(**found);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token->token, "ya29.cli-token");
  EXPECT_EQ(token->expires_at, parse_rfc3339("2031-02-03T04:05:06Z"));
  std::ifstream args(dir.path / "bin/args");
  std::string recorded((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded, "config\nconfig-helper\n--format=json\n");
}

TEST_F(CloudCredentialsTest, CommandLineToolFailures) {
  struct Case {
    std::string body;
    std::string error;  // after "`{tool} config config-helper --format=json` "
  };
  const Case cases[] = {
      {"echo 'WARNING: first' >&2\necho 'ERROR: (gcloud.config.config-helper) no active account' >&2\nexit 3\n",
       "exited with status 3: ERROR: (gcloud.config.config-helper) no active account"},
      {"echo 'access_token=" + secret("ya29.plain-text-token") + "'\n",
       "printed no `credential.access_token`"},
      {"echo '{\"credential\": {\"access_token\": \"" + secret("ya29.undated") + "\"}}'\n",
       "printed no readable `credential.token_expiry`"},
      {"kill -9 $$\n", "was ended by signal 9"},
      // Past the output's limit, the last line kept is a part of one: the whole one before it is quoted.
      {"echo 'ERROR: the line before' >&2\nhead -c 1100000 /dev/zero | tr '\\0' x >&2\nexit 4\n",
       "exited with status 4: ERROR: the line before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string tool = fake_tool(dir, c.body);
    auto credentials = cli_credentials(tool, settings());
    auto token = token_from(*credentials);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "`" + tool + " config config-helper --format=json` " + c.error);
  }
}

TEST_F(CloudCredentialsTest, CommandLineToolThatHangsIsStopped) {
  std::string tool = fake_tool(dir, "sleep 30 &\nsleep 30\n");
  auto s = settings();
  s.cli_timeout = 300ms;
  auto token = runtime::block_on(cli_credentials(tool, s)->access_token(kCloudPlatformScope));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "`" + tool + "` did not finish within 300 ms and was stopped");
}

TEST_F(CloudCredentialsTest, NothingFoundSaysWhereItLooked) {
  std::string home_file = (dir.path / "home/.config/gcloud/application_default_credentials.json").string();
  std::string error = first_failure();
  std::string expected_start = "no cloud credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set; there is no "
                               "application-default credentials file at `" + home_file + "`; the metadata server at `" +
                               vars["GCE_METADATA_HOST"] + "` did not answer: ";
  EXPECT_EQ(error.substr(0, expected_start.size()), expected_start);
  EXPECT_TRUE(error.ends_with("; and there is no `gcloud` on PATH")) << error;
}

TEST(ProgramRuns, ArgumentsReachTheProgramUninterpreted) {
  TempDir dir;
  std::string tool = dir.write("echo-args", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n",
                               fs::perms::owner_all);
  auto run = runtime::block_on(run_program(tool, {"$(id)", "a b", "*", "; exit 7"}, 10s));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "[$(id)][a b][*][; exit 7]");

  auto missing = runtime::block_on(run_program((dir.path / "nope").string(), {}, 10s));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "`" + (dir.path / "nope").string() + "` could not be started: No such file or directory");
}

TEST(ProgramRuns, OutputPastTheLimitIsReadAndDropped) {
  TempDir dir;
  const std::size_t limit = limits::kMaxCliOutputBytes, written = limit + 4096;
  std::string tool = dir.write("loud", "#!/bin/sh\nhead -c " + std::to_string(written) + " /dev/zero | tr '\\0' o\n" +
                                           "head -c " + std::to_string(written) + " /dev/zero | tr '\\0' e >&2\n",
                               fs::perms::owner_all);
  auto run = runtime::block_on(run_program(tool, {}, 10s));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << "the program was never blocked on a full pipe";
  EXPECT_EQ(run->out, std::string(limit, 'o'));
  EXPECT_EQ(run->err, std::string(limit, 'e'));
}

TEST(ProgramRuns, PathSearchSkipsRelativeEntriesAndNonExecutables) {
  TempDir dir;
  dir.write("a/gcloud", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string b = dir.write("b/gcloud", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_directories(dir.path / "c/gcloud");
  std::string a_dir = (dir.path / "a").string(), b_dir = (dir.path / "b").string(), c_dir = (dir.path / "c").string();
  EXPECT_EQ(find_on_path("gcloud", a_dir + ":" + c_dir + "::relative:" + b_dir), b);
  EXPECT_EQ(find_on_path("gcloud", a_dir + ":" + c_dir), std::nullopt);
  EXPECT_EQ(find_on_path("gcloud", ""), std::nullopt);
}

TEST(Rfc3339, ReadsTheFormsTheToolPrints) {
  using std::chrono::sys_days;
  const auto base = sys_days(std::chrono::year(2031) / 2 / 3) + 4h + 5min + 6s;
  struct Case {
    const char* text;
    std::optional<WallClock::time_point> expected;
  };
  const Case cases[] = {
      {"2031-02-03T04:05:06Z", base},
      {"2031-02-03t04:05:06z", base},
      {"2031-02-03T04:05:06.250Z", base + 250ms},
      {"2031-02-03T06:05:06+02:00", base},
      {"2031-02-03T03:35:06-00:30", base},
      {"2031-02-03 04:05:06Z", base},
      {"2031-02-30T04:05:06Z", std::nullopt},
      {"2031-02-03T24:05:06Z", std::nullopt},
      {"2031-02-03T04:05:06", std::nullopt},
      {"2031-02-03T04:05:06.Z", std::nullopt},
      {"2031-02-03T04:05:06Zjunk", std::nullopt},
      {"31-02-03T04:05:06Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace norvane::auth
