/*
 * Turns a parsed chat-completions request into the neutral GatewayRequest. One template, convert,
 * serves both public overloads: on a mutable request it moves wire values out through pass, and on
 * a const one it copies them. Each message goes through message_from_wire and part_to_block, and
 * each tool through tool_from_wire. tool_choice, response_format, stop and reasoning_effort map to
 * neutral fields. Under KeptCopies::All, JSON copies of the caller's fields are built before
 * anything is moved out and are stashed with stash_openai_compat_extensions; the request's
 * undeclared keys are stashed in either mode.
 */
#include "gateway/openai_compat/api/chat_completions/request.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "gateway/types/extensions.hpp"
#include "gateway/types/overloaded.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

// A member of the caller's request: moved out when the converter owns the request, else copied.
template <class T>
decltype(auto) pass(T& member) {
  // For a const T (the borrowed request) this yields a const reference, so the receiver copies.
  // Otherwise it yields an rvalue, so the receiver moves and the member is left moved-from;
  // anything that must still read the member, such as a to_json for a kept copy, has to run first.
  if constexpr (std::is_const_v<T>) return static_cast<const T&>(member);
  else return static_cast<T&&>(member);
}

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

// "data:{media_type};base64,{data}" becomes a base64 source; any other url stays a url (exact, case-sensitive).
MediaSource image_source(std::string url) {
  // Example: "data:image/png;base64,AAAA" gives media type "image/png" and data "AAAA", while
  // "data:text/plain,hi" has no marker and stays a Url. The search starts after the prefix, and
  // the first marker found splits the string.
  if (url.starts_with(kDataPrefix)) {
    auto marker = url.find(kBase64Marker, kDataPrefix.size());
    if (marker != std::string::npos) {
      return {MediaSource::Base64{url.substr(kDataPrefix.size(), marker - kDataPrefix.size()),
                                  url.substr(marker + kBase64Marker.size())}};
    }
  }
  return {MediaSource::Url{std::move(url)}};
}

// A part alternative, held const or not.
template <class T, class U>
concept Held = std::is_same_v<std::remove_const_t<T>, U>;

// The Held concept lets each lambda match its alternative whether the part is const or not, so one
// overload set serves both instantiations of convert. Refusal parts and parts kept as raw JSON
// have no neutral form and become Foreign blocks.
template <class Part>
GatewayBlock part_to_block(Part& part) {
  using Text = wire::ChatCompletionRequestMessageContentPartText;
  using Image = wire::ChatCompletionRequestMessageContentPartImage;
  using Audio = wire::ChatCompletionRequestMessageContentPartAudio;
  using File = wire::ChatCompletionRequestMessageContentPartFile;
  using Refusal = wire::ChatCompletionRequestMessageContentPartRefusal;
  return std::visit(
      Overloaded{
          [](Held<Text> auto& p) -> GatewayBlock { return {GatewayBlock::Text{pass(p.text), std::nullopt}}; },
          [](Held<Image> auto& p) -> GatewayBlock {
            return {GatewayBlock::Image{image_source(pass(p.image_url.url)), pass(p.image_url.detail), std::nullopt}};
          },
          [](Held<Audio> auto& p) -> GatewayBlock {
            // Built before the format is passed on, because on the moving path the format is gone
            // afterwards; "wav" gives "audio/wav".
            std::string media_type = "audio/" + p.input_audio.format;
            return {GatewayBlock::Audio{{MediaSource::Base64{std::move(media_type), pass(p.input_audio.data)}},
                                        pass(p.input_audio.format)}};
          },
          [](Held<File> auto& p) -> GatewayBlock {
            // A file id takes precedence: when both an id and inline data are given, the data does
            // not reach the neutral block. Inline data gets an empty media type because the part
            // carries none.
            if (p.file.file_id) {
              return {GatewayBlock::Document{{MediaSource::ProviderFile{pass(*p.file.file_id)}},
                                             pass(p.file.filename), std::nullopt}};
            }
            if (p.file.file_data) {
              return {GatewayBlock::Document{{MediaSource::Base64{"", pass(*p.file.file_data)}},
                                             pass(p.file.filename), std::nullopt}};
            }
            // With neither an id nor data, the whole part, still untouched, is kept as JSON.
            return {GatewayBlock::Foreign{File::to_json(p)}};
          },
          [](Held<Refusal> auto& p) -> GatewayBlock { return {GatewayBlock::Foreign{Refusal::to_json(p)}}; },
          [](Held<json::Value> auto& v) -> GatewayBlock { return {GatewayBlock::Foreign{pass(v)}}; },
      },
      part.value);
}

