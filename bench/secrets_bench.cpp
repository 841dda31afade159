// Redacting the secrets a client holds from a text, as every error text and log event is: texts of 1 MiB and
// 43 MB made of one shape over and over, since an upstream's error text may be that large and hold anything,
// with 32 secrets held (each in all its forms).
#include <benchmark/benchmark.h>

#include <string>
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
