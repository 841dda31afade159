/*
 * Checks how cloud credentials turn into fetched tokens. cloud_refresh_margin picks how long
 * before expiry to refresh, and cloud_fetched_token drops the fraction of a second from the expiry
 * and sets the refresh time from that margin. CloudTokenSource creates its credentials through a
 * factory and asks them for a token on each fetch. In the source tests the factory's creation
 * blocks on a timer gate and the credentials return scripted outcomes in order; fetches are
 * spawned as futures that only run when open_gate drives the io_context.
 */
#include "roster/auth/cloud_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/limits.hpp"
#include "support/secret_scan.hpp"

namespace norvane::auth {
namespace {

using namespace std::chrono_literals;

// Every wall time in this file is an offset from this instant, which FixedClocks reports as the
// wall clock's now.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::sys_days(std::chrono::year(2030) / 6 / 1));

TEST(CloudRefreshMargin, HalfTheLifetimeWithinTheMarginLimits) {
  struct Case {
    std::chrono::milliseconds remaining, margin;
  };
  constexpr std::chrono::milliseconds kMost = limits::kMaxTokenRefreshMargin, kLeast = limits::kMinTokenRefreshMargin;
  // The expected margin is half the remaining lifetime, raised to kLeast and capped at kMost, but
  // never more than the lifetime itself and never below zero. So 2*kMost-2ms halves to kMost-1ms,
  // kLeast+1ms halves below kLeast and is raised to it, kLeast-1ms keeps all of itself, and -4s
  // gives 0.
  const Case cases[] = {
      {3600s, kMost},          {2 * kMost + 1ms, kMost},  {2 * kMost, kMost},       {2 * kMost - 2ms, kMost - 1ms},
      {120s, 60s},             {2 * kLeast + 2ms, kLeast + 1ms}, {2 * kLeast, kLeast}, {kLeast + 1ms, kLeast},
      {kLeast, kLeast},        {kLeast - 1ms, kLeast - 1ms},     {0s, 0s},            {-4s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_refresh_margin(c.remaining), c.margin) << c.remaining.count() << " ms remaining";
  }
}

TEST(CloudFetchedToken, ExpiryInWholeSecondsAndRefreshBeforeIt) {
  // The 700ms past the hour are dropped, and 3600s left is long enough for the largest margin.
  auto hour = cloud_fetched_token(AccessToken{"t", kNow + 3600s + 700ms}, kNow);
  EXPECT_EQ(hour.token, "t");
  EXPECT_EQ(hour.expires_at, kNow + 3600s) << "the fraction of a second is dropped";
  EXPECT_EQ(hour.refresh_at, kNow + 3600s - limits::kMaxTokenRefreshMargin);

  auto eight = cloud_fetched_token(AccessToken{"t", kNow + 8s}, kNow);
  EXPECT_EQ(eight.refresh_at, kNow + 8s - limits::kMinTokenRefreshMargin);

  // Ten seconds past expiry leaves a negative remainder, whose margin is 0, so the refresh time
  // equals the expiry.
  auto past = cloud_fetched_token(AccessToken{"t", kNow - 10s}, kNow);
  EXPECT_EQ(past.refresh_at, past.expires_at) << "a token already past is due at once";

  // An expiry before the wall clock's epoch yields a token with neither time set.
  auto before_epoch = cloud_fetched_token(AccessToken{"t", WallClock::time_point() - 1s}, kNow);
  EXPECT_FALSE(before_epoch.expires_at);
  EXPECT_FALSE(before_epoch.refresh_at);
}

struct FixedClocks final : Clocks {
  MonoClock::time_point monotonic() const override { return MonoClock::time_point(10h); }
  WallClock::time_point wall() const override { return kNow; }
};

// Records the scope of the latest request and answers each call with the next scripted outcome, so
// a test must script one outcome per token request.
struct ScriptedCredentials final : CloudCredentials {
  std::deque<Expected<AccessToken, std::string>> outcomes;
  std::string scope;
  asio::awaitable<Expected<AccessToken, std::string>> access_token(std::string_view s) override {
    scope = s;
    auto next = std::move(outcomes.front());
    outcomes.pop_front();
    co_return next;
  }
};

// A factory whose creations fail or succeed as scripted; each waits on a gate until the test opens it.
struct Factory {
  explicit Factory(asio::io_context& c) : ctx(c) {}
  asio::io_context& ctx;
  std::deque<bool> succeed;
  std::shared_ptr<ScriptedCredentials> credentials = std::make_shared<ScriptedCredentials>();
  int creations = 0;
  std::unique_ptr<asio::steady_timer> gate;

