/*
 * Tests that request_from_wire turns a parsed chat-completions request into the gateway's neutral
 * request, checking each result against an exact expected JSON string. Every table row pairs a
 * label, a wire request and the expected neutral dump. read_dump parses the request, converts it
 * with the model name "up-model" and dumps it. The expected strings pin several rules: the
 * request's model is replaced by that name, the wire fields are copied whole under
 * ext.openai_compat, and shapes with no neutral form are kept as written. The content-part test
 * wraps one part in a user message and checks only the resulting block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"

namespace norvane::gateway::openai_compat {
namespace {

namespace wire = protocol::openai_compat;
using testing::dump;

// Returns an empty string when parsing fails, so the caller's EXPECT_EQ also fails and reports its
// label, while this EXPECT_TRUE prints the raw request. The parsed request is moved into
// request_from_wire because nothing reads it afterwards.
std::string read_dump(std::string_view request_json) {
  auto request = wire::CreateChatCompletionRequest::parse(request_json);
  EXPECT_TRUE(request.ok()) << request_json;
  // The early return keeps the next line from dereferencing a failed parse result.
  if (!request.ok()) return "";
  return dump(request_from_wire(std::move(*request), "up-model"));
}

// Shared row shape for the two whole-request tables. The what text labels a failure, request is
// the wire JSON and neutral is the exact dump. Because neutral is compared as a string, any change
// in the key order dump writes breaks these rows.
struct Case {
  const char* what;
  const char* request;
  const char* neutral;
};

// Message rules pinned here: developer becomes system with "developer" kept in ext; the unknown
// role "function" reads as user; a tool_call_id turns the content into a tool_result block, and
// null content gives an empty result list; function calls become tool_call blocks without their
// extra keys "x" and "y", while the custom call stays as its raw object. Those extra keys survive
// only under ext.
TEST(RequestFromWire, Messages) {
  const std::vector<Case> cases = {
      {"a plain user string keeps only its content",
       R"({"model":"a/b","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up-model","messages":[{"role":"user","content":[{"type":"text","text":"hi"}],"ext":{"openai_compat":{"content":"hi"}}}]})"},
      {"developer turn is a system turn keeping its role first",
       R"({"messages":[{"role":"developer","content":"be brief","name":"x"}]})",
       R"({"model":"up-model","messages":[{"role":"system","content":[{"type":"text","text":"be brief"}],"ext":{"openai_compat":{"name":"x","role":"developer","content":"be brief"}}}]})"},
      {"unknown role reads as user and is kept",
       R"({"messages":[{"role":"function","content":""}]})",
       R"({"model":"up-model","messages":[{"role":"user","content":[{"type":"text","text":""}],"ext":{"openai_compat":{"role":"function","content":""}}}]})"},
      {"a user message with a tool_call_id becomes a tool result",
       R"({"messages":[{"role":"user","tool_call_id":"c1","content":"r"}]})",
       R"({"model":"up-model","messages":[{"role":"user","content":[{"type":"tool_result","call_id":"c1","content":[{"type":"text","text":"r"}]}],"ext":{"openai_compat":{"content":"r","tool_call_id":"c1"}}}]})"},
      {"null content with a tool_call_id gives an empty result",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":null}]})",
       R"({"model":"up-model","messages":[{"role":"tool","content":[{"type":"tool_result","call_id":"c1","content":[]}],"ext":{"openai_compat":{"content":null,"tool_call_id":"c1"}}}]})"},
      {"text first, then the calls in order; a custom call stays foreign",
       R"({"messages":[{"role":"assistant","content":"t","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}","x":1},"y":2},{"id":"c2","type":"custom","custom":{"name":"g","input":"i"}}]}]})",
       R"({"model":"up-model","messages":[{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_call","id":"c1","name":"f","arguments":"{}"},{"id":"c2","type":"custom","custom":{"input":"i","name":"g"}}],"ext":{"openai_compat":{"content":"t","tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{}","name":"f","x":1},"y":2},{"id":"c2","type":"custom","custom":{"input":"i","name":"g"}}]}}}]})"},
  };
  // EXPECT rather than ASSERT, so every row runs and each failure names its case.
  for (const auto& c : cases) EXPECT_EQ(read_dump(c.request), c.neutral) << c.what;
}

// Content-part rules: "data:image/png;base64,QUJD" splits into media_type "image/png" and data
// "QUJD". The "data:" prefix is matched case-sensitively, and a data URL without ";base64," stays
// a url. Audio gets the media type "audio/" plus its format. A file_id wins over file_data.
// file_data alone is passed through whole, with an empty media type, and is not split as a data
// URL. A file carrying only a filename, a refusal and an unknown part type stay as written.
TEST(RequestFromWire, ContentParts) {
  struct PartCase {
    const char* what;
    const char* part;
    const char* block;
  };
  const std::vector<PartCase> cases = {
      {"data url", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD","detail":"high"}})",
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"QUJD"},"detail":"high"})"},
      {"data url with empty media type", R"({"type":"image_url","image_url":{"url":"data:;base64,QUJD"}})",
       R"({"type":"image","source":{"kind":"base64","media_type":"","data":"QUJD"}})"},
      {"capital DATA stays a url", R"({"type":"image_url","image_url":{"url":"DATA:image/png;base64,QUJD"}})",
       R"({"type":"image","source":{"kind":"url","url":"DATA:image/png;base64,QUJD"}})"},
      {"data url without the base64 marker stays a url", R"({"type":"image_url","image_url":{"url":"data:text/plain,hi"}})",
       R"({"type":"image","source":{"kind":"url","url":"data:text/plain,hi"}})"},
      {"audio", R"({"type":"input_audio","input_audio":{"data":"AA","format":"wav"}})",
       R"({"type":"audio","source":{"kind":"base64","media_type":"audio/wav","data":"AA"},"format":"wav"})"},
      {"file id wins over file data", R"({"type":"file","file":{"file_data":"QQ","file_id":"f-1","filename":"a.pdf"}})",
       R"({"type":"document","source":{"kind":"provider_file","id":"f-1"},"title":"a.pdf"})"},
      {"file data alone", R"({"type":"file","file":{"file_data":"data:application/pdf;base64,QQ"}})",
       R"({"type":"document","source":{"kind":"base64","media_type":"","data":"data:application/pdf;base64,QQ"}})"},
      {"file with a name only is foreign", R"({"type":"file","file":{"filename":"a.pdf"}})",
       R"({"type":"file","file":{"filename":"a.pdf"}})"},
      {"refusal is foreign", R"({"type":"refusal","refusal":"no","k":1})", R"({"type":"refusal","refusal":"no","k":1})"},
      {"unknown part kept as written", R"({"type":"video_url","video_url":{"url":"u"},"fps":2})",
       R"({"type":"video_url","video_url":{"url":"u"},"fps":2})"},
  };
  for (const auto& c : cases) {
    // Splices the part into the content array of a single user message, so each part string must
    // itself be one complete JSON object.
    std::string request = std::string(R"({"messages":[{"role":"user","content":[)") + c.part + "]}]}";
    auto parsed = wire::CreateChatCompletionRequest::parse(request);
    // ASSERT stops at the first failed parse because the next lines dereference the result.
    ASSERT_TRUE(parsed.ok()) << c.what;
    auto neutral = request_from_wire(std::move(*parsed), "m");
    // The size check runs before content[0] is indexed; at(0) throws instead of reading past an
    // empty message list.
    ASSERT_EQ(neutral.messages.at(0).content.size(), 1u) << c.what;
    // Only the block's own JSON is compared, so the message-level ext holding the raw part is
    // outside these expectations.
    EXPECT_EQ(json::to_string(neutral.messages[0].content[0].to_json()), c.block) << c.what;
  }
}

// Whole-request field rules: max_completion_tokens 100 overrides max_tokens 50, but -1 or 100.5 is
// ignored and 50 stays. top_k and parallel_tool_calls are read from undeclared keys only when they
// have the right JSON type. Explicit nulls appear only in ext. A stop string becomes a one-item
// list. A named function choice becomes "fn:f", and an unknown mode string gives none. A
// json_schema format needs its json_schema object, and its description is not carried over. stream
// false leaves no stream key. A tool without a function takes its type as its name.
TEST(RequestFromWire, RequestFields) {
  const std::vector<Case> cases = {
      {"max_completion_tokens wins, and stays kept",
       R"({"messages":[],"max_tokens":50,"max_completion_tokens":100})",
       R"({"model":"up-model","messages":[],"max_tokens":100,"ext":{"openai_compat":{"max_completion_tokens":100,"max_tokens":50}}})"},
      {"negative max_completion_tokens is ignored",
       R"({"messages":[],"max_tokens":50,"max_completion_tokens":-1})",
       R"({"model":"up-model","messages":[],"max_tokens":50,"ext":{"openai_compat":{"max_completion_tokens":-1,"max_tokens":50}}})"},
      {"fractional max_completion_tokens is ignored",
       R"({"messages":[],"max_tokens":50,"max_completion_tokens":100.5})",
       R"({"model":"up-model","messages":[],"max_tokens":50,"ext":{"openai_compat":{"max_completion_tokens":100.5,"max_tokens":50}}})"},
      {"top_k and parallel_tool_calls from undeclared keys",
       R"({"messages":[],"top_k":40,"parallel_tool_calls":false})",
       R"({"model":"up-model","messages":[],"top_k":40,"parallel_tool_calls":false,"ext":{"openai_compat":{"top_k":40,"parallel_tool_calls":false}}})"},
      {"top_k and parallel_tool_calls of the wrong kind give nothing",
       R"({"messages":[],"top_k":"40","parallel_tool_calls":"true"})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"top_k":"40","parallel_tool_calls":"true"}}})"},
      {"explicit nulls are kept but fill nothing",
       R"({"messages":[],"temperature":null,"top_p":null,"max_tokens":null,"stop":null,"stream_options":null,"reasoning_effort":null})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null}}})"},
      {"a stop string becomes a one-item list",
       R"({"messages":[],"stop":"x","temperature":0.5,"top_p":1})",
       R"({"model":"up-model","messages":[],"temperature":0.5,"top_p":1.0,"stop":["x"],"ext":{"openai_compat":{"temperature":0.5,"top_p":1.0,"stop":"x"}}})"},
      {"an empty stop list stays empty",
       R"({"messages":[],"stop":[]})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"stop":[]}}})"},
      {"an unknown mode gives no tool choice",
       R"({"messages":[],"tool_choice":"whatever"})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"tool_choice":"whatever"}}})"},
      {"a named choice",
       R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"model":"up-model","messages":[],"tool_choice":"fn:f","ext":{"openai_compat":{"tool_choice":{"type":"function","function":{"name":"f"}}}}})"},
      {"mode strings",
       R"({"messages":[],"tool_choice":"required"})",
       R"({"model":"up-model","messages":[],"tool_choice":"required","ext":{"openai_compat":{"tool_choice":"required"}}})"},
      {"a json_schema type without a schema object reads as simple and gives none",
       R"({"messages":[],"response_format":{"type":"json_schema"}})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"response_format":{"type":"json_schema"}}}})"},
      {"a json schema format; strict null is absent",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":null}}})",
       R"({"model":"up-model","messages":[],"response_format":{"name":"n","schema":{"type":"object"}},"ext":{"openai_compat":{"response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":null}}}}})"},
      {"simple formats",
       R"({"messages":[],"response_format":{"type":"json_object"}})",
       R"({"model":"up-model","messages":[],"response_format":"json_object","ext":{"openai_compat":{"response_format":{"type":"json_object"}}}})"},
      {"reasoning effort, stream and include_usage",
       R"({"messages":[],"reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})",
       R"({"model":"up-model","messages":[],"effort":"high","stream":true,"include_usage":true,"ext":{"openai_compat":{"stream_options":{"include_usage":true},"reasoning_effort":"high"}}})"},
      {"empty stream options leave include_usage absent",
       R"({"messages":[],"stream":false,"stream_options":{}})",
       R"({"model":"up-model","messages":[],"ext":{"openai_compat":{"stream_options":{}}}})"},
      {"tools: a function without parameters has a null schema; one without a function keeps itself",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","strict":true},"k":1},{"type":"web_search","z":2}]})",
       R"({"model":"up-model","messages":[],"tools":[{"name":"f","description":"d","schema":null,"strict":true,"ext":{"openai_compat":{"type":"function"}}},{"name":"web_search","schema":null,"ext":{"openai_compat":{"type":"web_search","z":2}}}],"ext":{"openai_compat":{"tools":[{"type":"function","function":{"name":"f","description":"d","strict":true},"k":1},{"type":"web_search","z":2}]}}})"},
  };
  // Same loop as the message test: every row runs, and a mismatch is labelled with its what text.
  for (const auto& c : cases) EXPECT_EQ(read_dump(c.request), c.neutral) << c.what;
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
