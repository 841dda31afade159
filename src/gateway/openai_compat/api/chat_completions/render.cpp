/*
 * Turns a neutral request into a chat-completions wire request for an OpenAI-compatible provider,
 * and can also write a caller's own wire request straight out. The render first checks for
 * refusals, then restores the provider's kept extensions into one JSON object. It renders each
 * message, then fills each field from a kept value that reads as its wire type, falling back to
 * the neutral field otherwise. Every step takes its key out of the kept object, so only keys
 * nobody read end up as the request's undeclared members. The block helpers turn content blocks
 * into message parts and tool calls for both messages and tool results.
 */
#include "gateway/openai_compat/api/chat_completions/render.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/kept.hpp"
#include "gateway/types/extensions.hpp"
#include "gateway/types/overloaded.hpp"
#include "gateway/types/refusals.hpp"
#include "json/writer.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

using Part = wire::ChatCompletionRequestMessageContentPart;
using Content = wire::ChatCompletionRequestMessageContent;

// A tool result has no hint of its own here; its nested blocks are searched through
// `blocks_have_cache_hint`, which calls back into this function, so a hint at any depth counts.
bool has_hint(const GatewayBlock& b) {
  if (auto* t = b.get<GatewayBlock::Text>()) return t->cache.has_value();
  if (auto* i = b.get<GatewayBlock::Image>()) return i->cache.has_value();
  if (auto* d = b.get<GatewayBlock::Document>()) return d->cache.has_value();
  if (auto* r = b.get<GatewayBlock::ToolResult>()) return blocks_have_cache_hint(r->content);
  return false;
}

// The first refusal the request earns, checked in a fixed order before anything is built.
std::optional<std::string_view> refusal(const GatewayRequest& request) {
  // Cache hints anywhere come first, so a request with both a hint and a failed tool result
  // reports the hint. These are hints on the request, on any tool, or in any block, nested
  // tool-result content included.
  bool hint = request.cache.has_value();
  for (const auto& t : request.tools) hint = hint || t.cache.has_value();
  for (const auto& m : request.messages) hint = hint || blocks_have_cache_hint(m.content);
  if (hint) return kRefuseCacheHints;
  for (const auto& m : request.messages)
    if (blocks_have_failed_tool_result(m.content)) return kRefuseFailedToolResult;
  // A budget or exclude flag refuses even when an effort is given. Enabled reasoning without an
  // effort refuses only after that check; reasoning that has an effort, or is not enabled, passes.
  if (const auto& r = request.reasoning) {
    if (r->budget_tokens || r->exclude) return kRefuseReasoningBudget;
    if (!r->effort && r->enabled) return kRefuseReasoningWithoutEffort;
  }
  return std::nullopt;
}

// An explicit format wins. Otherwise the part after the slash is used, so "audio/wav" gives "wav";
// a media type with no slash is used whole.
std::string audio_format(const GatewayBlock::Audio& a, const MediaSource::Base64& src) {
  if (a.format) return *a.format;
  auto slash = src.media_type.find('/');
  return slash == std::string::npos ? src.media_type : src.media_type.substr(slash + 1);
}

// A kept string role wins over the neutral role's text. A kept role of another type is still taken
// out, so it never reaches the message's undeclared keys.
std::string role_of(json::Object& kept, Role role) {
  if (auto v = take_string(kept, "role")) return std::move(*v);
  return std::string(role_text(role));
}

// A kept message content: a string, else a list of parts; anything else is dropped.
std::optional<json::Tristate<Content>> kept_content(std::optional<json::Value> v) {
  // Kept null stays null rather than falling back to the blocks. A value that is neither null, a
  // string nor a readable part list gives nothing, and the caller then renders the blocks.
  if (!v) return std::nullopt;
  if (v->is_null()) return json::Tristate<Content>::null();
  if (v->is_string()) return json::Tristate<Content>(Content{std::move(v->as_string())});
  if (auto parts = Part::list_from_json(*v)) return json::Tristate<Content>(Content{std::move(*parts)});
  return std::nullopt;
}

