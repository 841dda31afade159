#pragma once
// Hash maps keyed by names from roster files. Each map draws its own hashing key (SipHash-1-3 under a
// process-wide random key mixed with a per-map counter), so a file cannot be crafted to collide every name
// into one bucket, and no code can come to rely on an iteration order: whatever shows an order sorts first.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace norvane::registry {

class NameHash {
 public:
  using is_transparent = void;
  NameHash();
  std::size_t operator()(std::string_view s) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// The map's keys in ascending byte order: the one order in which a map's contents are ever shown or walked.
template <class V>
std::vector<std::string_view> sorted_keys(const NameMap<V>& map) {
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace norvane::registry
