/*
 * Turns this machine's cloud credentials into objects that mint access tokens.
 * find_cloud_credentials tries, in turn, the file named by GOOGLE_APPLICATION_CREDENTIALS, the
 * application-default file, the metadata server and the gcloud tool. A file goes to
 * credentials_from_file, which builds a ServiceAccount or an AuthorizedUser. Their access_token,
 * and MetadataServer's, send one request through request_token, which reads a bounded body with
 * read_body and turns it into an AccessToken with token_from_reply; CommandLineTool runs the tool
 * and reads its JSON instead. Those three keep their secrets and URL user-info in secrets::Hold
 * members while they live, and server-chosen texts pass through clipped.
 */
#include "roster/auth/cloud_credentials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "roster/auth/jwt.hpp"
#include "roster/auth/process.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "http/runtime/http_client.hpp"
#include "base/ascii.hpp"
#include "base/secrets.hpp"
#include "base/userinfo.hpp"

namespace norvane::auth {
namespace {

using limits::kMaxTokenErrorDetailBytes;
using limits::kMaxTokenReplyBytes;
// The cap on any token lifetime in seconds, unsigned to match the `expires_in` values it clamps.
constexpr auto kMaxLifetimeSecs = static_cast<std::uint64_t>(limits::kMaxTokenLifetime.count());

// Wraps a name in backticks for failure texts: "x" becomes "`x`".
std::string ticked(std::string_view text) {
  std::string s = "`";
  s += text;
  s += '`';
  return s;
}

// Builds an urlencoded form body: each name and value percent-encoded, pairs joined by '&', so two
// fields give "n1=v1&n2=v2". An empty list gives an empty string.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += ascii::percent_encoded(name);
    out += '=';
    out += ascii::percent_encoded(value);
  }
  return out;
}

// At most kMaxTokenErrorDetailBytes of a text that a server chose, cut at a character boundary. The held
// secrets go first: cut first, the start of one could stay.
std::string clipped(std::string_view text) {
  // Redaction runs on the whole text before any cut, so a held secret is replaced by the marker
  // before its start can be left at the cut.
  std::string whole = secrets::redacted(text);
  if (whole.size() <= kMaxTokenErrorDetailBytes) return whole;
  std::string_view kept = std::string_view(whole).substr(0, kMaxTokenErrorDetailBytes);
  // Nor a marker cut in two.
  const std::size_t at = kept.rfind(kRedactedMarker.front());
  if (at != std::string_view::npos && kept.size() - at < kRedactedMarker.size() &&
      kRedactedMarker.starts_with(kept.substr(at)))
    kept = kept.substr(0, at);
  // The kept bytes are trimmed to their longest valid UTF-8 prefix so a multi-byte character is
  // not split, and the ellipsis shows the text was cut.
  return std::string(kept.substr(0, json::utf8_valid_prefix(kept))) + "…";
}

// Null when the member is absent or is not a string, so callers test one pointer for both cases.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m ? m->if_string() : nullptr;
}

// What an error reply says in the standard fields of OAuth and cloud errors, and nothing else of it: a raw
// body could echo what was sent.
std::string error_details(std::string_view body) {
  // A body that is not JSON adds nothing to the failure text.
  auto v = json::parse(body);
  if (!v.ok()) return "";
  std::string out;
  // Two shapes are read: `error` as a string, or `error` as an object with a string `message`.
  // Example: {"error":"invalid_grant","error_description":"Bad"} gives ": invalid_grant: Bad".
  if (const auto* e = string_member(*v, "error")) {
    out += ": " + clipped(*e);
  } else if (const json::Value* e = v->get("error")) {
    if (const auto* m = string_member(*e, "message")) out += ": " + clipped(*m);
  }
  if (const auto* d = string_member(*v, "error_description")) out += ": " + clipped(*d);
  return out;
}

// Clamping to kMaxLifetimeSecs keeps the cast to int64 and the addition to `now` from overflowing
// for a huge `expires_in`.
WallClock::time_point wall_after(WallClock::time_point now, std::uint64_t secs) {
  return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxLifetimeSecs)));
}