// No content block gives an absent content, not null.
json::Tristate<Content> content_of(const std::vector<GatewayBlock>& blocks) {
  if (auto c = blocks_to_message_content(blocks)) return std::move(*c);
  return {};
}

// Returns the first tool_result block, and puts in `count` how many there are. With none, it
// returns null and a count of 0.
const GatewayBlock::ToolResult* only_tool_result(const std::vector<GatewayBlock>& blocks, std::size_t& count) {
  const GatewayBlock::ToolResult* first = nullptr;
  count = 0;
  for (const auto& b : blocks)
    if (auto* r = b.get<GatewayBlock::ToolResult>()) {
      if (!first) first = r;
      ++count;
    }
  return first;
}

// Takes what it needs out of `message`.
void render_message(GatewayMessage& message, std::string_view provider,
                    std::vector<wire::ChatCompletionRequestMessage>& out) {
  // Role, content, tool_calls and tool_call_id are taken out of `kept` before anything else. That
  // keeps them out of `m.extra`, even in the many-results branch that never uses them.
  json::Object kept = restore_openai_compat_extensions(std::move(message.extensions), provider);
  std::string role = role_of(kept, message.role);
  auto content = take_key(kept, "content");
  auto tool_calls = take_key(kept, "tool_calls");
  auto tool_call_id = take_key(kept, "tool_call_id");

  const std::vector<GatewayBlock>& blocks = message.content;
  std::size_t results = 0;
  const GatewayBlock::ToolResult* first_result = only_tool_result(blocks, results);
  // With two or more results, each result becomes its own wire message under the message's role,
  // with its own content and call id. For example, three results give three messages. Non-result
  // blocks, and the kept content, tool calls and call id, do not appear in these messages.
  if (results >= 2) {
    // One wire message per tool result; only the first carries the message's other kept keys.
    bool first = true;
    for (const GatewayBlock& b : blocks) {
      const auto* r = b.get<GatewayBlock::ToolResult>();
      if (!r) continue;
      wire::ChatCompletionRequestMessage m;
      m.role = role;
      m.content = content_of(r->content);
      m.tool_call_id = r->call_id;
      if (first) m.extra = std::move(kept);
      first = false;
      out.push_back(std::move(m));
    }
    return;
  }

  wire::ChatCompletionRequestMessage m;
  m.role = std::move(role);
  // A foreign block that reads as a tool call is the message's call only when its content is rendered from the
  // blocks (which then leave it out); content kept as the caller wrote it holds such a part as a part.
  bool content_kept = false;
  if (auto c = kept_content(std::move(content))) {
    m.content = std::move(*c);
    content_kept = true;
  } else {
    m.content = content_of(blocks);
  }
  // A kept tool-call list wins only when every item reads. Otherwise calls are built from the
  // blocks, and an empty build leaves `tool_calls` unset instead of sending an empty array.
  if (auto calls = read_kept_list(tool_calls, &wire::ChatCompletionMessageToolCallUnion::from_json)) {
    m.tool_calls = std::move(calls);
  } else if (auto built = tool_calls_to_wire(blocks, !content_kept); !built.empty()) {
    m.tool_calls = std::move(built);
  }
  // A kept call id counts only when it is a string. Otherwise a message holding exactly one tool
  // result takes that result's call id.
  if (tool_call_id && tool_call_id->is_string()) m.tool_call_id = std::move(tool_call_id->as_string());
  else if (first_result) m.tool_call_id = first_result->call_id;
  m.extra = std::move(kept);
  out.push_back(std::move(m));
}

