// Reading JSON text into a json::Value and writing it back, on four shapes of input the client handles: a
// request carrying one large base64 image (string-heavy), a typical multi-turn request, a whole reply and a
// stream chunk. Each reports its allocations per operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "alloc_count.hpp"
#include "inputs.hpp"

namespace {

using bench_inputs::image_request;
using bench_inputs::multi_turn_request;
using bench_inputs::stream_chunk;

using norvane::json::parse;
using norvane::json::Reader;
using norvane::json::to_string;
using norvane::json::Value;

const std::string& input(int which) {
  switch (which) {
    case 0: return image_request();
    case 1: return multi_turn_request();
    case 2: return bench_inputs::reply();
    default: return stream_chunk();
  }
}

const char* input_name(int which) {
  switch (which) {
    case 0: return "image_1MiB";
    case 1: return "multi_turn_4KiB";
    case 2: return "reply_1KiB";
    default: return "chunk_300B";
  }
}

// Labels the benchmark with the input its argument names and returns that input, parsed into `value` when
// asked. An input that does not parse skips the benchmark: a broken input must not pass for a fast one.
const std::string& prepare(benchmark::State& state, Value* value = nullptr) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(input_name(which));
  const std::string& text = input(which);
  auto v = parse(text);
  if (!v.ok()) state.SkipWithError(v.error().display().c_str());
  else if (value) *value = std::move(*v);
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = prepare(state);
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto v = parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->DenseRange(0, 3);

// Validation without building anything: what an untagged union's capture costs.
void BM_SkipValue(benchmark::State& state) {
  const std::string& text = prepare(state);
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    Reader r(text);
    auto span = r.skip_value();
    benchmark::DoNotOptimize(span);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipValue)->DenseRange(0, 3);

// Writing into one reused buffer (as a stream writes each chunk), and into a fresh string each time (as a
// caller turning one value into one body does).
template <bool Fresh>
void BM_WriteValue(benchmark::State& state) {
  Value v;
  prepare(state, &v);
  std::string out;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    if constexpr (Fresh) {
      out = to_string(v);
    } else {
      out.clear();
      norvane::json::append_value(out, v);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK_TEMPLATE(BM_WriteValue, false)->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_WriteValue, true)->DenseRange(0, 3);

}  // namespace
