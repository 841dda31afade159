// Splitting a server-sent-events body into events: 300-byte events fed in 64 KiB chunks, as a stream reader
// receives them.
#include <benchmark/benchmark.h>

#include <string>

#include "http/sse_decoder.hpp"

namespace {

std::string make_body(std::size_t target) {
  std::string event = "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                      "\"delta\":{\"content\":\"";
  // Mostly ASCII text, as model output usually is, with a two-byte character now and then.
  while (event.size() < 300 - 8) event += "the quick brown fox caf\xC3\xA9 ";
  event.resize(300 - 8);
  event += "\"}}]}\n\n";
  std::string body;
  while (body.size() < target) body += event;
  return body;
}

void BM_SseSplit(benchmark::State& state) {
  const std::string body = make_body(8 << 20);
  constexpr std::size_t kChunk = 64 << 10;
  std::size_t events = 0;
  for (auto _ : state) {
    norvane::SseDecoder decoder(std::string_view("[DONE]"));
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      decoder.append(std::string_view(body).substr(at, kChunk));
      for (;;) {
        auto r = norvane::sse_read_lines(decoder);
        if (!r.ok() || !*r) break;
        benchmark::DoNotOptimize(r->value().data());
        ++events;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseSplit);

}  // namespace