// The three modes go out as their plain strings. A named function goes out as a named choice with
// no undeclared keys.
wire::ChatCompletionToolChoiceOption tool_choice_to_wire(const GatewayToolChoice& choice) {
  using Option = wire::ChatCompletionToolChoiceOption;
  return std::visit(Overloaded{
                        [](const GatewayToolChoice::Auto&) { return Option{std::string("auto")}; },
                        [](const GatewayToolChoice::None&) { return Option{std::string("none")}; },
                        [](const GatewayToolChoice::Required&) { return Option{std::string("required")}; },
                        [](const GatewayToolChoice::Function& f) {
                          return Option{wire::ChatCompletionNamedToolChoice{"function", {f.name, {}}, {}}};
                        },
                    },
                    choice.value);
}

// `strict` is set only when the neutral format gives it, so an unset flag stays absent on the
// wire.
wire::ChatCompletionResponseFormat response_format_to_wire(const GatewayResponseFormat& format) {
  return std::visit(Overloaded{
                        [](const GatewayResponseFormat::Text&) {
                          return wire::ChatCompletionResponseFormat{wire::ResponseFormatSimple{"text", {}}};
                        },
                        [](const GatewayResponseFormat::JsonObject&) {
                          return wire::ChatCompletionResponseFormat{wire::ResponseFormatSimple{"json_object", {}}};
                        },
                        [](const GatewayResponseFormat::JsonSchema& s) {
                          wire::JsonSchemaDefinition def;
                          def.name = s.name;
                          def.schema = s.schema;  // a null schema goes out as null
                          if (s.strict) def.strict = *s.strict;
                          return wire::ChatCompletionResponseFormat{
                              wire::ResponseFormatJsonSchema{"json_schema", std::move(def), {}}};
                        },
                    },
                    format.value);
}

// Whether every value the neutral request keeps as JSON reads back as the wire value it came from. A union
// reads from a value by trying its alternatives in order, as from text; only where the text repeated a key may
// an earlier alternative take the value it refused in the text, so the alternatives that could be such a
// leftover take the neutral way: raw JSON, and a later alternative holding undeclared keys (where the keys of
// the alternatives before it would land). A later alternative without them lacks a key that each earlier one
// requires, and the first alternative is tried first either way.
bool reads_back_as_written(const wire::CreateChatCompletionRequest& r) {
  for (const auto& m : r.messages) {
    if (const auto* content = m.content.get())
      if (const auto* parts = std::get_if<std::vector<Part>>(&content->value))
        for (const auto& part : *parts) {
          const bool raw_or_undeclared = std::visit(Overloaded{[](const json::Value&) { return true; },
                                                               [](const auto& p) { return !p.extra.empty(); }},
                                                    part.value);
          // The first alternative passes even with undeclared keys, because it is tried first
          // either way. Any other alternative fails the check when it is raw JSON or carries
          // undeclared keys.
          if (part.value.index() != 0 && raw_or_undeclared) return false;
        }
    // Any call that is not the plain function-call alternative, such as a custom call, sends the
    // whole request the neutral way.
    if (m.tool_calls)
      for (const auto& call : *m.tool_calls)
        if (!std::holds_alternative<wire::ChatCompletionMessageToolCall>(call.value)) return false;
  }
  // A tool choice kept as raw JSON, or a simple response format with undeclared keys, may read
  // back as something else.
  if (r.tool_choice && std::holds_alternative<json::Value>(r.tool_choice->value)) return false;
  if (r.response_format)
    if (const auto* simple = std::get_if<wire::ResponseFormatSimple>(&r.response_format->value))
      if (!simple->extra.empty()) return false;
  return true;
}

}  // namespace

