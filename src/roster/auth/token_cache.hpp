#pragma once
// Short-lived OAuth access tokens: the provider that fetches them, and the per-provider cache that serves a
// held token until it is due for refresh and keeps serving it, after a failed refresh, until it expires.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "base/result.hpp"
#include "http/runtime/async_mutex.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::auth {

using WallClock = std::chrono::system_clock;
using MonoClock = runtime::Clock;

// The result of one fetch: the token and when to refresh it and when it stops being valid, as wall-clock
// times (either may be absent).
struct FetchedToken {
  std::string token;
  std::optional<WallClock::time_point> refresh_at;
  std::optional<WallClock::time_point> expires_at;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual asio::awaitable<Result<FetchedToken>> fetch() = 0;
};

// The monotonic clock for refresh decisions, the wall clock for reading expiries; tests supply their own.
class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual MonoClock::time_point monotonic() const = 0;
  virtual WallClock::time_point wall() const = 0;
};
const Clocks& system_clocks();

// A cache entry: the token with its deadlines as monotonic instants.
struct CachedToken {
  std::string token;
  std::optional<MonoClock::time_point> refresh_at;
  std::optional<MonoClock::time_point> expires_at;
};

// One provider's token on one client. The mutex is held across a fetch, so concurrent requests wait for one
// refresh instead of fetching in parallel.
class TokenCache {
 public:
  explicit TokenCache(const Clocks& clocks = system_clocks()) : clocks_(&clocks) {}
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

 private:
  friend asio::awaitable<Result<std::string>> current_token(TokenCache& cache, TokenProvider& provider);
  runtime::AsyncMutex mutex_;
  std::optional<CachedToken> held_;
  const Clocks* clocks_;
};

// The header value for a token, "Bearer {token}"; a control byte in it is refused with Internal.
Result<std::string> bearer_header_value(std::string_view token);

// A fetched token's wall-clock times moved onto the monotonic clock (a time already past counts as now), or
// Internal when the token would be refreshed after it expires.
Result<CachedToken> token_deadlines(FetchedToken fetched, WallClock::time_point wall_now,
                                    MonoClock::time_point mono_now);

// The Authorization value for the cache's token: the held one while it is fresh, else a new one fetched from
// `provider`. A failed fetch is hidden (and logged) while the held token has not expired.
asio::awaitable<Result<std::string>> current_token(TokenCache& cache, TokenProvider& provider);

// True when every byte of `value` may stand in a header value: tab, or 0x20 and above except 0x7F.
bool sendable_in_header(std::string_view value) noexcept;

}  // namespace norvane::auth
