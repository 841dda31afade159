/*
 * Declares the parts a request message's content may hold and binds each to JSON with a Record
 * specialization naming its known keys; the `extra` object each type carries is not in those
 * lists. Nested records (ImageUrl, InputAudio, FileContent) sit under their part's key, so reading
 * a part also reads the nested object. The union of all parts is Untagged: its alternatives are
 * tried in declaration order, and a plain JSON value closes the list. No `type` field is compared
 * with a fixed name, so the other keys decide which part a value becomes.
 */
#pragma once
// The parts of a request message's content: text, an image reference, inline audio, a file or a refusal,
// told apart by their keys; anything else is kept as the JSON it came as.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace norvane::protocol::openai_compat {

struct ChatCompletionRequestMessageContent;

struct ChatCompletionRequestMessageContentPartText {
  // Kept as read and written back as is; nothing here checks that it says "text".
  std::string type;
  std::string text;
  json::Object extra;
};

struct ImageUrl {
  std::string url;  // a web address or a data URL, not checked
  std::optional<std::string> detail;
  json::Object extra;
};

struct ChatCompletionRequestMessageContentPartImage {
  std::string type;
  ImageUrl image_url;
  json::Object extra;
};

struct InputAudio {
  std::string data;  // kept as text, not decoded
  std::string format;
  json::Object extra;
};

struct ChatCompletionRequestMessageContentPartAudio {
  std::string type;
  InputAudio input_audio;
  json::Object extra;
};

// All three keys are optional, so an object carrying none of them still reads as a file; nothing
// here requires any one of them.
struct FileContent {
  std::optional<std::string> file_data;
  std::optional<std::string> file_id;
  std::optional<std::string> filename;
  json::Object extra;
};

struct ChatCompletionRequestMessageContentPartFile {
  std::string type;
  FileContent file;
  json::Object extra;

  // Defined out of line; renders the part through its Record field list.
  static json::Value to_json(const ChatCompletionRequestMessageContentPartFile& part);
};

struct ChatCompletionRequestMessageContentPartRefusal {
  std::string type;
  std::string refusal;
  json::Object extra;

  static json::Value to_json(const ChatCompletionRequestMessageContentPartRefusal& part);
};

// Tried in this order; the last alternative keeps any other value whole, so reading one never fails.
struct ChatCompletionRequestMessageContentPart {
  // Order matters: a value goes to the first alternative it reads as, so later ones never see it.
  // Example: {"type":"text","text":"hi"} becomes the Text alternative, while a bare number such as
  // 5 fits no record and lands in json::Value.
  std::variant<ChatCompletionRequestMessageContentPartText, ChatCompletionRequestMessageContentPartImage,
               ChatCompletionRequestMessageContentPartAudio, ChatCompletionRequestMessageContentPartFile,
               ChatCompletionRequestMessageContentPartRefusal, json::Value>
      value;

  // Reads the array form of a message's content, each element through the union above.
  static json::ReadResult<std::vector<ChatCompletionRequestMessageContentPart>> list_from_json(const json::Value& v);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessageContentPartText> {
  using R = protocol::openai_compat::ChatCompletionRequestMessageContentPartText;
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPartText";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"text">(&R::text));
};
template <>
struct Record<protocol::openai_compat::ImageUrl> {
  using R = protocol::openai_compat::ImageUrl;
  static constexpr std::string_view name = "ImageUrl";
  static constexpr auto fields = json::fields(field<"url">(&R::url), field<"detail">(&R::detail));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessageContentPartImage> {
  using R = protocol::openai_compat::ChatCompletionRequestMessageContentPartImage;
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPartImage";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"image_url">(&R::image_url));
};
template <>
struct Record<protocol::openai_compat::InputAudio> {
  using R = protocol::openai_compat::InputAudio;
  static constexpr std::string_view name = "InputAudio";
  static constexpr auto fields = json::fields(field<"data">(&R::data), field<"format">(&R::format));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessageContentPartAudio> {
  using R = protocol::openai_compat::ChatCompletionRequestMessageContentPartAudio;
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPartAudio";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"input_audio">(&R::input_audio));
};
template <>
struct Record<protocol::openai_compat::FileContent> {
  using R = protocol::openai_compat::FileContent;
  static constexpr std::string_view name = "FileContent";
  static constexpr auto fields = json::fields(field<"file_data">(&R::file_data), field<"file_id">(&R::file_id),
                                              field<"filename">(&R::filename));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessageContentPartFile> {
  using R = protocol::openai_compat::ChatCompletionRequestMessageContentPartFile;
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPartFile";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"file">(&R::file));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessageContentPartRefusal> {
  using R = protocol::openai_compat::ChatCompletionRequestMessageContentPartRefusal;
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPartRefusal";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"refusal">(&R::refusal));
};
// Marks the part union as untagged; the name is what its failure text calls the union.
template <>
struct Untagged<protocol::openai_compat::ChatCompletionRequestMessageContentPart> {
  static constexpr std::string_view name = "ChatCompletionRequestMessageContentPart";
};

}  // namespace norvane::json
