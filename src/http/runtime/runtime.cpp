#include "http/runtime/runtime.hpp"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/limits.hpp"
#include "base/fork.hpp"

namespace norvane::runtime {
namespace {

thread_local bool is_worker = false;

// Makes the reactor of `context` (an epoll set, an eventfd, a timerfd: asio makes it with the context's first
// descriptor or timer), here where a failure can be returned, rather than lazily inside whatever first needs it:
// a socket watch made inside curl's socket callback, inside an operation's initiation, where nothing may throw.
std::error_code make_reactor(asio::io_context& context) noexcept {
  try {
    asio::posix::stream_descriptor probe(context);
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::io_error);
  }
}

struct Runtime {
  ForkStamp made;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  // What the runtime needs of the system, each made once and, while it cannot be, tried again when next needed.
  std::mutex starting;                      // guards the two below and the making of each
  std::size_t workers = 0;                  // started
  std::atomic<bool> all_workers{false};     // every worker started
  std::atomic<bool> watching{false};        // the reactor made

  // Starts the workers still missing; false when not one runs.
  bool start() noexcept {
    if (all_workers.load(std::memory_order_acquire)) [[likely]] return true;
    std::lock_guard lock(starting);
    while (workers < limits::kRuntimeWorkers) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {
        break;  // no thread to be had now (or no memory): the next use tries again
      }
      ++workers;
    }
    if (workers == limits::kRuntimeWorkers) all_workers.store(true, std::memory_order_release);
    return workers > 0;
  }

  std::error_code make_reactor_once() noexcept {
    if (watching.load(std::memory_order_acquire)) [[likely]] return {};
    std::lock_guard lock(starting);
    if (watching.load(std::memory_order_relaxed)) return {};
    const std::error_code failed = make_reactor(context);
    if (!failed) watching.store(true, std::memory_order_release);
    return failed;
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
  if (runtime && !runtime->made.inherited()) [[likely]] return *runtime;
  // First use in this process, or in a forked child: the inherited runtime has no workers left and shares its
  // reactor with the parent, so it is left as it is (never freed, see the header) and a new one takes over.
  auto* fresh = new Runtime();
  if (current.compare_exchange_strong(runtime, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    // Both may fail for want of a thread or a descriptor; each is tried again by the next use that needs it.
    fresh->start();
    (void)fresh->make_reactor_once();
    return *fresh;
  }
  delete fresh;  // another thread was first; this one never ran
  return *runtime;
}

// A thread's block_on context. Shared (CallerShare, aliasing this object) by the thread's holder below and by the
// work in flight that refers to it from elsewhere: a completion being deferred to it by another thread (which may
// still be inside the context's scheduler when the thread has resumed, returned from its call and ended), a
// socket watch in its reactor, a transfer whose sockets it watches. The last of them to let go destroys it: the
// thread itself as it ends, at once; anyone else through the shared runtime, so that it is never destroyed
// inside a step of a multi handle or a curl callback (destroying it destroys the handlers it still holds).
// One made by the parent of a forked child is never destroyed in the child.
struct CallerContext {
  ForkStamp made;
  asio::io_context context{1};  // one thread runs it at a time
  bool watching = false;        // its reactor is made; set on its own thread only
};

// The context whose last share the thread letting go of it is its own, as it ends: destroyed there at once.
thread_local CallerContext* ending_here = nullptr;

void release(CallerContext* caller) noexcept {
  if (caller->made.inherited()) return;  // the parent's: left as it is
  if (caller == ending_here) {
    delete caller;
    return;
  }
  try {
    Runtime& runtime = the_runtime();
    if (runtime.start()) {
      asio::post(runtime.context, [caller] { delete caller; });
      return;
    }
  } catch (...) {
  }
  // No runtime to destroy it on (no thread, no memory to be had): it is left, which is safe.
}

bool on_main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

// The main thread's share as that thread ends (the process exits): kept for good, reachable from here.
constinit std::shared_ptr<CallerContext>* kept_at_exit = nullptr;

// The calling thread's share of its block_on context, made on its first call. A forked child's thread finds the
// one it had in the parent, whose reactor the parent's thread still uses: it is left as it is and a new one
// made. The main thread's is never destroyed: it ends only as the process exits, when daemon threads may still
// be calling, and nothing is destroyed under them.
struct CallerHolder {
  std::shared_ptr<CallerContext> share;
  ~CallerHolder() {
    if (!share) return;
    if (on_main_thread()) {
      kept_at_exit = new (std::nothrow) std::shared_ptr<CallerContext>(std::move(share));
      return;
    }
    ending_here = share.get();
    share.reset();
    ending_here = nullptr;
  }
};
thread_local CallerHolder caller;

CallerContext* own_caller_context() {
  CallerContext* current_one = caller.share.get();
  if (current_one && !current_one->made.inherited()) [[likely]] return current_one;
  if (current_one) leak(std::move(caller.share));  // the parent's, in a forked child
  caller.share = std::shared_ptr<CallerContext>(new CallerContext(), &release);
  return caller.share.get();
}

}  // namespace

asio::io_context& io_context() {
  Runtime& runtime = the_runtime();
  if (!runtime.start()) [[unlikely]]
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "could not start the runtime's threads");
  return runtime.context;
}

asio::io_context::executor_type executor() noexcept {
  Runtime& runtime = the_runtime();
  runtime.start();
  return runtime.context.get_executor();
}

bool on_worker_thread() noexcept { return is_worker; }

asio::io_context& caller_context() { return own_caller_context()->context; }

asio::io_context* running_caller_context() noexcept {
  CallerContext* own = caller.share.get();
  if (!own || !own->watching || own->made.inherited()) return nullptr;
  return own->context.get_executor().running_in_this_thread() ? &own->context : nullptr;
}

namespace detail {

CallerShare share_if_caller(const asio::execution_context& context) noexcept {
  const std::shared_ptr<CallerContext>& own = caller.share;
  if (!own || static_cast<const asio::execution_context*>(&own->context) != &context) return {};
  return CallerShare(own, &own->context);
}

CallerReady ready_caller_context() noexcept {
  CallerContext* own = nullptr;
  try {
    own = own_caller_context();
  } catch (...) {
    return {};
  }
  if (!own->watching) [[unlikely]]
    own->watching = !make_reactor(own->context);
  return {&own->context, own->watching};
}

std::error_code ready_for_transfers() noexcept {
  try {
    Runtime& runtime = the_runtime();
    if (!runtime.start()) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return runtime.make_reactor_once();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::io_error);
  }
}

bool shared_runtime_ready() noexcept { return !ready_for_transfers(); }

}  // namespace detail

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
