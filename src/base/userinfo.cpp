#include "base/userinfo.hpp"

#include <algorithm>

namespace norvane {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool scheme_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// Where the user-info of a URL starting at text[0] begins: past its `://` when its scheme stands right before.
std::size_t userinfo_begin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == npos || separator == 0) return 0;
  for (std::size_t i = 0; i < separator; ++i)
    if (!scheme_char(url[i])) return 0;
  return separator + 3;
}

// Just past the last `@` of url[begin, ...) before its query or fragment, or npos.
std::size_t past_userinfo(std::string_view url, std::size_t begin) {
  const std::size_t end = std::min(url.find_first_of("?#", begin), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  return at == npos || at < begin ? npos : at + 1;
}

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == '<' ||
         c == '>';
}

}  // namespace

std::string_view userinfo_of(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  const std::size_t past = past_userinfo(url, begin);
  return past == npos ? std::string_view() : url.substr(begin, past - 1 - begin);
}

std::string url_without_userinfo(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  const std::size_t past = past_userinfo(url, begin);
  if (past == npos) return std::string(url);
  std::string out(url.substr(0, begin));
  out += url.substr(past);
  return out;
}

std::string urls_without_userinfo(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (auto mark = text.find("://"); mark != npos; mark = text.find("://", mark + 3)) {
    if (mark == 0 || !scheme_char(text[mark - 1])) continue;
    const std::size_t begin = mark + 3;
    std::size_t end = begin;
    while (end < text.size() && !ends_url(text[end]) && text.compare(end, 3, "://") != 0) ++end;
    const std::size_t past = past_userinfo(text.substr(0, end), begin);
    if (past == npos) continue;
    out += text.substr(kept, begin - kept);
    kept = past;
  }
  if (kept == 0) return std::string(text);
  out += text.substr(kept);
  return out;
}

}  // namespace norvane
