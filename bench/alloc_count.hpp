#pragma once
// A counting global allocator for the benchmarks: include it from exactly one translation unit of a bench
// executable (each bench is one file), then report `allocs_per_op` with `AllocCounter`. Counting is one
// increment of a thread-local counter per allocation (the benchmarks run on one thread), so the figures beside
// it stay comparable with uncounted runs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_alloc {

inline thread_local std::uint64_t allocations = 0;

// Counts the allocations made between its construction and `report`, divided by the iterations run.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(allocations) {}
  ~AllocCounter() {
    auto n = allocations - start_;
    auto iterations = state_.iterations() ? state_.iterations() : 1;
    state_.counters["allocs_per_op"] = static_cast<double>(n) / static_cast<double>(iterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace bench_alloc

// The replacements pair with each other through malloc and free, which GCC cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++bench_alloc::allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  ++bench_alloc::allocations;
  auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
