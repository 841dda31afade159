#pragma once
// How a buffer held to a size limit grows.
#include <algorithm>
#include <cstddef>
#include <string>

namespace norvane {

// Makes room in `buffer` for `adding` more bytes when it lacks it, for a buffer that may hold up to `limit`: it
// doubles below a quarter of the limit and goes to the limit at once past that, so a buffer of half the limit is
// never copied into one of twice the limit, holding both at once.
inline void reserve_within(std::string& buffer, std::size_t adding, std::size_t limit) {
  const std::size_t needed = buffer.size() + adding;
  const std::size_t capacity = buffer.capacity();
  if (needed <= capacity) return;
  buffer.reserve(std::max(needed, capacity > limit / 4 ? limit : 2 * capacity));
}

}  // namespace norvane
