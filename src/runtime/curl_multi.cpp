// The curl multi handle: its sockets watched by asio, its timer, its idle sweep, and the transfers it ends.
#include <unistd.h>

#include <memory>
#include <mutex>

#include <asio/error.hpp>

#include "runtime/curl_exchange.hpp"

namespace norvane::runtime::detail {

// -- the multi handle and its event loop

std::shared_ptr<Multi> MultiSlot::get() {
  return slot.get([](const std::shared_ptr<Multi>* inherited) {
    auto fresh = std::make_shared<Multi>((*inherited)->total_timeout, (*inherited)->proxies);
    fresh->open_handle();  // without a handle every send fails with curl's own text
    return fresh;
  });
}

Multi::~Multi() {
  if (handle) curl_multi_cleanup(handle);  // closes pooled connections through close_socket
  for (CURL* e : idle_easy) curl_easy_cleanup(e);
  for (auto& [fd, w] : watches) {
    asio::error_code ignored;
    w->descriptor.cancel(ignored);
    w->descriptor.release();
  }
}

int Multi::socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  if (what == CURL_POLL_REMOVE) {
    m->forget(fd);
    return 0;
  }
  auto& w = m->watches[fd];
  if (!w) {
    w = std::make_shared<Watch>();
    asio::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
      m->watches.erase(fd);
      return -1;
    }
  }
  w->wanted = what;
  m->arm(fd, w);
  return 0;
}

void Multi::arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
  std::weak_ptr<Multi> weak = weak_from_this();
  auto start = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int flag) {
    if (pending) return;
    pending = true;
    w->descriptor.async_wait(type, [weak, fd, w, flag](const asio::error_code& ec) {
      run(weak, [weak, fd, w, flag, ec] {
        auto m = weak.lock();
        if (!m) return;
        (flag == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        if (!ec) m->on_ready(fd, w, flag);
      });
    });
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
  if (timeout_ms < 0) {
    if (m->timer) m->timer->cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "As soon as possible": queued behind the current step, on this thread, without a timer.
    if (m->timer) m->timer->cancel();
    m->run([weak = m->weak_from_this()] {
      if (auto m = weak.lock()) m->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  auto& timer = m->curl_timer();
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  timer.async_wait([weak = m->weak_from_this()](const asio::error_code& ec) {
    if (!ec) run(weak, [weak] {
        if (auto m = weak.lock()) m->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
  });
  return 0;
}


int Multi::close_socket(void* clientp, curl_socket_t fd) {
  keep_in_children(fd);  // before the number is free for another descriptor
  static_cast<Multi*>(clientp)->forget(fd);
  return ::close(fd);
}

bool Multi::open_handle() {
  handle = curl_multi_init();
  if (!handle) return false;
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::socket_callback);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::timer_callback);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, http_limits::kMaxIdleConnections);
  return true;
}

void Multi::watch_idle() {
  if (!active.empty() || idle_timer_armed) return;
  if (!idle_timer) idle_timer.emplace(io_context());
  idle_timer_armed = true;
  idle_timer->expires_at(last_activity + http_limits::kIdleConnectionAge);
  idle_timer->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    run(weak, [weak] {
      auto m = weak.lock();
      if (!m) return;
      m->idle_timer_armed = false;
      if (!m->active.empty()) return;  // armed again when the running transfers end
      if (Clock::now() < m->last_activity + http_limits::kIdleConnectionAge) {
        m->watch_idle();
        return;
      }
      if (m->timer) m->timer->cancel();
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
