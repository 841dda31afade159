// Leaving user-info out of a text, as every error text and log event is: texts of 1 MiB and 8 MiB made of one
// shape over and over, since an upstream's error text may be that large and hold anything.
#include <benchmark/benchmark.h>

#include <string>

#include "base/userinfo.hpp"

namespace {

void BM_WithoutUserinfo(benchmark::State& state, const char* shape) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += shape;
  for (auto _ : state) {
    auto out = norvane::without_userinfo(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// No `@` at all, as most texts are.
BENCHMARK_CAPTURE(BM_WithoutUserinfo, plain, "Failed to connect to 127.0.0.1 port 9: refused. ")
    ->Arg(1 << 20)
    ->Arg(8 << 20);
// A user-info in every word.
BENCHMARK_CAPTURE(BM_WithoutUserinfo, words, "a:b@c ")->Arg(1 << 20)->Arg(8 << 20);
// An `@` in every URL's query.
BENCHMARK_CAPTURE(BM_WithoutUserinfo, queries, "see http://h/x?q=a@b ")->Arg(1 << 20)->Arg(8 << 20);
// Every URL's password quoted again.
BENCHMARK_CAPTURE(BM_WithoutUserinfo, quoted_again, "'http://u:Pw7@h' 'Pw7' ")->Arg(1 << 20)->Arg(8 << 20);

}  // namespace
