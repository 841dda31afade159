#include "http/sse_pump.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/limits.hpp"
#include "http/runtime/cancelled.hpp"
#include "http/runtime/completion.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

std::size_t item_size(const StreamItem& item) { return item && *item ? (*item)->size() : 0; }

// Queues what one event gave. An error or the end finishes the stream, and so does the protocol's own end,
// after the item that came with it.
void queue_outcome(EventOutcome outcome, std::deque<StreamItem>& out, bool& ends) {
  if (outcome.item) {
    const bool last = !outcome.item->ok() || !**outcome.item;
    out.push_back(std::move(*outcome.item));
    if (last) {
      ends = true;
      return;
    }
  }
  if (outcome.ends) {
    out.emplace_back(std::optional<std::string>());
    ends = true;
  }
}
}  // namespace

// The one read waiting for an item, if any; the stall timer and a cancellation find it through its id.
struct SsePump::Waiting {
  runtime::Completion<std::error_code> done;
};

SsePump::SsePump(runtime::HttpBody body, std::unique_ptr<SseEventHandler> handler, std::string_view provider,
                 std::optional<std::string_view> sentinel, std::optional<std::uint64_t> stall_limit_secs)
    : body_(std::move(body)),
      handler_(std::move(handler)),
      sse_(sentinel),
      provider_(provider),
      stall_limit_secs_(stall_limit_secs) {}

SsePump::~SsePump() {
  if (!inherited()) return;
  // In a forked child: the timer and the waiting read belong to the parent's runtime.
  (void)stall_timer_.release();
  (void)body_end_timer_.release();
  if (waiting_) leak(std::move(waiting_));
}

Error SsePump::from_parent_error() const {
  return Error::Network{provider_, "the stream was opened by the parent process of this fork and cannot be read here"};
}

std::shared_ptr<SsePump> SsePump::start(runtime::HttpBody body, std::unique_ptr<SseEventHandler> handler,
                                        std::string_view provider, std::optional<std::string_view> sentinel,
                                        std::optional<std::uint64_t> stall_limit_secs) {
  std::shared_ptr<SsePump> pump(
      new SsePump(std::move(body), std::move(handler), provider, sentinel, stall_limit_secs));
  pump->body_.pump_into(pump);
  return pump;
}

void SsePump::decode_buffered(std::deque<StreamItem>& out, bool& ends) {
  while (!ends) {
    auto lines = sse_read_lines(sse_);
    if (!lines) {
      out.emplace_back(fail(Error(Error::Decode{provider_, lines.error().message()})));
      ends = true;
      return;
    }
    if (!*lines) {
      if (sse_.done) {
        out.emplace_back(std::optional<std::string>());
        ends = true;
      }
      return;
    }
    queue_outcome(handler_->on_event(**lines), out, ends);
  }
}

void SsePump::publish(std::deque<StreamItem> produced, bool ends, bool awaits_body_end) {
  std::shared_ptr<Waiting> wake;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;  // the stream has ended already (stalled, or its end no longer awaited)
    if (ends && body_end_timer_) body_end_timer_->cancel();
    for (auto& item : produced) {
      queued_bytes_ += item_size(item);
      items_.push_back(std::move(item));
    }
    // With the items, so that no read finds the stream waiting for its body's end without them.
    if (awaits_body_end) arm_body_end_locked();
    if (ends) finished_ = true;
    if (waiting_ && (!items_.empty() || finished_)) {
      wake = std::move(waiting_);
      if (stall_timer_) stall_timer_->cancel();
    } else if (waiting_) {
      arm_stall_locked();  // bytes arrived: the stream is not stalled, however little they held
    }
  }
  if (wake) wake->done.complete({});
}

runtime::BodySink::Flow SsePump::on_bytes(std::string_view bytes) {
  bool past_bound = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || decoding_done_) return Flow::Stop;
    if (awaiting_body_end_) {
      // Read only for the coding's end check; what it says is not the stream's.
      bytes_after_end_ += bytes.size();
      if (bytes_after_end_ <= limits::kMaxBytesAfterStreamEnd) return Flow::Taken;
      past_bound = true;
    } else if (queued_bytes_ >= limits::kStreamHoldAboveBytes) {
      held_ = true;
      return Flow::Held;
    }
  }
  // Past the bound on what is read after the protocol's end: the stream ends unchecked, the transfer with it.
  auto end_unchecked = [this](std::deque<StreamItem> produced) {
    decoding_done_ = true;
    publish(std::move(produced), true);
    return Flow::Stop;
  };
  if (past_bound) {
    std::deque<StreamItem> end;
    end.emplace_back(std::optional<std::string>());
    return end_unchecked(std::move(end));
  }
  sse_.append(bytes);
  std::deque<StreamItem> produced;
  bool ends = false;
  decode_buffered(produced, ends);
  if (ends && body_.coded() && !produced.empty() && produced.back().ok() && !*produced.back()) {
    // What these bytes held past the protocol's end counts toward the bound already.
    bytes_after_end_ = sse_.buffer.size() - sse_.start;
    if (bytes_after_end_ > limits::kMaxBytesAfterStreamEnd) return end_unchecked(std::move(produced));
    await_body_end(std::move(produced));
    return Flow::Complete;  // the transfer tells the end as soon as the codings have reached theirs
  }
  decoding_done_ = ends;
  publish(std::move(produced), ends);
  return Flow::Taken;
}

