#include "runtime/runtime.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace norvane::runtime {
namespace {

thread_local bool is_worker = false;

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::size_t workers;

  Runtime() : workers(std::max(1u, std::thread::hardware_concurrency())) {
    for (std::size_t i = 0; i < workers; ++i) {
      std::thread([this] {
        is_worker = true;
        // A handler that throws is a bug; keep the worker serving the others rather than losing it.
        for (;;) {
          try {
            context.run();
            return;
          } catch (...) {
          }
        }
      }).detach();
    }
  }
};

Runtime& the_runtime() {
  static Runtime* runtime = new Runtime();  // never freed, see the header
  return *runtime;
}

}  // namespace

asio::io_context& io_context() { return the_runtime().context; }
std::size_t worker_count() { return the_runtime().workers; }
bool on_worker_thread() noexcept { return is_worker; }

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