  // Each creation bumps creations and replaces gate with a timer that never fires on its own.
  // as_tuple turns the cancel into a returned error instead of an exception, and the next scripted
  // flag then decides the result. Every success hands out the same credentials object, so its
  // outcome queue spans creations.
  CloudCredentialsFactory make() {
    return [this]() -> asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>> {
      ++creations;
      gate = std::make_unique<asio::steady_timer>(ctx, asio::steady_timer::time_point::max());
      co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      bool ok = succeed.front();
      succeed.pop_front();
      if (!ok) co_return fail(std::string("no cloud credentials found: nothing here"));
      co_return std::shared_ptr<CloudCredentials>(credentials);
    };
  }
};

class CloudTokenSourceTest : public testing::SecretScanTest {
 protected:
  asio::io_context ctx;
  FixedClocks clocks;
  Factory factory{ctx};

  std::future<Result<FetchedToken>> start(CloudTokenSource& source) {
    return asio::co_spawn(ctx, source.fetch(), asio::use_future);
  }
  // restart clears the stopped state left by an earlier run. poll then runs until the creation
  // blocks, so gate exists before it is cancelled, and run finishes every pending fetch.
  void open_gate() {
    ctx.restart();
    ctx.poll();
    factory.gate->cancel();
    ctx.run();
  }
};

// Both fetches are queued before either runs, yet only one creation happens. Each fetch still
// requests its own token and takes the scripted outcomes in turn: 3600s gives a refresh at 3300s
// (the largest margin is 300s here), and 60s refreshes at half its life, 30s.
TEST_F(CloudTokenSourceTest, CreatedOnceForConcurrentFirstFetches) {
  factory.succeed = {true};
  factory.credentials->outcomes = {AccessToken{secret("cloud-tok-1"), kNow + 3600s},
                                   AccessToken{secret("cloud-tok-2"), kNow + 60s}};
  CloudTokenSource source(factory.make(), clocks);
  auto a = start(source);
  auto b = start(source);
  open_gate();
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(factory.creations, 1);
  EXPECT_EQ(factory.credentials->scope, "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(first->token, "cloud-tok-1");
  EXPECT_EQ(first->refresh_at, kNow + 3300s);
  EXPECT_EQ(second->refresh_at, kNow + 30s);
}

TEST_F(CloudTokenSourceTest, FailedCreationIsRetriedByTheNextFetch) {
  factory.succeed = {false, true};
  factory.credentials->outcomes = {AccessToken{secret("cloud-tok"), kNow + 3600s}};
  CloudTokenSource source(factory.make(), clocks);

  auto failed = start(source);
  open_gate();
  auto r = failed.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CredentialResolution);
  EXPECT_EQ(seen(r.error()).fmt(), "could not resolve credentials for vertex: no cloud credentials found: nothing here");

  // The failure was not kept, so this fetch runs the factory again and its success consumes the
  // one scripted token.
  auto retried = start(source);
  open_gate();
  EXPECT_TRUE(retried.get().ok());
  EXPECT_EQ(factory.creations, 2);
}

TEST_F(CloudTokenSourceTest, TokenFailureIsCredentialResolutionForVertex) {
  factory.succeed = {true};
  // A failing token request, rather than a failing creation, gets the same prefix and maps to a
  // 401 record.
  factory.credentials->outcomes = {fail(std::string("the token endpoint answered HTTP 400: invalid_grant"))};
  CloudTokenSource source(factory.make(), clocks);
  auto f = start(source);
  open_gate();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  auto record = to_openai_error(seen(r.error()));
  EXPECT_EQ(record.message,
            "could not resolve credentials for vertex: the token endpoint answered HTTP 400: invalid_grant");
  EXPECT_EQ(record.status, 401);
}

}  // namespace
}  // namespace norvane::auth
