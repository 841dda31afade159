/*
 * Plain structs for the non-streamed assistant message, each paired below with a json::Record
 * specialization that binds JSON keys to members. Reading and writing go through those field
 * lists, and `extra` is never among the listed fields. The message nests citations, audio, one
 * function call and a list of tool-call unions, and has no from_json or to_json of its own, so it
 * is read and written only through its Record.
 */
#pragma once
// The assistant message of a whole reply, with its citations, audio output, single function call and tool
// calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/tool_calls.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

// One citation's character span and source. The indices are unsigned 32-bit with 0 as default, so
// a negative index cannot be held in them.
struct AnnotationURLCitation {
  std::uint32_t end_index = 0;
  std::uint32_t start_index = 0;
  std::string title;
  std::string url;
  json::Object extra;
};

struct Annotation {
  std::string type;  // not compared with "url_citation"
  // A plain member, not optional, so every Annotation holds a citation object even when `type`
  // names something else.
  AnnotationURLCitation url_citation;
  json::Object extra;

  static json::ReadResult<Annotation> from_json(const json::Value& v);
  static json::Value to_json(const std::vector<Annotation>& annotations);
};

struct ChatCompletionAudio {
  std::string id;
  std::string data;  // not decoded
  // Unsigned 64-bit, defaulting to 0, held as read with no unit conversion here.
  std::uint64_t expires_at = 0;
  std::string transcript;
  json::Object extra;

  // Reads one object through the Record field list for this type.
  static json::ReadResult<ChatCompletionAudio> from_json(const json::Value& v);
  // A present value: null for null, else the object.
  static json::Value to_json(const json::Tristate<ChatCompletionAudio>& audio);
};

struct FunctionCall {
  std::string arguments;  // JSON text held as a string, never parsed here
  std::string name;
  json::Object extra;

  static json::ReadResult<FunctionCall> from_json(const json::Value& v);
  // Like the audio writer, a null Tristate gives JSON null and a present one gives the object.
  static json::Value to_json(const json::Tristate<FunctionCall>& call);
};

struct ChatCompletionResponseMessage {
  std::optional<std::string> content;  // written as null when absent
  std::optional<std::string> refusal;  // written as null when absent
  std::string role;
  // Optional vector, so an absent key and an empty array stay distinct.
  std::optional<std::vector<Annotation>> annotations;
  // Tristate keeps three cases apart: key absent, explicit null, or an audio object.
  json::Tristate<ChatCompletionAudio> audio;
  json::Tristate<FunctionCall> function_call;
  // Each entry is an untagged union, read as a function call first and then as a custom call.
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  json::Object extra;
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::AnnotationURLCitation> {
  using R = protocol::openai_compat::AnnotationURLCitation;
  static constexpr std::string_view name = "AnnotationURLCitation";
  static constexpr auto fields = json::fields(field<"end_index">(&R::end_index), field<"start_index">(&R::start_index),
                                              field<"title">(&R::title), field<"url">(&R::url));
};
template <>
struct Record<protocol::openai_compat::Annotation> {
  using R = protocol::openai_compat::Annotation;
  static constexpr std::string_view name = "Annotation";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"url_citation">(&R::url_citation));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionAudio> {
  using R = protocol::openai_compat::ChatCompletionAudio;
  static constexpr std::string_view name = "ChatCompletionAudio";
  static constexpr auto fields = json::fields(field<"id">(&R::id), field<"data">(&R::data),
                                              field<"expires_at">(&R::expires_at), field<"transcript">(&R::transcript));
};
template <>
struct Record<protocol::openai_compat::FunctionCall> {
  using R = protocol::openai_compat::FunctionCall;
  static constexpr std::string_view name = "FunctionCall";
  static constexpr auto fields = json::fields(field<"arguments">(&R::arguments), field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionResponseMessage> {
  using R = protocol::openai_compat::ChatCompletionResponseMessage;
  static constexpr std::string_view name = "ChatCompletionResponseMessage";
  // Only content and refusal carry write_null_when_absent; the other optional fields here carry no
  // such flag.
  static constexpr auto fields = json::fields(
      field<"content">(&R::content, write_null_when_absent), field<"refusal">(&R::refusal, write_null_when_absent),
      field<"role">(&R::role), field<"annotations">(&R::annotations), field<"audio">(&R::audio),
      field<"function_call">(&R::function_call), field<"tool_calls">(&R::tool_calls));
};

}  // namespace norvane::json
