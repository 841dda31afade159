/*
 * Exercises TokenCache through current_token. It serves a held token while its refresh time is
 * still ahead, fetches from a TokenProvider once that time is reached, and after a failed refresh
 * keeps serving the held token until expiry. It refuses tokens whose times conflict or whose bytes
 * cannot go in a header. FakeClocks moves the wall and monotonic clocks together, FakeProvider
 * hands out scripted outcomes and counts fetches, and the fixture runs each call to completion on
 * its own io_context. token_deadlines and sendable_in_header, tested last, turn wall times into
 * monotonic deadlines and vet header bytes.
 */
#include "roster/auth/token_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/secret_scan.hpp"

namespace norvane::auth {
namespace {

using namespace std::chrono_literals;

// Clocks that move only when the test says so; the wall clock starts at a fixed date.
struct FakeClocks final : Clocks {
  MonoClock::time_point mono = MonoClock::time_point(1000h);
  WallClock::time_point wall_now = WallClock::time_point(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  MonoClock::time_point monotonic() const override { return mono; }
  WallClock::time_point wall() const override { return wall_now; }
  // Both clocks move by the same step, so the offset between them stays fixed and a time reached
  // on one is reached on the other.
  void advance(std::chrono::seconds d) {
    mono += d;
    wall_now += d;
  }
};

// Hands out scripted outcomes, one per fetch; with `gated`, each fetch waits until the test opens the gate.
struct FakeProvider final : TokenProvider {
  asio::io_context* ctx = nullptr;
  std::deque<Result<FetchedToken>> outcomes;
  int fetches = 0;
  bool gated = false;
  std::unique_ptr<asio::steady_timer> gate;

  // A fetch is counted before it waits, so one blocked at the gate already shows in fetches. The
  // gate timer ends only on cancel, and as_tuple keeps that cancel from throwing.
  asio::awaitable<Result<FetchedToken>> fetch() override {
    ++fetches;
    if (gated) {
      gate = std::make_unique<asio::steady_timer>(*ctx, asio::steady_timer::time_point::max());
      co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    auto next = std::move(outcomes.front());
    outcomes.pop_front();
    co_return next;
  }
};

class TokenCacheTest : public testing::SecretScanTest {
 protected:
  asio::io_context ctx;
  FakeClocks clocks;
  // Declared after clocks, so clocks is already constructed when cache is built from it.
  TokenCache cache{clocks};
  FakeProvider provider;

  void SetUp() override { provider.ctx = &ctx; }

  // A token valid for `valid`, due for refresh after `refresh`, counted from the fake wall clock's now.
  Result<FetchedToken> token(const std::string& text, std::chrono::seconds refresh, std::chrono::seconds valid) {
    return FetchedToken{secret(text), clocks.wall_now + refresh, clocks.wall_now + valid};
  }
  static Result<FetchedToken> failure(std::string message) { return fail(Error::internal(std::move(message))); }

