#pragma once
// Inside the HTTP client: the curl multi handle with its socket loop (curl_multi.cpp), one exchange of a
// request and its response (curl_exchange.cpp), the proxy settings read from the environment
// (proxy_environment.cpp), the trust settings (trust_cache.hpp) and the small text helpers they share. Only the
// client's own sources include this.
#include <cxxabi.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <openssl/types.h>

#include "base/ascii.hpp"
#include "base/fork.hpp"
#include "base/growth.hpp"
#include "http/runtime/content_decoding.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/trust_cache.hpp"
#include "http/runtime/runtime.hpp"
#include "base/secrets.hpp"
#include "base/userinfo.hpp"

namespace norvane::runtime::detail {

using limits::kMaxRedirects;

// Text helpers for header names and values.
using ascii::iequals;
using ascii::lower;
std::string_view trim_ows(std::string_view s);
// `reference` (a Location value, possibly relative) resolved against `base`; unresolvable gives it unchanged.
std::string resolve_reference(const std::string& base, const std::string& reference);
// A body read past its read's limit: the decode failure "the body is larger than the limit of <limit> bytes".
inline HttpError body_over_limit(std::size_t limit) {
  return HttpError{"the body is larger than the limit of " + std::to_string(limit) + " bytes", true};
}
// For texts the client writes that quote URLs, curl's error texts among them (userinfo.hpp).
using norvane::without_url_credentials;

// A curl callback that throws nothing: curl calls it from C, through which no exception may pass. One that
// escapes `Callback` (memory exhausted, a bug) becomes the failure value `kFailed`, which ends that transfer. A
// thread being ended (pthread_exit) unwinds on through it, as through curl's own frames: hence no `noexcept`.
template <auto Callback, auto kFailed>
constexpr auto without_throwing() noexcept {
  return []<class R, class... A>(R (*)(A...)) {
    return +[](A... args) -> R {
      try {
        return Callback(args...);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        return static_cast<R>(kFailed);
      }
    };
  }(Callback);
}

// One socket curl wants watched, in the reactor of `home`: the caller context of the blocking call that runs the
// socket's transfer (a share of it, so that the context outlives the watch), or the shared runtime's
// (empty). The reactor is made before the transfer starts (runtime::detail::ready_for_transfers, and block_on
// for a caller's), so making a watch makes no descriptor. A wait on it holds it weakly: a wait left in the
// context's queue must not keep the context alive through its watch.
struct Watch {
  Watch(CallerShare at, CURL* by) : home(std::move(at)), descriptor(home ? *home : io_context()), easy(by) {}
  CallerShare home;  // before `descriptor`: destroyed after it
  asio::posix::stream_descriptor descriptor;
  CURL* easy;  // the transfer that asked for it first
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
};

struct ProxySettings {
  std::optional<std::string> http, https, all, no_proxy;
  // Where each proxy above came from, for error texts: the variable that named it and its host and port.
  struct Origin {
    std::string variable;
    std::string endpoint;
    bool forwards = false;  // an http or https proxy: a plain-http request is sent to it, not tunnelled through
  };
  Origin http_origin, https_origin, all_origin;
  std::vector<secrets::Hold> held;  // the passwords of the proxy URLs above, held while the client lives
};

// The proxy variables of the environment, as curl reads them. A proxy URL that curl could not use fails,
// naming the variable and the reason, never the user-info.
Expected<ProxySettings, HttpError> read_proxy_environment();

struct Exchange;

// A curl easy handle with what it keeps between requests of one client. A primed handle has the client's own
// options set (Multi::prime) and carries nothing of an earlier request that the next one does not set again:
// only a POST that ended cleanly leaves its handle primed; any other is reset as it goes back to the pool.
struct EasyHandle {
  CURL* easy = nullptr;
  bool primed = false;
  // The request header list last set on it, and the lines it was built from (each ending in a line feed), so
  // that the next request with the same headers reuses it.
  curl_slist* header_list = nullptr;
  std::string header_lines;
  // The URL and proxy last set: left as they are when the next request has the same. The URL is also handed
  // over parsed, so that curl does not parse it again for every transfer.
  std::string url;
  CURLU* parsed_url = nullptr;
  std::optional<std::string> proxy;  // "" for direct; nothing when not set since the last reset
};

// What every transfer of a client shares, fixed as the client is made. A forked child's Multi is made from a
// copy of the whole value (MultiSlot::get), so a setting added here reaches it with nothing more to do. Built
// by name in HttpClient::create, with no defaults, as HttpClientOptions is.
struct MultiOptions {
  std::chrono::milliseconds total_timeout;
  ProxySettings proxies;  // as read when the client was made
  TrustSettings trust;
};

// A forked child never drives, cleans up or destroys a Multi it inherited: its connections are the parent's
// (cleaning them up through curl would send a TLS close-notify on them), its timers and watches belong to the
// parent's reactor, and its lock may have been held by a thread the child does not have. Work asked of it is
// dropped, and its client's slot (MultiSlot) keeps it alive for good.
struct Multi : MultiOptions, std::enable_shared_from_this<Multi> {
  explicit Multi(MultiOptions options) : MultiOptions(std::move(options)) {}
  ~Multi();

