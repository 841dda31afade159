#include "base/fork.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/fake_provider_process.hpp"
#include "support/forked_child.hpp"
#include "base/limits.hpp"
#include "http/runtime/async_mutex.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

using testing::expect_child_succeeds;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Returns once every worker of the runtime has started and run a handler. A worker still starting up may hold
// a lock of the sanitizers' allocator, which a child forked at that moment would wait on for ever.
void settle_runtime() {
  std::latch all(static_cast<std::ptrdiff_t>(limits::kRuntimeWorkers));
  std::vector<std::future<void>> ran;
  for (std::size_t i = 0; i < limits::kRuntimeWorkers; ++i)
    ran.push_back(asio::post(executor(), asio::use_future([&all] { all.arrive_and_wait(); })));
  for (auto& r : ran) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
}

// What the test's hooks did, in order, while a test traces them; written before the fork and in both processes
// after it. A fixed buffer: the child must not allocate. The hooks stay registered for the rest of the process,
// so they are registered once, as the file loads, as the library's own are, and do nothing while no test traces.
struct HookTrace {
  std::atomic<bool> on{false};
  std::array<char, 128> text{};
  std::size_t size = 0;

  void add(std::string_view step) {
    if (!on.load(std::memory_order_relaxed) || step.size() > text.size() - size) return;
    std::copy(step.begin(), step.end(), text.begin() + static_cast<std::ptrdiff_t>(size));
    size += step.size();
  }
  std::string_view seen() const { return {text.data(), size}; }
};
HookTrace hook_trace;

const bool trace_hooks_registered = on_fork({.prepare = [] { hook_trace.add("prepare1 "); },
                                             .in_parent = [] { hook_trace.add("parent1 "); },
                                             .in_child = [] { hook_trace.add("child1 "); }}) &&
                                    on_fork({.prepare = [] { hook_trace.add("prepare2 "); },
                                             .in_parent = [] { hook_trace.add("parent2 "); },
                                             .in_child = nullptr});

TEST(Fork, HooksRunPreparedInReverseThenInOrderOnEachSide) {
  ASSERT_TRUE(trace_hooks_registered);
  struct Tracing {
    Tracing() {
      hook_trace.size = 0;
      hook_trace.on = true;
    }
    ~Tracing() { hook_trace.on = false; }
  } tracing;
  expect_child_succeeds([] {
    CHILD_CHECK(hook_trace.seen() == "prepare2 prepare1 child1 ");
    return 0;
  });
  EXPECT_EQ(hook_trace.seen(), "prepare2 prepare1 parent1 parent2 ");
}

