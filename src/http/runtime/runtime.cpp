#include "http/runtime/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "base/limits.hpp"
#include "base/fork.hpp"

namespace norvane::runtime {
namespace {

thread_local bool is_worker = false;

struct Runtime {
  ForkStamp made;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  // The block_on contexts of threads that have ended, for the next threads that need one (see CallerContext).
  std::mutex idle_callers_mutex;
  std::vector<asio::io_context*> idle_callers;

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

  asio::io_context* take_caller_context() {
    {
      std::lock_guard lock(idle_callers_mutex);
      if (!idle_callers.empty()) {
        asio::io_context* context = idle_callers.back();
        idle_callers.pop_back();
        return context;
      }
    }
    // One thread runs it at a time, so its scheduler needs no locking hint beyond "one thread".
    return new asio::io_context(1);
  }

  void give_back_caller_context(asio::io_context* context) {
    std::lock_guard lock(idle_callers_mutex);
    idle_callers.push_back(context);
  }
};

// No function-local static: a child forked while another thread was making it would wait for ever on the
// guard of its initialisation.
constinit std::atomic<Runtime*> current{nullptr};

Runtime& the_runtime() {
  Runtime* runtime = current.load(std::memory_order_acquire);
  if (runtime && !runtime->made.inherited()) [[likely]] return *runtime;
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

// The calling thread's executor for block_on. It is never destroyed: a worker that finishes something for the
// thread defers it to this context and may still be inside the context's scheduler when the thread has
// resumed, returned from its call and ended. An ending thread gives its context back to the runtime, and the
// next thread that needs one takes it over, with whatever it still holds (the cancelled wait of a socket watch
// handed off), which that thread's next call runs as the ended thread's own would have. A forked child's thread
// finds the one it had in the parent, whose reactor the parent's thread still uses: it is left as it is.
struct CallerContext {
  ForkStamp made;  // of `context`
  asio::io_context* context = nullptr;
  ~CallerContext() {
    if (context && !made.inherited()) the_runtime().give_back_caller_context(context);
  }
};
thread_local CallerContext caller;

}  // namespace

asio::io_context& io_context() { return the_runtime().context; }
bool on_worker_thread() noexcept { return is_worker; }

asio::io_context& caller_context() {
  if (!caller.context || caller.made.inherited()) {
    caller.context = the_runtime().take_caller_context();
    caller.made.renew();
  }
  return *caller.context;
}

asio::io_context* running_caller_context() noexcept {
  if (!caller.context || caller.made.inherited()) return nullptr;
  return caller.context->get_executor().running_in_this_thread() ? caller.context : nullptr;
}

Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) noexcept {
  constexpr auto kFar = std::chrono::duration_cast<Clock::duration>(limits::kMaxDeadlineAhead);
  if (d <= Clock::duration::zero()) return now;
  if (d > kFar) d = kFar;
  if (now.time_since_epoch() > Clock::duration::max() - d) return Clock::time_point::max();
  return now + d;
}

std::chrono::milliseconds millis_from_secs(std::uint64_t secs) noexcept {
  constexpr auto kFarSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limits::kMaxDeadlineAhead).count());
  if (secs >= kFarSecs) return limits::kMaxDeadlineAhead;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

}  // namespace norvane::runtime
