#include "runtime/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include "runtime/runtime.hpp"

namespace norvane::runtime {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Scheme, host and port of a URL, as curl's own parser sees them.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> parse_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `reference` (a Location value, possibly relative) resolved against `base`; unresolvable gives it unchanged.
std::string resolve_reference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  std::string out = reference;
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using http_limits::kMaxRedirects;
using http_limits::kPauseAbove;

}  // namespace

// -- requests and headers

void HttpRequest::set_header(std::string_view name, std::string value, bool sensitive) {
  std::erase_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
  headers.push_back(HttpHeader{std::string(name), std::move(value), sensitive});
}

std::optional<HttpError> HttpRequest::check() const {
  auto origin = parse_origin(url);
  if (!origin || origin->host.empty()) return HttpError{"`" + url + "` is not an absolute URL with a host"};
  if (origin->scheme != "http" && origin->scheme != "https")
    return HttpError{"URL scheme `" + origin->scheme + "` is not supported; only http and https are"};
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(c); }))
    return HttpError{"invalid HTTP method"};
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(c); }))
      return HttpError{"invalid header name `" + h.name + "`"};
    for (unsigned char c : h.value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return HttpError{"header `" + lower(h.name) + "` holds a byte that cannot be sent in a header"};
  }
  return std::nullopt;
}

std::optional<HttpError> apply_redirect(HttpRequest& request, std::uint16_t status, const std::string& target) {
  auto from = parse_origin(request.url);
  auto to = parse_origin(target);
  if (!from || !to || to->host.empty() || (to->scheme != "http" && to->scheme != "https"))
    return HttpError{"cannot follow the redirect to `" + target + "`"};
  if (from->scheme == "https" && to->scheme == "http")
    return HttpError{"refusing to follow a redirect from https to http"};
  if (!(*from == *to)) {
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return h.sensitive || iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
             iequals(h.name, "proxy-authorization");
    });
  }
  // 303 asks for a GET; 301 and 302 turn a POST into a GET as browsers do; 307 and 308 keep the request.
  if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return iequals(h.name, "content-type") || iequals(h.name, "content-length");
    });
  }
  request.url = target;
  return std::nullopt;
}

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return &v;
  return nullptr;
}

namespace detail {

struct Watch {
  Watch() : descriptor(io_context()) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
};

struct ProxySettings {
  std::optional<std::string> http, https, all, no_proxy;
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

ProxySettings read_proxy_environment() {
  ProxySettings p;
  // The upper-case HTTP_PROXY is ignored on purpose, as curl does: CGI servers set it from a request header.
  p.http = env("http_proxy");
  p.https = env("https_proxy");
  if (!p.https) p.https = env("HTTPS_PROXY");
  p.all = env("all_proxy");
  if (!p.all) p.all = env("ALL_PROXY");
  p.no_proxy = env("no_proxy");
  if (!p.no_proxy) p.no_proxy = env("NO_PROXY");
  return p;
}

struct Exchange;

struct Multi : std::enable_shared_from_this<Multi> {
  Multi(std::chrono::milliseconds timeout, ProxySettings proxy) : total_timeout(timeout), proxies(std::move(proxy)) {}
  ~Multi();

  CURLM* handle = nullptr;
  std::optional<asio::steady_timer> timer;  // made at the first transfer: building a client starts no runtime
  std::optional<asio::steady_timer> idle_timer;
  bool idle_timer_armed = false;
  Clock::time_point last_activity{};  // when a transfer last ended
  std::chrono::milliseconds total_timeout;
  ProxySettings proxies;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active;
  std::vector<CURL*> idle_easy;  // reset handles kept for reuse

  CURL* take_easy() {
    if (idle_easy.empty()) return curl_easy_init();
    CURL* e = idle_easy.back();
    idle_easy.pop_back();
    return e;
  }

