#pragma once
// A log sink that records every event for as long as it lives, then puts back the sink it replaced.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace norvane::testing {

class CapturingSink {
 public:
  CapturingSink()
      : state_(std::make_shared<State>()), previous_(log::set_sink([state = state_](const log::Event& e) {
          std::lock_guard lock(state->mutex);
          state->events.push_back(e);
        })) {}
  ~CapturingSink() { log::set_sink(std::move(previous_)); }
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  std::vector<log::Event> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<log::Event> events;
  };
  std::shared_ptr<State> state_;
  log::Sink previous_;
};

}  // namespace norvane::testing
