#include "http/runtime/runtime.hpp"

#include <cxxabi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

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

struct CallerContext;

struct Runtime {
  Runtime() { idle_callers.reserve(limits::kIdleCallerContexts); }

  ForkStamp made;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  // The caller contexts lent to blocking calls (below): those kept for the next calls, and how many exist.
  std::mutex lending;                          // guards `idle_callers`; held across a fork (hold_idle_across_fork)
  std::vector<CallerContext*> idle_callers;    // at most kIdleCallerContexts, room reserved
  std::atomic<std::size_t> callers{0};         // made and not yet destroyed: lent, idle, held by work in flight,
                                               // or waiting in `unsettled`
  // Contexts whose last share went while no worker could be started to settle them: settled by the next loan.
  std::atomic<CallerContext*> unsettled{nullptr};

  std::shared_ptr<CallerContext> lend_caller(bool beyond_the_limit);
  void settle_caller(CallerContext* caller);
  void destroy_caller(CallerContext* caller) noexcept;
  void leave_unsettled(CallerContext* caller) noexcept;
  void settle_left_over();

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

void give_back_inherited_idle();

Runtime& the_runtime() {
  Runtime* runtime = current.load(std::memory_order_acquire);
  if (runtime && !runtime->made.inherited()) [[likely]] return *runtime;
  // First use in this process, or in a forked child: the inherited runtime has no workers left and shares its
  // reactor with the parent, so it is left as it is (never freed, see the header) and a new one takes over.
  auto* fresh = new Runtime();
  if (current.compare_exchange_strong(runtime, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    give_back_inherited_idle();  // first, so that the new reactor can have their numbers
    // Both may fail for want of a thread or a descriptor; each is tried again by the next use that needs it.
    fresh->start();
    (void)fresh->make_reactor_once();
    return *fresh;
  }
  delete fresh;  // another thread was first; this one never ran
  return *runtime;
}

// A caller context: the io_context a blocking call runs in, lent by the runtime to one call at a time. Shared
// (CallerShare, through its base) by the call's loan and by the work in flight that refers to it from elsewhere:
// a completion being deferred to it by another thread (which may still be inside the context's scheduler when the
// calling thread has resumed and returned), a socket watch in its reactor, a transfer whose sockets it watches.
// The last of them to let go settles it (Runtime::settle_caller): the loan's own thread as the call returns, at
// once; anyone else through the shared runtime, so that it is never settled inside a step of a multi handle or a
// curl callback (settling may destroy it, and with it the handlers it still holds). One made by the parent of a
// forked child is never lent, settled or destroyed in the child.
struct CallerContext : asio::io_context {
  explicit CallerContext(Runtime& by) : asio::io_context(1), owner(by) {}  // one thread runs it at a time
  ForkStamp made;
  Runtime& owner;
  bool watching = false;  // its reactor is made; set by the thread it is lent to
  CallerContext* next_unsettled = nullptr;  // its successor in Runtime::unsettled
  // Its call was unwound before it finished (its thread ended under it): what it holds may refer to that call's
  // frames, so nothing of it is run again and it goes once its last share does. Set by the thread it was lent to,
  // before that thread lets go of its share.
  bool abandoned = false;
};

// The loan of the blocking call running on this thread.
thread_local detail::CallerLoan* loan_here = nullptr;
// The context whose last share is being let go on this thread as its loan ends: settled by the loan, right after.
thread_local CallerContext* returning_here = nullptr;
thread_local bool returned_here = false;

void release(CallerContext* caller) noexcept {
  if (caller->made.inherited()) return;  // the parent's: left as it is
  if (caller == returning_here) {
    returned_here = true;
    return;
  }
  Runtime& owner = caller->owner;
  try {
    if (owner.start()) {
      asio::post(owner.context, [caller] { caller->owner.settle_caller(caller); });
      return;
    }
  } catch (...) {
  }
  // No worker to settle it on (no thread, no memory to be had): the next loan settles it, still counted till then.
  owner.leave_unsettled(caller);
}

// Pushed without a lock or an allocation: release() may be running inside a destructor anywhere.
void Runtime::leave_unsettled(CallerContext* caller) noexcept {
  CallerContext* head = unsettled.load(std::memory_order_relaxed);
  do {
    caller->next_unsettled = head;
  } while (!unsettled.compare_exchange_weak(head, caller, std::memory_order_release, std::memory_order_relaxed));
}

// On the thread of a blocking call about to borrow a context, where settling may run what a context holds, as
// give_back does. A settling that throws (a handler's bug) destroys that context and goes on with the others.
void Runtime::settle_left_over() {
  CallerContext* next = unsettled.exchange(nullptr, std::memory_order_acquire);
  while (next) {
    CallerContext* caller = std::exchange(next, next->next_unsettled);
    try {
      settle_caller(caller);
    } catch (abi::__forced_unwind&) {
      while (next) leave_unsettled(std::exchange(next, next->next_unsettled));
      throw;
    } catch (...) {
    }
  }
}

// An idle context, or a new one while fewer than kMaxCallerContexts exist (or whatever their number, when
// `beyond_the_limit`); nullptr when the limit is reached. Throws when a context cannot be made.
std::shared_ptr<CallerContext> Runtime::lend_caller(bool beyond_the_limit) {
  CallerContext* caller = nullptr;
  {
    std::lock_guard lock(lending);
    if (!idle_callers.empty()) {
      caller = idle_callers.back();
      idle_callers.pop_back();
    } else if (!beyond_the_limit && callers.load(std::memory_order_relaxed) >= limits::kMaxCallerContexts) {
      return nullptr;
    } else {
      callers.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!caller) {
    try {
      caller = new CallerContext(*this);
    } catch (...) {
      callers.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }
  // Should the share's own record not be had (no memory), the deleter settles the context.
  return std::shared_ptr<CallerContext>(caller, &release);
}

// What the last call left ready in `caller` (a cancelled wait) runs here; then it is kept for the next call if it
// holds nothing more and there is room, else destroyed. Whatever throws, it is not left half settled.
void Runtime::settle_caller(CallerContext* caller) {
  struct Unkept {
    Runtime& runtime;
    CallerContext* caller;
    ~Unkept() {
      if (caller) runtime.destroy_caller(caller);
    }
  } unkept{*this, caller};
  if (caller->abandoned) return;
  caller->restart();
  caller->poll();
  if (!caller->stopped()) return;  // work still pending in it: it goes
  std::lock_guard lock(lending);
  if (idle_callers.size() >= limits::kIdleCallerContexts) return;
  idle_callers.push_back(caller);  // room reserved: never allocates
  unkept.caller = nullptr;
}

void Runtime::destroy_caller(CallerContext* caller) noexcept {
  delete caller;  // its reactor's descriptors, and the handlers it still holds
  callers.fetch_sub(1, std::memory_order_relaxed);
}

// Around a fork: the idle list of the runtime in use is held whole, so that a child finds in it exactly the contexts
// that were idle as it forked. Those are settled (nothing left to run in them), lent to no one, shared by nothing:
// no thread of the parent is inside them, so the child can destroy them, which closes its copies of their
// descriptors and leaves the parent's alone. Whoever holds `lending` does so for a few steps and waits for nothing.
Runtime* forking = nullptr;                      // whose list is held; touched with its `lending` held
constinit std::atomic<Runtime*> inherited_idle{nullptr};  // in a child: the list to give back, once

void hold_idle_across_fork() {
  for (;;) {
    Runtime* runtime = current.load(std::memory_order_acquire);
    if (!runtime) return;
    runtime->lending.lock();
    if (current.load(std::memory_order_acquire) == runtime) {
      forking = runtime;
      return;
    }
    runtime->lending.unlock();  // replaced meanwhile: hold the new one's
  }
}

void release_idle_in_parent() {
  if (Runtime* held = std::exchange(forking, nullptr)) held->lending.unlock();
}

// In the child, before fork() returns there: only the unlock and an atomic store.
void release_idle_in_child() {
  if (Runtime* held = std::exchange(forking, nullptr)) {
    held->lending.unlock();
    inherited_idle.store(held, std::memory_order_release);
  }
}

[[maybe_unused]] const bool idle_held_across_fork =
    on_fork({.prepare = &hold_idle_across_fork, .in_parent = &release_idle_in_parent,
             .in_child = &release_idle_in_child});

// By the first use of the runtime in a child, for the list held as it forked (a runtime of an earlier generation
// that this one never replaced among them). Those contexts are deleted whole: their reactors' descriptors are the
// child's copies, their memory the child's.
void give_back_inherited_idle() {
  Runtime* held = inherited_idle.exchange(nullptr, std::memory_order_acq_rel);
  if (!held) return;
  std::vector<CallerContext*> idle;
  {
    std::lock_guard lock(held->lending);
    idle.swap(held->idle_callers);
  }
  for (CallerContext* caller : idle) delete caller;
}

CallerContext* lent_here() noexcept { return loan_here ? static_cast<CallerContext*>(loan_here->context()) : nullptr; }

// Lets go of the loan's share on this thread: true when it was the last, the context now the caller's to settle.
bool let_go(CallerShare& share) noexcept {
  returning_here = static_cast<CallerContext*>(share.get());
  returned_here = false;
  share.reset();
  returning_here = nullptr;
  return returned_here;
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

asio::io_context* running_caller_context() noexcept {
  CallerContext* lent = lent_here();
  if (!lent || !lent->watching || lent->made.inherited()) return nullptr;
  return lent->get_executor().running_in_this_thread() ? lent : nullptr;
}

namespace detail {

CallerShare share_if_caller(const asio::execution_context& context) noexcept {
  CallerContext* lent = lent_here();
  if (!lent || static_cast<const asio::execution_context*>(lent) != &context) return {};
  return loan_here->share();
}

bool in_blocking_call() noexcept { return loan_here != nullptr; }

CallerLoan::CallerLoan() {
  Runtime& runtime = the_runtime();
  if (runtime.unsettled.load(std::memory_order_relaxed)) [[unlikely]]
    runtime.settle_left_over();
  std::shared_ptr<CallerContext> lent;
  try {
    lent = runtime.lend_caller(false);
  } catch (...) {
    if (shared_runtime_ready()) return;  // no context to be had now: the call runs on the shared runtime
    throw;
  }
  if (!lent) [[unlikely]] {
    if (shared_runtime_ready()) return;  // every context in use
    lent = runtime.lend_caller(true);
  }
  if (!lent->watching) [[unlikely]] {
    lent->watching = !make_reactor(*lent);
    if (!lent->watching && shared_runtime_ready()) {
      CallerContext* unused = lent.get();
      CallerShare share(std::move(lent));
      if (let_go(share)) runtime.settle_caller(unused);
      return;
    }
  }
  share_ = std::move(lent);
  loan_here = this;
}

void CallerLoan::give_back() {
  if (!share_) return;
  loan_here = nullptr;
  auto* caller = static_cast<CallerContext*>(share_.get());
  if (let_go(share_)) caller->owner.settle_caller(caller);
}

CallerLoan::~CallerLoan() {
  if (!share_) return;
  loan_here = nullptr;
  auto* caller = static_cast<CallerContext*>(share_.get());
  caller->abandoned = true;  // unwound mid-call: nothing of it is run again, here or by the last share's holder
  if (let_go(share_)) caller->owner.destroy_caller(caller);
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
