/*
 * Helpers that let gateway tests load fixture files and state a whole neutral request as one line
 * of JSON. The dump overloads build a json::Object key by key in a fixed order: messages and tools
 * are nested through their own dumps, content blocks through each block's to_json, and extensions
 * go under "ext". Only the request dump writes text, with json::to_string. parse_value and
 * parse_object turn a test's JSON text into values and throw on bad syntax, so a broken case fails
 * loudly.
 */
#pragma once
// Test helpers for the gateway: the shared fixture corpus, and a compact JSON dump of neutral records so that
// table cases can state a whole expected record in one line.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "gateway/types/overloaded.hpp"
#include "gateway/types/request.hpp"
#include "gateway/types/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace norvane::gateway::testing {

inline std::filesystem::path corpus_dir() {
  // Built from __FILE__, the directory of this header as the compiler saw it, so the path does not
  // depend on the working directory of the test run.
  return std::filesystem::path(__FILE__).parent_path() / "../../fixtures/chat_completions";
}

inline std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps the fixture's bytes as they are, line endings included.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline json::Value parse_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*v);
}

// Moves the object out of the temporary value instead of copying it.
inline json::Object parse_object(std::string_view text) { return std::move(parse_value(text).as_object()); }

inline void put_ext(json::Object& o, const Extensions& ext) {
  // No extensions means no "ext" key at all, so records without extensions dump as if the field
  // did not exist.
  if (ext.empty()) return;
  json::Object e;
  for (const auto& entry : ext) e.put(entry.name, entry.value);
  o.put("ext", json::Value(std::move(e)));
}

inline json::Value dump_blocks(const std::vector<GatewayBlock>& blocks) {
  json::Array a;
  for (const auto& b : blocks) a.push_back(b.to_json());
  return json::Value(std::move(a));
}

inline json::Value dump(const GatewayMessage& m) {
  json::Object o;
  o.put("role", json::Value(role_text(m.role)));
  o.put("content", dump_blocks(m.content));
  put_ext(o, m.extensions);
  return json::Value(std::move(o));
}

inline json::Value dump(const GatewayTool& t) {
  json::Object o;
  o.put("name", json::Value(t.name));
  if (t.description) o.put("description", json::Value(*t.description));
  o.put("schema", t.schema);
  // Only an absent strict is left out: a false strict is written, so false and unset stay
  // distinct.
  if (t.strict) o.put("strict", json::Value(*t.strict));
  put_ext(o, t.extensions);
  return json::Value(std::move(o));
}

// Absent optional fields and a false stream are left out, so small requests dump small.
inline std::string dump(const GatewayRequest& r) {
  json::Object o;
  o.put("model", json::Value(r.model));
  json::Array messages;
  for (const auto& m : r.messages) messages.push_back(dump(m));
  o.put("messages", json::Value(std::move(messages)));
  if (!r.tools.empty()) {
    json::Array tools;
    for (const auto& t : r.tools) tools.push_back(dump(t));
    o.put("tools", json::Value(std::move(tools)));
  }
  if (r.tool_choice) {
    o.put("tool_choice",
          std::visit(Overloaded{[](const GatewayToolChoice::Auto&) { return json::Value("auto"); },
                                [](const GatewayToolChoice::None&) { return json::Value("none"); },
                                [](const GatewayToolChoice::Required&) { return json::Value("required"); },
                                [](const GatewayToolChoice::Function& f) { return json::Value("fn:" + f.name); }},
                     r.tool_choice->value));
  }
  const auto& s = r.sampling;
  if (s.temperature) o.put("temperature", json::Value(*s.temperature));
  if (s.top_p) o.put("top_p", json::Value(*s.top_p));
  if (!s.stop.empty()) {
    json::Array stop;
    for (const auto& x : s.stop) stop.emplace_back(x);
    o.put("stop", json::Value(std::move(stop)));
  }
  if (s.max_tokens) o.put("max_tokens", json::Value(*s.max_tokens));
  if (s.top_k) o.put("top_k", json::Value(*s.top_k));
  if (r.response_format) {
    o.put("response_format",
          std::visit(Overloaded{[](const GatewayResponseFormat::Text&) { return json::Value("text"); },
                                [](const GatewayResponseFormat::JsonObject&) { return json::Value("json_object"); },
                                [](const GatewayResponseFormat::JsonSchema& j) {
                                  // Only a JSON schema format needs an object; text and
                                  // json_object are bare strings.
                                  json::Object f;
                                  f.put("name", json::Value(j.name));
                                  f.put("schema", j.schema);
                                  if (j.strict) f.put("strict", json::Value(*j.strict));
                                  return json::Value(std::move(f));
                                }},
                     r.response_format->value));
  }
  // A reasoning block without an effort writes nothing.
  if (r.reasoning && r.reasoning->effort) o.put("effort", json::Value(*r.reasoning->effort));
  // A false stream is left out, while include_usage and parallel_tool_calls below are optional and
  // are written whenever set, even when false.
  if (r.stream) o.put("stream", json::Value(true));
  if (r.include_usage) o.put("include_usage", json::Value(*r.include_usage));
  if (r.parallel_tool_calls) o.put("parallel_tool_calls", json::Value(*r.parallel_tool_calls));
  put_ext(o, r.extensions);
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace norvane::gateway::testing