  void socket_action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(handle, fd, flags, &running);
    check_done();
  }
  void check_done();
  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    asio::error_code ignored;
    it->second->descriptor.cancel(ignored);
    it->second->descriptor.release();  // curl owns the descriptor; asio only stops watching it
    watches.erase(it);
  }
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w);
  void on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int flag);

  // The multi handle's work runs one step at a time on whichever thread asks for it while no other thread is
  // at it: a caller sending a request runs curl right there, and a reactor thread runs the socket events it
  // receives, so no step costs a hand-over to another thread. Work asked for while a step runs, from another
  // thread or from inside the step (a curl callback, a destructor), is queued and run by the thread already
  // at it before that thread leaves, and never inside a curl call.
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    explicit TaskOf(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::mutex queue_mutex;
  std::deque<std::unique_ptr<Task>> pending;  // guarded by queue_mutex
  bool busy = false;                          // a thread is running steps; guarded by queue_mutex

  template <class F>
  void run(F f) {
    {
      std::lock_guard lock(queue_mutex);
      if (busy) {
        pending.push_back(std::make_unique<TaskOf<F>>(std::move(f)));
        return;
      }
      busy = true;
    }
    Leave leave{*this};
    {
      // `f` and what it holds die before the drain: a destructor may queue work (an exchange returning its
      // handle), which must not be left behind in `pending`.
      F step = std::move(f);
      step();
    }
    leave.drain();
  }
  template <class F>
  static void run(const std::weak_ptr<Multi>& weak, F f) {
    if (auto m = weak.lock()) m->run(std::move(f));
  }

  // Runs what was queued meanwhile, then gives up the turn. Should a step throw (a bug), the turn is still
  // given up so that the next caller runs what is left.
  struct Leave {
    Multi& m;
    bool done = false;
    void drain() {
      for (;;) {
        std::unique_ptr<Task> task;
        {
          std::lock_guard lock(m.queue_mutex);
          if (m.pending.empty()) {
            m.busy = false;
            done = true;
            return;
          }
          task = std::move(m.pending.front());
          m.pending.pop_front();
        }
        task->run();
      }
    }
    ~Leave() {
      if (done) return;
      std::lock_guard lock(m.queue_mutex);
      m.busy = false;
    }
  };

  asio::steady_timer& curl_timer() {
    if (!timer) timer.emplace(io_context());
    return *timer;
  }

  // Creates and configures the multi handle: its pool is empty.
  bool open_handle();
  // Once no transfer has run for kIdleConnectionAge, the pooled connections are closed by starting over with a
  // new handle (curl keeps no timer of its own for idle connections).
  void watch_idle();

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int timer_callback(CURLM*, long timeout_ms, void* userp);
  static int close_socket(void* clientp, curl_socket_t fd);
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<Multi> m, HttpRequest r) : multi(std::move(m)), request(std::move(r)) {}
  ~Exchange();

  std::shared_ptr<Multi> multi;
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point deadline;
  int redirects = 0;
  bool in_multi = false;

  // The response head being received.
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool head_done = false;
  std::optional<std::string> redirect_to;

  // The body.
  std::string queued;
  bool paused = false;
  bool whole = false;  // read_all: no backpressure
  std::size_t max_whole = HttpBody::kUnlimited;
  bool ended = false;
  std::optional<HttpError> failure;

  // The push form: bytes go to the sink as they arrive.
  std::weak_ptr<BodySink> sink;
  bool pushing = false;
  bool sink_told_end = false;

  Completion<std::error_code, Expected<HttpResponse, HttpError>> head_waiter;
  Completion<std::error_code, BodyRead> chunk_waiter;
  std::uint64_t chunk_read_id = 0;
  std::unique_ptr<asio::steady_timer> stall_timer;
  Completion<std::error_code, Expected<std::string, HttpError>> all_waiter;

  // All of the following run in steps of the multi (Multi::run).
  void start();
  std::optional<HttpError> configure();
  void fail(HttpError error);
  void on_done(CURLcode result);
  void follow_redirect();
  void remove_from_multi();
  void notify();
  void feed_sink();
  void unpause();
  std::string error_text(CURLcode code) const {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }

  bool abandoned() const noexcept;

  static std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t n, void* userp);
  // curl's hooks before it connects and before it sends: an abandoned request opens no connection and sends
  // nothing on one it already has.
  static curl_socket_t open_socket(void* clientp, curlsocktype, struct curl_sockaddr* address);
  static int before_sending(void* clientp, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                            int conn_local_port);
};

// -- the multi handle and its event loop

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

// -- one exchange

Exchange::~Exchange() {
  if (!easy && !header_list) return;
  // Hand the easy handle back in a step of the multi: its pool is only touched there.
  multi->run([m = multi, e = easy, l = header_list] {
    curl_slist_free_all(l);
    if (e) {
      curl_easy_reset(e);
      m->idle_easy.push_back(e);
    }
  });
}

