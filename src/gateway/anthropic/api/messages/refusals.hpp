/*
 * Holds each reason as a string_view constant with static storage, so a refusing caller passes it
 * straight to Error::not_implemented without building a string; render.cpp and settings.cpp each
 * return one when they meet the matching case.
 */
#pragma once
// The fixed reasons with which the Anthropic renderer refuses a feature it cannot express faithfully. The
// not-implemented error puts "not implemented: " in front.
#include <string_view>

namespace norvane::gateway::anthropic {

inline constexpr std::string_view kRefuseAudio = "an audio block on the anthropic renderer";
inline constexpr std::string_view kRefuseRequestCacheHint = "a request-level cache hint on the anthropic renderer";
// This reason also says why: what cannot travel through chat completions is the assistant turn's
// signed thinking block, not thinking itself.
inline constexpr std::string_view kRefuseThinkingOverToolCall =
    "extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn holding "
    "a tool call to open with its own signed thinking block, and chat completions has no field to carry one back";
inline constexpr std::string_view kRefuseUntypedInlineBytes =
    "inline bytes with no media type on the anthropic renderer";
inline constexpr std::string_view kRefuseExclusionWithoutThinking =
    "a reasoning exclusion with no thinking mode on the anthropic renderer";
// Only the run of system turns before the first other turn becomes the system prompt; any system
// turn after that gets this reason.
inline constexpr std::string_view kRefuseLateSystemTurn =
    "a system message after the conversation has started on the anthropic renderer";
inline constexpr std::string_view kRefuseToolWithoutSchema = "a tool with no arguments schema on the anthropic renderer";
// Used when the response format is json_object; a json_schema format is rendered instead of
// refused.
inline constexpr std::string_view kRefuseSchemalessJsonObject =
    "a schema-less json_object response format on the anthropic renderer";

}  // namespace norvane::gateway::anthropic
