#pragma once
// Where the bytes of an image or document block come from, and the cache marker that blocks and tools carry.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace norvane::protocol::anthropic {

struct Base64Source {
  std::string media_type;
  std::string data;
  json::Object extra;
};
struct UrlSource {
  std::string url;
  json::Object extra;
};
struct TextSource {
  std::string media_type;
  std::string data;
  json::Object extra;
};
struct FileSource {
  std::string file_id;
  json::Object extra;
};

// Tagged by `type`; a source of a kind not declared here travels whole as its JSON object.
struct Source {
  std::variant<Base64Source, UrlSource, TextSource, FileSource, json::Value> value;
};

// A plain record: its `type` is an ordinary field, compared with nothing. Enclosing records hold it as a
// `json::Tristate`, so an explicit null travels back as null.
struct CacheControl {
  std::string type;
  std::optional<std::string> ttl;
  json::Object extra;
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::Base64Source> {
  using T = protocol::anthropic::Base64Source;
  static constexpr std::string_view name = "Base64Source";
  static constexpr auto fields = json::fields(field<"media_type">(&T::media_type), field<"data">(&T::data));
};
template <>
struct Record<protocol::anthropic::UrlSource> {
  using T = protocol::anthropic::UrlSource;
  static constexpr std::string_view name = "UrlSource";
  static constexpr auto fields = json::fields(field<"url">(&T::url));
};
template <>
struct Record<protocol::anthropic::TextSource> {
  using T = protocol::anthropic::TextSource;
  static constexpr std::string_view name = "TextSource";
  static constexpr auto fields = json::fields(field<"media_type">(&T::media_type), field<"data">(&T::data));
};
template <>
struct Record<protocol::anthropic::FileSource> {
  using T = protocol::anthropic::FileSource;
  static constexpr std::string_view name = "FileSource";
  static constexpr auto fields = json::fields(field<"file_id">(&T::file_id));
};
template <>
struct Tagged<protocol::anthropic::Source> {
  static constexpr std::array<std::string_view, 4> tags{"base64", "url", "text", "file"};
};
template <>
struct Record<protocol::anthropic::CacheControl> {
  using T = protocol::anthropic::CacheControl;
  static constexpr std::string_view name = "CacheControl";
  static constexpr auto fields = json::fields(field<"type">(&T::type), field<"ttl">(&T::ttl));
};

}  // namespace norvane::json
