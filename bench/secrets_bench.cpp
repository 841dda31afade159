// Redacting the secrets a client holds from a text, as every error text and log event is: texts of 1 MiB and
// 43 MB made of one shape over and over, since an upstream's error text may be that large and hold anything,
// with 32 secrets held (each in all its forms). Then, with 1,000 to 40,000 secrets held: one error text, the
// first error text after a client is made, error texts on four threads while clients come and go, and the
// process's resident memory before, at and after 10,000 held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/secrets.hpp"

namespace {

std::vector<norvane::secrets::Hold> hold_many() {
  std::vector<norvane::secrets::Hold> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(norvane::secrets::hold("sk-proj-" + std::to_string(i) + "-Q7x/9+k=aZ"));
    held.push_back(norvane::secrets::hold_userinfo("user" + std::to_string(i) + ":Pw7q%2F" + std::to_string(i)));
  }
  return held;
}

void BM_Redact(benchmark::State& state, const char* shape) {
  const auto held = hold_many();
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += shape;
  for (auto _ : state) {
    auto out = norvane::secrets::redacted(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t k43MB = 43'000'000;

// Nothing held in it, as most texts are.
BENCHMARK_CAPTURE(BM_Redact, plain, "Failed to connect to 127.0.0.1 port 9: refused. ")
    ->Arg(kMiB)->Arg(k43MB)->Unit(benchmark::kMillisecond);
// What looks like a user-info in every word, and an `@` in every URL's query: nothing to redact.
BENCHMARK_CAPTURE(BM_Redact, words, "a:b@c ")->Arg(kMiB)->Arg(k43MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, queries, "see http://h/x?q=a@b ")->Arg(kMiB)->Arg(k43MB)->Unit(benchmark::kMillisecond);
// Near misses: held prefixes over and over.
BENCHMARK_CAPTURE(BM_Redact, prefixes, "sk-proj-1-Q7x/9 Pw7q%2 ")->Arg(kMiB)->Arg(k43MB)->Unit(benchmark::kMillisecond);
// An upstream echoing the request's headers over and over: a secret in every line.
BENCHMARK_CAPTURE(BM_Redact, echoes, "{\"authorization\":\"Bearer sk-proj-3-Q7x\\/9+k=aZ\"}\n")
    ->Arg(kMiB)->Arg(k43MB)->Unit(benchmark::kMillisecond);

}  // namespace

// With many secrets held (each a key with reserved bytes, so that each has several forms, and a base_url's
// user-info), as a long-lived process that has made many clients holds them.
namespace many {

std::string key_of(int i) { return "sk-proj-" + std::to_string(i) + "-Q7x/9+k=aZ" + std::to_string(i * 7919); }

std::vector<norvane::secrets::Hold> hold_secrets(int count) {
  std::vector<norvane::secrets::Hold> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    held.push_back(i % 2 ? norvane::secrets::hold(key_of(i))
                         : norvane::secrets::hold_userinfo("user" + std::to_string(i) + ":Pw7q%2F" + key_of(i)));
  return held;
}

// What a client holds: a key and a base_url's password.
std::vector<norvane::secrets::Hold> client_holds(int serial) {
  return {norvane::secrets::hold("sk-client-" + std::to_string(serial) + "-Q7x/9+k=aZ"),
          norvane::secrets::hold_userinfo("alice:Pw7q%2Fclient" + std::to_string(serial))};
}

// An upstream's error text as an error carries it.
const std::string kErrorText =
    R"({"error":{"message":"openai returned HTTP 400: Invalid 'messages[0].content': expected a string, got )"
    R"(an object. See https://platform.openai.com/docs/api-reference/chat","type":"invalid_request_error",)"
    R"("code":"invalid_value"},"status":400,"headers":{"x-request-id":"req_0a1b2c3d4e5f"}})";

// One error text with nothing changed since the last.
void BM_RedactWithManyHeld(benchmark::State& state) {
  const auto held = hold_secrets(static_cast<int>(state.range(0)));
  (void)norvane::secrets::redacted(kErrorText);
  for (auto _ : state) {
    auto out = norvane::secrets::redacted(kErrorText);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RedactWithManyHeld)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The first error text after a client is made: only the redaction is timed, then the client is dropped and the
// table left 25 ms to settle, as between two clients of a program. 400 clients, so that a slow text one in a
// hundred shows in the p99 and one in four hundred in the most.
void BM_FirstRedactionAfterAClient(benchmark::State& state) {
  const auto held = hold_secrets(static_cast<int>(state.range(0)));
  (void)norvane::secrets::redacted(kErrorText);
  int serial = 0;
  std::vector<double> took;
  for (auto _ : state) {
    auto client = client_holds(serial++);
    const auto start = std::chrono::steady_clock::now();
    auto out = norvane::secrets::redacted(kErrorText);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(spent.count());
    took.push_back(spent.count() * 1e3);
    client.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    (void)norvane::secrets::redacted(kErrorText);
  }
  state.counters["first_ms"] = took.front();  // the first after the many were held, as the table settles
  std::sort(took.begin(), took.end());
  state.counters["p50_ms"] = took[took.size() / 2];
  state.counters["p99_ms"] = took[took.size() * 99 / 100];
  state.counters["max_ms"] = took.back();
  state.counters["over_5ms"] = static_cast<double>(took.end() - std::upper_bound(took.begin(), took.end(), 5.0));
}
BENCHMARK(BM_FirstRedactionAfterAClient)
    ->Arg(1'000)->Arg(10'000)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

double resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  std::fclose(status);
  return kib / 1024;
}

// Lets the builder catch up: texts made for a second, as a program goes on making them.
void settle() {
  for (int i = 0; i < 20; ++i) {
    (void)norvane::secrets::redacted(kErrorText);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The process's resident memory before any is held, with the count held (base_url user-infos, as many clients
// hold) once the table is built, and once every hold is gone again.
void BM_ResidentMemoryOfTheTable(benchmark::State& state) {
  for (auto _ : state) {
    settle();
    const double before = resident_mib();
    std::vector<norvane::secrets::Hold> held;
    for (int i = 0; i < state.range(0); ++i)
      held.push_back(norvane::secrets::hold_userinfo("alice:Pw7q%2Fclient-" + std::to_string(i) + "-Zx9kQ"));
    settle();
    const double at = resident_mib();
    held = {};
    settle();
    const double after = resident_mib();
    state.counters["before_mib"] = before;
    state.counters["held_mib"] = at;
    state.counters["after_mib"] = after;
  }
}
BENCHMARK(BM_ResidentMemoryOfTheTable)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A client made and dropped every 50 ms for 4 s while 4 threads make error texts without pause: the cycles the
// client thread achieves (of 80 at most), and each error text's redaction time at p50, p99 and the most.
void BM_ClientsComeAndGoWhileErrorsAreMade(benchmark::State& state) {
  const auto held = hold_secrets(static_cast<int>(state.range(0)));
  (void)norvane::secrets::redacted(kErrorText);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> took(4);
    std::vector<std::thread> threads;
    for (auto& mine : took)
      threads.emplace_back([&stop, &mine] {
        while (!stop.load(std::memory_order_relaxed)) {
          const auto start = Clock::now();
          auto out = norvane::secrets::redacted(kErrorText);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          benchmark::DoNotOptimize(out.data());
        }
      });
    const auto end = Clock::now() + std::chrono::seconds(4);
    int cycles = 0;
    double slowest_cycle = 0;
    for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_until(next);
      if (Clock::now() >= end) break;
      const auto start = Clock::now();
      client_holds(cycles).clear();
      slowest_cycle = std::max(slowest_cycle, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++cycles;
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& mine : took) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    state.counters["cycles"] = cycles;
    state.counters["slowest_cycle_ms"] = slowest_cycle;
    state.counters["errors"] = static_cast<double>(all.size());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = all.back();
  }
}
BENCHMARK(BM_ClientsComeAndGoWhileErrorsAreMade)
    ->Arg(10'000)->Arg(40'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace many
