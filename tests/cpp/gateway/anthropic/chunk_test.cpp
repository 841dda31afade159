// One Anthropic stream event to the caller's chunk: the event translation, then the chat-completions rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"

namespace norvane::gateway::anthropic {
namespace {

namespace wire = protocol::anthropic;

std::string caller_text(std::string_view event) {
  bool finished = false;
  auto read = wire::MessageStreamEvent::parse(event, "anthropic", finished);
  EXPECT_TRUE(read.ok()) << event;
  if (!read.ok()) return "";
  AnthropicStreamState state;
  auto chunk = chunk_from_anthropic_event(state, std::move(*read));
  if (!chunk) return "none";
  openai_compat::StreamRenderState render;
  return protocol::openai_compat::CreateChatCompletionStreamResponse::write_json(
      openai_compat::chunk_to_wire(std::move(*chunk), "anthropic", render));
}

// An undeclared block or delta is no tool call, whether or not it carries an integer `index`: the caller gets
// the same empty delta either way.
TEST(AnthropicChunkToCaller, ForeignBlocksAreNoToolCalls) {
  const std::string empty =
      R"({"id":"","choices":[{"delta":{},"finish_reason":null,"index":0}],"created":0,"model":"","object":"chat.completion.chunk"})";
  struct Case {
    const char* what;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"block without index", R"({"type":"content_block_start","index":0,"content_block":{"type":"mystery_block"}})"},
      {"block with index", R"({"type":"content_block_start","index":0,"content_block":{"index":0,"type":"mystery_block"}})"},
      {"block with index and function",
       R"({"type":"content_block_start","index":0,"content_block":{"index":3,"type":"mystery_block","function":{"name":"f"}}})"},
      {"delta without index", R"({"type":"content_block_delta","index":0,"delta":{"type":"mystery_delta"}})"},
      {"delta with index", R"({"type":"content_block_delta","index":0,"delta":{"index":0,"type":"mystery_delta"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_text(c.event), empty) << c.what;
}

}  // namespace
}  // namespace norvane::gateway::anthropic
