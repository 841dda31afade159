/*
 * Runs a Python fake provider as a child process shared by the whole test binary, and drives it
 * over HTTP on loopback. FakeProvider::get starts it once, reads the port it prints as its first
 * stdout line, and resets it on every call. A GoogleTest global environment stops it when the
 * binary ends. Tests script replies per path and read back fields of recorded requests, all
 * through a /__control path on the same port.
 */
#include "support/fake_provider_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

extern char** environ;

namespace norvane::testing {
namespace {

// Cuts this source file's compile-time path at its last "/cpp/", so the script is found in the
// support directory beside the cpp tree.
std::string script_path() {
  std::string here = __FILE__;  // .../tests/cpp/support/fake_provider_process.cpp
  return here.substr(0, here.rfind("/cpp/")) + "/support/fake_provider.py";
}

// A libcurl write callback: it appends each chunk to the std::string given as CURLOPT_WRITEDATA
// and returns the full byte count, because returning less makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Stops the shared instance when the test binary ends, if a test started it.
class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override;
};
// Set by get only after the process has started, so TearDown does nothing when no test asked for
// the provider.
FakeProvider* shared_instance = nullptr;
void StopAtEnd::TearDown() {
  if (shared_instance) shared_instance->stop();
}
// The environment is registered during static initialisation and is then owned by GoogleTest; the
// variable exists only to force the call.
[[maybe_unused]] auto* registered = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

}  // namespace

FakeProvider& FakeProvider::get() {
  // The function-local static runs the start once, thread-safely, on first use. The instance is
  // never deleted; stopping is left to TearDown.
  static FakeProvider* instance = [] {
    auto* p = new FakeProvider();
    p->start();
    shared_instance = p;
    return p;
  }();
  // Every call, the first included, sends /reset, so each test starts from the provider's reset
  // state.
  instance->reset();
  return *instance;
}

void FakeProvider::start() {
  int in[2], out[2];
  // O_CLOEXEC keeps the unused pipe ends out of the child. The dup2 actions still install in[0] as
  // its stdin and out[1] as its stdout, since dup2 clears close-on-exec on the new descriptor.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = script_path();
  const char* argv[] = {"python3", script.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so end of stream on out[0] appears once the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("could not start the fake provider");
  pid_ = pid;
  stdin_fd_ = in[1];
  // Reads byte by byte up to the first newline or end of stream; if the child dies before writing,
  // line stays empty.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) throw std::runtime_error("the fake provider did not report its port");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

void FakeProvider::stop() {
  // pid_ is set to -1 at the end, so a repeated stop returns here.
  if (pid_ <= 0) return;
  close(stdin_fd_);  // the provider exits when its stdin closes
  // waitpid reaps the child, so no zombie is left behind.
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string FakeProvider::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::optional<std::string> FakeProvider::control(const char* method, const std::string& path_and_query,
                                                 std::string_view body, long* status) const {
  // A plain blocking easy handle: the control channel must not depend on the client under test.
  CURL* easy = curl_easy_init();
  std::string out;
  std::string target = url("/__control" + path_and_query);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  // An empty CURLOPT_PROXY turns off every proxy, environment ones included, so control requests
  // go straight to loopback.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  CURLcode rc = curl_easy_perform(easy);
  // The status is read before cleanup, and even when the transfer failed.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error("fake provider control failed: " + std::string(curl_easy_strerror(rc)));
  return out;
}

void FakeProvider::script(std::string_view path, std::string_view replies_json) {
  long status = 0;
  // The path travels as a query value, so it is percent-encoded; "/v1/messages" becomes
  // "%2Fv1%2Fmessages".
  char* escaped = curl_easy_escape(nullptr, path.data(), static_cast<int>(path.size()));
  control("POST", "/script?path=" + std::string(escaped), replies_json, &status);
  curl_free(escaped);
  if (status != 200) throw std::runtime_error("fake provider refused the script");
}

void FakeProvider::reset() {
  long status = 0;
  control("POST", "/reset", "", &status);
}

// std::to_string gives six decimals, so a wait of 2 is sent as "?wait=2.000000". Any non-200
// status reads as absent.
std::optional<std::string> FakeProvider::field(int index, std::string_view name, double wait_secs) const {
  long status = 0;
  auto text = control("GET", "/requests/" + std::to_string(index) + "/" + std::string(name) +
                                 "?wait=" + std::to_string(wait_secs),
                      "", &status);
  if (status != 200) return std::nullopt;
  return text;
}

int FakeProvider::count() const {
  long status = 0;
  // The body must start with a number, or std::stoi throws.
  return std::stoi(*control("GET", "/requests/0/count", "", &status));
}

runtime::HttpClient test_http_client(std::chrono::milliseconds timeout) {
  auto client = runtime::HttpClient::create(
      runtime::HttpClientOptions{.total_timeout = timeout, .use_environment_proxies = true});
  if (!client.ok()) throw std::runtime_error("could not create an HTTP client: " + client.error().message);
  return std::move(client).value();
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. After the
// close nothing listens there, so connections are expected to be refused unless another process
// takes the port meanwhile.
std::uint16_t closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens on it now
  return ntohs(addr.sin_port);
}

}  // namespace norvane::testing
