#pragma once
// Candidate planning: the `model` or `models` of one request turned into an ordered plan of resolved
// candidates, before any upstream request is made. The whole-reply and stream roads plan alike and differ
// only in the surfaces they accept.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.hpp"
#include "roster/credentials.hpp"
#include "errors/error.hpp"
#include "gateway/types/protocol.hpp"
#include "base/limits.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "roster/registry/registry.hpp"
#include "base/result.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {

using gateway::Protocol;

using protocol::Road;

// One surface a road accepts, and the protocol a candidate serving it is spoken to in.
struct AcceptedSurface {
  registry::Api api;
  Protocol protocol;
};
// Tried in order: the first surface that a model lists decides its protocol.
using AcceptedSurfaces = std::span<const AcceptedSurface>;

// What a road accepts: each protocol's first surface of that road, in the protocol table's order.
template <Road R>
inline constexpr auto kSurfacesOf = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto* d : protocol::kProtocols)
      for (const auto& api : d->apis)
        if (api.road == R) {
          ++n;
          break;
        }
    return n;
  }();
  std::array<AcceptedSurface, count> out{};
  std::size_t i = 0;
  for (std::size_t a = 0; a < registry::kApiCount; ++a) {
    const auto& entry = protocol::kApiTable[a];
    if (entry.api.road != R) continue;
    if (i > 0 && out[i - 1].protocol == entry.protocol) continue;
    out[i++] = AcceptedSurface{static_cast<registry::Api>(a), entry.protocol};
  }
  return out;
}();
inline constexpr const auto& kWholeReplySurfaces = kSurfacesOf<Road::WholeReply>;
inline constexpr const auto& kStreamSurfaces = kSurfacesOf<Road::Stream>;

using limits::kMaxCandidates;

struct CandidateList {
  std::vector<std::string> names;  // request order, no duplicates, 1 to 8
  bool from_models = false;
};

// One resolved candidate. The pointers lead into the client's roster and credential set, which outlive
// every plan made from them.
struct Candidate {
  std::string model_key;  // as the caller wrote it
  const registry::ProviderSpec* provider_spec = nullptr;
  const registry::ModelSpec* model_spec = nullptr;
  const Credentials* credential = nullptr;  // null only for an `auth: none` provider
  Protocol protocol{};
};

struct FailoverPlan {
  std::vector<Candidate> candidates;
  std::vector<std::string> names;  // the candidates' model keys, in the same order
  std::vector<Attempt> attempts;   // one per candidate that failed in a way worth retrying
  runtime::Clock::time_point deadline;
  std::size_t cursor = 0;  // the next candidate to try
  bool from_models = false;
  runtime::AbandonFlag abandoned;  // set once the caller has given the request up
};

// The candidate names of a request: `model` or `models`, exactly one of them, duplicates dropped (the first
// kept), at most eight. Failures are InvalidInput.
Result<CandidateList> candidate_models(const protocol::openai_compat::CreateChatCompletionRequest& request);

// Resolves every name in order (the first failure is the request's error) and fixes the failover deadline:
// now plus the client's timeout (ClientConfig::timeout).
Result<FailoverPlan> plan_candidates(const Client& client, CandidateList list, AcceptedSurfaces accepted);

// One name against the roster, the declared providers, the accepted surfaces and the credentials.
Result<Candidate> resolve_candidate(const Client& client, std::string_view name, AcceptedSurfaces accepted);

// Appends one failed attempt.
void record_attempt(FailoverPlan& plan, std::string model_key, Error error);

}  // namespace norvane
