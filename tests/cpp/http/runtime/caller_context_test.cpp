// The caller contexts blocking calls run in: lent for a call, shared with the work in flight that refers to them,
// kept for the next call only when clean and only so many; and what a call does when the descriptors its context
// or its connection needs cannot be had.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/fake_provider_process.hpp"
#include "support/forked_child.hpp"
#include "http/runtime/completion.hpp"
#include "http/runtime/curl_exchange.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define NORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVANE_SANITIZED 1
#endif
#endif

namespace norvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

// Set in a forked child to see what the runtime does when no thread can be started (pthread_create, below).
std::atomic<bool> threads_refused{false};

}  // namespace
}  // namespace norvane::runtime

// Every thread of this program is made through here, and none while threads_refused is set.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (norvane::runtime::threads_refused.load()) return EAGAIN;
  return create(thread, attr, start, arg);
}

namespace norvane::runtime {
namespace {

using testing::event_descriptors;
using testing::expect_child_succeeds;

// UBSan's vptr check opens a pipe for every check its small cache misses (to see whether the vtable is readable),
// and reports a valid object as invalid when it cannot: with every descriptor taken, its reports are false.
#ifdef NORVANE_SANITIZED
#define SKIP_WHERE_THE_SANITIZERS_NEED_DESCRIPTORS() \
  GTEST_SKIP() << "UBSan's vptr check needs a pipe of its own, which cannot be had here"
#else
#define SKIP_WHERE_THE_SANITIZERS_NEED_DESCRIPTORS() (void)0
#endif

// The runtime started (its reactor made) and a caller context made, so that what a test counts is its own.
void settle() {
  (void)io_context();
  ASSERT_EQ(block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

// Waits (a generous bound, not a timing assertion) until the event descriptors are back to `level`; returns the
// count then.
int settled_event_descriptors(int level) {
  int now = event_descriptors();
  for (int i = 0; i < 500 && now > level; ++i) {
    std::this_thread::sleep_for(10ms);
    now = event_descriptors();
  }
  return now;
}

HttpRequest post(std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = "{}";
  return r;
}

// One whole exchange, blocking; the body's text or the failure's.
std::string round_trip(const HttpClient& client, const std::string& url) {
  auto response = block_on(client.send(post(url)));
  if (!response.ok()) return "send: " + response.error().message;
  auto body = block_on(response->body.read_all());
  return body.ok() ? *body : "body: " + body.error().message;
}

// An operation whose result a runtime worker delivers: the completion is deferred to the caller's context from
// another thread, which may still be inside that context's scheduler when the caller has resumed and ended.
asio::awaitable<int> finished_by_a_worker(int value) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, int)>(
      [value](auto handler) {
        Completion<std::error_code, int> done(std::move(handler), executor());
        asio::post(executor(), [done = std::move(done), value]() mutable { done.complete({}, value); });
      },
      asio::use_awaitable);
}

// The most event descriptors the caller contexts hold: three each.
constexpr int kIdleContextDescriptors = 3 * static_cast<int>(limits::kIdleCallerContexts);
constexpr int kContextDescriptors = 3 * static_cast<int>(limits::kMaxCallerContexts);

TEST(CallerContext, AThreadThatHasCalledHoldsNoContextWhileItLives) {
  auto& fake = FakeProvider::get();
  fake.script("/g", R"({"body": "ok", "repeat": -1})");
  auto client = testing::test_http_client();
  ASSERT_EQ(round_trip(client, fake.url("/g")), "ok");  // the runtime and a caller context, made
  const int before = event_descriptors();
  // A pool of threads, each calling once at the same time and then staying idle.
  constexpr int kThreads = 200;
  std::latch called(kThreads), leave(1);
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      replies += round_trip(client, fake.url("/g")) == "ok";
      called.count_down();
      leave.wait();
    });
  called.wait();
  const int idle = settled_event_descriptors(before + kIdleContextDescriptors);
  leave.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies.load(), kThreads);
  EXPECT_LE(idle, before + kIdleContextDescriptors);
  EXPECT_LE(settled_event_descriptors(before + kIdleContextDescriptors), before + kIdleContextDescriptors);
}

// An operation that waits until the test lets it go: the test completes it from its own thread.
class Gate {
 public:
  asio::awaitable<int> wait(int value) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, int)>(
        [this, value](auto handler) {
          std::lock_guard lock(mutex_);
          waiting_.emplace_back(Completion<std::error_code, int>(std::move(handler), executor()), value);
          arrived_.notify_all();
        },
        asio::use_awaitable);
  }
  void await_arrivals(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return waiting_.size() >= n; });
  }
  void open() {
    std::vector<std::pair<Completion<std::error_code, int>, int>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(waiting_);
    }
    for (auto& [done, value] : all) done.complete({}, value);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<Completion<std::error_code, int>, int>> waiting_;
};

