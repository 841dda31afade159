#include "base/log.hpp"

#include <atomic>
#include <mutex>

#include "base/fork.hpp"
#include "base/secrets.hpp"

namespace norvane::log {
namespace {

std::mutex sink_mutex;
Sink& installed_sink() {
  static Sink* sink = new Sink();  // never freed: events may be emitted during process exit
  return *sink;
}
std::atomic<bool> sink_present{false};

// A fork while another thread copies the sink must not leave the child with the lock held for ever, or with a
// sink half assigned: the lock is taken around the fork. Nothing is waited for while it is held.
[[maybe_unused]] const bool registered = on_fork({.prepare = [] { sink_mutex.lock(); },
                                                           .in_parent = [] { sink_mutex.unlock(); },
                                                           .in_child = [] { sink_mutex.unlock(); }});

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  Sink previous = std::move(installed_sink());
  sink_present.store(static_cast<bool>(sink), std::memory_order_release);
  installed_sink() = std::move(sink);
  return previous;
}

bool enabled() noexcept { return sink_present.load(std::memory_order_acquire); }

void emit(Event event) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink();
  }
  if (!sink) return;
  // Events quote errors: no secret the process holds reaches a sink.
  secrets::redact(event.message);
  for (auto& f : event.fields) secrets::redact(f.value);
  sink(event);
}

}  // namespace norvane::log
