#pragma once
// The process's fork generation. A child made by fork() inherits the parent's memory, descriptors and locks but
// only the thread that forked: the runtime's workers are gone, a lock one of them held stays held for ever, and
// every descriptor (the reactor's epoll set, pooled connections) is shared with the parent. So what the runtime
// makes carries the generation it was made in, and a child makes its own on first use and leaves what it
// inherited alone: never destroyed, never locked, never driven.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace norvane {

// The library's one registration with the C library's fork handlers (fork.cpp) runs these hooks: whatever must
// not be inherited held or half changed (a lock, a table a lock guards) or must start over in a child registers
// here, so that `git grep on_fork` lists every participant. `prepare` runs in the parent before the fork, in
// the reverse of the order of registration; `in_parent` and `in_child` after it, in that order. Any may be
// null. A hook in the child runs before fork() returns there, on the only thread the child has; the child may
// exec without returning to us, so it keeps to what is safe there. Register while the library is loaded (a
// namespace-scope initialiser), before any thread of ours exists; false when the registry is full.
struct ForkHooks {
  void (*prepare)() = nullptr;
  void (*in_parent)() = nullptr;
  void (*in_child)() = nullptr;
};
bool on_fork(ForkHooks hooks) noexcept;

namespace fork_state {
// Bumped in the child before any hook of the registry runs (fork.cpp).
extern std::atomic<std::uint64_t> generation;
}  // namespace fork_state

inline std::uint64_t fork_generation() noexcept {
  return fork_state::generation.load(std::memory_order_relaxed);
}
// True for a thing made in `generation` when this process is a child forked since.
inline bool inherited(std::uint64_t generation) noexcept { return generation != fork_generation(); }

// What every object that must not cross a fork carries: the generation it was made in (`git grep ForkStamp`
// lists them, PerGeneration's values among them). In a child such an object is the parent's: it is never
// driven, locked or destroyed there, and a new one takes over where one is needed.
class ForkStamp {
 public:
  ForkStamp() noexcept : generation_(fork_generation()) {}
  bool inherited() const noexcept { return norvane::inherited(generation_); }

 private:
  std::uint64_t generation_;
};

// Sockets a forked child must not keep, those of pooled connections: while the child holds a copy, a connection
// the parent closes stays open at the peer. Marked once opened (close_in_children), and the mark taken off just
// before the descriptor is closed (forget_before_close), so a child never closes a number that has come to name
// something else; a child closes its copies of the marked ones as it starts, each only if the number still
// names the socket that was marked. Up to limits::kForkTrackedSockets are tracked at a time; the copies of any
// more stay open in the child.
void close_in_children(int fd) noexcept;
void forget_before_close(int fd) noexcept;

// Keeps `p` alive for the rest of the process: an inherited object must not run its destructor.
template <class T>
void leak(std::shared_ptr<T> p) noexcept {
  if (p) (void)new std::shared_ptr<T>(std::move(p));
}

// One value per fork generation, reached without a lock. The first use in a child replaces the inherited
// value with one made by `make(inherited value or nullptr)`; the inherited one is never destroyed. Concurrent
// first uses may each make a value; one wins and the others are destroyed unused.
template <class T>
class PerGeneration {
 public:
  PerGeneration() = default;
  explicit PerGeneration(T value) : node_(new Node{ForkStamp(), std::move(value)}) {}
  PerGeneration(const PerGeneration&) = delete;
  PerGeneration& operator=(const PerGeneration&) = delete;
  ~PerGeneration() {
    Node* node = node_.load(std::memory_order_acquire);
    if (node && !node->made.inherited()) delete node;
  }

  // `replaced(old)` runs once per replacement, by the thread that made the winning value.
  template <class Make, class Replaced>
  T& get(Make&& make, Replaced&& replaced) {
    Node* node = node_.load(std::memory_order_acquire);
    if (node && !node->made.inherited()) [[likely]] return node->value;
    auto* fresh = new Node{ForkStamp(), make(node ? &node->value : nullptr)};
    if (node_.compare_exchange_strong(node, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (node) replaced(node->value);  // and `node` is left to leak: it belongs to the parent
      return fresh->value;
    }
    delete fresh;  // another thread of this generation was first
    return node->value;
  }
  template <class Make>
  T& get(Make&& make) {
    return get(std::forward<Make>(make), [](T&) {});
  }

 private:
  struct Node {
    ForkStamp made;
    T value;
  };
  std::atomic<Node*> node_{nullptr};
};

}  // namespace norvane
