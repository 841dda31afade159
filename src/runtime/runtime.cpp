#include "runtime/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "limits.hpp"
#include "runtime/fork.hpp"

namespace norvane::runtime {
namespace {

thread_local bool is_worker = false;

struct Runtime {
  std::uint64_t generation = fork_generation();
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  void start() {
    for (std::size_t i = 0; i < limits::kRuntimeWorkers; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    is_worker = true;
    for (;;) {
      try {
        context.run();
        return;
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): let the unwind through
      } catch (...) {
        // A handler that throws is a bug; keep the worker serving the others rather than losing it.
      }
    }
  }
};

// No function-local static: a child forked while another thread was making it would wait for ever on the
// guard of its initialisation.
constinit std::atomic<Runtime*> current{nullptr};

Runtime& the_runtime() {
  Runtime* runtime = current.load(std::memory_order_acquire);
  if (runtime && !inherited(runtime->generation)) [[likely]] return *runtime;
  // First use in this process, or in a forked child: the inherited runtime has no workers left and shares its
  // reactor with the parent, so it is left as it is (never freed, see the header) and a new one takes over.
  auto* fresh = new Runtime();
  if (current.compare_exchange_strong(runtime, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    fresh->start();
    return *fresh;
  }
  delete fresh;  // another thread was first; this one never ran
  return *runtime;
}

// The calling thread's executor for block_on. A forked child's thread finds the one it had in the parent,
// whose reactor (epoll set and timer descriptor) the parent's thread still uses: it is left as it is.
struct CallerContext {
  std::uint64_t generation = 0;
  asio::io_context* context = nullptr;
  ~CallerContext() {
    if (context && !inherited(generation)) delete context;
  }
};
thread_local CallerContext caller;

}  // namespace

asio::io_context& io_context() { return the_runtime().context; }
bool on_worker_thread() noexcept { return is_worker; }

asio::io_context& caller_context() {
  if (!caller.context || inherited(caller.generation)) {
    // One thread runs it, so its scheduler needs no locking hint beyond "one thread".
    caller.context = new asio::io_context(1);
    caller.generation = fork_generation();
  }
  return *caller.context;
}

asio::io_context* running_caller_context() noexcept {
  if (!caller.context || inherited(caller.generation)) return nullptr;
  return caller.context->get_executor().running_in_this_thread() ? caller.context : nullptr;
}

Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) noexcept {
  using namespace std::chrono;
  constexpr auto kFar = duration_cast<Clock::duration>(hours(24 * 365 * 30));
  if (d <= Clock::duration::zero()) return now;
  if (d > kFar) d = kFar;
  if (now.time_since_epoch() > Clock::duration::max() - d) return Clock::time_point::max();
  return now + d;
}

std::chrono::milliseconds millis_from_secs(std::uint64_t secs) noexcept {
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / 1000;
  return std::chrono::milliseconds(secs > kMax ? std::numeric_limits<Rep>::max() : static_cast<Rep>(secs) * 1000);
}

}  // namespace norvane::runtime
