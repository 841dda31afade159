/*
 * Produces cloud-platform access tokens for the token cache from a credentials provider that is
 * found lazily and then kept. fetch resolves the provider through the AsyncOnce, asks it for a
 * token, and reshapes the result with cloud_fetched_token. A failure at either step is wrapped as
 * a credential-resolution error labelled with kCloudProviderLabel.
 */
#include "roster/auth/cloud_token.hpp"

#include <algorithm>

#include "roster/auth/cloud_credentials.hpp"
#include "errors/error.hpp"
#include "base/limits.hpp"

namespace norvane::auth {
namespace {

Error resolution_error(std::string message) {
  return Error::CredentialResolution{kCloudProviderLabel, std::move(message)};
}

}  // namespace

WallClock::duration cloud_refresh_margin(WallClock::duration remaining) {
  remaining = std::max(remaining, WallClock::duration::zero());
  WallClock::duration half = std::min<WallClock::duration>(remaining / 2, limits::kMaxTokenRefreshMargin);
  // A remaining time below kMinTokenRefreshMargin yields all of it, so the refresh time equals the
  // expiry and the token falls due when it expires.
  return std::min<WallClock::duration>(remaining, std::max<WallClock::duration>(half, limits::kMinTokenRefreshMargin));
}

FetchedToken cloud_fetched_token(AccessToken token, WallClock::time_point wall_now) {
  FetchedToken fetched{std::move(token.token), std::nullopt, std::nullopt};
  // An expiry before the epoch leaves both times absent, which the cache treats as never due.
  if (token.expires_at < WallClock::time_point()) return fetched;
  auto expires_at = std::chrono::floor<std::chrono::seconds>(token.expires_at);
  fetched.expires_at = expires_at;
  fetched.refresh_at = expires_at - cloud_refresh_margin(expires_at - wall_now);
  return fetched;
}

asio::awaitable<Result<FetchedToken>> CloudTokenSource::fetch() {
  auto credentials = co_await credentials_.get_or_try_init([this] { return factory_(); });
  if (!credentials.ok()) co_return fail(resolution_error(std::move(credentials).error()));
  auto token = co_await (*credentials.value())->access_token(kCloudPlatformScope);
  if (!token.ok()) co_return fail(resolution_error(std::move(token).error()));
  co_return cloud_fetched_token(std::move(token).value(), clocks_->wall());
}

const std::shared_ptr<TokenProvider>& cloud_token_source() {
  // The source is heap-allocated and never freed, so it outlives static destruction.
  static const auto* source = new std::shared_ptr<TokenProvider>(std::make_shared<CloudTokenSource>(
      []() { return find_cloud_credentials(CloudSettings{}); }));
  return *source;
}

}  // namespace norvane::auth