std::optional<HttpError> Exchange::configure() {
  if (!easy) {
    easy = multi->take_easy();
    if (!easy) return HttpError{"could not create a curl handle"};
  } else {
    curl_easy_reset(easy);
  }
  curl_slist_free_all(header_list);
  header_list = nullptr;
  for (const auto& h : request.headers) {
    // curl sends "Name;" as an empty header; "Name:" would remove it.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // curl otherwise waits up to a second for a 100-continue before sending larger bodies.
  header_list = curl_slist_append(header_list, "Expect:");

  auto now = Clock::now();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  long timeout_ms = static_cast<long>(std::clamp<long long>(left, 1, std::numeric_limits<long>::max()));

  const bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  const auto& scheme_proxy = https ? multi->proxies.https : multi->proxies.http;
  const auto& proxy = scheme_proxy ? scheme_proxy : multi->proxies.all;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, with the credential rules
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, &Exchange::header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Exchange::write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(http_limits::kIdleConnectionAge.count()));
  // Always set: left unset, curl would read the proxy variables again for every transfer.
  set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  set(CURLOPT_NOPROXY, multi->proxies.no_proxy ? multi->proxies.no_proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Exchange::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Exchange::before_sending);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(multi.get()));
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (rc != CURLE_OK) return HttpError{curl_easy_strerror(rc)};
  return std::nullopt;
}

bool Exchange::abandoned() const noexcept {
  return request.abandoned && request.abandoned->load(std::memory_order_acquire);
}

curl_socket_t Exchange::open_socket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (ex->abandoned()) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // A descriptor number can come back after curl closed it without telling us (its resolver's socket
  // pair); whatever we still watch under this number is stale.
  if (fd != CURL_SOCKET_BAD) ex->multi->forget(fd);
  return fd;
}

