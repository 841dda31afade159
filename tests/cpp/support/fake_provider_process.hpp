#pragma once
// The loopback fake provider (tests/support/fake_provider.py) as a subprocess, for C++ tests. One process is
// shared by the whole test binary: started on first use, stopped when the tests end. Tests reset it first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/runtime/http_client.hpp"

namespace norvane::testing {

// An HTTP client for tests, with a total timeout generous enough for a loaded machine.
runtime::HttpClient test_http_client(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A loopback port with nothing listening on it.
std::uint16_t closed_loopback_port();

class FakeProvider {
 public:
  // The shared instance, started on first call; reset before handing it out.
  static FakeProvider& get();

  std::uint16_t port() const noexcept { return port_; }
  std::string url(std::string_view path = "") const;

  // Queues one reply (a JSON object) or several (a JSON list) for requests to `path`.
  void script(std::string_view path, std::string_view replies_json);
  void reset();
  // Field of the index-th request received: "method", "path", "body", "outcome" or "header/NAME"; nothing
  // when absent. With `wait_secs`, waits for the request to arrive (and, for "outcome", to finish).
  std::optional<std::string> field(int index, std::string_view name, double wait_secs = 0) const;
  int count() const;

  void stop();
  ~FakeProvider() { stop(); }

 private:
  FakeProvider() = default;
  void start();
  std::optional<std::string> control(const char* method, const std::string& path_and_query, std::string_view body,
                                     long* status) const;

  int pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace norvane::testing