template <class Message>
GatewayMessage message_from_wire(Message& m, KeptCopies copies) {
  GatewayMessage out;
  auto role = parse_role(pass(m.role));
  out.role = role.role;

  // The kept copy first: the neutral blocks then take the wire values by moving.
  if (copies == KeptCopies::All) {
    // Only under All are the message's undeclared keys and declared fields copied; under
    // UndeclaredOnly a message gets no extensions. The reserve counts the entries the following
    // lines may add.
    json::Object kept = pass(m.extra);
    kept.reserve(kept.size() + (role.kept ? 1 : 0) + (m.content.is_present() ? 1 : 0) + (m.tool_calls ? 1 : 0) +
                 (m.tool_call_id ? 1 : 0));
    if (role.kept) kept.put("role", json::Value(std::move(*role.kept)));
    if (m.content.is_present()) kept.put("content", wire::ChatCompletionRequestMessageContent::to_json(m.content));
    if (m.tool_calls) kept.put("tool_calls", wire::ChatCompletionMessageToolCallUnion::list_to_json(*m.tool_calls));
    if (m.tool_call_id) kept.put("tool_call_id", json::Value(*m.tool_call_id));
    out.extensions = stash_openai_compat_extensions(std::move(kept));
  }

  // A string body becomes one Text block; a part list becomes one block per part, in order.
  if (auto* content = m.content.get()) {
    if (auto* text = std::get_if<std::string>(&content->value)) {
      out.content.push_back({GatewayBlock::Text{pass(*text), std::nullopt}});
    } else {
      auto& parts = std::get<std::vector<wire::ChatCompletionRequestMessageContentPart>>(content->value);
      out.content.reserve(parts.size());
      for (auto& part : parts) out.content.push_back(part_to_block(part));
    }
  }
  // A tool_call_id folds everything collected so far into one ToolResult block, so a tool message
  // with two text parts yields a single ToolResult holding both Text blocks. Any tool calls are
  // appended after it.
  if (m.tool_call_id) {
    std::vector<GatewayBlock> result;
    result.push_back({GatewayBlock::ToolResult{pass(*m.tool_call_id), std::move(out.content), false}});
    out.content = std::move(result);
  }
  if (m.tool_calls) {
    for (auto& call : *m.tool_calls) {
      // Only the plain function-call alternative has a neutral form; any other alternative is kept
      // whole as Foreign JSON.
      if (auto* f = std::get_if<wire::ChatCompletionMessageToolCall>(&call.value)) {
        out.content.push_back(
            {GatewayBlock::ToolCall{pass(f->id), pass(f->function.name), pass(f->function.arguments)}});
      } else {
        out.content.push_back({GatewayBlock::Foreign{wire::ChatCompletionMessageToolCallUnion::to_json(call)}});
      }
    }
  }
  return out;
}

template <class Tool>
GatewayTool tool_from_wire(Tool& t, KeptCopies copies) {
  GatewayTool out;
  const bool keep = copies == KeptCopies::All;
  json::Object kept;
  // A function tool maps its fields and keeps only its type. A tool without a function takes its
  // type as its name, copied rather than passed because to_json below still reads it; under All it
  // is kept whole. The extensions are stashed even when nothing was kept.
  if (t.function) {
    if (keep) kept.append_unchecked("type", json::Value(pass(t.type)));
    out.name = pass(t.function->name);
    out.description = pass(t.function->description);
    if (t.function->parameters) out.schema = pass(*t.function->parameters);
    if (auto* strict = t.function->strict.get()) out.strict = *strict;
  } else {
    out.name = t.type;
    if (keep) kept = std::move(wire::ChatCompletionTool::to_json(t).as_object());
  }
  out.extensions = stash_openai_compat_extensions(std::move(kept));
  return out;
}

// A mode string other than the three known ones yields nullopt, which leaves the neutral tool
// choice unset.
std::optional<GatewayToolChoice> tool_choice_from_wire(const wire::ChatCompletionToolChoiceOption& choice) {
  if (auto* named = std::get_if<wire::ChatCompletionNamedToolChoice>(&choice.value))
    return GatewayToolChoice{GatewayToolChoice::Function{named->function.name}};
  if (auto* mode = std::get_if<std::string>(&choice.value)) {
    if (*mode == "auto") return GatewayToolChoice{GatewayToolChoice::Auto{}};
    if (*mode == "none") return GatewayToolChoice{GatewayToolChoice::None{}};
    if (*mode == "required") return GatewayToolChoice{GatewayToolChoice::Required{}};
  }
  return std::nullopt;
}

// A json_schema format keeps a null schema when none was given. A simple format maps "text" and
// "json_object"; any other type yields nullopt.
template <class Format>
std::optional<GatewayResponseFormat> response_format_from_wire(Format& format) {
  if (auto* schema = std::get_if<wire::ResponseFormatJsonSchema>(&format.value)) {
    auto& def = schema->json_schema;
    GatewayResponseFormat::JsonSchema out{pass(def.name), json::Value(), std::nullopt};
    if (def.schema) out.schema = pass(*def.schema);
    if (auto* strict = def.strict.get()) out.strict = *strict;
    return GatewayResponseFormat{std::move(out)};
  }
  const auto& simple = std::get<wire::ResponseFormatSimple>(format.value);
  if (simple.type == "text") return GatewayResponseFormat{GatewayResponseFormat::Text{}};
  if (simple.type == "json_object") return GatewayResponseFormat{GatewayResponseFormat::JsonObject{}};
  return std::nullopt;
}

