/*
 * Defines the neutral request that protocol readers produce and renderers consume. A
 * GatewayRequest holds messages made of blocks, tool definitions, an optional tool choice,
 * sampling settings, a response format, reasoning settings and a cache hint. Optional members tell
 * "not given" apart from a given value. Each record carries Extensions for wire fields with no
 * neutral name, and origin records the protocol the request was first written in. Every type
 * compares by member-wise equality.
 */
#pragma once
// The neutral request: what every protocol's renderer reads.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gateway/types/block.hpp"
#include "gateway/types/extensions.hpp"
#include "gateway/types/protocol.hpp"
#include "gateway/types/role.hpp"
#include "json/value.hpp"

namespace norvane::gateway {

struct GatewayMessage {
  Role role = Role::user;
  std::vector<GatewayBlock> content;
  // Holds this message's own unnamed wire fields, kept apart from the request's and the tools'.
  Extensions extensions;
  friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};

struct GatewayTool {
  std::string name;
  std::optional<std::string> description;
  json::Value schema;  // null when the tool has no arguments schema
  std::optional<bool> strict;
  std::optional<CacheHint> cache;
  Extensions extensions;
  friend bool operator==(const GatewayTool&, const GatewayTool&) = default;
};

struct GatewayToolChoice {
  struct Auto {
    friend bool operator==(Auto, Auto) = default;
  };
  struct None {
    friend bool operator==(None, None) = default;
  };
  struct Required {
    friend bool operator==(Required, Required) = default;
  };
  struct Function {
    std::string name;
    friend bool operator==(const Function&, const Function&) = default;
  };
  // Auto, None and Required carry no data; only Function names a tool.
  std::variant<Auto, None, Required, Function> value;
  friend bool operator==(const GatewayToolChoice&, const GatewayToolChoice&) = default;
};

struct GatewayResponseFormat {
  struct Text {
    friend bool operator==(Text, Text) = default;
  };
  struct JsonObject {
    friend bool operator==(JsonObject, JsonObject) = default;
  };
  struct JsonSchema {
    std::string name;
    json::Value schema;  // null when none was given
    std::optional<bool> strict;
    friend bool operator==(const JsonSchema&, const JsonSchema&) = default;
  };
  std::variant<Text, JsonObject, JsonSchema> value;
  friend bool operator==(const GatewayResponseFormat&, const GatewayResponseFormat&) = default;
};

struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<std::uint32_t> budget_tokens;
  std::optional<bool> enabled;
  std::optional<bool> exclude;
  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};

struct Sampling {
  // The temperature and top_p are left unset rather than defaulted, so a renderer can omit them.
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> stop;  // empty: none
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> top_k;
  friend bool operator==(const Sampling&, const Sampling&) = default;
};

struct GatewayRequest {
  std::string model;  // the name sent upstream, never the caller's candidate name
  std::vector<GatewayMessage> messages;
  std::vector<GatewayTool> tools;
  std::optional<GatewayToolChoice> tool_choice;
  Sampling sampling;
  std::optional<GatewayResponseFormat> response_format;
  std::optional<ReasoningConfig> reasoning;
  std::optional<CacheHint> cache;
  // stream defaults to false, while include_usage and parallel_tool_calls stay absent unless they
  // were set.
  bool stream = false;
  std::optional<bool> include_usage;
  std::optional<bool> parallel_tool_calls;
  Extensions extensions;
  // Absent when no protocol was recorded for the request.
  std::optional<Protocol> origin;
  friend bool operator==(const GatewayRequest&, const GatewayRequest&) = default;
};

}  // namespace norvane::gateway
