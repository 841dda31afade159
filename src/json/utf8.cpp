#include "json/utf8.hpp"

#include <cstdint>

namespace norvane::json {
namespace {

// What a lead byte at or above 0x80 asks of the bytes after it: how many in all, and the range of the
// first continuation byte (which is what refuses overlong forms, surrogates and code points above
// U+10FFFF); `need` 0 for a byte that leads no sequence.
struct Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// How many bytes of the sequence at p are well formed: `lead.need` for a whole one, fewer when a byte
// breaks it or the input ends first (`truncated`).
std::size_t well_formed(const unsigned char* p, std::size_t avail, const Lead& lead, bool& truncated) noexcept {
  truncated = false;
  for (std::size_t i = 1; i < lead.need; ++i) {
    if (i >= avail) {
      truncated = true;
      return i;
    }
    const unsigned char min = i == 1 ? lead.lo : 0x80, max = i == 1 ? lead.hi : 0xBF;
    if (p[i] < min || p[i] > max) return i;
  }
  return lead.need;
}

}  // namespace

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  if (p[0] < 0x80) return 1;
  const Lead lead = lead_of(p[0]);
  if (lead.need == 0) return 0;
  bool truncated;
  return well_formed(p, static_cast<std::size_t>(end - p), lead, truncated) == lead.need ? lead.need : 0;
}

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  auto* p = begin;
  while (p != end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return text.size();
}

char32_t utf8_decode(const unsigned char* p, std::size_t len) noexcept {
  if (len == 1) return p[0];
  char32_t cp = p[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  auto* b = reinterpret_cast<const unsigned char*>(text.data());
  auto* e = b + text.size();
  std::size_t front = 0, back = text.size();
  while (front < back) {
    std::size_t len = utf8_sequence_length(b + front, e);
    if (len == 0 || !is_white_space(utf8_decode(b + front, len))) break;
    front += len;
  }
  while (back > front) {
    std::size_t at = back - 1;
    while (at > front && (b[at] & 0xC0) == 0x80) --at;
    std::size_t len = utf8_sequence_length(b + at, e);
    if (len != back - at || !is_white_space(utf8_decode(b + at, len))) break;
    back = at;
  }
  return text.substr(front, back - front);
}

std::string Utf8Error::message() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  const std::size_t at = utf8_valid_prefix(bytes);
  if (at == bytes.size()) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  const Lead lead = lead_of(p[0]);
  if (lead.need == 0) return Utf8Error{at, 1};
  bool truncated;
  // The maximal prefix of a well-formed sequence decides the length of the bad one.
  const std::size_t n = well_formed(p, bytes.size() - at, lead, truncated);
  if (truncated) return Utf8Error{at, std::nullopt};
  return Utf8Error{at, n};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto error = utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = error->error_len ? *error->error_len : bytes.size() - error->valid_up_to;
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  out.append(bytes);
  return out;
}

}  // namespace norvane::json
