#pragma once
// What the Anthropic records share beyond the record framework.
#include <utility>

#include "json/record.hpp"
#include "base/result.hpp"

namespace norvane::protocol::anthropic {

// Reads a tagged union from a value handed over whole, so the dispatcher takes `type` out of it in place
// instead of out of a copy.
template <class U>
json::ReadResult<U> take_tagged(json::Value v) {
  U out{};
  if (auto s = json::Codec<U>::dispatch(std::move(v), out); !s) return fail(std::move(s).error());
  return out;
}

}  // namespace norvane::protocol::anthropic