  const ForkStamp made;
  bool inherited() const noexcept { return made.inherited(); }

  CURLM* handle = nullptr;
  std::optional<asio::steady_timer> timer;  // made at the first transfer: building a client starts no runtime
  // curl's timer, set lazily: a wait already armed no later than curl's new due time is kept (it re-arms for
  // that time when it fires), and one curl no longer wants is left to fire for nothing. Cancelling a wait
  // would wake a worker to run its aborted handler, and curl moves its timer several times a transfer.
  std::optional<Clock::time_point> timer_due;    // when curl wants its timeout action
  std::optional<Clock::time_point> timer_armed;  // when the armed wait fires
  std::uint64_t timer_arming = 0;                // the armed wait's number: a superseded one does nothing
  std::optional<asio::steady_timer> idle_timer;
  bool idle_timer_armed = false;
  Clock::time_point last_activity{};  // when a transfer last ended
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active;
  // Handles kept for reuse, most recently used last: as many as connections are kept (a burst of transfers
  // leaves no more than that behind), the others cleaned up as they come back.
  std::vector<EasyHandle> idle_easy;
  void give_back_easy(EasyHandle handle);

  // A handle from the pool, or a new one (not primed).
  EasyHandle take_easy() {
    if (idle_easy.empty()) {
      EasyHandle fresh;
      fresh.easy = curl_easy_init();
      return fresh;
    }
    EasyHandle e = std::move(idle_easy.back());
    idle_easy.pop_back();
    return e;
  }
  // Sets on `easy` the options that are the same for every request of this client.
  CURLcode prime(CURL* easy) const;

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
  // Watches `fd` in the reactor of `home` from now on, for what curl last asked; falls back on the shared
  // runtime's when `home`'s cannot take it. False, with why, when the socket cannot be watched at all.
  bool watch_at(curl_socket_t fd, const CallerShare& home, CURL* easy, int wanted, std::error_code& why);
  // Fails the transfer `easy` whose socket cannot be watched (`why`), once curl has returned.
  void unwatchable(CURL* easy, const std::error_code& why);
  // Moves the watches that `easy` made in a caller's context to the shared runtime.
  void share_watches_of(CURL* easy);
  void arm_timer(Clock::time_point due);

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
    if (inherited()) return;  // `f` is dropped here, before any lock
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
  // As run(), but returns only once `f` has run, on this thread or on the one at work. Never from inside a step.
  void run_and_wait(std::function<void()> f);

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

// Noted as a blocking call starts `exchange` on this thread: hand_off_caller_transfers() looks at it as the call
// returns.
void started_by_caller(const std::shared_ptr<Exchange>& exchange);

// An HttpClient's multi handle for the current fork generation: a child's first use replaces the inherited
// one with a new Multi of the same options (MultiOptions, whole), without a lock.
struct MultiSlot {
  explicit MultiSlot(std::shared_ptr<Multi> first) : slot(std::move(first)) {}
  std::shared_ptr<Multi> get();

  PerGeneration<std::shared_ptr<Multi>> slot;
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<Multi> m, HttpRequest r) : multi(std::move(m)), request(std::move(r)) {}
  ~Exchange();

  std::shared_ptr<Multi> multi;
  HttpRequest request;
  CURL* easy = nullptr;  // handle.easy, the key of the transfer in curl's callbacks and Multi::active
  EasyHandle handle;
  bool reusable = true;  // the handle may go back to the pool primed: set false by anything but a clean POST
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point deadline;
  int redirects = 0;
  bool in_multi = false;
  // The proxy of the current hop (in the multi's settings), or nullptr when it goes direct.
  const ProxySettings::Origin* proxy_origin = nullptr;
  // The caller context of the blocking call that started the exchange (a share of it), which watches
  // its sockets while that call runs; empty: the shared runtime's. Set at the start; cleared, in a step, once
  // the exchange is read from elsewhere, pumped into a sink, or outlives its call.
  CallerShare home;
  // Why curl's last attempt to open a socket for this exchange failed (errno), or 0: named in the failure.
  int socket_errno = 0;

