#pragma once
// Every UTF-8 check of the library: validating, finding and describing the first bad sequence, replacing bad
// sequences, decoding a valid sequence's code point, and trimming Unicode white space. One set of rules (overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences are refused) serves all of them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::json {

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is not valid.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept;

// Offset of the first byte that does not start a valid sequence, or text.size() when all of it is valid.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept { return utf8_valid_prefix(text) == text.size(); }

// The code point of the valid sequence of `len` bytes at p.
char32_t utf8_decode(const unsigned char* p, std::size_t len) noexcept;

// Where UTF-8 validation failed: valid text ends at `valid_up_to`; `error_len` is the length of the bad
// sequence (the maximal prefix of a well-formed one, at least 1), absent when the input ended inside a
// sequence that was valid so far.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}"
  std::string message() const;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD; valid text is copied as is.
std::string utf8_lossy(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without the white space at either end; trimming stops at a byte that starts no valid sequence.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace norvane::json