int Exchange::before_sending(void* clientp, char*, char*, int, int) {
  return static_cast<Exchange*>(clientp)->abandoned() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

void Exchange::start() {
  if (abandoned()) {
    fail(HttpError{"the request was abandoned"});
    return;
  }
  if (deadline <= Clock::now()) {
    fail(HttpError{"operation timed out after 0 milliseconds"});
    return;
  }
  if (auto error = configure()) {
    fail(std::move(*error));
    return;
  }
  errbuf[0] = '\0';
  status = 0;
  headers.clear();
  head_done = false;
  redirect_to.reset();
  CURLMcode mc = curl_multi_add_handle(multi->handle, easy);
  if (mc != CURLM_OK) {
    fail(HttpError{curl_multi_strerror(mc)});
    return;
  }
  in_multi = true;
  multi->active[easy] = shared_from_this();
}

void Exchange::remove_from_multi() {
  if (!in_multi) return;
  in_multi = false;
  curl_multi_remove_handle(multi->handle, easy);  // closes the connection of an unfinished transfer
  multi->active.erase(easy);  // may drop the last reference but one: callers hold their own
}

void Exchange::fail(HttpError error) {
  remove_from_multi();
  if (!failure && !ended) failure = std::move(error);
  notify();
}

void Exchange::on_done(CURLcode result) {
  auto self = shared_from_this();
  remove_from_multi();
  if (redirect_to) {
    follow_redirect();
    return;
  }
  if (result == CURLE_OK && head_done)
    ended = true;
  else if (!failure)
    failure = HttpError{result == CURLE_OK ? std::string("the response ended before its head") : error_text(result)};
  notify();
}

void Exchange::follow_redirect() {
  std::string target = std::move(*redirect_to);
  redirect_to.reset();
  if (++redirects > kMaxRedirects) {
    failure = HttpError{"too many redirects (more than " + std::to_string(kMaxRedirects) + ")"};
  } else if (auto refused = apply_redirect(request, status, target)) {
    failure = std::move(*refused);
  } else {
    start();
    return;
  }
  notify();
}

void Exchange::unpause() {
  if (!paused || !in_multi) return;
  paused = false;
  curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver the held data right away, through write_callback
}

void Exchange::notify() {
  if (head_waiter && (head_done || failure || ended)) {
    if (head_done)
      head_waiter.complete({}, HttpResponse{status, headers, HttpBody(shared_from_this())});
    else
      head_waiter.complete({}, norvane::fail(failure ? *failure : HttpError{"the response ended before its head"}));
  }
  if (!head_done) return;
  if (pushing) {
    feed_sink();
    return;
  }
  if (chunk_waiter) {
    BodyRead read;
    if (!queued.empty()) {
      read.kind = BodyRead::Kind::Bytes;
      read.bytes = std::move(queued);
      queued.clear();
    } else if (failure) {
      read.kind = BodyRead::Kind::Failed;
      read.error = *failure;
    } else if (ended) {
      read.kind = BodyRead::Kind::End;
    } else {
      return;
    }
    chunk_read_id = 0;
    if (stall_timer) stall_timer->cancel();
    chunk_waiter.complete({}, std::move(read));
    unpause();
  }
  if (all_waiter && (failure || ended)) {
    if (failure)
      all_waiter.complete({}, norvane::fail(*failure));
    else
      all_waiter.complete({}, std::exchange(queued, {}));
  }
}

// Offers what is queued to the sink, then the end or the failure once nothing is left.
void Exchange::feed_sink() {
  auto target = sink.lock();
  if (!target || sink_told_end) return;
  if (!queued.empty()) {
    switch (target->on_bytes(queued)) {
      case BodySink::Flow::Taken:
        queued.clear();
        // The queue may have paused the transfer before the sink came: the sink takes over from here.
        unpause();
        break;
      case BodySink::Flow::Held:
        return;  // offered again on resume
      case BodySink::Flow::Stop:
        queued.clear();
        sink_told_end = true;
        fail(HttpError{"the reader stopped reading"});
        return;
    }
  }
  if (failure) {
    sink_told_end = true;
    target->on_failure(*failure);
  } else if (ended) {
    sink_told_end = true;
    target->on_end();
  }
}

std::size_t Exchange::header_callback(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new head begins: 1xx, redirect or final
    ex->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // informational: the final head is still to come
    ex->status = static_cast<std::uint16_t>(code);
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      if (auto* location = ex->headers.first("location"); location && !location->empty()) {
        ex->redirect_to = resolve_reference(ex->request.url, *location);
        return 0;  // ends this transfer; on_done starts the next one
      }
    }
    ex->head_done = true;
    ex->notify();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.fields().empty()) {
    return len;  // obsolete line folding: ignored
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->headers.add(lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t Exchange::write_callback(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  if (!ex->head_done) return len;  // body of an interim or redirect response
  if (ex->pushing && ex->queued.empty()) {
    auto sink = ex->sink.lock();
    if (!sink) return len;  // the reader is gone; dropping its body ends the transfer
    switch (sink->on_bytes(std::string_view(data, len))) {
      case BodySink::Flow::Taken:
        return len;
      case BodySink::Flow::Held:
        ex->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case BodySink::Flow::Stop:
        ex->sink_told_end = true;
        return 0;  // curl ends the transfer with a write error and closes the connection
    }
  }
  if (ex->whole && ex->queued.size() + len > ex->max_whole) {
    ex->failure = HttpError{"the body is larger than the limit of " + std::to_string(ex->max_whole) + " bytes"};
    return 0;
  }
  if (!ex->whole && ex->queued.size() >= kPauseAbove) {
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again after unpause
  }
  ex->queued.append(data, len);
  if (ex->chunk_waiter) ex->notify();
  return len;
}

}  // namespace detail

// -- public surface

Expected<HttpClient, HttpError> HttpClient::create(const HttpClientOptions& options) {
  global_init();
  // No proxy at all is an empty proxy and a no-proxy list of "*".
  detail::ProxySettings proxies;
  if (options.use_environment_proxies) proxies = detail::read_proxy_environment();
  else proxies.no_proxy = "*";
  auto multi = std::make_shared<detail::Multi>(options.total_timeout, std::move(proxies));
  if (!multi->open_handle()) return fail(HttpError{"could not create a curl multi handle"});
  return HttpClient(std::move(multi));
}

void HttpClient::start_send(const std::shared_ptr<detail::Multi>& multi, HttpRequest request, SendCompletion done,
                            asio::cancellation_slot slot) {
  if (auto error = request.check()) {
    done.complete({}, fail(std::move(*error)));
    return;
  }
  auto exchange = std::make_shared<detail::Exchange>(multi, std::move(request));
  exchange->deadline = multi->total_timeout <= std::chrono::milliseconds::zero()
                           ? Clock::now()
                           : deadline_after(multi->total_timeout);
  exchange->head_waiter = std::move(done);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<detail::Exchange>(exchange),
                 weak_multi = std::weak_ptr<detail::Multi>(multi)](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      detail::Multi::run(weak_multi, [weak] {
        auto ex = weak.lock();
        if (!ex || !ex->head_waiter) return;
        ex->remove_from_multi();
        ex->failure = HttpError{"cancelled"};
        ex->head_waiter.complete(asio::error::operation_aborted, {});
      });
    });
  }
  multi->run([exchange] { exchange->start(); });
}

HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

HttpBody::~HttpBody() { release(); }

void HttpBody::release() noexcept {
  if (!exchange_) return;
  auto multi = exchange_->multi;
  multi->run([ex = std::move(exchange_)] {
    if (!ex->ended && !ex->failure) ex->fail(HttpError{"the response body was dropped"});
  });
}

namespace {
// Identifies one read, so that a late cancellation or stall timer never touches the read after it.
std::atomic<std::uint64_t> next_read_id{1};
}  // namespace

