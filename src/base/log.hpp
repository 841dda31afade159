#pragma once
// Structured log events: (level, target, message, named fields). The sink is pluggable; the default sink
// discards, and building an event costs nothing while no sink listens.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` process-wide (an empty function removes it) and returns the previous one.
Sink set_sink(Sink sink);
// True when a sink is installed; check this before building an event's fields.
bool enabled() noexcept;
// Delivers the event to the installed sink, if any, its message and field values without the secrets the
// process holds (secrets.hpp).
void emit(Event event);

// Builds and emits an event only when a sink listens. Fields are (name, value) pairs whose values convert to
// std::string.
template <class... Pairs>
void event(Level level, std::string_view target, std::string_view message, Pairs&&... fields) {
  if (!enabled()) return;
  Event e{level, std::string(target), std::string(message), {}};
  e.fields.reserve(sizeof...(fields));
  (e.fields.push_back(Field{std::string(fields.first), std::string(std::forward<Pairs>(fields).second)}), ...);
  emit(std::move(e));
}

template <class... Pairs>
void info(std::string_view target, std::string_view message, Pairs&&... fields) {
  event(Level::Info, target, message, std::forward<Pairs>(fields)...);
}
template <class... Pairs>
void warn(std::string_view target, std::string_view message, Pairs&&... fields) {
  event(Level::Warn, target, message, std::forward<Pairs>(fields)...);
}

}  // namespace norvane::log
