#include "base/userinfo.hpp"

#include <algorithm>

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

// Where the user-info of a text that is one URL begins, or npos when the text is not read as one: just past
// the `://` it starts with (after its scheme, if any), or 0 for `user:password@host` with no scheme (curl takes
// that for an http URL).
std::size_t userinfo_begin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator != npos &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), scheme_char))
    return separator + 3;
  // Without a scheme the authority ends at the first `/`; its user-info holds a `:` and nothing that ends a
  // URL, so that `support@example.com`, `model@20241022` or a sentence stays whole.
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == npos) return npos;
  const std::string_view userinfo = authority.substr(0, at);
  if (userinfo.find(':') == npos || std::any_of(userinfo.begin(), userinfo.end(), ends_url)) return npos;
  return 0;
}

// Just past the last `@` of url[begin, ...) before its query or fragment, or npos.
std::size_t past_userinfo(std::string_view url, std::size_t begin) {
  const std::size_t end = std::min(url.find_first_of("?#", begin), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  return at == npos || at < begin ? npos : at + 1;
}

}  // namespace

std::string_view userinfo_of(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  const std::size_t past = begin == npos ? npos : past_userinfo(url, begin);
  return past == npos ? std::string_view() : url.substr(begin, past - 1 - begin);
}

std::string url_without_userinfo(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  // Not one URL: what it quotes of URLs with a scheme loses their user-info, and nothing else is cut.
  if (begin == npos) return urls_without_userinfo(url);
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