TEST(CallerContext, CallsBeyondTheContextsThereMayBeRunOnTheSharedRuntime) {
  settle();
  const int before = event_descriptors();
  constexpr int kCalls = static_cast<int>(limits::kMaxCallerContexts) + 40;
  Gate gate;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { right += block_on(gate.wait(i)) == i; });
  gate.await_arrivals(kCalls);  // every call is waiting at once
  const int during = event_descriptors();
  gate.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kCalls);
  EXPECT_LE(during, before + kContextDescriptors);
  EXPECT_LE(settled_event_descriptors(before + kIdleContextDescriptors), before + kIdleContextDescriptors);
}

TEST(CallerContext, AContextIsLentAgainOnlyOnceTheWorkerFinishingACallHasLeftIt) {
  // The worker that delivers a result holds the caller's context until it has left the context's scheduler, and
  // the last share to go gives the context back; a use after it is freed, or a context lent to two calls at
  // once, shows under AddressSanitizer.
  settle();
  const int before = event_descriptors();
  std::atomic<int> right{0};
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] { right += block_on(finished_by_a_worker(i)) == i; });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(right.load(), 50 * 16);
  EXPECT_LE(settled_event_descriptors(before + kIdleContextDescriptors), before + kIdleContextDescriptors);
}

TEST(CallerContext, WhatACallLeavesInItsContextGoesWithTheCallNotToTheNextOne) {
  settle();
  // Left ready (a handler that posts itself again a few times, still queued when the call's result is in): it
  // runs on the calling thread before the call returns.
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  bool ran_before_return = false;
  block_on([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    struct Again {
      decltype(executor) ex;
      int left;
      std::function<void()> last;
      void operator()() {
        if (left-- > 0) return asio::post(ex, std::move(*this));
        last();
      }
    };
    asio::post(executor, Again{executor, 4, [&] {
                                 ran_on = std::this_thread::get_id();
                                 ran_before_return = !returned.load();
                               }});
    co_return 0;
  }());
  returned = true;
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(ran_before_return);
  // Left pending (a wait an hour long): the context is not lent again but goes, and the wait's handler with it.
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> alive = marker;
  block_on([marker = std::move(marker)]() mutable -> asio::awaitable<int> {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 1h);
    timer->async_wait([timer, marker = std::move(marker)](const std::error_code&) {});
    co_return 0;
  }());
  EXPECT_TRUE(alive.expired());
  // Calls go on as before on other threads.
  int after = 0;
  std::thread([&] { after = block_on(finished_by_a_worker(5)); }).join();
  EXPECT_EQ(after, 5);
}

TEST(CallerContext, ACallUnwoundMidwayIsNeverResumedAndItsContextGoes) {
  settle();
  const int before = event_descriptors();
  Gate gate;
  std::atomic<bool> resumed{false};
  std::string unwound;
  std::thread([&] {
    try {
      block_on([&]() -> asio::awaitable<int> {
        // Run while the call waits on the gate: it ends the call by an exception through block_on's own frame.
        asio::post(co_await asio::this_coro::executor, [] { throw std::runtime_error("unwound"); });
        const int value = co_await gate.wait(1);
        resumed = true;
        co_return value;
      }());
    } catch (const std::runtime_error& e) {
      unwound = e.what();
    }
  }).join();
  EXPECT_EQ(unwound, "unwound");
  // The result reaches the context after its call is gone: it must be dropped with the context, never run there.
  gate.await_arrivals(1);
  gate.open();
  EXPECT_EQ(settled_event_descriptors(before - 3), before - 3);
  EXPECT_FALSE(resumed.load());
}

// Takes every descriptor this process may still open (under a limit lowered for the test), and gives them back.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int leave_free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    for (int i = 0; i < leave_free && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() { release(); }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(CallerContext, AThreadWhoseContextCannotWatchRunsItsCallOnTheSharedRuntime) {
  SKIP_WHERE_THE_SANITIZERS_NEED_DESCRIPTORS();
  auto& fake = FakeProvider::get();
  fake.script("/k", R"({"body": "kept", "repeat": -1})");
  auto client = testing::test_http_client();
  ASSERT_EQ(round_trip(client, fake.url("/k")), "kept");  // a connection kept for the calls below
  DescriptorsTaken taken(0);
  std::string timed, sent;
  std::thread([&] {
    // No descriptor for this thread's reactor: a timer on the call's own executor still runs, and so does a
    // call on the kept connection.
    timed = std::to_string(block_on([]() -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_return 7;
    }()));
    sent = round_trip(client, fake.url("/k"));
  }).join();
  taken.release();
  EXPECT_EQ(timed, "7");
  EXPECT_EQ(sent, "kept");
}

TEST(CallerContext, ACallThatCannotOpenItsSocketFailsWithTheReasonAndTheNextOneWorks) {
  SKIP_WHERE_THE_SANITIZERS_NEED_DESCRIPTORS();
  auto& fake = FakeProvider::get();
  fake.script("/f", R"({"body": "fresh", "repeat": -1})");
  auto client = testing::test_http_client();  // a client of its own: no connection kept
  settle();
  std::string under, after;
  {
    DescriptorsTaken taken(0);
    under = round_trip(client, fake.url("/f"));
  }
  after = round_trip(client, fake.url("/f"));
  EXPECT_NE(under.find("Too many open files"), std::string::npos) << under;
  EXPECT_EQ(under.rfind("send: ", 0), 0u) << under;
  EXPECT_EQ(after, "fresh");
}

