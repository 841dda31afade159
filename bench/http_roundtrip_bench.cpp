// One small POST round trip through HttpClient, against the floor: the same POST made by a plain blocking
// loop over one reused libcurl easy handle. Both talk to the same minimal keep-alive loopback server in the
// same run, so the ratio of the two times is the client's overhead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <curl/curl.h>

#include "loopback_server.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

namespace {

constexpr char kBody[] = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 26\r\n\r\n{\"id\":\"x\",\"choices\":[1,2]}";

std::uint16_t server_port() {
  static const std::uint16_t port = bench_server::start(kReply);
  return port;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(server_port()) + "/v1/chat/completions"; }

// Direct, as the floor's handle is.
norvane::runtime::HttpClient make_client() {
  using norvane::runtime::HttpClientOptions;
  return norvane::runtime::HttpClient::create(
             HttpClientOptions{.total_timeout = std::chrono::seconds(20), .use_environment_proxies = false})
      .value();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* out) {
  *static_cast<std::size_t*>(out) += size * n;
  return size * n;
}

// Round trips per benchmark iteration: the HttpClient side runs them as one coroutine on the runtime, so the
// hand-over between the benchmark thread and the runtime is paid once per batch, not per request.
constexpr int kBatch = 64;

void BM_BlockingEasyLoop(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::size_t received = 0;
  const std::string target = url();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("perform failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(received);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BlockingEasyLoop)->UseRealTime()->MeasureProcessCPUTime();

// One POST and its whole reply; true when the reply came back.
asio::awaitable<bool> round_trip(const norvane::runtime::HttpClient& client, const std::string& target) {
  norvane::runtime::HttpRequest r;
  r.method = "POST";
  r.url = target;
  r.body = kBody;
  r.set_header("content-type", "application/json");
  auto response = co_await client.send(std::move(r));
  if (!response.ok()) co_return false;
  auto all = co_await response->body.read_all();
  co_return all.ok() && !all->empty();
}

void BM_HttpClientRoundTrip(benchmark::State& state) {
  auto client = make_client();
  const std::string target = url();
  for (auto _ : state) {
    auto ok = norvane::runtime::block_on([](const norvane::runtime::HttpClient& c, const std::string& u) -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kBatch; ++i) ok += co_await round_trip(c, u);
      co_return ok;
    }(client, target));
    if (ok != kBatch) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["connections"] = bench_server::connections.load();
}
BENCHMARK(BM_HttpClientRoundTrip)->UseRealTime()->MeasureProcessCPUTime();

// As a blocking call makes it: one block_on per round trip.
void BM_HttpClientBlockingCall(benchmark::State& state) {
  auto client = make_client();
  const std::string target = url();
  int ok = 0;
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) ok += norvane::runtime::block_on(round_trip(client, target));
  if (ok != state.iterations() * kBatch) state.SkipWithError("round trip failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HttpClientBlockingCall)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