TEST(Fork, AChildClosesItsCopiesOfTheMarkedSocketsAndNothingElse) {
  int marked[2], kept[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, marked), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, kept), 0);
  close_in_children(marked[0]);
  close_in_children(kept[0]);
  forget_before_close(kept[0]);
  // A marked number closed without being unmarked, then given to another socket: the mark is stale.
  int reused = socket(AF_UNIX, SOCK_STREAM, 0);
  close_in_children(reused);
  int other = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(dup2(other, reused), reused);  // closes the marked socket and puts another under its number
  close(other);

  expect_child_succeeds([&] {
    CHILD_CHECK(!is_open(marked[0]));
    CHILD_CHECK(is_open(marked[1]));
    CHILD_CHECK(is_open(kept[0]));
    CHILD_CHECK(is_open(reused));
    return 0;
  });
  // The parent's own descriptor is untouched: the child closed only its copy.
  ASSERT_EQ(write(marked[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(marked[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');

  forget_before_close(marked[0]);
  forget_before_close(reused);  // clears the stale mark of this number
  for (int fd : {marked[0], marked[1], kept[0], kept[1], reused}) close(fd);
}

TEST(Fork, AChildMakesItsOwnRuntimeAndPerGenerationValues) {
  asio::io_context* parents = &io_context();
  settle_runtime();
  // The context a blocking call runs in: kept by the runtime for the next call, in the parent (the child gives
  // it back, below).
  auto running_in = []() -> asio::awaitable<asio::execution_context*> {
    co_return &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  };
  asio::execution_context* parents_caller = block_on(running_in());
  PerGeneration<int> slot(1);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  const auto generation = fork_generation();

  expect_child_succeeds([&] {
    CHILD_CHECK(fork_generation() == generation + 1);
    CHILD_CHECK(&io_context() != parents);
    // The new workers run handlers, and a blocking call waits on the new caller executor.
    auto ran = asio::co_spawn(executor(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
    CHILD_CHECK(ran.wait_for(10s) == std::future_status::ready && ran.get() == 7);
    CHILD_CHECK(block_on([]() -> asio::awaitable<int> {
                  asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
                  co_await timer.async_wait(asio::use_awaitable);
                  co_return 1;
                }()) == 1);
    int made = 0, replaced = 0;
    auto make = [&](const int* inherited) {
      ++made;
      return inherited ? *inherited + 1 : -1;
    };
    auto count = [&](int& inherited) { replaced += inherited; };
    CHILD_CHECK(slot.get(make, count) == 2);
    CHILD_CHECK(slot.get(make, count) == 2 && made == 1 && replaced == 1);
    // The parent's holder never runs here: the lock starts over.
    CHILD_CHECK(mutex.try_lock().has_value());
    return 0;
  });
  EXPECT_EQ(&io_context(), parents);
  EXPECT_EQ(block_on(running_in()), parents_caller) << "the parent's idle caller context is still its own";
  EXPECT_EQ(slot.get([](const int*) { return -1; }), 1);
  EXPECT_FALSE(mutex.try_lock()) << "the parent's lock is still held";
}

// `threads` blocking calls at once, each with a timer on its own caller context: as many contexts lent at once,
// and idle again when this returns. The count of those whose timer fired.
int calls_at_once(int threads) {
  std::latch all_in(threads);
  std::atomic<int> fired{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i)
    callers.emplace_back([&] {
      fired += block_on([&]() -> asio::awaitable<int> {
        all_in.arrive_and_wait();  // each on its own thread, in its own context: every call holds one now
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 1;
      }());
    });
  for (auto& t : callers) t.join();
  return fired.load();
}

TEST(Fork, AChildGivesBackTheIdleCallerContextsItInheritedAndTheParentKeepsThem) {
  // Each idle context holds a reactor (three descriptors) whose epoll set the child shares with the parent. The
  // child closes its copies, through three generations, and neither the parent's contexts nor its own suffer.
  constexpr int kContexts = 8;
  settle_runtime();
  ASSERT_EQ(calls_at_once(kContexts), kContexts);
  const int parents = testing::event_descriptors();
  ASSERT_GE(parents, 3 + 3 * kContexts);

  expect_child_succeeds([&] {
    int held = parents;
    for (int generation = 1; generation <= 3; ++generation) {
      CHILD_CHECK(testing::event_descriptors() == held);  // all inherited
      CHILD_CHECK(calls_at_once(kContexts) == kContexts);
      // Every context the parent kept idle is given back; this generation's runtime (three) and its own idle
      // contexts are added, and the inherited runtime's reactor stays, as it may be in use by the parent's workers.
      const int now = testing::event_descriptors();
      CHILD_CHECK(now <= held + 3);
      if (generation == 3) break;
      const pid_t pid = ::fork();
      if (pid != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : __LINE__;
      }
      ::alarm(20);
      held = now;
    }
    return 0;
  });
  // The parent's contexts and their epoll sets are as they were: its calls reuse them, timers and all.
  EXPECT_EQ(calls_at_once(kContexts), kContexts);
  EXPECT_EQ(testing::event_descriptors(), parents);
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// The number of the fake provider's connection that carried a request to the echo path, or the failure.
std::string connection_of(const HttpClient& client, const std::string& url) {
  auto response = block_on(client.send(get(url)));
  if (!response.ok()) return "send: " + response.error().message;
  auto body = block_on(response->body.read_all());
  return body.ok() ? *body : "body: " + body.error().message;
}

TEST(Fork, AChildCallsOnNewConnectionsAndLeavesTheParentsTransfersAlone) {
  auto& fake = FakeProvider::get();
  fake.script("/echo", R"({"body": "{{connection}}", "echo": true, "repeat": -1})");
  fake.script("/held", R"({"pieces": [{"text": "first"}, {"sleep": 0.5}, {"text": "rest"}]})");
  const std::string echo = fake.url("/echo");
  auto client = testing::test_http_client();
  const std::string pooled = connection_of(client, echo);
  ASSERT_EQ(pooled.find_first_not_of("0123456789"), std::string::npos) << pooled;
  auto held = block_on(client.send(get(fake.url("/held"))));
  ASSERT_TRUE(held.ok()) << held.error().message;
  auto first = block_on(held->body.next_chunk());
  ASSERT_EQ(first.bytes, "first");
  // The held transfer went to the workers, which may still be starting.
  settle_runtime();

  expect_child_succeeds([&] {
    // The parent's transfer is not the child's to read: at once, without waiting for its bytes.
    auto started = std::chrono::steady_clock::now();
    auto read = block_on(held->body.next_chunk());
    CHILD_CHECK(read.kind == BodyRead::Kind::Failed);
    CHILD_CHECK(read.error.message == "the response is being received by the parent process of this fork");
    CHILD_CHECK(std::chrono::steady_clock::now() - started < 300ms);
    // The inherited client and a new one call on connections of their own.
    std::string inherited = connection_of(client, echo);
    std::string fresh = connection_of(testing::test_http_client(), echo);
    CHILD_CHECK(inherited.find_first_not_of("0123456789") == std::string::npos && inherited != pooled);
    CHILD_CHECK(fresh.find_first_not_of("0123456789") == std::string::npos && fresh != pooled);
    CHILD_CHECK(connection_of(client, echo) == inherited);  // and keeps it, in a pool of its own
    return 0;
  });

  std::string rest;
  for (;;) {
    auto read = block_on(held->body.next_chunk());
    if (read.kind != BodyRead::Kind::Bytes) {
      EXPECT_EQ(read.kind, BodyRead::Kind::End) << read.error.message;
      break;
    }
    rest += read.bytes;
  }
  EXPECT_EQ(rest, "rest");
  EXPECT_EQ(connection_of(client, echo), pooled) << "the parent's pooled connection is still there";
}

// The inherited client's new multi handle has every option of the parent's: the proxy read from the environment
// when the client was made (gone from it since) and the total timeout.
TEST(Fork, AChildsClientKeepsItsOptions) {
  auto& fake = FakeProvider::get();
  fake.script("http://upstream.invalid/p", R"({"body": "via proxy"})");
  fake.script("http://upstream.invalid/stalled", R"({"pieces": [{"text": "a"}, {"stall": true}]})");
  setenv("http_proxy", fake.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto created = HttpClient::create(HttpClientOptions{.total_timeout = 500ms, .use_environment_proxies = true});
  unsetenv("http_proxy");
  ASSERT_TRUE(created.ok()) << created.error().message;
  const HttpClient& client = *created;
  settle_runtime();

  expect_child_succeeds([&] {
    CHILD_CHECK(connection_of(client, "http://upstream.invalid/p") == "via proxy");
    auto started = std::chrono::steady_clock::now();
    std::string stalled = connection_of(client, "http://upstream.invalid/stalled");
    CHILD_CHECK(stalled.find("timed out") != std::string::npos);
    CHILD_CHECK(std::chrono::steady_clock::now() - started < 10s);
    return 0;
  });
}

}  // namespace
}  // namespace norvane::runtime
