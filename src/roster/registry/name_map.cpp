/*
 * Gives each NameHash its own two-word key and hashes names under it with SipHash rounds. The key
 * is a random process key, drawn on first use, mixed with a number unique to that hasher.
 */
#include "roster/registry/name_map.hpp"

#include <atomic>
#include <cstring>
#include <random>

namespace norvane::registry {
namespace {

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct ProcessKey {
  std::uint64_t k0, k1;
  ProcessKey() {
    std::random_device rd;
    // Each half combines two random_device draws, one of them shifted up 32 bits.
    k0 = (std::uint64_t{rd()} << 32) ^ rd();
    k1 = (std::uint64_t{rd()} << 32) ^ rd();
  }
};

const ProcessKey& process_key() {
  static const ProcessKey key;
  return key;
}

std::atomic<std::uint64_t> map_counter{0};

// Only called with shifts from 13 to 32, so neither shift is by 0 or by 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

NameHash::NameHash() {
  const ProcessKey& key = process_key();
  // Relaxed order is enough, since only distinct numbers are needed.
  std::uint64_t n = map_counter.fetch_add(1, std::memory_order_relaxed);
  k0_ = key.k0 ^ splitmix(n);
  // Mixing `~n` into the second half keeps the two halves from getting the same mixed value.
  k1_ = key.k1 ^ splitmix(~n);
}

std::size_t NameHash::operator()(std::string_view s) const noexcept {
  std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k1_ ^ 0x7465646279746573ull;
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t blocks = n / 8;
  for (std::size_t i = 0; i < blocks; ++i, p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word puts the length's low byte on top and the 0 to 7 leftover bytes below it. For
  // example, "openai/gpt-5" (12 bytes) hashes one 8-byte block, then a final word with 12 in its
  // top byte and the last 4 bytes below.
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

}  // namespace norvane::registry
