/*
 * Turns a TokenProvider's fetches into Authorization header values cached per client. Wall-clock
 * deadlines from a fetch are converted once, on arrival, into monotonic instants, so later
 * wall-clock jumps do not move refresh decisions. current_token serves the held token while both
 * its deadlines lie ahead. Otherwise it fetches, validates the result through token_deadlines and
 * bearer_header_value, and only then replaces the held token. If that fails, it falls back to the
 * old token while it has not expired.
 */
#include "roster/auth/token_cache.hpp"

#include <utility>

#include "base/log.hpp"

namespace norvane::auth {
namespace {

class SystemClocks final : public Clocks {
 public:
  MonoClock::time_point monotonic() const override { return MonoClock::now(); }
  WallClock::time_point wall() const override { return WallClock::now(); }
};

constexpr std::string_view kOAuthTarget = "norvane::auth::oauth";

// A wall-clock time as the monotonic instant that lies as far from `mono_now`; a time already past is now.
MonoClock::time_point to_monotonic(WallClock::time_point t, WallClock::time_point wall_now,
                                   MonoClock::time_point mono_now) {
  // A refresh time already past maps to mono_now, so the token is due at the next check.
  if (t <= wall_now) return mono_now;
  auto ahead = std::chrono::duration_cast<MonoClock::duration>(t - wall_now);
  return runtime::deadline_after(mono_now, ahead);
}

bool lies_ahead(const std::optional<MonoClock::time_point>& t, MonoClock::time_point now) {
  // An absent deadline is never reached.
  return !t || *t > now;
}

Result<std::string> serve_held(const std::optional<CachedToken>& held) {
  if (!held) return fail(Error::internal("cached token cannot be empty"));
  return bearer_header_value(held->token);
}

}  // namespace

const Clocks& system_clocks() {
  static const SystemClocks& clocks = *new SystemClocks();  // never destroyed: calls may run at exit
  return clocks;
}

bool sendable_in_header(std::string_view value) noexcept {
  for (unsigned char c : value) {
    // Tab (0x09) passes while newline (0x0A) and DEL fail; bytes 0x80 and above pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<std::string> bearer_header_value(std::string_view token) {
  if (!sendable_in_header(token)) {
    return fail(Error::internal("the OAuth token holds a byte that cannot be sent in a header"));
  }
  std::string value = "Bearer ";
  value += token;
  return value;
}

Result<CachedToken> token_deadlines(FetchedToken fetched, WallClock::time_point wall_now,
                                    MonoClock::time_point mono_now) {
  // A refresh time equal to the expiry is allowed.
  if (fetched.refresh_at && fetched.expires_at && *fetched.refresh_at > *fetched.expires_at) {
    return fail(Error::internal("the token provider returned a token whose refresh_at is after its own expires_at"));
  }
  CachedToken entry{std::move(fetched.token), std::nullopt, std::nullopt};
  if (fetched.refresh_at) entry.refresh_at = to_monotonic(*fetched.refresh_at, wall_now, mono_now);
  if (fetched.expires_at) entry.expires_at = to_monotonic(*fetched.expires_at, wall_now, mono_now);
  return entry;
}

asio::awaitable<Result<std::string>> current_token(TokenCache& cache, TokenProvider& provider) {
  auto guard = co_await cache.mutex_.lock();
  const Clocks& clocks = *cache.clocks_;
  auto& held = cache.held_;
  {
    auto now = clocks.monotonic();
    if (held && lies_ahead(held->refresh_at, now) && lies_ahead(held->expires_at, now)) co_return serve_held(held);
  }

  auto fetched = co_await provider.fetch();
  auto accepted = [&]() -> Result<std::pair<CachedToken, std::string>> {
    if (!fetched.ok()) return fail(std::move(fetched).error());
    // The clocks are read after the fetch returns, so the deadlines count from the token's
    // arrival.
    auto wall_now = clocks.wall();
    auto mono_now = clocks.monotonic();
    auto entry = token_deadlines(std::move(fetched).value(), wall_now, mono_now);
    if (!entry.ok()) return fail(std::move(entry).error());
    // An expiry that maps to now or earlier is refused; a past refresh time is accepted and only
    // makes the token due again.
    if (entry->expires_at && *entry->expires_at <= mono_now) {
      return fail(Error::internal("the token provider returned a token that was already expired"));
    }
    auto value = bearer_header_value(entry->token);
    if (!value.ok()) return fail(std::move(value).error());
    return std::pair{std::move(entry).value(), std::move(value).value()};
  }();
  // The held token is replaced only after every check passes, so a rejected fetch never evicts a
  // usable one.
  if (accepted.ok()) {
    held = std::move(accepted->first);
    co_return std::move(accepted->second);
  }

  // A held token that has not expired is still good: the caller never sees the failed refresh.
  if (held && lies_ahead(held->expires_at, clocks.monotonic())) {
    log::warn(kOAuthTarget, "token refresh failed; serving the cached token until it expires",
              std::pair{"error", accepted.error().fmt()});
    co_return serve_held(held);
  }
  // With no usable held token the caller gets the fetch's error, and the stale entry stays.
  co_return fail(std::move(accepted).error());
}

}  // namespace norvane::auth
