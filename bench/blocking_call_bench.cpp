// A whole blocking call as the binding makes it (request text in, reply text out, one block_on a call) against
// its floor: the same upstream POST made by a plain loop over one libcurl easy handle configured once, as a
// pycurl program does. Both talk to one keep-alive loopback server in the same run; the process CPU time of
// each includes the server's, which is the same for both. Run with --benchmark_enable_random_interleaving=true
// and repetitions so the contenders alternate.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "alloc_count.hpp"
#include "core/client.hpp"
#include "core/json_entry.hpp"
#include "loopback_server.hpp"
#include "http/runtime/runtime.hpp"

namespace {

constexpr char kReplyBody[] =
    R"({"id": "chatcmpl-bench", "object": "chat.completion", "created": 1735689600, "model": "chat", )"
    R"("choices": [{"index": 0, "message": {"role": "assistant", "content": "Here is a short reply from the )"
    R"(canned server."}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 12, "completion_tokens": 10, )"
    R"("total_tokens": 22}})";
constexpr char kUpstreamBody[] = R"({"model": "chat", "messages": [{"role": "user", "content": "Say something short."}]})";
constexpr char kRequest[] = R"({"model": "whole/chat", "messages": [{"role": "user", "content": "Say something short."}]})";

std::string reply() {
  return "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(sizeof kReplyBody - 1) + "\r\nConnection: keep-alive\r\n\r\n" + kReplyBody;
}

std::uint16_t server_port() {
  static const std::uint16_t port = bench_server::start(reply());
  return port;
}

std::string base_url() { return "http://127.0.0.1:" + std::to_string(server_port()); }

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_FloorEasyPerform(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  const std::string target = base_url() + "/whole/v1/chat/completions";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string received;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kUpstreamBody);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  for (auto _ : state) {
    received.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("perform failed");
    benchmark::DoNotOptimize(received.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_FloorEasyPerform)->UseRealTime()->MeasureProcessCPUTime();

std::shared_ptr<const norvane::Client> make_client() {
  static std::string roster = [] {
    std::string path = "/tmp/norvane-blocking-bench-" + std::to_string(getpid()) + ".yaml";
    std::ofstream(path) << "providers:\n  whole:\n    base_url: " << base_url()
                        << "/whole/v1\n    auth: none\n    models:\n      whole/chat:\n        model: chat\n"
                           "        supported_apis:\n          - {api: openai_compat_chat_completions}\n";
    return path;
  }();
  auto client = norvane::parse_client_config(R"({"specs_path": ")" + roster + R"("})");
  std::remove(roster.c_str());
  if (!client) return nullptr;
  return std::move(*client);
}

void BM_BlockingChatCompletions(benchmark::State& state) {
  static auto client = make_client();
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  bench_alloc::AllocCounter count(state);
  for (auto _ : state) {
    auto outcome = norvane::runtime::block_on(norvane::json_chat_completions(client, kRequest));
    if (!outcome.ok()) {
      state.SkipWithError(outcome.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome->data());
  }
}
BENCHMARK(BM_BlockingChatCompletions)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
