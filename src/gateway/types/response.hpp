#pragma once
// The neutral reply and stream chunk: what every protocol's reader fills and the caller's renderers read.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/types/extensions.hpp"
#include "gateway/types/finish_reason.hpp"
#include "gateway/types/protocol.hpp"
#include "gateway/types/request.hpp"
#include "gateway/types/role.hpp"
#include "json/value.hpp"

namespace norvane::gateway {

struct GatewayUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  Extensions extensions;
  friend bool operator==(const GatewayUsage&, const GatewayUsage&) = default;
};

struct GatewayChoice {
  GatewayMessage message;
  FinishReason finish_reason;
  Extensions extensions;
};

struct GatewayResponse {
  std::string id;
  std::string model;
  std::optional<std::uint64_t> created;
  std::vector<GatewayChoice> choices;
  std::optional<GatewayUsage> usage;
  Extensions extensions;
};

// One piece of a streamed delta.
struct DeltaFragment {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Reasoning {
    std::string text;
    std::string provenance;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  struct ToolCall {
    std::uint32_t index = 0;  // the upstream's own index of the call
    std::optional<std::string> id;
    std::optional<std::string> call_type;  // "function", or a chat-completions upstream's own other type text
    std::optional<std::string> name;
    std::optional<std::string> arguments;  // a piece of the arguments text
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct Foreign {
    // The origin is required: what a renderer may make of the value is its origin's capabilities, and a
    // default would lend a new reader's fragments another protocol's.
    Foreign(json::Value v, Protocol from) : value(std::move(v)), origin(from) {}
    json::Value value;
    Protocol origin;  // the protocol whose reader made it
    friend bool operator==(const Foreign&, const Foreign&) = default;
  };
  std::variant<Text, Reasoning, ToolCall, Foreign> value;

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const DeltaFragment&, const DeltaFragment&) = default;
};

struct GatewayDelta {
  std::optional<Role> role;
  std::vector<DeltaFragment> fragments;
  Extensions extensions;
};

struct GatewayChunkChoice {
  GatewayDelta delta;
  std::optional<FinishReason> finish_reason;
  Extensions extensions;
};

struct GatewayChunk {
  std::string id;
  std::string model;
  std::optional<std::uint64_t> created;
  std::vector<GatewayChunkChoice> choices;
  std::optional<GatewayUsage> usage;
  Extensions extensions;
};

}  // namespace norvane::gateway