// An absent or explicit-null stop gives JSON null; one string stays a string, and a list becomes
// an array.
json::Value stop_to_json(const json::Tristate<wire::ChatCompletionStop>& stop) {
  const auto* s = stop.get();
  if (!s) return json::Value();
  if (auto* one = std::get_if<std::string>(&s->value)) return json::Value(*one);
  json::Array list;
  for (const auto& item : std::get<std::vector<std::string>>(s->value)) list.emplace_back(item);
  return json::Value(std::move(list));
}

// The fields the caller gave, as it wrote them, after its undeclared keys.
void append_declared_fields(json::Object& kept, const wire::CreateChatCompletionRequest& request) {
  kept.reserve(kept.size() + 10);
  insert_optional_float(kept, "temperature", request.temperature);
  if (request.max_tokens.is_present())
    kept.put("max_tokens", request.max_tokens.is_null() ? json::Value() : json::Value(*request.max_tokens));
  insert_optional_float(kept, "top_p", request.top_p);
  if (request.stop.is_present()) kept.put("stop", stop_to_json(request.stop));
  if (request.stream_options.is_present())
    kept.put("stream_options", wire::ChatCompletionStreamOptions::to_json(request.stream_options));
  if (request.tools) kept.put("tools", wire::ChatCompletionTool::list_to_json(*request.tools));
  if (request.tool_choice) kept.put("tool_choice", wire::ChatCompletionToolChoiceOption::to_json(*request.tool_choice));
  if (request.response_format)
    kept.put("response_format", wire::ChatCompletionResponseFormat::to_json(*request.response_format));
  if (request.reasoning_effort.is_present())
    kept.put("reasoning_effort", request.reasoning_effort.is_null() ? json::Value()
                                                                      : json::Value(*request.reasoning_effort));
}

template <class Request>
GatewayRequest convert(Request& request, std::string upstream_model, KeptCopies copies) {
  GatewayRequest out;
  out.model = std::move(upstream_model);
  out.origin = protocol::openai_compat::kProtocol;

  out.messages.reserve(request.messages.size());
  for (auto& m : request.messages) out.messages.push_back(message_from_wire(m, copies));

  // The request's kept copy: the caller's undeclared keys, then the fields it gave, as it wrote them.
  json::Object kept = pass(request.extra);
  if (copies == KeptCopies::All) append_declared_fields(kept, request);

  if (request.tools) {
    out.tools.reserve(request.tools->size());
    for (auto& t : *request.tools) out.tools.push_back(tool_from_wire(t, copies));
  }

  // Fields some providers take as undeclared keys; they stay in the kept copy as well.
  if (const auto* v = kept.find("parallel_tool_calls"); v && v->is_bool()) out.parallel_tool_calls = v->as_bool();
  // max_completion_tokens wins: given {"max_tokens":100,"max_completion_tokens":200}, the neutral
  // limit is 200. max_tokens is used only when the other key is absent or unreadable.
  if (const auto* v = kept.find("max_completion_tokens"); v && u32_of(*v)) out.sampling.max_tokens = u32_of(*v);
  else if (auto* n = request.max_tokens.get()) out.sampling.max_tokens = *n;
  if (const auto* v = kept.find("top_k"); v && u32_of(*v)) out.sampling.top_k = u32_of(*v);
  out.extensions = stash_openai_compat_extensions(std::move(kept));

  if (auto* t = request.temperature.get()) out.sampling.temperature = *t;
  if (auto* p = request.top_p.get()) out.sampling.top_p = *p;
  if (auto* stop = request.stop.get()) {
    // A single stop string becomes a one-element list.
    if (auto* one = std::get_if<std::string>(&stop->value)) out.sampling.stop.push_back(pass(*one));
    else out.sampling.stop = pass(std::get<std::vector<std::string>>(stop->value));
  }
  if (request.tool_choice) out.tool_choice = tool_choice_from_wire(*request.tool_choice);
  if (request.response_format) out.response_format = response_format_from_wire(*request.response_format);
  if (auto* effort = request.reasoning_effort.get()) out.reasoning = ReasoningConfig{pass(*effort), {}, {}, {}};
  out.stream = request.stream.value_or(false);
  if (auto* options = request.stream_options.get()) out.include_usage = options->include_usage;
  return out;
}

}  // namespace

// The named rvalue reference is an lvalue, so convert deduces a non-const Request and moves the
// request's values out.
GatewayRequest request_from_wire(wire::CreateChatCompletionRequest&& request, std::string upstream_model,
                                 KeptCopies copies) {
  return convert(request, std::move(upstream_model), copies);
}

// Request deduces as const here, so pass copies and the caller's request is left intact.
GatewayRequest request_from_wire(const wire::CreateChatCompletionRequest& request, std::string upstream_model,
                                 KeptCopies copies) {
  return convert(request, std::move(upstream_model), copies);
}

}  // namespace norvane::gateway::openai_compat
