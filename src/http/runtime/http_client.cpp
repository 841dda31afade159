#include "http/runtime/http_client.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <curl/curl.h>

#include "http/runtime/cancelled.hpp"
#include "http/runtime/curl_exchange.hpp"
#include "http/runtime/openssl_lifetime.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::runtime {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)openssl::initialised();  // as the library loaded, so curl's own initialisation cannot register it
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// -- public surface

Expected<HttpClient, HttpError> HttpClient::create(const HttpClientOptions& options) {
  global_init();
  // No proxy at all is an empty proxy and a no-proxy list of "*".
  detail::ProxySettings proxies;
  if (options.use_environment_proxies) {
    auto read = detail::read_proxy_environment();
    if (!read.ok()) return fail(std::move(read).error());
    proxies = std::move(*read);
  } else {
    proxies.no_proxy = "*";
  }
  auto trust = detail::read_trust_environment();
  if (!trust.ok()) return fail(std::move(trust).error());
  auto multi = std::make_shared<detail::Multi>(
      detail::MultiOptions{
          .total_timeout = options.total_timeout, .proxies = std::move(proxies), .trust = std::move(*trust)});
  if (!multi->open_handle()) return fail(HttpError{"could not create a curl multi handle"});
  return HttpClient(std::make_shared<detail::MultiSlot>(std::move(multi)));
}

// Runs inside the operation's initiation, which asio calls from a noexcept frame: a failure is the operation's
// result, never an exception. What the transfer needs of the system (the runtime's threads and reactor, the
// caller's reactor, made by block_on) is made before it starts, where a failure can still be returned.
void HttpClient::start_send(detail::MultiSlot& multi_slot, HttpRequest request, SendCompletion done,
                            asio::cancellation_slot slot, asio::io_context* home) {
  std::shared_ptr<detail::Exchange> exchange;
  bool handed = false;  // to the multi's steps, which own the handler from then on
  try {
    if (const std::error_code unready = detail::ready_for_transfers()) [[unlikely]] {
      done.complete({}, fail(HttpError{"could not set up watching the connection: " + unready.message()}));
      return;
    }
    auto multi = multi_slot.get();
    if (auto error = request.check()) {
      done.complete({}, fail(std::move(*error)));
      return;
    }
    exchange = std::make_shared<detail::Exchange>(multi, std::move(request));
    exchange->deadline = multi->total_timeout <= std::chrono::milliseconds::zero()
                             ? Clock::now()
                             : deadline_after(multi->total_timeout);
    exchange->head_waiter = std::move(done);
    if (home && !multi->inherited()) {
      exchange->home = detail::share_if_caller(*home);
      if (exchange->home) detail::started_by_caller(exchange);
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<detail::Exchange>(exchange),
                   weak_multi = std::weak_ptr<detail::Multi>(multi)](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        detail::Multi::run(weak_multi, [weak] {
          auto ex = weak.lock();
          if (!ex || !ex->head_waiter) return;
          ex->remove_from_multi();
          ex->failure = HttpError{"cancelled"};
          ex->head_waiter.complete(cancelled(), {});
        });
      });
    }
    handed = true;
    multi->run([exchange] {
      try {
        exchange->start();
      } catch (const std::exception& e) {
        exchange->fail(HttpError{std::string("could not start the request: ") + e.what()});
      }
    });
  } catch (const std::exception& e) {
    // Memory exhausted: the send fails, unless its handler is the multi's already (whose steps end it).
    auto& waiting = exchange ? exchange->head_waiter : done;
    if (!handed && waiting) waiting.complete({}, fail(HttpError{std::string("could not start the request: ") + e.what()}));
  }
}

HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

HttpBody::~HttpBody() { release(); }

// In a forked child, run() drops the step on an inherited exchange, and the exchange's destructor leaves
// its handles, timer and waiters alone.
void HttpBody::release() noexcept {
  if (!exchange_) return;
  auto multi = exchange_->multi;
  multi->run([ex = std::move(exchange_)] {
    if (!ex->ended && !ex->failure) ex->fail(HttpError{"the response body was dropped"});
  });
}

namespace {
// The failure of a read, in a forked child, of a body whose transfer the parent runs.
constexpr const char* kReceivedByParent = "the response is being received by the parent process of this fork";
// Identifies one read, so that a late cancellation or stall timer never touches the read after it.
std::atomic<std::uint64_t> next_read_id{1};
}  // namespace

void HttpBody::start_next_chunk(const std::shared_ptr<detail::Exchange>& exchange,
                                std::optional<std::chrono::steady_clock::duration> stall_limit, ChunkCompletion done,
                                asio::cancellation_slot slot, asio::io_context* reader) {
  if (!exchange) {
    done.complete({}, BodyRead{BodyRead::Kind::End, {}, {}});
    return;
  }
  if (exchange->multi->inherited()) {
    done.complete({}, BodyRead{BodyRead::Kind::Failed, {}, HttpError{kReceivedByParent}});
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
        ex->chunk_waiter.complete(cancelled(), {});
      });
    });
  }
  exchange->multi->run([exchange, stall_limit, id, reader, done = std::move(done)]() mutable {
    auto& ex = *exchange;
    if (ex.home.get() != reader) ex.go_shared();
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
                              AllCompletion done, asio::cancellation_slot slot, asio::io_context* reader) {
  if (!exchange) {
    done.complete({}, WholeBody{});
    return;
  }
  if (exchange->multi->inherited()) {
    done.complete({}, WholeBody{{}, HttpError{kReceivedByParent}});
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
        ex->all_waiter.complete(cancelled(), {});
      });
    });
  }
  exchange->multi->run([exchange, max_bytes, reader, done = std::move(done)]() mutable {
    auto& ex = *exchange;
    if (ex.home.get() != reader) ex.go_shared();
    if (ex.chunk_waiter || ex.all_waiter) {
      done.complete({}, WholeBody{{}, HttpError{"a read of this body is already waiting"}});
      return;
    }
    if (ex.queued.size() > max_bytes) {
      // Also when the whole body has arrived already: it is still over the limit, not an empty body.
      ex.remove_from_multi();
      ex.failure = detail::body_over_limit(max_bytes);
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
    ex->go_shared();  // a sink is fed as bytes arrive, whoever reads it and whenever
    ex->sink = std::move(sink);
    ex->pushing = true;
    ex->notify();  // what was queued before the sink came, then what curl held back (feed_sink resumes it)
  });
}

bool HttpBody::coded() const noexcept { return exchange_ && exchange_->coded; }

void HttpBody::resume() {
  if (!exchange_) return;
  exchange_->multi->run([ex = exchange_] {
    ex->notify();  // what was held in the queue first
    if (ex->queued.empty()) ex->unpause();
  });
}
}  // namespace norvane::runtime
