/*
 * Reads upstream replies whole and turns a server-sent-events body into a queue of stream items.
 * http_execute takes the status, retry-after and request-id headers and a body capped at
 * kMaxReplyBytes, replacing invalid UTF-8. sse_read_lines splits the SseDecoder buffer into lines
 * and joins data lines into events until the sentinel sets done. SsePump gets body chunks through
 * on_bytes, on_end and on_failure, decodes them through the handler and queues the items under
 * mutex_ for try_next and next. It holds the transfer while queued bytes are at or above the limit
 * and resumes it once a read takes them below; a stall timer ends a waiting read when no bytes
 * come for stall_limit_secs_.
 */
#include "http.hpp"

#include <charconv>
#include <cstring>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "json/utf8.hpp"
#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

namespace norvane {
namespace {

// Header values readable as text: tab and the visible ASCII range, as HTTP libraries' to_str allow.
bool visible_ascii(std::string_view v) {
  // Bytes are read as unsigned, so every byte from 0x80 up compares above 0x7E and is rejected,
  // never read as negative.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// After visible_ascii only space and tab can still occur in a header value, since the other four
// are control bytes it rejects.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the Unicode White_Space character ending at `end` (or starting at `begin`), 0 if none.
bool is_white_space(char32_t c) {
  // The code points of the Unicode White_Space property, given by value; 0x09 to 0x0D are tab,
  // line feed, vertical tab, form feed and carriage return.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode White_Space from both ends of valid UTF-8 text, in place.
void trim_white_space(std::string& s) {
  auto* b = reinterpret_cast<const unsigned char*>(s.data());
  auto* e = b + s.size();
  std::size_t front = 0, back = s.size();
  while (front < back) {
    // The front scan moves forward one whole encoded character at a time, so `front` always lands
    // on a lead byte.
    std::size_t len = json::utf8_sequence_length(b + front, e);
    if (!is_white_space(json::utf8_decode(b + front, len))) break;
    front += len;
  }
  while (back > front) {
    std::size_t at = back - 1;
    while (at > front && (b[at] & 0xC0) == 0x80) --at;
    if (!is_white_space(json::utf8_decode(b + at, json::utf8_sequence_length(b + at, e)))) break;
    back = at;
  }
  // Cut the tail before erasing the front, so `back` is still an index into the unchanged string.
  if (back != s.size()) s.resize(back);
  if (front) s.erase(0, front);
}

}  // namespace

std::optional<std::uint64_t> retry_after_secs(const runtime::HttpHeaders& headers) {
  // Only the delta-seconds form is accepted: any other text stops from_chars early or makes it
  // fail, and yields nullopt.
  const std::string* raw = headers.first("retry-after");
  if (!raw || !visible_ascii(*raw)) return std::nullopt;
  std::string_view v = *raw;
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  // from_chars takes no leading '+', so one is dropped here: " +120 " gives 120. A '-' still
  // fails, since the target is unsigned.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // A number too large for uint64 gives result_out_of_range, and "1.5" leaves `end` at the dot;
  // both yield nullopt.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return secs;
}

std::optional<std::string> request_id(const runtime::HttpHeaders& headers) {
  // x-request-id wins when readable; one with bytes outside visible ASCII falls through to
  // request-id.
  for (const char* name : {"x-request-id", "request-id"}) {
    const std::string* v = headers.first(name);
    if (v && visible_ascii(*v)) return *v;
  }
  return std::nullopt;
}

asio::awaitable<Result<HttpReply>> http_execute(std::string_view provider, runtime::HttpResponse response) {
  HttpReply reply;
  reply.status = response.status;
  reply.retry_after_secs = retry_after_secs(response.headers);
  reply.request_id = request_id(response.headers);
  auto body = co_await response.body.read_all(kMaxReplyBytes);
  if (!body.ok()) {
    runtime::HttpError error = std::move(body).error();
    // The error's decode flag picks Decode over Network, keeping the body reader's own message.
    if (error.decode) co_return fail(Error(Error::Decode{provider, std::move(error.message)}));
    co_return fail(Error(Error::Network{provider, std::move(error.message)}));
  }
  // Validity is checked first so a valid body is moved, not copied.
  reply.body = utf8_error(*body) ? utf8_lossy(*body) : std::move(*body);
  co_return reply;
}

void SseDecoder::append(std::string_view bytes) {
  // Drop consumed lines before growing, so the buffer stays about one chunk long.
  if (start > 0 && start >= buffer.size() / 2) {
    buffer.erase(0, start);
    // min keeps scanned from wrapping below zero if it lies behind start.
    scanned -= std::min(scanned, start);
    start = 0;
  }
  buffer.append(bytes);
}

std::string SseError::message() const {
  if (utf8) return utf8->message();
  return "an event of the stream is larger than the limit of " + std::to_string(kMaxEventBytes) + " bytes";
}

SseLines sse_read_lines(SseDecoder& d) {
  // Once the sentinel was seen, no further event is produced, even from buffered bytes.
  if (d.done) return std::optional<std::string>();
  for (;;) {
    const char* base = d.buffer.data();
    const std::size_t size = d.buffer.size();
    // Resumes the newline search after bytes already searched, so a long incomplete line is not
    // rescanned for every chunk.
    const std::size_t from = std::max(d.start, d.scanned);
    const void* nl = from < size ? std::memchr(base + from, '\n', size - from) : nullptr;
    if (!nl) {
      // Setting scanned to the buffer size makes the next call search only the bytes appended
      // after now.
      d.buffer.erase(0, d.start);  // only the incomplete line stays
      d.start = 0;
      d.scanned = d.buffer.size();
      // The size limit is applied to the incomplete line as well, before its newline arrives.
      if (d.buffer.size() > kMaxEventBytes) return fail(SseError{});
      return std::optional<std::string>();
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::string_view line(base + d.start, end - d.start);
    // start moves past the line before it is checked, so a line that fails is dropped and the next
    // call goes on after it.
    d.start = end + 1;
    d.scanned = d.start;
    // Checked here too, not only while the line is incomplete: the outcome must not depend on the split.
    if (line.size() > kMaxEventBytes) return fail(SseError{});
    if (auto error = utf8_error(line)) return fail(SseError{*error});
    // A blank line (LF or CRLF) ends an event; an empty event is skipped and the loop continues,
    // and the sentinel ends the stream.
    if (line.empty() || line == "\r") {
      if (auto event = sse_take_event(d)) return std::optional<std::string>(std::move(*event));
      if (d.done) return std::optional<std::string>();
      continue;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 4 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      // One space after the colon is dropped; data lines join with '\n', so "data: a" then
      // "data:b" give "a\nb".
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // The +1 counts the joining newline, which the event holds whenever its data is not empty.
      if (d.data.size() + value.size() + 1 > kMaxEventBytes) return fail(SseError{});
      if (!d.data.empty()) d.data.push_back('\n');
      d.data.append(value);
    }
    // Every other line (event, id, retry, comments, unknown fields) is ignored and dispatches nothing.
  }
}

std::optional<std::string> sse_take_event(SseDecoder& d) {
  std::string text = std::move(d.data);
  // Cleared after the move so the decoder's data is empty whatever the moved-from state was.
  d.data.clear();
  trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // The sentinel is compared after trimming, so surrounding whitespace still matches it.
  if (d.sentinel && text == *d.sentinel) {
    d.done = true;
    return std::nullopt;
  }
  return text;
}

// -- the stream pump

namespace {
// Above this many queued bytes the transfer pauses; it resumes once the reader has taken the queue below it.

std::size_t item_size(const StreamItem& item) { return item && *item ? (*item)->size() : 0; }

// Queues what one event gave. An error or the end finishes the stream, and so does the protocol's own end,
// after the item that came with it.
void queue_outcome(EventOutcome outcome, std::deque<StreamItem>& out, bool& ends) {
  // An error item or an empty optional (the end marker) is the last item: nothing is added after
  // it.
  if (outcome.item) {
    const bool last = !outcome.item->ok() || !**outcome.item;
    out.push_back(std::move(*outcome.item));
    if (last) {
      ends = true;
      return;
    }
  }
  if (outcome.ends) {
    // The handler's own end adds an end marker after its item, so readers see an item then the
    // end.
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
  // Outside a forked child the members are destroyed normally.
  if (!inherited()) return;
  // In a forked child: the timer and the waiting read belong to the parent's runtime.
  (void)stall_timer_.release();
  if (waiting_) runtime::leak(std::move(waiting_));
}

Error SsePump::from_parent_error() const {
  return Error::Network{provider_, "the stream was opened by the parent process of this fork and cannot be read here"};
}

std::shared_ptr<SsePump> SsePump::start(runtime::HttpBody body, std::unique_ptr<SseEventHandler> handler,
                                        std::string_view provider, std::optional<std::string_view> sentinel,
                                        std::optional<std::uint64_t> stall_limit_secs) {
  std::shared_ptr<SsePump> pump(
      new SsePump(std::move(body), std::move(handler), provider, sentinel, stall_limit_secs));
  // The pump is owned by a shared_ptr before the body is handed it, since the timer and
  // cancellation handlers reach it through weak_from_this.
  pump->body_.pump_into(pump);
  return pump;
}

void SsePump::decode_buffered(std::deque<StreamItem>& out, bool& ends) {
  // Decodes until no complete event is buffered or the stream has ended; a line error becomes one
  // Decode item that ends it.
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

void SsePump::publish(std::deque<StreamItem> produced, bool ends) {
  std::shared_ptr<Waiting> wake;
  {
    std::lock_guard lock(mutex_);
    for (auto& item : produced) {
      queued_bytes_ += item_size(item);
      items_.push_back(std::move(item));
    }
    if (ends) finished_ = true;
    // A waiting read is woken only when there is an item or the end; otherwise the stall timer is
    // re-armed.
    if (waiting_ && (!items_.empty() || finished_)) {
      wake = std::move(waiting_);
      if (stall_timer_) stall_timer_->cancel();
    } else if (waiting_) {
      arm_stall_locked();  // bytes arrived: the stream is not stalled, however little they held
    }
  }
  // Completed outside the lock, so a handler that reads again can take mutex_ without deadlock.
  if (wake) wake->done.complete({});
}

runtime::BodySink::Flow SsePump::on_bytes(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || decoding_done_) return Flow::Stop;
    // A held chunk is not appended and returns Held; take_locked sees held_ and asks the body to
    // resume.
    if (queued_bytes_ >= limits::kStreamHoldAboveBytes) {
      held_ = true;
      return Flow::Held;
    }
  }
  sse_.append(bytes);
  std::deque<StreamItem> produced;
  bool ends = false;
  decode_buffered(produced, ends);
  decoding_done_ = ends;
  publish(std::move(produced), ends);
  return Flow::Taken;
}

void SsePump::on_end() {
  if (decoding_done_) return;
  std::deque<StreamItem> produced;
  bool ends = false;
  // Data lines whose closing blank line never came still form an event.
  if (auto data = sse_take_event(sse_)) queue_outcome(handler_->on_event(*data), produced, ends);
  if (!ends && sse_.done) {
    produced.emplace_back(std::optional<std::string>());
    ends = true;
  }
  // An end with neither the handler's end nor the sentinel means the body was cut short.
  if (!ends) produced.emplace_back(fail(Error(Error::StreamTruncated{provider_})));
  decoding_done_ = true;
  publish(std::move(produced), true);
}

void SsePump::on_failure(const runtime::HttpError& error) {
  if (decoding_done_) return;
  decoding_done_ = true;
  std::deque<StreamItem> produced;
  produced.emplace_back(error.decode ? fail(Error(Error::Decode{provider_, error.message}))
                                     : fail(Error(Error::Network{provider_, error.message})));
  publish(std::move(produced), true);
}

std::optional<StreamItem> SsePump::take_locked(bool& resume) {
  if (items_.empty()) {
    // After the end every read gets another end marker.
    if (finished_) return StreamItem(std::optional<std::string>());
    return std::nullopt;
  }
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  queued_bytes_ -= item_size(item);
  // Resumes once, on the read that takes the queue below the limit while held.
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
  // Without a limit no timer is ever made or armed.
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
      // A timer that fires for an earlier read, after a newer read began waiting, or after the end
      // does nothing.
      if (!self->waiting_ || self->waiting_ != waiting.lock() || self->finished_) return;
      self->items_.emplace_back(fail(Error(Error::StreamStalled{self->provider_, *self->stall_limit_secs_})));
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
        // Items may have come between try_next and here, so the read completes at once instead of
        // waiting.
        if (!items_.empty() || finished_) {
          waiting->done.complete({});
          return;
        }
        if (stall_limit_secs_ && *stall_limit_secs_ == 0) {
          // A limit of zero stalls as soon as nothing is ready.
          items_.emplace_back(fail(Error(Error::StreamStalled{provider_, 0})));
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
            mine->done.complete(asio::error::operation_aborted);
          });
        }
      },
      token);
}

asio::awaitable<StreamItem> SsePump::next() {
  for (;;) {
    // After a wake the loop tries again; a cancelled wait completes with operation_aborted, which
    // use_awaitable raises out of next.
    if (auto item = try_next()) co_return std::move(*item);
    co_await async_wait(asio::use_awaitable);
  }
}

}  // namespace norvane