// `write_members_taking` hands each field to the callback. A true return means the field was dealt
// with here: `model` is replaced, `models` is dropped and `stream` is written only when true. A
// false return lets the field be written as the caller sent it.
bool write_caller_request(const wire::CreateChatCompletionRequest& caller, std::string_view model, std::string& out) {
  // The check runs before any byte is written, so a false return leaves `out` exactly as it was.
  if (!reads_back_as_written(caller)) return false;
  json::ObjectWriter w(out);
  json::write_members_taking(w, caller, [&](const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (F::key == "model") {
      json::append_quoted(w.plain_key(F::written_key), model);
      return true;
    } else if constexpr (F::key == "models") {
      return true;
    } else if constexpr (F::key == "stream") {
      // Absent or false writes nothing, matching the renderer, which sets `stream` only for a
      // streaming request.
      if (caller.stream == true) w.plain_key(F::written_key).append("true");
      return true;
    } else {
      return false;
    }
  });
  w.close();
  return true;
}

Result<wire::CreateChatCompletionRequest> render_openai_compat_request(GatewayRequest request,
                                                                       std::string_view provider) {
  // The refusal check runs before any output is built, so a request the wire cannot express yields
  // only the error.
  if (auto reason = refusal(request)) return fail(Error::not_implemented(*reason));

  wire::CreateChatCompletionRequest out;
  // Each field below takes its key out of `kept` before it falls back to the neutral value. What
  // is left at the end goes out as undeclared keys.
  json::Object kept = restore_openai_compat_extensions(std::move(request.extensions), provider);
  out.model = std::move(request.model);
  out.messages.reserve(request.messages.size());
  for (auto& m : request.messages) render_message(m, provider, out.messages);

  // A kept tools list wins only when every item reads. Otherwise the neutral tools are rendered,
  // and any tool without a schema fails the whole render. No neutral tools leaves `tools` unset.
  auto kept_tools = read_kept_list(take_key(kept, "tools"), &wire::ChatCompletionTool::from_json);
  if (kept_tools) {
    out.tools = std::move(kept_tools);
  } else if (!request.tools.empty()) {
    out.tools.emplace();
    out.tools->reserve(request.tools.size());
    for (const auto& t : request.tools) {
      auto wire_tool = tool_to_wire(t);
      if (!wire_tool.ok()) return fail(std::move(wire_tool).error());
      out.tools->push_back(std::move(*wire_tool));
    }
  }

  const auto& sampling = request.sampling;
  // A kept temperature, null included, wins. A missing or non-number kept value falls back to the
  // sampling temperature when one is set.
  out.temperature = take_optional_float(kept, "temperature");
  if (out.temperature.is_absent() && sampling.temperature) out.temperature = *sampling.temperature;

  // Null gives null, and a kept value that reads as u32 is used. Otherwise the neutral limit is
  // used only when no "max_completion_tokens" is kept. For example, kept {"max_completion_tokens":
  // 100} with a sampling limit of 50 sends only the kept key, through `extra`.
  auto max_tokens = take_key(kept, "max_tokens");
  if (max_tokens && max_tokens->is_null()) out.max_tokens.set_null();
  else if (auto n = max_tokens ? u32_of(*max_tokens) : std::nullopt) out.max_tokens = *n;
  else if (sampling.max_tokens && !kept.contains("max_completion_tokens")) out.max_tokens = *sampling.max_tokens;

  out.top_p = take_optional_float(kept, "top_p");
  if (out.top_p.is_absent() && sampling.top_p) out.top_p = *sampling.top_p;

  // Tried in order: null, a single string, a list of strings, then the neutral stop list, but only
  // when it is non-empty.
  auto stop = take_key(kept, "stop");
  if (stop && stop->is_null()) {
    out.stop.set_null();
  } else if (stop && stop->is_string()) {
    out.stop = wire::ChatCompletionStop{std::move(stop->as_string())};
  } else if (auto list = read_kept(stop, &wire::strings_from_json)) {
    out.stop = wire::ChatCompletionStop{std::move(*list)};
  } else if (!sampling.stop.empty()) {
    out.stop = wire::ChatCompletionStop{sampling.stop};
  }

  // `stream` is written as true or left absent, never sent as false.
  if (request.stream) out.stream = true;

  // Kept null or a readable kept value wins. Otherwise a set `include_usage` flag, true or false,
  // builds the options.
  auto stream_options = take_key(kept, "stream_options");
  if (stream_options && stream_options->is_null()) {
    out.stream_options.set_null();
  } else if (auto read = read_kept<wire::ChatCompletionStreamOptions>(stream_options)) {
    out.stream_options = std::move(*read);
  } else if (request.include_usage) {
    out.stream_options = wire::ChatCompletionStreamOptions{*request.include_usage, {}};
  }

  // Any kept tool choice reads: a named choice, a mode, or the raw value, null included.
  if (auto read = read_kept(take_key(kept, "tool_choice"), &wire::ChatCompletionToolChoiceOption::from_json))
    out.tool_choice = std::move(*read);
  else if (request.tool_choice)
    out.tool_choice = tool_choice_to_wire(*request.tool_choice);

  if (auto read = read_kept(take_key(kept, "response_format"), &wire::ChatCompletionResponseFormat::from_json))
    out.response_format = std::move(*read);
  else if (request.response_format)
    out.response_format = response_format_to_wire(*request.response_format);

  // A kept string or null wins. A kept value of any other type is dropped, and the neutral effort
  // is used instead.
  auto effort = take_tristate_string(kept, "reasoning_effort");
  if (effort.is_present()) out.reasoning_effort = std::move(effort);
  else if (request.reasoning && request.reasoning->effort) out.reasoning_effort = *request.reasoning->effort;

  // Only keys that no step above took out remain here.
  out.extra = std::move(kept);
  return out;
}

