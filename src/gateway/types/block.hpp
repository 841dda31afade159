#pragma once
// Content blocks of the neutral model and their JSON form (tagged by "type"; sources and reasoning details
// tagged by "kind"). The form reaches providers for blocks that have no chat-completions part, so its key
// names and order are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace norvane::gateway {

struct CacheHint {
  std::optional<std::string> ttl;

  // Inserts "cache": {"ttl": ...} or {} into `o`.
  static void to_json(json::Object& o, const CacheHint& hint);
  friend bool operator==(const CacheHint&, const CacheHint&) = default;
};

struct MediaSource {
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Base64 {
    std::string media_type;  // may be empty
    std::string data;        // the base64 text as received, never decoded
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct ProviderFile {
    std::string id;
    friend bool operator==(const ProviderFile&, const ProviderFile&) = default;
  };
  std::variant<Url, Base64, ProviderFile> value;

  // Inserts "source" into `o`.
  static void to_json(json::Object& o, const MediaSource& source);
  friend bool operator==(const MediaSource&, const MediaSource&) = default;
};

struct ReasoningDetail {
  struct Text {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Summary {
    std::string summary;
    friend bool operator==(const Summary&, const Summary&) = default;
  };
  struct Encrypted {
    std::string data;
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
  };
  std::variant<Text, Summary, Encrypted> value;
  friend bool operator==(const ReasoningDetail&, const ReasoningDetail&) = default;
};

struct GatewayBlock;

namespace block {

struct Text {
  std::string text;
  std::optional<CacheHint> cache;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Image {
  MediaSource source;
  std::optional<std::string> detail;
  std::optional<CacheHint> cache;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Audio {
  MediaSource source;
  std::optional<std::string> format;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Document {
  MediaSource source;
  std::optional<std::string> title;
  std::optional<CacheHint> cache;
  friend bool operator==(const Document&, const Document&) = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, never parsed here
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  std::string call_id;
  std::vector<GatewayBlock> content;  // results nest
  bool is_error = false;
};
bool operator==(const ToolResult& a, const ToolResult& b);
struct Reasoning {
  ReasoningDetail detail;
  std::optional<std::string> provenance;  // "openai_compat" or "anthropic"
  std::optional<std::string> id;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
// A content item with no neutral form, kept in the JSON shape of the protocol it came from.
struct Foreign {
  json::Value value;
  friend bool operator==(const Foreign&, const Foreign&) = default;
};

}  // namespace block

struct GatewayBlock {
  using Text = block::Text;
  using Image = block::Image;
  using Audio = block::Audio;
  using Document = block::Document;
  using ToolCall = block::ToolCall;
  using ToolResult = block::ToolResult;
  using Reasoning = block::Reasoning;
  using Foreign = block::Foreign;

  std::variant<Text, Image, Audio, Document, ToolCall, ToolResult, Reasoning, Foreign> value;

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&value);
  }

  json::Value to_json() const;
  friend bool operator==(const GatewayBlock&, const GatewayBlock&) = default;
};

inline bool block::operator==(const ToolResult& a, const ToolResult& b) {
  return a.call_id == b.call_id && a.is_error == b.is_error && a.content == b.content;
}

}  // namespace norvane::gateway