void SsePump::await_body_end(std::deque<StreamItem> produced) {
  produced.pop_back();  // the end, held back
  publish(std::move(produced), false, true);
}

void SsePump::arm_body_end_locked() {
  awaiting_body_end_ = true;
  if (!body_end_timer_) body_end_timer_ = std::make_unique<asio::steady_timer>(runtime::io_context());
  body_end_timer_->expires_after(limits::kMaxWaitAfterStreamEnd);
  body_end_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    // The codings have not reached their ends in time: the stream ends unchecked. The transfer stops at its
    // next bytes, or when the stream is dropped.
    if (auto self = weak.lock()) {
      std::deque<StreamItem> end;
      end.emplace_back(std::optional<std::string>());
      self->publish(std::move(end), true);
    }
  });
}

StreamItem SsePump::stalled_item_locked() const {
  if (awaiting_body_end_) return std::optional<std::string>();
  return fail(Error(Error::StreamStalled{provider_, *stall_limit_secs_}));
}

void SsePump::on_end() {
  if (decoding_done_) return;
  decoding_done_ = true;
  std::deque<StreamItem> produced;
  {
    std::lock_guard lock(mutex_);
    if (awaiting_body_end_) {
      // Whole to its end: the held-back end goes out now, and nothing after the protocol's end counts.
      produced.emplace_back(std::optional<std::string>());
    }
  }
  if (!produced.empty()) {
    publish(std::move(produced), true);
    return;
  }
  bool ends = false;
  // Data lines whose closing blank line never came still form an event.
  if (auto data = sse_take_event(sse_)) queue_outcome(handler_->on_event(*data), produced, ends);
  if (!ends && sse_.done) {
    produced.emplace_back(std::optional<std::string>());
    ends = true;
  }
  if (!ends) produced.emplace_back(fail(Error(Error::StreamTruncated{provider_})));
  publish(std::move(produced), true);
}

void SsePump::on_failure(const runtime::HttpError& error) {
  if (decoding_done_) return;
  decoding_done_ = true;
  bool after_end = false;
  {
    std::lock_guard lock(mutex_);
    after_end = awaiting_body_end_;
  }
  std::deque<StreamItem> produced;
  if (after_end && (!error.decode || error.cut)) {
    // The protocol's end is read: a transport that fails or times out past it, or a body that stops short of its
    // codings' ends, costs nothing the reader wanted, as for an uncoded stream. Only what arrived can still show
    // the coding corrupt.
    produced.emplace_back(std::optional<std::string>());
  } else {
    produced.emplace_back(error.decode ? fail(Error(Error::Decode{provider_, error.message}))
                                       : fail(Error(Error::Network{provider_, error.message})));
  }
  publish(std::move(produced), true);
}

std::optional<StreamItem> SsePump::take_locked(bool& resume) {
  if (items_.empty()) {
    if (finished_) return StreamItem(std::optional<std::string>());
    return std::nullopt;
  }
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  queued_bytes_ -= item_size(item);
  if (held_ && queued_bytes_ < limits::kStreamHoldAboveBytes) {
    held_ = false;
    resume = true;
  }
  return item;
}

std::optional<StreamItem> SsePump::try_next() {
  if (inherited()) return StreamItem(fail(from_parent_error()));
  bool resume = false;
  std::optional<StreamItem> item;
  {
    std::lock_guard lock(mutex_);
    item = take_locked(resume);
  }
  if (resume) body_.resume();
  return item;
}

void SsePump::arm_stall_locked() {
  if (!stall_limit_secs_) return;
  if (!stall_timer_) stall_timer_ = std::make_unique<asio::steady_timer>(runtime::io_context());
  stall_timer_->expires_at(runtime::deadline_after(runtime::millis_from_secs(*stall_limit_secs_)));
  stall_timer_->async_wait([weak = weak_from_this(), waiting = std::weak_ptr<Waiting>(waiting_)](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Waiting> wake;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->waiting_ || self->waiting_ != waiting.lock() || self->finished_) return;
      self->items_.emplace_back(self->stalled_item_locked());
      self->finished_ = true;
      wake = std::move(self->waiting_);
    }
    wake->done.complete({});
  });
}

template <class Token>
auto SsePump::async_wait(Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiting = std::make_shared<Waiting>();
        waiting->done = runtime::Completion<std::error_code>(std::move(handler), runtime::executor());
        std::lock_guard lock(mutex_);
        if (!items_.empty() || finished_) {
          waiting->done.complete({});
          return;
        }
        if (stall_limit_secs_ && *stall_limit_secs_ == 0) {
          // A limit of zero stalls as soon as nothing is ready.
          items_.emplace_back(stalled_item_locked());
          finished_ = true;
          waiting->done.complete({});
          return;
        }
        waiting_ = waiting;
        arm_stall_locked();
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this(), target = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type t) {
            if (t == asio::cancellation_type::none) return;
            auto self = weak.lock();
            auto mine = target.lock();
            if (!self || !mine) return;
            {
              std::lock_guard lock(self->mutex_);
              if (self->waiting_ != mine) return;  // already woken: the item stays queued for the next read
              self->waiting_.reset();
              if (self->stall_timer_) self->stall_timer_->cancel();
            }
            mine->done.complete(runtime::cancelled());
          });
        }
      },
      token);
}

asio::awaitable<StreamItem> SsePump::next() {
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    co_await async_wait(asio::use_awaitable);
  }
}

}  // namespace norvane