Expected<AccessToken, std::string> token_from_reply(std::string_view body, const std::string& what) {
  // `now` is taken before parsing so the expiry counts from no later than the reply's arrival.
  auto now = WallClock::now();
  auto v = json::parse(body);
  if (!v.ok() || !v->is_object()) return fail(what + " sent a reply that is not a JSON object");
  const auto* token = string_member(*v, "access_token");
  if (!token || token->empty()) return fail(what + " sent no `access_token`");
  const json::Value* expires_in = v->get("expires_in");
  std::optional<std::uint64_t> secs;
  // An integer `expires_in` is used as is; a non-negative float is floored and capped first, so
  // 3599.7 becomes 3599. Negative, string or absent values fail.
  if (expires_in && expires_in->kind() == json::Value::Kind::U64) {
    secs = expires_in->as_u64();
  } else if (expires_in && expires_in->kind() == json::Value::Kind::F64 && expires_in->as_f64() >= 0) {
    secs = static_cast<std::uint64_t>(std::min(std::floor(expires_in->as_f64()), double(kMaxLifetimeSecs)));
  }
  if (!secs) return fail(what + " sent no usable `expires_in`");
  return AccessToken{*token, wall_after(now, *secs)};
}

// Proxies from the environment are used unless `use_proxies` is false, which the metadata server's
// clients pass.
Expected<runtime::HttpClient, std::string> make_http(std::chrono::milliseconds timeout, bool use_proxies = true) {
  auto http = runtime::HttpClient::create(
      runtime::HttpClientOptions{.total_timeout = timeout, .use_environment_proxies = use_proxies});
  if (!http.ok()) return fail("could not set up an HTTP client: " + http.error().message);
  return std::move(http).value();
}

// The rest of a body, refusing more than kMaxTokenReplyBytes.
asio::awaitable<Expected<std::string, std::string>> read_body(runtime::HttpBody& body) {
  // The body is gathered chunk by chunk until End, Failed or Stalled.
  std::string out;
  for (;;) {
    auto read = co_await body.next_chunk();
    switch (read.kind) {
      case runtime::BodyRead::Kind::Bytes:
        // `out` never grows past the limit, so the subtraction cannot wrap; a chunk that would
        // carry the total past kMaxTokenReplyBytes fails the whole read.
        if (read.bytes.size() > kMaxTokenReplyBytes - out.size()) {
          co_return fail("larger than " + limits::size_text(kMaxTokenReplyBytes));
        }
        out += read.bytes;
        break;
      case runtime::BodyRead::Kind::End:
        co_return out;
      case runtime::BodyRead::Kind::Failed:
        co_return fail(std::move(read.error.message));
      case runtime::BodyRead::Kind::Stalled:
        co_return fail(std::string("stalled"));
    }
  }
}

// Sends one token request and takes the token and its lifetime from the reply. `what` names the endpoint.
asio::awaitable<Expected<AccessToken, std::string>> request_token(const runtime::HttpClient& http,
                                                                  runtime::HttpRequest request, std::string what) {
  // Transport failure, unreadable body and non-2xx status each fail with `what` naming the
  // endpoint.
  auto response = co_await http.send(std::move(request));
  if (!response.ok()) co_return fail(what + " could not be reached: " + response.error().message);
  // The body is read before the status is checked so an error reply's fields can go into the
  // failure text.
  auto body = co_await read_body(response->body);
  if (!body.ok()) co_return fail(what + " sent a reply that could not be read: " + body.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(what + " answered HTTP " + std::to_string(response->status) + error_details(*body));
  }
  co_return token_from_reply(*body, what);
}

// Builds a POST carrying an urlencoded form; the callers' bodies come from `form`.
runtime::HttpRequest form_post(const std::string& url, std::string body) {
  runtime::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.set_header("content-type", "application/x-www-form-urlencoded");
  request.body = std::move(body);
  return request;
}

