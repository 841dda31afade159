#pragma once
// The cloud token source: access tokens for the cloud-platform scope, from one cloud-credentials provider per
// process. The provider is found on the first fetch (concurrent first fetches wait for that one search); a
// search that fails is not remembered, so the next fetch searches again.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "roster/auth/token_cache.hpp"
#include "base/result.hpp"
#include "http/runtime/async_once.hpp"

namespace norvane::auth {

// The full-access scope of the cloud platform.
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// The provider named in errors of the cloud token source, whichever roster provider asked.
inline constexpr std::string_view kCloudProviderLabel = "vertex";

struct AccessToken {
  std::string token;
  WallClock::time_point expires_at;
};

// Where cloud access tokens come from (a key file, the metadata server, the command-line tool). Used from
// many threads at once once it exists. Failure texts never hold a secret.
class CloudCredentials {
 public:
  virtual ~CloudCredentials() = default;
  virtual asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view scope) = 0;
};

using CloudCredentialsFactory =
    std::function<asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>>()>;

// The refresh margin of a token with `remaining` validity: half of it, at most limits::kMaxTokenRefreshMargin,
// at least limits::kMinTokenRefreshMargin, never more than all of it.
WallClock::duration cloud_refresh_margin(WallClock::duration remaining);

// A cloud access token as the token cache takes it: the expiry in whole seconds and the refresh time that
// the margin gives; both absent when the expiry lies before 1970.
FetchedToken cloud_fetched_token(AccessToken token, WallClock::time_point wall_now);

class CloudTokenSource final : public TokenProvider {
 public:
  explicit CloudTokenSource(CloudCredentialsFactory factory, const Clocks& clocks = system_clocks())
      : factory_(std::move(factory)), clocks_(&clocks) {}

  // Failures are CredentialResolution for "vertex" with the credentials provider's text.
  asio::awaitable<Result<FetchedToken>> fetch() override;

 private:
  CloudCredentialsFactory factory_;
  const Clocks* clocks_;
  runtime::AsyncOnce<std::shared_ptr<CloudCredentials>> credentials_;
};

// The process-wide source, searching the process's environment; created on first call, never freed.
const std::shared_ptr<TokenProvider>& cloud_token_source();

}  // namespace norvane::auth
