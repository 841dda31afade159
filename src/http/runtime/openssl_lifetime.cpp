// OpenSSL initialised as the library loads, without its exit-time cleanup, and the gate that keeps our work out
// of OpenSSL once a cleanup that another caller registered has begun.
#include "http/runtime/openssl_lifetime.hpp"

#include <atomic>

#include <openssl/crypto.h>

#include "base/fork.hpp"

namespace norvane::runtime::openssl {

namespace {

// Threads of this process inside a Use, and whether OpenSSL's cleanup has begun.
std::atomic<int> users{0};
std::atomic<bool> shut{false};
// How deep this thread is in Uses: one inside passes again, so a section nested in another (a store freed
// while a client is built) never waits for itself.
thread_local int depth = 0;

// OpenSSL's first step in its cleanup, on the thread that runs it (the one in exit, for the atexit cleanup):
// from now on no Use enters, and the cleanup goes on once the ones inside have left. A section takes no lock
// that a thread kept out could hold (they are kept out before taking any), so each leaves.
void close_gate() {
  shut.store(true, std::memory_order_seq_cst);
  const int mine = depth;
  for (int inside = users.load(std::memory_order_seq_cst); inside != mine;
       inside = users.load(std::memory_order_seq_cst))
    users.wait(inside, std::memory_order_seq_cst);
}

bool initialise() noexcept {
  // The first initialisation decides whether OpenSSL registers its cleanup with atexit; a later one cannot
  // undo it. Either way the handler runs only if that cleanup ever does.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 && OPENSSL_atexit(&close_gate) == 1;
}

const bool initialised_at_load = initialise();

// A child has only the thread that forked: the sections the parent's other threads were in are not its own.
[[maybe_unused]] const bool registered =
    on_fork({.in_child = [] { users.store(depth, std::memory_order_relaxed); }});

}  // namespace

Use::Use() noexcept {
  if (depth > 0) {
    ++depth;
    entered_ = true;
    return;
  }
  users.fetch_add(1, std::memory_order_seq_cst);
  if (shut.load(std::memory_order_seq_cst)) [[unlikely]] {
    users.fetch_sub(1, std::memory_order_seq_cst);
    users.notify_all();
    return;
  }
  depth = 1;
  entered_ = true;
}

Use::~Use() {
  if (!entered_ || --depth > 0) return;
  users.fetch_sub(1, std::memory_order_seq_cst);
  if (shut.load(std::memory_order_seq_cst)) [[unlikely]]
    users.notify_all();
}

bool initialised() noexcept { return initialised_at_load; }

}  // namespace norvane::runtime::openssl
