#pragma once
// One open stream shared between its Python handle and every read in flight on it. The mutex serves reads one
// at a time, in the order they asked, each holding it for the whole read of one chunk; the pump decodes
// ahead of them, so a read that finds a chunk ready takes it at once.
#include <cstdint>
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

  runtime::AsyncMutex mutex;

 private:
  OpenedStream stream_;  // guarded by `mutex`
  // In a process forked from the one that opened it, every read fails at once: the stream is the parent's.
  const ForkStamp made_;
};

}  // namespace norvane