  // restart is needed because each earlier call left ctx stopped. run returns only once the
  // spawned call has finished, so get does not block.
  Result<std::string> current() {
    auto done = asio::co_spawn(ctx, current_token(cache, provider), asio::use_future);
    ctx.restart();
    ctx.run();
    return done.get();
  }
  std::string served() {
    auto r = current();
    // Errors come back as text, so a test can compare every served result as one string.
    if (!r.ok()) return "error: " + seen(r.error()).fmt();
    return *r;
  }
  // Counts only the stale-token warning, and only when it carries an error field, so other log
  // events leave the count alone.
  int warnings() const {
    int n = 0;
    for (const auto& e : events()) {
      if (e.level == log::Level::Warn && e.target == "norvane::auth::oauth" &&
          e.message == "token refresh failed; serving the cached token until it expires" && e.field("error")) {
        ++n;
      }
    }
    return n;
  }
};

TEST_F(TokenCacheTest, FreshTokenIsServedWithoutFetching) {
  provider.outcomes.push_back(token("tok-one", 60s, 120s));
  EXPECT_EQ(served(), "Bearer tok-one");
  // After 59s the 60s refresh time is still ahead, so no fetch is made.
  clocks.advance(59s);
  EXPECT_EQ(served(), "Bearer tok-one");
  EXPECT_EQ(provider.fetches, 1);
}

TEST_F(TokenCacheTest, DueTokenIsReplacedWhenTheRefreshSucceeds) {
  provider.outcomes.push_back(token("tok-one", 60s, 120s));
  ASSERT_EQ(served(), "Bearer tok-one");
  clocks.advance(60s);  // refresh_at reached exactly: no longer in the future
  provider.outcomes.push_back(token("tok-two", 60s, 120s));
  EXPECT_EQ(served(), "Bearer tok-two");
  EXPECT_EQ(served(), "Bearer tok-two");
  EXPECT_EQ(provider.fetches, 2);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(TokenCacheTest, FailedRefreshServesTheHeldTokenUntilItExpires) {
  provider.outcomes.push_back(token("tok-one", 60s, 120s));
  ASSERT_EQ(served(), "Bearer tok-one");

  // At 90s the 60s refresh time has passed but the 120s expiry has not, so a failed refresh still
  // serves tok-one and logs one warning.
  clocks.advance(90s);
  provider.outcomes.push_back(failure("token endpoint down"));
  EXPECT_EQ(served(), "Bearer tok-one");
  ASSERT_EQ(warnings(), 1);
  for (const auto& e : events()) {
    if (e.target == "norvane::auth::oauth") {
      EXPECT_EQ(*e.field("error"), "internal error: token endpoint down");
    }
  }

  clocks.advance(30s);  // expires_at reached: the held token is never served again
  provider.outcomes.push_back(failure("token endpoint down"));
  // With no usable token held, the refresh failure goes to the caller as is, and the warning count
  // stays at 1.
  EXPECT_EQ(served(), "error: internal error: token endpoint down");
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(provider.fetches, 3);
}

TEST_F(TokenCacheTest, FirstFetchFailureReachesTheCaller) {
  provider.outcomes.push_back(failure("no credentials"));
  // With nothing held there is no token to fall back on, so the failure is returned and no warning
  // is logged.
  EXPECT_EQ(served(), "error: internal error: no credentials");
  EXPECT_EQ(warnings(), 0);
  provider.outcomes.push_back(token("tok-one", 60s, 120s));
  EXPECT_EQ(served(), "Bearer tok-one") << "a failure leaves the cache empty, so the next call fetches";
}

TEST_F(TokenCacheTest, RefusedFetchesAreNotStored) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> refresh, valid;
    std::string token;
    const char* error;
  };
  // A refresh at 121s after an expiry at 120s is out of order. An expiry of -5s, or exactly now,
  // counts as already expired. A line feed cannot be sent in a header.
  const Case cases[] = {
      {"refresh after expiry", 121s, 120s, "tok-late",
       "internal error: the token provider returned a token whose refresh_at is after its own expires_at"},
      {"already expired", std::nullopt, -5s, "tok-old",
       "internal error: the token provider returned a token that was already expired"},
      {"expiring this instant", std::nullopt, 0s, "tok-now",
       "internal error: the token provider returned a token that was already expired"},
      {"control byte", 60s, 120s, "tok\nsplit", "internal error: the OAuth token holds a byte that cannot be sent in a header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh cache, so a token stored in one case cannot serve the next.
    TokenCache fresh(clocks);
    FetchedToken t{secret(c.token), std::nullopt, std::nullopt};
    if (c.refresh) t.refresh_at = clocks.wall_now + *c.refresh;
    if (c.valid) t.expires_at = clocks.wall_now + *c.valid;
    provider.outcomes.push_back(std::move(t));
    // Each case queues the refused token and a good one, so the shared provider's queue is empty
    // again after every case.
    provider.outcomes.push_back(token("tok-good", 60s, 120s));
    auto first = asio::co_spawn(ctx, current_token(fresh, provider), asio::use_future);
    ctx.restart();
    ctx.run();
    auto r = first.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(seen(r.error()).fmt(), c.error);
    // The refused token was not stored, so this call fetches again and gets tok-good.
    auto second = asio::co_spawn(ctx, current_token(fresh, provider), asio::use_future);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(*second.get(), "Bearer tok-good");
  }
}

TEST_F(TokenCacheTest, TokenWithoutTimesIsServedForever) {
  provider.outcomes.push_back(FetchedToken{secret("tok-forever"), std::nullopt, std::nullopt});
  ASSERT_EQ(served(), "Bearer tok-forever");
  // A token with no times never becomes due, so even a year later no fetch is made.
  clocks.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(served(), "Bearer tok-forever");
  EXPECT_EQ(provider.fetches, 1);
}

TEST_F(TokenCacheTest, ConcurrentCallersShareOneFetch) {
  provider.gated = true;
  provider.outcomes.push_back(token("tok-shared", 60s, 120s));
  auto a = asio::co_spawn(ctx, current_token(cache, provider), asio::use_future);
  auto b = asio::co_spawn(ctx, current_token(cache, provider), asio::use_future);
  // poll stops once nothing is ready: the first caller sits in the gated fetch and the second has
  // not fetched.
  ctx.poll();
  ASSERT_EQ(provider.fetches, 1) << "the second caller waits on the lock instead of fetching";
  // Cancelling the gate lets the single fetch finish, and its token serves both callers.
  provider.gate->cancel();
  ctx.run();
  EXPECT_EQ(*a.get(), "Bearer tok-shared");
  EXPECT_EQ(*b.get(), "Bearer tok-shared");
  EXPECT_EQ(provider.fetches, 1);
}

TEST(TokenDeadlines, WallTimesBecomeMonotonicInstants) {
  auto wall = WallClock::time_point(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  auto mono = MonoClock::time_point(50h);
  // A refresh 30s ahead with an expiry 10s back is refused because the refresh comes after the
  // expiry.
  auto entry = token_deadlines(FetchedToken{"t", wall + 30s, wall - 10s}, wall, mono);
  EXPECT_FALSE(entry.ok()) << "refresh after expiry";
  // Here wall-10s is already past and maps to mono itself, while wall+90s maps to mono+90s, the
  // same offset on the monotonic clock.
  entry = token_deadlines(FetchedToken{"t", wall - 10s, wall + 90s}, wall, mono);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->refresh_at, mono) << "a time already past counts as now";
  EXPECT_EQ(entry->expires_at, mono + 90s);
  entry = token_deadlines(FetchedToken{"t", std::nullopt, std::nullopt}, wall, mono);
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(entry->refresh_at);
  EXPECT_FALSE(entry->expires_at);
}

TEST(HeaderBytes, ControlBytesAreRefusedAndHighBytesAllowed) {
  struct Case {
    std::string value;
    bool sendable;
  };
  // Tab and bytes of 0x80 and above pass; the NUL, 0x07, line feed, carriage return, 0x1F and 0x7F
  // cases fail. The length 4 keeps the NUL, at which the literal alone would end.
  const Case cases[] = {
      {"plain", true}, {"tab\there", true}, {"caf\xC3\xA9 \x80\xFF", true}, {std::string("nul\0", 4), false},
      {"bell\x07", false}, {"line\nfeed", false}, {"carriage\r", false}, {"unit\x1F", false}, {"del\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendable_in_header(c.value), c.sendable) << c.value;
    // bearer_header_value accepts and refuses the same cases as sendable_in_header.
    EXPECT_EQ(bearer_header_value(c.value).ok(), c.sendable) << c.value;
  }
}

}  // namespace
}  // namespace norvane::auth
