#pragma once
// The fixed reasons with which the OpenAI-compatible renderer refuses a feature it cannot express. They name
// the feature and the renderer; the not-implemented error puts "not implemented: " in front.
#include <string_view>

namespace norvane::gateway {

inline constexpr std::string_view kRefuseCacheHints = "cache hints on the openai_compat renderer";
inline constexpr std::string_view kRefuseFailedToolResult = "a failed tool result on the openai_compat renderer";
inline constexpr std::string_view kRefuseReasoningBudget =
    "a reasoning budget or exclusion on the openai_compat renderer";
inline constexpr std::string_view kRefuseReasoningWithoutEffort =
    "reasoning without an effort on the openai_compat renderer";
inline constexpr std::string_view kRefuseToolWithoutSchema =
    "a tool with no arguments schema on the openai_compat renderer";

}  // namespace norvane::gateway
