// The curl multi handle: its sockets watched by asio, its timer, its idle sweep, and the transfers it ends.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "http/runtime/curl_exchange.hpp"

namespace norvane::runtime::detail {

// -- the multi handle and its event loop

std::shared_ptr<Multi> MultiSlot::get() {
  return slot.get([](const std::shared_ptr<Multi>* inherited) {
    MultiOptions options = **inherited;  // whole, so that no setting is left behind
    options.trust = trust_for_child(options.trust);
    auto fresh = std::make_shared<Multi>(std::move(options));
    fresh->open_handle();  // without a handle every send fails with curl's own text
    return fresh;
  });
}

namespace {
void clean_up(EasyHandle& e) {
  curl_easy_cleanup(e.easy);
  curl_slist_free_all(e.header_list);
  curl_url_cleanup(e.parsed_url);
}
}  // namespace

Multi::~Multi() {
  if (handle) curl_multi_cleanup(handle);  // closes pooled connections through close_socket
  for (auto& e : idle_easy) clean_up(e);
  for (auto& [fd, w] : watches) {
    asio::error_code ignored;
    w->descriptor.cancel(ignored);
    w->descriptor.release();
  }
}

void Multi::give_back_easy(EasyHandle e) {
  if (idle_easy.size() < static_cast<std::size_t>(limits::kMaxIdleConnections)) {
    idle_easy.push_back(std::move(e));
    return;
  }
  clean_up(e);
}

int Multi::socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  // Called from inside curl: nothing may be thrown through it, and -1 would end every transfer of the handle for
  // good (curl marks the multi handle dead). A socket that cannot be watched fails its own transfer instead.
  try {
    if (what == CURL_POLL_REMOVE) {
      m->forget(fd);
      return 0;
    }
    // Watched where the transfer's own caller waits, unless the connection carries other transfers too
    // (multiplexed): then by the shared runtime, which runs whoever is waiting.
    const CallerShare* home = nullptr;
    if (auto it = m->active.find(easy); it != m->active.end() && it->second->home) home = &it->second->home;
    auto found = m->watches.find(fd);
    if (found != m->watches.end() && found->second->easy != easy) home = nullptr;
    if (found == m->watches.end() || found->second->home.get() != (home ? home->get() : nullptr)) {
      std::error_code why;
      if (!m->watch_at(fd, home ? *home : CallerShare(), easy, what, why)) m->unwatchable(easy, why);
      return 0;
    }
    found->second->wanted = what;
    m->arm(fd, found->second);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: no failure of ours to report
  } catch (...) {
    // No memory for the watch or its wait: the transfer fails, or should even that fail, ends at its timeout.
    try {
      m->unwatchable(easy, std::make_error_code(std::errc::not_enough_memory));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  return 0;
}

bool Multi::watch_at(curl_socket_t fd, const CallerShare& home, CURL* easy, int wanted, std::error_code& why) {
  forget(fd);
  auto w = std::make_shared<Watch>(home, easy);
  why.clear();
  w->descriptor.assign(fd, why);
  if (why && home) {
    // The caller's reactor cannot take it (epoll_ctl failed): the shared runtime's may.
    why.clear();
    w = std::make_shared<Watch>(CallerShare(), easy);
    w->descriptor.assign(fd, why);
  }
  if (why) return false;
  w->wanted = wanted;
  watches.emplace(fd, w);
  arm(fd, w);
  return true;
}

void Multi::unwatchable(CURL* easy, const std::error_code& why) {
  // Queued: this may be inside curl, which a transfer is not removed from.
  run([weak = weak_from_this(), easy, why] {
    auto m = weak.lock();
    if (!m) return;
    auto it = m->active.find(easy);
    if (it == m->active.end()) return;
    auto exchange = it->second;
    exchange->fail(HttpError{"could not watch the connection: " + why.message()});
  });
}

void Multi::share_watches_of(CURL* easy) {
  std::vector<std::pair<curl_socket_t, int>> moving;
  for (auto& [fd, w] : watches)
    if (w->easy == easy && w->home) moving.emplace_back(fd, w->wanted);
  for (auto [fd, wanted] : moving) {
    std::error_code why;
    if (!watch_at(fd, CallerShare(), easy, wanted, why)) unwatchable(easy, why);
  }
}

void Multi::run_and_wait(std::function<void()> f) {
  if (inherited()) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  run([f = std::move(f), done] {
    f();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_one();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

namespace {
// The exchanges this thread's blocking calls started, until the call returns.
thread_local std::vector<std::weak_ptr<Exchange>> started_here;
}  // namespace

void started_by_caller(const std::shared_ptr<Exchange>& exchange) { started_here.push_back(exchange); }

void Multi::arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
  std::weak_ptr<Multi> weak = weak_from_this();
  // The wait holds its watch weakly: it may be left in the queue of a caller's context, which the watch keeps
  // alive (a forgotten watch goes at once; its cancelled wait finds nothing).
  std::weak_ptr<Watch> watch = w;
  auto start = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int flag) {
    if (pending) return;
    w->descriptor.async_wait(type, [weak, fd, watch, flag](const asio::error_code& ec) {
      run(weak, [weak, fd, watch, flag, ec] {
        auto m = weak.lock();
        auto w = watch.lock();
        if (!m || !w) return;
        (flag == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        if (!ec) {
          m->on_ready(fd, w, flag);
        } else if (ec != asio::error::operation_aborted) {
          // The reactor could not take the wait (epoll_ctl failed): the transfer fails rather than wait for
          // ever on a socket nobody watches.
          auto it = m->watches.find(fd);
          if (it != m->watches.end() && it->second == w) m->unwatchable(w->easy, ec);
        }
      });
    });
    pending = true;
  };
  int ready_events = 0;
  if (w->wanted & CURL_POLL_IN) {
    start(w->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    ready_events |= POLLIN;
  }
  if (w->wanted & CURL_POLL_OUT) {
    start(w->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    ready_events |= POLLOUT;
  }
  // asio's reactor is edge-triggered: readiness that arrived before the wait was queued would never be
  // reported. Look once now that the wait is queued, and act at once if the socket is already ready.
  pollfd p{fd, static_cast<short>(ready_events), 0};
  if (ready_events && ::poll(&p, 1, 0) > 0) {
    int flags = ((p.revents & (POLLIN | POLLHUP | POLLERR)) ? CURL_CSELECT_IN : 0) |
                ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) | ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
    run([weak, fd, w, flags] {
      auto m = weak.lock();
      if (!m) return;
      auto it = m->watches.find(fd);
      if (it == m->watches.end() || it->second != w) return;
      m->socket_action(fd, flags);
    });
  }
}

void Multi::on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int flag) {
  auto it = watches.find(fd);
  if (it == watches.end() || it->second != w) return;  // stale: the socket was forgotten meanwhile
  socket_action(fd, flag);
  it = watches.find(fd);
  if (it != watches.end() && it->second == w) arm(fd, w);
}

int Multi::timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  // Called from inside curl: nothing may be thrown through it, and -1 would end every transfer of the handle for
  // good. The timer is made before the first transfer starts (Exchange::start), so arming it only allocates.
  try {
    if (timeout_ms < 0) {
      m->timer_due.reset();  // an armed wait fires for nothing
      return 0;
    }
    if (timeout_ms == 0) {
      // "As soon as possible": queued behind the current step, on this thread, without a timer.
      m->timer_due.reset();
      m->run([weak = m->weak_from_this()] {
        if (auto m = weak.lock()) m->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    m->timer_due = deadline_after(std::chrono::milliseconds(timeout_ms));
    if (!m->timer_armed || *m->timer_due < *m->timer_armed) m->arm_timer(*m->timer_due);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No memory for the wait: curl's timeouts wait for the next transfer's event or timer.
  }
  return 0;
}

void Multi::arm_timer(Clock::time_point due) {
  auto& timer = curl_timer();
  timer_armed = due;
  const std::uint64_t arming = ++timer_arming;
  timer.expires_at(due);
  timer.async_wait([weak = weak_from_this(), arming](const asio::error_code& ec) {
    if (ec) return;
    run(weak, [weak, arming] {
      auto m = weak.lock();
      if (!m || m->timer_arming != arming) return;
      m->timer_armed.reset();
      if (!m->timer_due) return;
      if (*m->timer_due > Clock::now()) {
        m->arm_timer(*m->timer_due);
        return;
      }
      m->timer_due.reset();
      m->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
  });
}


int Multi::close_socket(void* clientp, curl_socket_t fd) {
  forget_before_close(fd);  // before the number is free for another descriptor
  struct CloseAtEnd {
    curl_socket_t fd;
    ~CloseAtEnd() { ::close(fd); }  // whatever forget() does: the descriptor is curl's to be rid of
  } close_at_end{fd};
  static_cast<Multi*>(clientp)->forget(fd);  // the watch goes first, while the number still names the socket
  return 0;
}

namespace {

// Where the next descriptors made will land: the three lowest numbers free now, descriptors being allocated
// lowest first. Found by making them (and closing them again), so the cost does not grow with the number of
// descriptors open; nothing when not even one can be made.
std::optional<std::array<int, 3>> lowest_free() {
  std::array<int, 3> free{-1, -1, -1};
  free[0] = ::eventfd(0, EFD_CLOEXEC);
  if (free[0] >= 0) free[1] = ::fcntl(free[0], F_DUPFD_CLOEXEC, 0);
  if (free[1] >= 0) free[2] = ::fcntl(free[0], F_DUPFD_CLOEXEC, 0);
  for (int fd : free)
    if (fd >= 0) ::close(fd);
  if (free[2] < 0) return std::nullopt;
  std::sort(free.begin(), free.end());
  return free;
}

bool inheritable_unix_socket(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  struct stat st {};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return flags >= 0 && !(flags & FD_CLOEXEC) && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// A multi handle of some libcurl versions (7.88 among them) holds a socket pair to wake its poll, made without
// close-on-exec, that a child process would inherit across exec; curl gives no way to reach it. Made across
// curl_multi_init, it took the two lowest numbers that were free: it is those two when both are now inheritable
// Unix sockets and the third is still free. Were the third taken, another thread made a descriptor meanwhile,
// which may be among the two, and nothing is touched.
void close_wakeup_pair_on_exec(const std::array<int, 3>& was_free) {
  if (::fcntl(was_free[2], F_GETFD) >= 0 || errno != EBADF) return;
  if (!inheritable_unix_socket(was_free[0]) || !inheritable_unix_socket(was_free[1])) return;
  for (int fd : {was_free[0], was_free[1]}) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

bool Multi::open_handle() {
  const auto was_free = lowest_free();
  handle = curl_multi_init();
  if (!handle) return false;
  if (was_free) close_wakeup_pair_on_exec(*was_free);
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::socket_callback);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::timer_callback);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, limits::kMaxIdleConnections);
  return true;
}

void Multi::watch_idle() {
  if (!active.empty() || idle_timer_armed) return;
  if (!idle_timer) idle_timer.emplace(io_context());
  idle_timer_armed = true;
  idle_timer->expires_at(last_activity + limits::kIdleConnectionAge);
  idle_timer->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    run(weak, [weak] {
      auto m = weak.lock();
      if (!m) return;
      m->idle_timer_armed = false;
      if (!m->active.empty()) return;  // armed again when the running transfers end
      if (Clock::now() < m->last_activity + limits::kIdleConnectionAge) {
        m->watch_idle();
        return;
      }
      m->timer_due.reset();
      curl_multi_cleanup(m->handle);  // closes the pooled connections through close_socket
      m->handle = nullptr;
      m->open_handle();
    });
  });
}

void Multi::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    auto exchange = it->second;
    exchange->on_done(result);
    last_activity = Clock::now();
    watch_idle();
  }
}

}  // namespace norvane::runtime::detail

namespace norvane::runtime::detail {

// A transfer still open when its blocking call returns (a body left unread, a stream) must not wait on a caller
// context that nobody runs, that another call is lent, or that is destroyed: its sockets go to the shared
// runtime, before block_on gives the context back.
void hand_off_caller_transfers() {
  if (started_here.empty()) return;
  auto started = std::move(started_here);
  started_here.clear();
  for (auto& weak : started) {
    auto exchange = weak.lock();
    if (!exchange || exchange->multi->inherited()) continue;
    exchange->multi->run_and_wait([&exchange] { exchange->go_shared(); });
  }
  started.clear();
  if (started_here.capacity() < started.capacity()) started_here = std::move(started);  // keep the room
}

}  // namespace norvane::runtime::detail