// Credentials from a service-account key file: each token is bought with a freshly signed JWT
// assertion.
class ServiceAccount final : public CloudCredentials {
 public:
  // token_uri_held_ is initialized from token_uri_, which works only because token_uri_ is
  // declared before it.
  ServiceAccount(std::string email, std::optional<std::string> key_id, RsaKey key, std::string token_uri,
                 runtime::HttpClient http, secrets::Hold held)
      : email_(std::move(email)), key_id_(std::move(key_id)), key_(std::move(key)),
        token_uri_(std::move(token_uri)), http_(std::move(http)), held_(std::move(held)),
        token_uri_held_(hold_userinfos(token_uri_)) {}

  asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view scope) override {
    // Issue time in whole seconds since the epoch; the assertion expires kAssertionLifetime
    // seconds later.
    auto iat = std::chrono::floor<std::chrono::seconds>(WallClock::now()).time_since_epoch().count();
    std::string header;
    json::ObjectWriter h(header);
    json::json_write_string(h, "alg", "RS256");
    json::json_write_string(h, "typ", "JWT");
    // The key id goes into the header only when the file gave one.
    if (key_id_) json::json_write_string(h, "kid", *key_id_);
    h.close();
    std::string claims;
    json::ObjectWriter c(claims);
    json::json_write_string(c, "iss", email_);
    json::json_write_string(c, "scope", scope);
    // The audience is the token endpoint the assertion is posted to.
    json::json_write_string(c, "aud", token_uri_);
    json::append_i64(c.key("iat"), iat);
    json::append_i64(c.key("exp"), iat + limits::kAssertionLifetime.count());
    c.close();
    // Signs the header and claims with the RSA key, so a failed signature fails the token request
    // before any network call.
    auto assertion = key_.sign_jwt(header, claims);
    if (!assertion.ok()) co_return fail(std::move(assertion).error());
    auto body = form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
    // The endpoint is named without its URL user-info, which is held and must not appear in
    // failure texts.
    co_return co_await request_token(http_, form_post(token_uri_, std::move(body)),
                                     "the token endpoint " + ticked(without_url_credentials(token_uri_)));
  }

 private:
  std::string email_;
  std::optional<std::string> key_id_;
  RsaKey key_;
  std::string token_uri_;
  runtime::HttpClient http_;
  // Kept alive so that redaction still covers the PEM text for as long as the key is in use.
  secrets::Hold held_;  // the private key, as the file writes it
  secrets::Hold token_uri_held_;  // the user-info of the token endpoint, which is sent to it
};

// Credentials from an authorized-user file: each token comes from a refresh-token grant; the
// requested scope is ignored.
class AuthorizedUser final : public CloudCredentials {
 public:
  // held_ is filled from client_secret_, refresh_token_ and token_uri_, so they must stay declared
  // before held_ for these references to be initialized first.
  AuthorizedUser(std::string client_id, std::string client_secret, std::string refresh_token, std::string token_uri,
                 runtime::HttpClient http)
      : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)), token_uri_(std::move(token_uri)), http_(std::move(http)),
        held_{secrets::hold(client_secret_), secrets::hold(refresh_token_), hold_userinfos(token_uri_)} {}

  // Every call posts the client id, secret and refresh token; nothing from an earlier reply is
  // reused.
  asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view) override {
    auto body = form({{"grant_type", "refresh_token"},
                      {"client_id", client_id_},
                      {"client_secret", client_secret_},
                      {"refresh_token", refresh_token_}});
    co_return co_await request_token(http_, form_post(token_uri_, std::move(body)),
                                     "the token endpoint " + ticked(without_url_credentials(token_uri_)));
  }

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  std::string token_uri_;
  runtime::HttpClient http_;
  // A token endpoint may quote what it was sent back in its error: the refresh secrets, its URL's user-info.
  secrets::Hold held_[3];
};

// Plain HTTP GET to `host` plus `path`; the Metadata-Flavor header is what the metadata server
// expects on requests.
runtime::HttpRequest metadata_get(const std::string& host, std::string_view path) {
  runtime::HttpRequest request;
  request.url = "http://" + host + std::string(path);
  request.set_header("Metadata-Flavor", "Google");
  return request;
}

