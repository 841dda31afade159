#pragma once
#include <cstddef>
#include <string_view>

namespace norvane::json {

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is not valid
// (overlong forms, surrogates, code points above U+10FFFF and truncated sequences are refused).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept;

// Offset of the first byte that does not start a valid sequence, or text.size() when all of it is valid.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept { return utf8_valid_prefix(text) == text.size(); }

}  // namespace norvane::json
