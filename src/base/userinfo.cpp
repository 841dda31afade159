#include "base/userinfo.hpp"

#include <algorithm>
#include <optional>

namespace norvane {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool scheme_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == '<' ||
         c == '>';
}

// Just past the last `@` of url[begin, ...) before its query or fragment, or npos.
std::size_t past_userinfo(std::string_view url, std::size_t begin) {
  const std::size_t end = std::min(url.find_first_of("?#", begin), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  return at == npos || at < begin ? npos : at + 1;
}

// Where the `@` of `user:password@host` written without a scheme stands, or npos. Its authority ends at the first
// `/`, and its user-info holds a `:` and nothing that ends a URL, so that `support@example.com`,
// `vertex/model@20241022` or a sentence is none.
std::size_t schemeless_at(std::string_view text) {
  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == npos || at + 1 == authority.size()) return npos;
  const std::string_view userinfo = authority.substr(0, at);
  if (userinfo.find(':') == npos || std::any_of(userinfo.begin(), userinfo.end(), ends_url)) return npos;
  return at;
}

struct Range {
  std::size_t begin;
  std::size_t past;  // just past the `@`
};

// The user-info of a text that is one URL and its `@`, or nothing: after the `://` it starts with (after its
// scheme, if any), to the last `@` before its query or fragment; or that of `user:password@host`.
std::optional<Range> userinfo_range(std::string_view url) {
  const auto separator = url.find("://");
  if (separator != npos &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), scheme_char)) {
    const std::size_t past = past_userinfo(url, separator + 3);
    if (past == npos) return std::nullopt;
    return Range{separator + 3, past};
  }
  const std::size_t at = schemeless_at(url);
  if (at == npos) return std::nullopt;
  return Range{0, at + 1};
}

// `text` without the user-info of its words written `user:password@host`; a word ends where a URL does.
std::string without_schemeless_userinfo(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (ends_url(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !ends_url(text[j])) ++j;
    if (const std::size_t at = schemeless_at(text.substr(i, j - i)); at != npos) {
      out += text.substr(kept, i - kept);
      kept = i + at + 1;
    }
    i = j;
  }
  if (kept == 0) return std::string(text);
  out += text.substr(kept);
  return out;
}

}  // namespace

std::string_view userinfo_of(std::string_view url) {
  const auto range = userinfo_range(url);
  return range ? url.substr(range->begin, range->past - 1 - range->begin) : std::string_view();
}

std::string url_without_userinfo(std::string_view url) {
  if (const auto range = userinfo_range(url)) {
    std::string out(url.substr(0, range->begin));
    out += url.substr(range->past);
    return out;
  }
  // Not one URL with user-info: only the user-info of the URLs it quotes goes.
  return without_schemeless_userinfo(urls_without_userinfo(url));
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