// The metadata server as texts name it: its host without the user-info, which the server may be sent (held by
// the holder of the host).
std::string metadata_server_named(std::string_view host) {
  return "the metadata server at " + ticked(without_url_credentials(host));
}

// Credentials from the instance metadata server, asked for a token of the default service account
// with the requested scope.
class MetadataServer final : public CloudCredentials {
 public:
  MetadataServer(std::string host, runtime::HttpClient http, secrets::Hold held)
      : host_(std::move(host)), http_(std::move(http)), held_(std::move(held)) {}

  asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view scope) override {
    // The scope is percent-encoded into the query string.
    auto path = "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" + ascii::percent_encoded(scope);
    co_return co_await request_token(http_, metadata_get(host_, path), metadata_server_named(host_));
  }

 private:
  std::string host_;
  runtime::HttpClient http_;
  secrets::Hold held_;  // the password of the host's user-info, if any
};

// Arguments passed to the tool, and quoted in failure texts exactly as run.
constexpr std::string_view kCliArgs[] = {"config", "config-helper", "--format=json"};

class CommandLineTool final : public CloudCredentials {
 public:
  CommandLineTool(std::string program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}

  // The tool mints tokens for its own account and scopes; the scope asked for is not its to choose.
  asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view) override {
    // Builds the command line as failure texts quote it, e.g. "`/usr/bin/gcloud config
    // config-helper --format=json`".
    std::string what = "`" + program_;
    for (auto arg : kCliArgs) what += " " + std::string(arg);
    what += "`";
    auto run = co_await run_program(program_, std::vector<std::string>(std::begin(kCliArgs), std::end(kCliArgs)),
                                    timeout_);
    if (!run.ok()) co_return fail(std::move(run).error());
    // A run ended by a signal reports the signal rather than an exit status.
    if (run->signal != 0) co_return fail(what + " was ended by signal " + std::to_string(run->signal));
    if (run->exit_code != 0) {
      std::string text = what + " exited with status " + std::to_string(run->exit_code);
      // Cut by the reader, the output's last line is a part of one, maybe of a secret: the one before it is quoted.
      std::string_view err = run->err;
      // When stderr reached the reader's cap, it is cut after its last newline, dropping the
      // partial line; with no newline, npos plus one gives 0, so nothing is quoted.
      if (err.size() >= limits::kMaxCliOutputBytes) err = err.substr(0, err.rfind('\n') + 1);
      if (auto line = last_line(err); !line.empty()) text += ": " + clipped(line);
      co_return fail(std::move(text));
    }
    // The token and its expiry are both required; unparsable output, a missing `credential`, or an
    // unreadable `token_expiry` each fail.
    auto v = json::parse(run->out);
    const json::Value* credential = v.ok() ? v->get("credential") : nullptr;
    const std::string* token = credential ? string_member(*credential, "access_token") : nullptr;
    if (!token || token->empty()) co_return fail(what + " printed no `credential.access_token`");
    const std::string* expiry = string_member(*credential, "token_expiry");
    auto expires_at = expiry ? parse_rfc3339(*expiry) : std::nullopt;
    if (!expires_at) co_return fail(what + " printed no readable `credential.token_expiry`");
    co_return AccessToken{*token, *expires_at};
  }

 private:
  // Drops trailing newlines, carriage returns and spaces, then returns what follows the last
  // newline: "a\nb\n" gives "b". Empty or all-blank input gives an empty view.
  static std::string_view last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    std::size_t nl = text.rfind('\n');
    return nl == std::string_view::npos ? text : text.substr(nl + 1);
  }

  std::string program_;
  std::chrono::milliseconds timeout_;
};

// A required, non-empty string member of a credentials file.
Expected<std::string, std::string> required(const json::Value& file, std::string_view key, const std::string& where) {
  // An absent member, a non-string one and an empty string all fail alike.
  const auto* s = string_member(file, key);
  if (!s || s->empty()) return fail(where + " lacks " + ticked(key));
  return *s;
}

