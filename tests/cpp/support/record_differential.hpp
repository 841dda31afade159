#pragma once
// The typed reader against the value reader, on any text: reading a record straight from the text (the fast
// route, with tagged unions read in one pass) must give what reading the text into a json::Value and the
// record from that value gives. Shared by the corpus test and the fuzz target.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "protocol/anthropic/messages/wire.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::differential {

// Whether some object of a valid text repeats a key.
inline bool repeats_a_key(json::Reader& r) {
  char c = r.peek();
  if (c == '[') {
    if (!r.begin_array()) return false;
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more || !*more) return false;
      if (repeats_a_key(r)) return true;
    }
  }
  if (c == '{') {
    if (!r.begin_object()) return false;
    bool first = true;
    std::string scratch;
    std::set<std::string> seen;
    for (;;) {
      std::string_view key;
      auto more = r.next_key(first, scratch, key);
      if (!more || !*more) return false;
      if (!seen.emplace(key).second) return true;
      if (repeats_a_key(r)) return true;
    }
  }
  (void)r.skip_value();
  return false;
}
inline bool repeats_a_key(std::string_view text) {
  json::Reader r(text);
  return repeats_a_key(r);
}

// "ok: <written record>" or "failed".
template <class T, class Read>
std::string outcome(Read&& read) {
  auto r = read();
  return r ? "ok: " + json::write(*r) : std::string("failed");
}

// One record type's two routes over `text`; an empty answer when they agree, else what each gave.
// `exact` asks for agreement even where a key repeats: so for a stream event, whose reader falls back to the
// value route for any shape its one pass does not take.
template <class T>
std::string compare(std::string_view text, std::string_view what,
                    const std::function<json::ReadResult<T>(std::string_view)>& from_text, bool exact = false) {
  auto value = json::parse(text);
  std::string by_text = outcome<T>([&] { return from_text(text); });
  if (!value) {
    // Bad syntax: the text route must fail too.
    return by_text == "failed" ? "" : std::string(what) + ": text route read bad syntax: " + by_text;
  }
  std::string by_value;
  if constexpr (json::IsTagged<T>) by_value = outcome<T>([&] { return protocol::anthropic::take_tagged<T>(*value); });
  else by_value = outcome<T>([&] { return json::from_value<T>(*value); });
  if (by_text == by_value) return "";
  // A repeated key: the text route refuses it in a record (and a union may then take another alternative),
  // while the value has kept the last of them. The two routes part there by design.
  if (!exact && repeats_a_key(text)) return "";
  return std::string(what) + ":\n  text:  " + by_text + "\n  value: " + by_value;
}

// Every hot record type over one text; the first disagreement found, or empty.
inline std::string compare_all(std::string_view text) {
  namespace oa = protocol::openai_compat;
  namespace an = protocol::anthropic;
  std::string d;
  if (d = compare<oa::CreateChatCompletionRequest>(text, "CreateChatCompletionRequest",
                                                   [](std::string_view t) { return oa::CreateChatCompletionRequest::parse(t); });
      !d.empty())
    return d;
  if (d = compare<oa::CreateChatCompletionResponse>(
          text, "CreateChatCompletionResponse", [](std::string_view t) { return oa::CreateChatCompletionResponse::parse(t); });
      !d.empty())
    return d;
  if (d = compare<oa::CreateChatCompletionStreamResponse>(
          text, "CreateChatCompletionStreamResponse",
          [](std::string_view t) { return oa::CreateChatCompletionStreamResponse::parse(t); });
      !d.empty())
    return d;
  if (d = compare<an::Message>(text, "Message", [](std::string_view t) { return an::Message::parse(t); }); !d.empty())
    return d;
  if (d = compare<an::MessagesRequest>(text, "MessagesRequest", [](std::string_view t) { return json::read<an::MessagesRequest>(t); });
      !d.empty())
    return d;
  // The stream event's own parse reports a Decode error; its reader is the fast route under test.
  return compare<an::MessageStreamEvent>(text, "MessageStreamEvent", [](std::string_view t) -> json::ReadResult<an::MessageStreamEvent> {
    bool finished = false;
    auto e = an::MessageStreamEvent::parse(t, "p", finished);
    if (!e) return fail(json::ReadError{e.error().fmt()});
    return std::move(*e);
  }, true);
}

// Variants of a valid document that move the members the fast routes care about: for each object in turn,
// its members rotated by one (so `type` is no longer first, or comes last), an undeclared key added at the end
// or the front, and its first key repeated at the end.
inline void write_variant(std::string& out, const json::Value& v, std::size_t target, std::size_t& seen, int mode) {
  if (const auto* a = v.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      write_variant(out, (*a)[i], target, seen, mode);
    }
    out.push_back(']');
    return;
  }
  const auto* o = v.if_object();
  if (!o) {
    json::append_value(out, v);
    return;
  }
  const bool here = seen++ == target;
  std::vector<const json::Member*> members;
  for (const auto& m : *o) members.push_back(&m);
  if (here && mode == 0 && members.size() > 1) std::rotate(members.begin(), members.begin() + 1, members.end());
  out.push_back('{');
  bool first = true;
  auto member = [&](std::string_view key, const json::Value* value, std::string_view raw) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    if (value) write_variant(out, *value, target, seen, mode);
    else out.append(raw);
  };
  if (here && mode == 2) member("zz_front", nullptr, "[1,{\"k\":null}]");
  for (const auto* m : members) member(m->key, &m->value, "");
  if (here && mode == 1) member("zz_back", nullptr, "\"x\"");
  if (here && mode == 3 && !members.empty()) {
    std::size_t ignored = 0;
    std::string repeat;
    write_variant(repeat, members.front()->value, SIZE_MAX, ignored, mode);
    member(members.front()->key, nullptr, repeat);
  }
  out.push_back('}');
}

inline std::vector<std::string> variants(std::string_view text, std::size_t max_objects = SIZE_MAX) {
  std::vector<std::string> out{std::string(text)};
  auto v = json::parse(text);
  if (!v) return out;
  for (std::size_t target = 0; target < max_objects; ++target) {
    std::size_t seen = 0;
    for (int mode = 0; mode < 4; ++mode) {
      seen = 0;
      std::string s;
      write_variant(s, *v, target, seen, mode);
      out.push_back(std::move(s));
    }
    if (target + 1 >= seen) break;
  }
  return out;
}

}  // namespace norvane::differential
