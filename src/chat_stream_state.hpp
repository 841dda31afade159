#pragma once
// One open stream shared between its Python handle and every read in flight on it. The mutex serves reads one
// at a time, in the order they asked, each holding it for the whole read of one chunk.
#include <utility>

#include "failover.hpp"
#include "runtime/async_mutex.hpp"

namespace norvane {

class ChatStreamState {
 public:
  explicit ChatStreamState(OpenedStream opened) : stream(std::move(opened)) {}

  runtime::AsyncMutex mutex;
  OpenedStream stream;  // guarded by `mutex`
};

}  // namespace norvane