// Only tests that something exists at the path, so an existing but unusable file is still read and
// its error reported.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Expected<std::shared_ptr<CloudCredentials>, std::string> credentials_from_file(const std::string& path,
                                                                               const CloudSettings& settings) {
  std::string where = "the credentials file " + ticked(path);
  // The read is bounded by kMaxLocalFileBytes.
  auto text = read_regular_file(path, limits::kMaxLocalFileBytes);
  if (!text.ok()) return fail("could not read " + where + ": " + text.error());
  auto file = json::parse(*text);
  if (!file.ok() || !file->is_object()) return fail(where + " is not a JSON object");
  const auto* type = string_member(*file, "type");
  if (!type) return fail(where + " names no `type`");
  const auto* uri = string_member(*file, "token_uri");
  // An absent or empty `token_uri` falls back to kDefaultTokenUri.
  std::string token_uri = uri && !uri->empty() ? *uri : std::string(kDefaultTokenUri);

  if (*type == "service_account") {
    auto email = required(*file, "client_email", where);
    if (!email.ok()) return fail(std::move(email).error());
    auto pem = required(*file, "private_key", where);
    if (!pem.ok()) return fail(std::move(pem).error());
    // The PEM is held before it is parsed and the hold is moved into the account, so redaction
    // covers it from here on.
    secrets::Hold held = secrets::hold(*pem);
    auto key = RsaKey::from_pem(*pem);
    if (!key.ok()) return fail(where + ": " + key.error());
    // `private_key_id` is optional; without it the JWT header carries no `kid`.
    const auto* key_id = string_member(*file, "private_key_id");
    auto http = make_http(settings.token_timeout);
    if (!http.ok()) return fail(std::move(http).error());
    return std::shared_ptr<CloudCredentials>(std::make_shared<ServiceAccount>(
        std::move(*email), key_id ? std::optional<std::string>(*key_id) : std::nullopt, std::move(*key),
        std::move(token_uri), std::move(*http), std::move(held)));
  }
  if (*type == "authorized_user") {
    auto client_id = required(*file, "client_id", where);
    if (!client_id.ok()) return fail(std::move(client_id).error());
    auto client_secret = required(*file, "client_secret", where);
    if (!client_secret.ok()) return fail(std::move(client_secret).error());
    auto refresh_token = required(*file, "refresh_token", where);
    if (!refresh_token.ok()) return fail(std::move(refresh_token).error());
    auto http = make_http(settings.token_timeout);
    if (!http.ok()) return fail(std::move(http).error());
    return std::shared_ptr<CloudCredentials>(
        std::make_shared<AuthorizedUser>(std::move(*client_id), std::move(*client_secret), std::move(*refresh_token),
                                         std::move(token_uri), std::move(*http)));
  }
  // The type came from the file, so it is clipped and redacted like a server's text.
  return fail(where + " holds credentials of type " + ticked(clipped(*type)) +
              "; norvane reads `service_account` and `authorized_user` files");
}

asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>> metadata_credentials(
    std::string host, CloudSettings settings) {
  std::string what = metadata_server_named(host);
  // Held across the probe as well, so the host's user-info is redacted in the probe's failure
  // texts too.
  secrets::Hold held = hold_userinfos(host);
  // The metadata server answers only on the local link: both of its clients bypass any proxy.
  auto probe_http = make_http(settings.metadata_probe_timeout, /*use_proxies=*/false);
  if (!probe_http.ok()) co_return fail(std::move(probe_http).error());
  // The probe uses the shorter probe timeout so a machine with no metadata server fails fast; the
  // token client gets the longer token timeout.
  auto probe = co_await probe_http->send(metadata_get(host, "/computeMetadata/v1/"));
  if (!probe.ok()) co_return fail(what + " did not answer: " + probe.error().message);
  const std::string* flavor = probe->headers.first("metadata-flavor");
  // Both status 200 and a Metadata-Flavor reply header of "Google" are needed, so another server
  // answering on that address is not taken for the metadata server.
  if (probe->status != 200 || !flavor || *flavor != "Google") {
    co_return fail(what + " did not answer as a metadata server (HTTP " + std::to_string(probe->status) + ")");
  }
  auto http = make_http(settings.token_timeout, /*use_proxies=*/false);
  if (!http.ok()) co_return fail(std::move(http).error());
  co_return std::shared_ptr<CloudCredentials>(
      std::make_shared<MetadataServer>(std::move(host), std::move(*http), std::move(held)));
}

