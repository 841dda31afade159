#include "base/fork.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "base/limits.hpp"

namespace norvane {

namespace fork_state {
constinit std::atomic<std::uint64_t> generation{0};
}  // namespace fork_state

namespace {

// Open addressing keyed by the descriptor's number, which the kernel hands out from the lowest free one, so a
// descriptor nearly always lands in its own slot. A slot holds (fd + 1) << 32 with the low 32 bits of the
// descriptor's inode beside it, so that a child never closes a number that has come to name something else;
// zero is free.
constexpr std::size_t kTracked = limits::kForkTrackedSockets;
constinit std::array<std::atomic<std::uint64_t>, kTracked> tracked{};

std::uint64_t inode_bits(const struct stat& st) noexcept { return static_cast<std::uint32_t>(st.st_ino); }
std::uint64_t fd_bits(int fd) noexcept { return (static_cast<std::uint64_t>(fd) + 1) << 32; }
std::atomic<std::uint64_t>& slot_at(int fd, std::size_t i) noexcept {
  return tracked[(static_cast<std::size_t>(fd) + i) % kTracked];
}

// Runs in the child, on the thread that forked, before fork() returns there. The child may exec without ever
// returning to us, so only atomics and async-signal-safe calls.
void after_fork_in_child() {
  fork_state::generation.fetch_add(1, std::memory_order_relaxed);
  for (auto& slot : tracked) {
    std::uint64_t held = slot.exchange(0, std::memory_order_relaxed);
    if (!held) continue;
    int fd = static_cast<int>((held >> 32) - 1);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && inode_bits(st) == (held & 0xffffffffu)) ::close(fd);
  }
}

// The registry: filled while the library is loaded, read at each fork. The count is published after its entry.
constexpr std::size_t kMaxForkHooks = limits::kMaxForkHooks;
constinit std::array<ForkHooks, kMaxForkHooks> hooks{};
constinit std::atomic<std::size_t> hook_count{0};

void run_prepare() {
  for (std::size_t i = hook_count.load(std::memory_order_acquire); i-- > 0;)
    if (hooks[i].prepare) hooks[i].prepare();
}
void run_in_parent() {
  const std::size_t n = hook_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (hooks[i].in_parent) hooks[i].in_parent();
}
void run_in_child() {
  after_fork_in_child();  // first, so that every hook already sees the child's generation
  const std::size_t n = hook_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (hooks[i].in_child) hooks[i].in_child();
}

// The one registration, made as the library loads. Hooks join the registry as their own files load, before or
// after it, and always before any thread of ours exists, so before any fork that runs them.
[[maybe_unused]] const bool installed = pthread_atfork(&run_prepare, &run_in_parent, &run_in_child) == 0;

}  // namespace

bool on_fork(ForkHooks added) noexcept {
  // Registrations come from initialisers as the library loads, one thread at a time.
  const std::size_t at = hook_count.load(std::memory_order_relaxed);
  if (at == kMaxForkHooks) return false;
  hooks[at] = added;
  hook_count.store(at + 1, std::memory_order_release);
  return true;
}

void close_in_children(int fd) noexcept {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const std::uint64_t value = fd_bits(fd) | inode_bits(st);
  for (std::size_t i = 0; i < kTracked; ++i) {
    auto& slot = slot_at(fd, i);
    std::uint64_t seen = slot.load(std::memory_order_relaxed);
    if ((seen & ~std::uint64_t{0xffffffffu}) == fd_bits(fd)) {
      slot.store(value, std::memory_order_relaxed);  // a stale mark of the same number: now this descriptor's
      return;
    }
    if (seen == 0 && slot.compare_exchange_strong(seen, value, std::memory_order_relaxed)) return;
  }
}

void forget_before_close(int fd) noexcept {
  if (fd < 0) return;
  for (std::size_t i = 0; i < kTracked; ++i) {
    auto& slot = slot_at(fd, i);
    std::uint64_t seen = slot.load(std::memory_order_relaxed);
    if ((seen & ~std::uint64_t{0xffffffffu}) == fd_bits(fd) &&
        slot.compare_exchange_strong(seen, 0, std::memory_order_relaxed))
      return;
  }
}

}  // namespace norvane