void HttpBody::start_next_chunk(const std::shared_ptr<detail::Exchange>& exchange,
                                std::optional<std::chrono::steady_clock::duration> stall_limit, ChunkCompletion done,
                                asio::cancellation_slot slot) {
  if (!exchange) {
    done.complete({}, BodyRead{BodyRead::Kind::End, {}, {}});
    return;
  }
  const std::uint64_t id = next_read_id.fetch_add(1, std::memory_order_relaxed);
  std::weak_ptr<detail::Exchange> weak = exchange;
  std::weak_ptr<detail::Multi> weak_multi = exchange->multi;
  // The slot belongs to the caller's context: it is connected here, during initiation, never later.
  if (slot.is_connected()) {
    slot.assign([weak, weak_multi, id](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      detail::Multi::run(weak_multi, [weak, id] {
        auto ex = weak.lock();
        if (!ex || !ex->chunk_waiter || ex->chunk_read_id != id) return;
        ex->chunk_read_id = 0;
        if (ex->stall_timer) ex->stall_timer->cancel();
        ex->chunk_waiter.complete(asio::error::operation_aborted, {});
      });
    });
  }
  exchange->multi->run([exchange, stall_limit, id, done = std::move(done)]() mutable {
    auto& ex = *exchange;
    if (ex.chunk_waiter || ex.all_waiter) {
      done.complete({}, BodyRead{BodyRead::Kind::Failed, {}, HttpError{"a read of this body is already waiting"}});
      return;
    }
    ex.chunk_waiter = std::move(done);
    ex.chunk_read_id = id;
    ex.notify();  // queued bytes, the end or a failure answer at once
    if (!ex.chunk_waiter || !stall_limit) return;
    auto stall = [weak = std::weak_ptr<detail::Exchange>(exchange), id] {
      auto ex = weak.lock();
      if (!ex || !ex->chunk_waiter || ex->chunk_read_id != id) return;
      ex->chunk_read_id = 0;
      ex->chunk_waiter.complete({}, BodyRead{BodyRead::Kind::Stalled, {}, {}});
    };
    if (*stall_limit <= std::chrono::steady_clock::duration::zero()) {
      stall();
      return;
    }
    if (!ex.stall_timer) ex.stall_timer = std::make_unique<asio::steady_timer>(io_context());
    ex.stall_timer->expires_at(deadline_after(*stall_limit));
    ex.stall_timer->async_wait([stall, weak_multi = std::weak_ptr<detail::Multi>(ex.multi)](const asio::error_code& ec) {
      if (!ec) detail::Multi::run(weak_multi, stall);
    });
  });
}

void HttpBody::start_read_all(const std::shared_ptr<detail::Exchange>& exchange, std::size_t max_bytes,
                              AllCompletion done, asio::cancellation_slot slot) {
  if (!exchange) {
    done.complete({}, std::string());
    return;
  }
  std::weak_ptr<detail::Exchange> weak = exchange;
  std::weak_ptr<detail::Multi> weak_multi = exchange->multi;
  if (slot.is_connected()) {
    slot.assign([weak, weak_multi](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      detail::Multi::run(weak_multi, [weak] {
        auto ex = weak.lock();
        if (!ex || !ex->all_waiter) return;
        ex->whole = false;
        ex->all_waiter.complete(asio::error::operation_aborted, {});
      });
    });
  }
  exchange->multi->run([exchange, max_bytes, done = std::move(done)]() mutable {
    auto& ex = *exchange;
    if (ex.chunk_waiter || ex.all_waiter) {
      done.complete({}, fail(HttpError{"a read of this body is already waiting"}));
      return;
    }
    if (ex.queued.size() > max_bytes) {
      // Also when the whole body has arrived already: it is still over the limit, not an empty body.
      ex.remove_from_multi();
      ex.failure = HttpError{"the body is larger than the limit of " + std::to_string(max_bytes) + " bytes"};
      ex.queued.clear();
    }
    ex.whole = true;
    ex.max_whole = max_bytes;
    ex.all_waiter = std::move(done);
    ex.unpause();
    ex.notify();
  });
}

void HttpBody::pump_into(std::weak_ptr<BodySink> sink) {
  if (!exchange_) return;
  exchange_->multi->run([ex = exchange_, sink = std::move(sink)]() mutable {
    ex->sink = std::move(sink);
    ex->pushing = true;
    ex->notify();  // what was queued before the sink came, then what curl held back (feed_sink resumes it)
  });
}

void HttpBody::resume() {
  if (!exchange_) return;
  exchange_->multi->run([ex = exchange_] {
    ex->notify();  // what was held in the queue first
    if (ex->queued.empty()) ex->unpause();
  });
}

}  // namespace norvane::runtime