  // The response head being received; its fields go to the response once it is complete.
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool head_done = false;
  std::optional<std::string> redirect_to;

  // The body, decoded here (curl undoes only chunked framing): made at the final head, dropped once the transfer
  // is over.
  std::optional<ContentDecoder> decoder;
  // The final head's Content-Encoding and Transfer-Encoding lines, each joined with ", ": a decode error quotes
  // the one whose coding failed (coding_quote).
  std::string content_codings, transfer_codings;
  // The decoder has a coding to check at the body's end; set at the final head, before the body is handed out,
  // and not changed after, so that HttpBody::coded() reads it from any thread.
  bool coded = false;
  // Paused in the middle of the bytes curl offered: how many of them the decoder has taken. curl offers the same
  // bytes again once the transfer resumes.
  std::size_t taken_of_offer = 0;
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
  bool sink_complete = false;  // the sink answered Complete: it waits only for the codings' ends

  Completion<std::error_code, Expected<HttpResponse, HttpError>> head_waiter;
  Completion<std::error_code, BodyRead> chunk_waiter;
  std::uint64_t chunk_read_id = 0;
  std::unique_ptr<asio::steady_timer> stall_timer;
  Completion<std::error_code, WholeBody> all_waiter;

  // All of the following run in steps of the multi (Multi::run).
  void start();
  // Where a curl option goes: one that is the same for every request of the client goes in Multi::prime, which
  // a primed handle keeps from one request to the next; one that depends on the request (or points into this
  // exchange) goes in set_request_options, which sets it for every request; one that stays set until a request
  // changes it, such as the URL, the proxy and the header list, is compared with what the handle last had.
  std::optional<HttpError> configure();
  // The pooled or new easy handle, reset and primed unless it is already (a clean POST's, for a POST).
  CURLcode take_primed_handle();
  CURLcode set_request_options();
  // The request's header list, rebuilt only when its lines differ from the handle's last.
  void set_header_list();
  void fail(HttpError error);
  void on_done(CURLcode result);
  void follow_redirect();
  void remove_from_multi();
  // From now on the shared runtime watches this exchange's sockets.
  void go_shared();
  void notify();
  void feed_sink();
  // Tells a sink that answered Complete its end once the codings have all reached theirs.
  void end_sink_at_codings_end();
  void unpause();
  // The queue is past what its reader takes: decoding stops and the transfer pauses.
  bool wants_pause() const noexcept;
  // Hands decoded bytes to the sink or the queue; false when the transfer is to end (the sink stopped, or the
  // read's limit is passed).
  bool deliver(std::string_view bytes);
  // The body bytes curl offers, decoded and delivered until the reader falls behind (write_callback's answer).
  std::size_t take_body(char* data, std::size_t len);
  // The decode error of a failed step of the decoder, naming the header whose coding failed.
  HttpError decode_failure(const ContentDecoder::Step& step) const;
  // curl's words for a failure, which may quote a URL: never with its user-info (a proxy's password, held by
  // the client, goes wherever it stands when the text is handed out).
  std::string error_text(CURLcode code) const {
    return without_url_credentials(errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(code)));
  }

  // The failure of a transfer that curl ended with `code`: curl's words, then where to look when the proxy is
  // what failed (which one, and the variable that named it) or a certificate could not be verified (the trust
  // store variables).
  std::string failure_text(CURLcode code) const;
  // " (at the proxy <host>:<port> named by `<variable>`)", with what a 407 (`status`) asks for.
  std::string at_proxy_text(long status) const;
  // This hop's connection went to its proxy itself: a plain-http request through an http or https proxy.
  bool sent_to_proxy() const;

  bool abandoned() const noexcept;

  static std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t n, void* userp);
  // curl's hooks before it connects and before it sends: an abandoned request opens no connection and sends
  // nothing on one it already has.
  static curl_socket_t open_socket(void* clientp, curlsocktype, struct curl_sockaddr* address);
  static int before_sending(void* clientp, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                            int conn_local_port);
};

}  // namespace norvane::runtime::detail