// `has_hint` recurses into tool-result content, so a hint at any depth counts.
bool blocks_have_cache_hint(const std::vector<GatewayBlock>& blocks) {
  for (const auto& b : blocks)
    if (has_hint(b)) return true;
  return false;
}

// Recurses into each result's content, so a failed result nested at any depth counts.
bool blocks_have_failed_tool_result(const std::vector<GatewayBlock>& blocks) {
  for (const auto& b : blocks)
    if (auto* r = b.get<GatewayBlock::ToolResult>())
      if (r->is_error || blocks_have_failed_tool_result(r->content)) return true;
  return false;
}

json::Tristate<double> take_optional_float(json::Object& o, std::string_view key) {
  auto v = take_key(o, key);
  if (!v) return {};
  if (v->is_null()) return json::Tristate<double>::null();
  // Integers and floats alike come back as a double.
  if (v->is_number()) return v->to_f64();
  return {};
}

std::optional<Part> block_to_content_part(const GatewayBlock& block) {
  using Text = wire::ChatCompletionRequestMessageContentPartText;
  using Image = wire::ChatCompletionRequestMessageContentPartImage;
  using Audio = wire::ChatCompletionRequestMessageContentPartAudio;
  using File = wire::ChatCompletionRequestMessageContentPartFile;
  return std::visit(
      Overloaded{
          [](const GatewayBlock::Text& b) -> std::optional<Part> { return Part{Text{"text", b.text, {}}}; },
          [](const GatewayBlock::Image& b) -> std::optional<Part> {
            std::string url = std::visit(Overloaded{
                                             [](const MediaSource::Url& s) { return s.url; },
                                             [](const MediaSource::Base64& s) {
                                               // For example, media type "image/png" with data
                                               // "AAA" gives "data:image/png;base64,AAA". A
                                               // provider file's id goes where the URL would be.
                                               return "data:" + s.media_type + ";base64," + s.data;
                                             },
                                             [](const MediaSource::ProviderFile& s) { return s.id; },
                                         },
                                         b.source.value);
            return Part{Image{"image_url", wire::ImageUrl{std::move(url), b.detail, {}}, {}}};
          },
          [&](const GatewayBlock::Audio& b) -> std::optional<Part> {
            // Only base64 audio becomes an input_audio part. Any other source goes out as the
            // block's own JSON, kept as a raw part.
            if (auto* src = std::get_if<MediaSource::Base64>(&b.source.value))
              return Part{Audio{"input_audio", wire::InputAudio{src->data, audio_format(b, *src), {}}, {}}};
            return Part{block.to_json()};
          },
          [&](const GatewayBlock::Document& b) -> std::optional<Part> {
            // A document becomes a file part from base64 data or a provider file id, carrying its
            // title. Any other source goes out as the block's raw JSON.
            if (auto* src = std::get_if<MediaSource::Base64>(&b.source.value))
              return Part{File{"file", wire::FileContent{src->data, std::nullopt, b.title, {}}, {}}};
            if (auto* src = std::get_if<MediaSource::ProviderFile>(&b.source.value))
              return Part{File{"file", wire::FileContent{std::nullopt, src->id, b.title, {}}, {}}};
            return Part{block.to_json()};
          },
          [](const GatewayBlock::Foreign& b) -> std::optional<Part> {
            // A foreign tool call (a custom one) goes out in `tool_calls` only.
            if (wire::ChatCompletionMessageToolCallUnion::from_json(b.value)) return std::nullopt;
            return Part{b.value};
          },
          [](const auto&) -> std::optional<Part> { return std::nullopt; },
      },
      block.value);
}

