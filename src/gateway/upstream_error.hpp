#pragma once
// What every protocol's error classifier shares: reading an error body leniently, the status fallback, rule
// tables, and building the upstream error. Each
// protocol's own rules live in its folder (`gateway/<protocol>/errors.*`). The order of a protocol's rules
// decides what the failover loops retry and what the caller finally sees, so it is kept exactly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace norvane::gateway {

// A classifier's verdict: one of the upstream kind constructors, or nullptr for "no opinion".
using Verdict = UpstreamConstructor;

// What an error body says, read leniently: nothing is required of it.
struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;     // error.message when a string
  std::optional<std::string> request_id;  // top-level request_id when a string
};

ErrorBody read_error_body(std::string_view body);

// When no rule has an opinion: 400 and 422 are bad requests, 5xx server errors, the rest "other".
Verdict status_fallback(std::uint16_t status);

template <class Key>
struct Rule {
  Key key;
  Verdict verdict;
};

template <class Key, std::size_t N>
Verdict lookup(const Rule<Key> (&rules)[N], const Key& key) {
  for (const auto& r : rules)
    if (r.key == key) return r.verdict;
  return nullptr;
}

// The status decides first, whatever the type; then the type, when there is one.
template <std::size_t S, std::size_t T>
Verdict status_then_type(const Rule<std::uint16_t> (&by_status)[S], const Rule<std::string_view> (&by_type)[T],
                         std::uint16_t status, const std::optional<std::string>& type) {
  if (Verdict v = lookup(by_status, status)) return v;
  return type ? lookup(by_type, std::string_view(*type)) : nullptr;
}

// The upstream error of `verdict`, whose details carry the provider (an interned name, not copied). The texts
// taken from the reply are kept as they came: every text made of them loses the held secrets (Error::fmt,
// to_openai_error), and the call that made the request holds its secrets until its texts are made.
Error build_upstream_error(Verdict verdict, std::string_view body, ErrorBody&& read, std::string_view provider,
                           std::uint16_t status, std::optional<std::uint64_t> retry_after_secs,
                           std::optional<std::string> request_id);

}  // namespace norvane::gateway
