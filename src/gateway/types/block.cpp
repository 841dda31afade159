/*
 * Serialises content blocks into the neutral JSON form. GatewayBlock::to_json dispatches on the
 * block's variant, writing the "type" tag first and then that kind's fields. Media sources,
 * reasoning details and cache hints go through helpers that add their own nested objects. Optional
 * fields are written only when present, and tool results recurse into their nested blocks.
 */
#include "gateway/types/block.hpp"

#include "gateway/types/overloaded.hpp"
#include "json/put.hpp"

namespace norvane::gateway {

namespace {

// An absent hint writes no key at all. A present hint with no ttl still writes "cache": {}, so
// absent and empty stay distinguishable.
void put_cache(json::Object& o, const std::optional<CacheHint>& cache) {
  if (cache) CacheHint::to_json(o, *cache);
}

// Writes "kind" before the variant's payload. A Text's "signature" key appears only when a
// signature is set.
json::Value detail_to_json(const ReasoningDetail& d) {
  json::Object o;
  std::visit(Overloaded{
                 [&](const ReasoningDetail::Text& t) {
                   json::json_put_string(o, "kind", "text");
                   json::json_put_string(o, "text", t.text);
                   if (t.signature) json::json_put_string(o, "signature", *t.signature);
                 },
                 [&](const ReasoningDetail::Summary& s) {
                   json::json_put_string(o, "kind", "summary");
                   json::json_put_string(o, "summary", s.summary);
                 },
                 [&](const ReasoningDetail::Encrypted& e) {
                   json::json_put_string(o, "kind", "encrypted");
                   json::json_put_string(o, "data", e.data);
                 },
             },
             d.value);
  return json::Value(std::move(o));
}

}  // namespace

void CacheHint::to_json(json::Object& o, const CacheHint& hint) {
  json::Object c;
  if (hint.ttl) json::json_put_string(c, "ttl", *hint.ttl);
  o.put("cache", json::Value(std::move(c)));
}

// Each source variant becomes a nested object tagged by "kind". Base64 data is written as the text
// it holds, and an empty media_type is still written as an empty string.
void MediaSource::to_json(json::Object& o, const MediaSource& source) {
  json::Object s;
  std::visit(Overloaded{
                 [&](const Url& u) {
                   json::json_put_string(s, "kind", "url");
                   json::json_put_string(s, "url", u.url);
                 },
                 [&](const Base64& b) {
                   json::json_put_string(s, "kind", "base64");
                   json::json_put_string(s, "media_type", b.media_type);
                   json::json_put_string(s, "data", b.data);
                 },
                 [&](const ProviderFile& f) {
                   json::json_put_string(s, "kind", "provider_file");
                   json::json_put_string(s, "id", f.id);
                 },
             },
             source.value);
  o.put("source", json::Value(std::move(s)));
}

json::Value GatewayBlock::to_json() const {
  // A foreign block is returned exactly as it was kept, with no "type" tag added, so its shape
  // stays that of the protocol it came from.
  if (const auto* f = get<Foreign>()) return f->value;
  json::Object o;
  std::visit(Overloaded{
                 [&](const Text& b) {
                   json::json_put_string(o, "type", "text");
                   json::json_put_string(o, "text", b.text);
                   // Text, image and document blocks carry a cache hint. Audio, tool and reasoning
                   // blocks have none to write.
                   put_cache(o, b.cache);
                 },
                 [&](const Image& b) {
                   json::json_put_string(o, "type", "image");
                   MediaSource::to_json(o, b.source);
                   if (b.detail) json::json_put_string(o, "detail", *b.detail);
                   put_cache(o, b.cache);
                 },
                 [&](const Audio& b) {
                   json::json_put_string(o, "type", "audio");
                   MediaSource::to_json(o, b.source);
                   if (b.format) json::json_put_string(o, "format", *b.format);
                 },
                 [&](const Document& b) {
                   json::json_put_string(o, "type", "document");
                   MediaSource::to_json(o, b.source);
                   if (b.title) json::json_put_string(o, "title", *b.title);
                   put_cache(o, b.cache);
                 },
                 [&](const ToolCall& b) {
                   json::json_put_string(o, "type", "tool_call");
                   json::json_put_string(o, "id", b.id);
                   json::json_put_string(o, "name", b.name);
                   // The arguments are written as a JSON string holding the raw text, not as a
                   // parsed object.
                   json::json_put_string(o, "arguments", b.arguments);
                 },
                 [&](const ToolResult& b) {
                   json::json_put_string(o, "type", "tool_result");
                   json::json_put_string(o, "call_id", b.call_id);
                   json::Array content;
                   content.reserve(b.content.size());
                   // Nested blocks are serialised by this same function, so a foreign block inside
                   // a result also passes through unchanged.
                   for (const GatewayBlock& nested : b.content) content.push_back(nested.to_json());
                   o.put("content", json::Value(std::move(content)));
                   // Written only when true, so a successful result has no "is_error" key rather
                   // than false.
                   if (b.is_error) json::json_put_bool(o, "is_error", true);
                 },
                 [&](const Reasoning& b) {
                   json::json_put_string(o, "type", "reasoning");
                   // The detail is a nested object with its own "kind" tag, for example
                   // {"kind":"summary","summary":"..."}.
                   o.put("detail", detail_to_json(b.detail));
                   if (b.provenance) json::json_put_string(o, "provenance", *b.provenance);
                   if (b.id) json::json_put_string(o, "id", *b.id);
                 },
                 [](const Foreign&) {},
             },
             value);
  return json::Value(std::move(o));
}

}  // namespace norvane::gateway
