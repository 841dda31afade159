#include "roster/registry/interning.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/fork.hpp"

namespace norvane::registry {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::mutex lock;
  // Set elements never move, so views of them stay valid as the set grows.
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: interned views outlive every static destructor
  return *t;
}

// A fork while another thread inserts must not leave the child with the lock held for ever, or with the set
// half changed: the lock is taken around the fork. Nothing is waited for while it is held.
[[maybe_unused]] const bool registered = on_fork({.prepare = [] { table().lock.lock(); },
                                                           .in_parent = [] { table().lock.unlock(); },
                                                           .in_child = [] { table().lock.unlock(); }});

}  // namespace

std::string_view intern(std::string_view text) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (auto it = t.texts.find(text); it != t.texts.end()) return *it;
  return *t.texts.emplace(text).first;
}

}  // namespace norvane::registry
