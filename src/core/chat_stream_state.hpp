#pragma once
// One open stream shared between its Python handle and every read in flight on it. The mutex serves reads one
// at a time, in the order they asked, each holding it for the whole read of one chunk; the pump decodes
// ahead of them, so a read that finds a chunk ready takes it at once.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/failover.hpp"
#include "http/runtime/async_mutex.hpp"
#include "base/fork.hpp"

namespace norvane {

class ChatStreamState {
 public:
  explicit ChatStreamState(OpenedStream opened) : stream_(std::move(opened)) {}

  // The next item. Hold `mutex` while it runs.
  asio::awaitable<StreamItem> read() {
    if (made_.inherited()) co_return fail(stream_.pump->from_parent_error());
    if (auto first = std::exchange(stream_.first, std::nullopt)) co_return std::move(*first);
    co_return co_await stream_.pump->next();
  }
  // Puts an item a read took back in front of the stream, for the next read. Hold `mutex`, the same hold
  // under which the item was read, so that no later read has overtaken it.
  void unread(StreamItem item) { stream_.first = std::move(item); }
  // The next item if one is ready now and no other read is under way; nothing otherwise.
  std::optional<StreamItem> try_read() {
    if (made_.inherited()) return StreamItem(fail(stream_.pump->from_parent_error()));
    auto guard = mutex.try_lock();
    if (!guard) return std::nullopt;
    if (auto first = std::exchange(stream_.first, std::nullopt)) return first;
    return stream_.pump->try_next();
  }

  // A read that holds its chunk until its reader takes it (an event loop) hears of every read that comes
  // meanwhile, so that it can decide to give way (bindings/python/src/async_bridge.hpp). With `mutex` held:
  // `came` runs, on the coming read's thread, for each read that queues from now until stop_hearing(). True
  // when reads are queued already.
  bool hear_reads(std::function<void()> came) {
    {
      std::lock_guard lock(hearing_mutex_);
      hearing_ = std::move(came);
    }
    return mutex.has_waiters();
  }
  void stop_hearing() {
    std::function<void()> forgotten;  // destroyed outside the lock
    std::lock_guard lock(hearing_mutex_);
    forgotten = std::exchange(hearing_, {});
  }
  // A read has queued (json_read_chunk): the holder that hears reads is told.
  void read_came() {
    if (made_.inherited()) return;  // the lock may have been held by a thread the child does not have
    std::function<void()> tell;
    {
      std::lock_guard lock(hearing_mutex_);
      tell = hearing_;
    }
    if (tell) tell();
  }

  runtime::AsyncMutex mutex;

 private:
  OpenedStream stream_;  // guarded by `mutex`
  std::mutex hearing_mutex_;
  std::function<void()> hearing_;
  // In a process forked from the one that opened it, every read fails at once: the stream is the parent's.
  const ForkStamp made_;
};

}  // namespace norvane