TEST(CallerContext, ANewThreadAtTheLimitFailsCleanlyAndCallsAgainOnceDescriptorsAreFree) {
  SKIP_WHERE_THE_SANITIZERS_NEED_DESCRIPTORS();
  auto& fake = FakeProvider::get();
  fake.script("/n", R"({"body": "new", "repeat": -1})");
  auto client = testing::test_http_client();
  settle();
  for (int free = 0; free <= 4; ++free) {
    std::string under, after;
    std::thread([&] {
      {
        DescriptorsTaken taken(free);
        under = round_trip(client, fake.url("/n"));
      }
      after = round_trip(client, fake.url("/n"));
    }).join();
    EXPECT_TRUE(under == "new" || under.find("Too many open files") != std::string::npos)
        << free << " free: " << under;
    EXPECT_EQ(after, "new") << free << " free";
  }
}

TEST(CallerContext, AContextLetGoWhileNoWorkerCanStartIsSettledByTheNextCallNotLost) {
  // In a child, whose runtime starts its workers on first use: none can be started, so the last share of each
  // context, let go on another thread, finds no worker to settle it on. Every context must still count once and
  // go back: once threads can be had again, a call is lent a context of its own, not sent to the shared runtime
  // as if all kMaxCallerContexts were in use, and only the idle pool's descriptors stay.
#ifdef NORVANE_SANITIZED
  // GCC 12's ASan allocator takes no lock around a fork: a worker still finishing the settling call's last
  // deferred work as the test forks leaves the child's allocator locked for good (seen in 2 to 5 runs of 8 side by
  // side). glibc's allocator is fork-safe, so the plain build runs it.
  GTEST_SKIP() << "the sanitizers' allocator is not fork-safe while a runtime worker allocates";
#endif
  settle();
  expect_child_succeeds([] {
    std::vector<CallerShare> shares;
    std::mutex mutex;
    std::condition_variable changed;
    bool handed = false, dropped = false;
    std::thread letting_go([&] {  // made while threads can still be had
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return handed; });
      shares.clear();
      dropped = true;
      changed.notify_all();
    });
    const int before = event_descriptors();
    threads_refused = true;
    for (std::size_t i = 0; i < limits::kMaxCallerContexts; ++i) {
      detail::CallerLoan loan;
      CHILD_CHECK(loan.context() != nullptr);
      shares.push_back(loan.share());
      loan.give_back();
    }
    {
      std::unique_lock lock(mutex);
      handed = true;
      changed.notify_all();
      changed.wait(lock, [&] { return dropped; });
    }
    letting_go.join();
    threads_refused = false;
    detail::CallerLoan loan;
    CHILD_CHECK(loan.context() != nullptr);
    loan.give_back();
    CHILD_CHECK(block_on(finished_by_a_worker(3)) == 3);
    // The child's own reactor and idle pool at most; the parent's idle contexts were given back.
    const int bound = before + 3 + kIdleContextDescriptors;
    CHILD_CHECK(settled_event_descriptors(bound) <= bound);
    return 0;
  });
}

int throws_or_returns(int x) {
  if (x < 0) throw std::runtime_error("a bug");
  return x;
}

TEST(CurlCallbacks, AnExceptionBecomesTheCallbacksFailureValue) {
  constexpr auto guarded = detail::without_throwing<&throws_or_returns, -7>();
  EXPECT_EQ(guarded(3), 3);
  EXPECT_EQ(guarded(-1), -7);
}

[[noreturn]] int ends_the_thread(int) { ::pthread_exit(nullptr); }
constexpr auto kEndsTheThread = detail::without_throwing<&ends_the_thread, -7>();

TEST(CurlCallbacks, AThreadEndedInsideOneUnwindsThroughIt) {
  // pthread_exit unwinds the thread's stack (abi::__forced_unwind): a callback that swallowed it, or a noexcept
  // frame, would abort the process. The unwind has no exception object, so UBSan reports the reference that
  // `catch (abi::__forced_unwind&)` binds to it as null wherever that clause lets one through.
#ifdef NORVANE_SANITIZED
  GTEST_SKIP() << "UBSan's null check reports every catch of a thread-exit unwind";
#endif
  expect_child_succeeds([] {
    auto body = [](void*) -> void* {
      return reinterpret_cast<void*>(static_cast<std::intptr_t>(kEndsTheThread(1)));
    };
    pthread_t thread;
    CHILD_CHECK(::pthread_create(&thread, nullptr, body, nullptr) == 0);
    void* result = reinterpret_cast<void*>(1);
    CHILD_CHECK(::pthread_join(thread, &result) == 0);
    CHILD_CHECK(result == nullptr);  // ended by pthread_exit(nullptr), not by returning the failure value
    return 0;
  });
}

}  // namespace
}  // namespace norvane::runtime