std::shared_ptr<CloudCredentials> cli_credentials(std::string program, const CloudSettings& settings) {
  return std::make_shared<CommandLineTool>(std::move(program), settings.cli_timeout);
}

asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>> find_cloud_credentials(
    CloudSettings settings) {
  // A set variable decides the answer: a bad file here fails the search, prefixed with the
  // variable's name, rather than falling through.
  if (auto path = env_text(settings.env, "GOOGLE_APPLICATION_CREDENTIALS")) {
    auto found = credentials_from_file(*path, settings);
    if (!found.ok()) co_return fail("GOOGLE_APPLICATION_CREDENTIALS: " + found.error());
    co_return found;
  }

  std::optional<std::string> adc;
  // CLOUDSDK_CONFIG takes precedence over HOME; with neither set the application-default file is
  // skipped.
  if (auto dir = env_text(settings.env, "CLOUDSDK_CONFIG")) {
    adc = *dir;
  } else if (auto home = env_text(settings.env, "HOME")) {
    adc = *home + "/.config/gcloud";
  }
  if (adc) {
    *adc += "/application_default_credentials.json";
    // A file that exists is the answer even when it cannot be used, so its error is returned
    // without trying the metadata server.
    if (file_exists(*adc)) co_return credentials_from_file(*adc, settings);
  }

  std::string host = env_text(settings.env, "GCE_METADATA_HOST").value_or(std::string(kDefaultMetadataHost));
  // A metadata failure is kept, not returned, so its text can join the final summary if gcloud is
  // not found either.
  auto metadata = co_await metadata_credentials(host, settings);
  if (metadata.ok()) co_return metadata;

  if (auto path = env_text(settings.env, "PATH")) {
    // Finding the program is enough; it is first run when a token is asked for.
    if (auto program = find_on_path("gcloud", *path)) co_return cli_credentials(std::move(*program), settings);
  }

  // The summary states why each of the four sources gave nothing, in search order.
  std::string text = "no cloud credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set; ";
  text += adc ? "there is no application-default credentials file at " + ticked(*adc)
              : std::string("neither CLOUDSDK_CONFIG nor HOME locates application-default credentials");
  text += "; " + metadata.error() + "; and there is no `gcloud` on PATH";
  co_return fail(std::move(text));
}

std::optional<WallClock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t i = 0;
  // Reads exactly `n` digits and advances `i`, or fails without advancing when there are fewer or
  // any is not a digit.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  // Consumes one character if it is any of `options`; "Tt " accepts a lowercase t or a space
  // between date and time.
  auto expect = [&](std::string_view options) {
    if (i < text.size() && options.find(text[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  auto year = digits(4);
  if (!year || !expect("-")) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect("-")) return std::nullopt;
  auto day = digits(2);
  if (!day || !expect("Tt ")) return std::nullopt;
  auto hour = digits(2);
  if (!hour || !expect(":")) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(":")) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (expect(".")) {
    std::size_t start = i;
    // The first fractional digit is worth 1e8 ns; after nine digits the scale reaches 0, so longer
    // fractions are accepted but extra digits add nothing.
    std::int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      fraction += std::chrono::nanoseconds((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  // Without Z, a numeric offset of the form +hh:mm or -hh:mm is required; its hours may not exceed
  // 23 nor its minutes 59.
  if (!expect("Zz")) {
    if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return std::nullopt;
    int sign = text[i++] == '-' ? -1 : 1;
    auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(sign * (*oh * 60 + *om));
  }
  // Trailing characters reject the whole text.
  if (i != text.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() rejects days like February 30; second 60 is allowed and rolls into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: "2024-05-01T12:34:56.5+02:00" gives 10:34:56.5 UTC on
  // that day.
  auto t = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) + fraction - offset;
  return std::chrono::time_point_cast<WallClock::duration>(t);
}

}  // namespace norvane::auth
