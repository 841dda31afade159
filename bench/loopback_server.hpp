#pragma once
// A minimal keep-alive HTTP server on loopback for the benchmarks: a thread per connection, answering every
// request (read up to its Content-Length) with the same bytes. It lives for the whole process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace bench_server {

// Connections accepted so far, by every server of the process.
inline std::atomic<int> connections{0};

// Starts a server answering with `answer` (a whole response, head and body) and returns its port.
inline std::uint16_t start(std::string answer) {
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
  std::thread([listener, answer = std::move(answer)] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      connections.fetch_add(1);
      std::thread([fd, answer] {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string in;
        char buf[16384];
        for (;;) {
          auto head_end = in.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::size_t length = 0;
            for (const char* name : {"ontent-Length: ", "ontent-length: "}) {
              auto at = in.find(name);
              if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 15));
            }
            if (in.size() >= head_end + 4 + length) {
              in.erase(0, head_end + 4 + length);
              if (write(fd, answer.data(), answer.size()) < 0) break;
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
}

}  // namespace bench_server
