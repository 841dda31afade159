// One small POST round trip through HttpClient, against the floor: the same POST made by a plain blocking
// loop over one reused libcurl easy handle. Both talk to the same minimal keep-alive loopback server in the
// same run, so the ratio of the two times is the client's overhead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr char kBody[] = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 26\r\n\r\n{\"id\":\"x\",\"choices\":[1,2]}";

std::atomic<int> connections{0};

// A thread per connection, answering every request with the same reply; lives for the whole process.
std::uint16_t server_port() {
  static std::uint16_t port = [] {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 64);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([listener] {
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        connections.fetch_add(1);
        std::thread([fd] {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::string in;
          char buf[16384];
          for (;;) {
            auto head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
              std::size_t length = 0;
              auto cl = in.find("ontent-Length: ");
              if (cl == std::string::npos) cl = in.find("ontent-length: ");
              if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 15));
              if (in.size() >= head_end + 4 + length) {
                in.erase(0, head_end + 4 + length);
                if (write(fd, kReply, sizeof kReply - 1) < 0) break;
                continue;
              }
            }
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
          }
          close(fd);
        }).detach();
      }
    }).detach();
    return ntohs(addr.sin_port);
  }();
  return port;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(server_port()) + "/v1/chat/completions"; }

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
BENCHMARK(BM_BlockingEasyLoop)->UseRealTime();

void BM_HttpClientRoundTrip(benchmark::State& state) {
  auto client = norvane::runtime::HttpClient::create().value();
  const std::string target = url();
  for (auto _ : state) {
    auto ok = norvane::runtime::block_on(
        [](norvane::runtime::HttpClient c, std::string u) -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kBatch; ++i) {
            norvane::runtime::HttpRequest r;
            r.method = "POST";
            r.url = u;
            r.body = kBody;
            r.set_header("content-type", "application/json");
            auto response = co_await c.send(std::move(r));
            if (!response.ok()) continue;
            auto all = co_await response->body.read_all();
            ok += all.ok() && !all->empty();
          }
          co_return ok;
        }(client, target));
    if (ok != kBatch) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["connections"] = connections.load();
}
BENCHMARK(BM_HttpClientRoundTrip)->UseRealTime();

}  // namespace
