#include "roster/auth/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "roster/auth/environment.hpp"
#include "base/limits.hpp"

extern char** environ;

// GCC 12 mistakes asio's aligned coroutine-frame allocation for a mismatched new/delete pair once the frame
// allocator is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace norvane::auth {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Kills and reaps the child unless it was reaped already, whichever way the run ends (cancellation too).
struct Child {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;

  bool try_reap() {
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  }
  void kill_and_reap() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);  // the whole group: a wrapper script's own children go too
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  ~Child() {
    if (pid > 0) kill_and_reap();
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Runs as a chain of its own, cancelled when the deadline comes first: it then stops at its next read rather
// than have asio throw there (http/runtime/cancelled.hpp).
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t max_bytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 4096> buffer;
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    into.append(buffer.data(), std::min(n, max_bytes - std::min(max_bytes, into.size())));
    if (ec) co_return;  // end of file, or the pipe failed: either way nothing more comes
  }
}

}  // namespace

asio::awaitable<Expected<ProgramOutput, std::string>> run_program(std::string program, std::vector<std::string> args,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::size_t max_bytes) {
  auto executor = co_await asio::this_coro::executor;
  auto failure = [&](std::string_view what) { return fail("`" + program + "` " + std::string(what)); };

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) co_return failure(std::string("could not be started: ") + os_error_text(errno));
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) co_return failure(std::string("could not be started: ") + os_error_text(errno));
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // the host (an interpreter, say) may ignore SIGPIPE and more

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child child;
  int rc = posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    co_return failure(std::string("could not be started: ") + os_error_text(rc));
  }
  ::close(out_write.release());  // only the child writes now, so the reads see the end when it exits
  ::close(err_write.release());

  asio::posix::stream_descriptor out(executor, out_read.release());
  asio::posix::stream_descriptor err(executor, err_read.release());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(executor, deadline);
  ProgramOutput result;
  auto finished = co_await ((drain(out, result.out, max_bytes) && drain(err, result.err, max_bytes)) ||
                            timer.async_wait(kNoThrow));
  bool overran = finished.index() == 1;
  // The pipes can close before the program exits; give it until the deadline to do so.
  while (!overran && !child.try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      overran = true;
      break;
    }
    timer.expires_after(limits::kCliPollInterval);
    co_await timer.async_wait(kNoThrow);
  }
  if (overran) {
    child.kill_and_reap();
    co_return failure("did not finish within " + std::to_string(timeout.count()) + " ms and was stopped");
  }
  if (WIFSIGNALED(child.status)) {
    result.signal = WTERMSIG(child.status);
  } else {
    result.exit_code = WEXITSTATUS(child.status);
  }
  co_return result;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_var) {
  while (!path_var.empty()) {
    std::size_t colon = path_var.find(':');
    std::string_view dir = path_var.substr(0, colon);
    path_var = colon == std::string_view::npos ? std::string_view() : path_var.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace norvane::auth