std::optional<Content> blocks_to_message_content(const std::vector<GatewayBlock>& blocks) {
  const std::vector<GatewayBlock>* list = &blocks;
  // Moves into the first tool result's content and repeats while that list holds a result. For
  // example, [text, result{[result{[text "x"]}]}] narrows twice and gives the string "x"; the
  // leading text is dropped. An empty result content ends with no parts, so the result is nothing.
  for (bool narrowed = true; narrowed && !list->empty();) {
    narrowed = false;
    for (const auto& b : *list)
      if (auto* r = b.get<GatewayBlock::ToolResult>()) {
        list = &r->content;
        narrowed = true;
        break;
      }
  }
  std::vector<Part> parts;
  for (const auto& b : *list)
    if (auto part = block_to_content_part(b)) parts.push_back(std::move(*part));
  if (parts.empty()) return std::nullopt;
  // Only a lone text part becomes a plain string. A lone image, for example, stays a one-item
  // list.
  if (parts.size() == 1)
    if (auto* text = std::get_if<wire::ChatCompletionRequestMessageContentPartText>(&parts[0].value))
      return Content{std::move(text->text)};
  return Content{std::move(parts)};
}

std::vector<wire::ChatCompletionMessageToolCallUnion> tool_calls_to_wire(const std::vector<GatewayBlock>& blocks,
                                                                          bool foreign_calls) {
  std::vector<wire::ChatCompletionMessageToolCallUnion> calls;
  for (const auto& b : blocks) {
    if (auto* c = b.get<GatewayBlock::ToolCall>()) {
      // Each tool_call block becomes a function call with its id, name and arguments.
      calls.push_back({wire::ChatCompletionMessageToolCall{c->id, "function", {c->arguments, c->name, {}}, {}}});
    } else if (auto* f = foreign_calls ? b.get<GatewayBlock::Foreign>() : nullptr) {
      // A foreign block that does not read as a tool call is skipped here; `block_to_content_part`
      // sends it as a part instead.
      if (auto call = wire::ChatCompletionMessageToolCallUnion::from_json(f->value)) calls.push_back(std::move(*call));
    }
  }
  return calls;
}

Result<wire::ChatCompletionTool> tool_to_wire(const GatewayTool& tool) {
  // A tool without a schema refuses instead of sending a function with no parameters.
  if (tool.schema.is_null()) return fail(Error::not_implemented(kRefuseToolWithoutSchema));
  wire::FunctionObject function;
  function.name = tool.name;
  function.description = tool.description;
  function.parameters = tool.schema;
  // `strict` is copied only when set, so an unset flag stays absent.
  if (tool.strict) function.strict = *tool.strict;
  return wire::ChatCompletionTool{"function", std::move(function), {}};
}

}  // namespace norvane::gateway::openai_compat
