#include "base/userinfo.hpp"

#include <cstddef>
#include <optional>

namespace norvane {
namespace {

constexpr std::size_t npos = std::string::npos;

// What ends an unquoted URL or a word: a space or a quote of any kind.
bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == '<' ||
         c == '>';
}

// The quote that closes one opened by `c`, or 0 when `c` opens none.
char closing_quote(char c) {
  switch (c) {
    case '`':
    case '\'':
    case '"': return c;
    case '<': return '>';
    default: return 0;
  }
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool scheme_char(char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Whether `text` holds `lowered` (written in lower case) at `at`, in any case.
bool holds_at(std::string_view text, std::size_t at, std::string_view lowered) {
  if (at > text.size() || text.size() - at < lowered.size()) return false;
  for (std::size_t i = 0; i < lowered.size(); ++i)
    if (ascii_lower(text[at + i]) != lowered[i]) return false;
  return true;
}

bool holds_escaped(std::string_view text, std::size_t from, std::string_view lowered) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (text[i] == '%' && holds_at(text, i, lowered)) return true;
  return false;
}

// A URL's `://`, written as it is or percent-encoded (a URL quoted inside another one's query).
struct Separator {
  std::size_t at;
  std::size_t size;
  bool encoded;
};

std::optional<Separator> next_separator(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text.compare(i, 3, "://") == 0) return Separator{i, 3, false};
    if (text[i] == '%' && holds_at(text, i, "%3a%2f%2f")) return Separator{i, 9, true};
  }
  return std::nullopt;
}

// Just past the last `@` of text[begin, end) (or of `%40`, in an encoded URL), or npos when there is none.
std::size_t past_last_at(std::string_view text, std::size_t begin, std::size_t end, bool encoded) {
  std::size_t past = npos;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '@') past = i + 1;
    else if (encoded && text[i] == '%' && holds_at(text.substr(0, end), i, "%40")) past = i + 3;
  }
  return past;
}

struct Found {
  std::string userinfo;
  bool encoded;
};

// Removes every piece of `found` (the user-info, its user name, its password) where it stands as a quoted
// word of its own: a text that quotes a URL may quote a part of it again (a user name read as a scheme).
void erase_quoted_pieces(std::string& out, const std::vector<Found>& found) {
  for (const auto& f : found) {
    std::size_t colon = npos, colon_size = 1;
    if (!f.encoded) {
      colon = f.userinfo.find(':');
    } else {
      for (std::size_t i = 0; i < f.userinfo.size() && colon == npos; ++i)
        if (f.userinfo[i] == '%' && holds_at(f.userinfo, i, "%3a")) colon = i;
      colon_size = 3;
    }
    std::string pieces[] = {f.userinfo, f.userinfo.substr(0, colon),
                            colon == npos ? std::string() : f.userinfo.substr(colon + colon_size)};
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      for (std::size_t at = out.find(piece, 1); at != npos; at = out.find(piece, at + 1)) {
        const char quote = closing_quote(out[at - 1]);
        if (quote && at + piece.size() < out.size() && out[at + piece.size()] == quote) out.erase(at, piece.size());
      }
    }
  }
}

}  // namespace

std::string without_userinfo(std::string_view text, const std::vector<std::string>& known) {
  std::string out(text);
  for (const auto& secret : known) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != npos; at = out.find(secret, at)) out.erase(at, secret.size());
  }
  // Every user-info is marked by an `@`, written as it is or encoded.
  if (out.find('@') == npos && !holds_escaped(out, 0, "%40")) return out;

  std::vector<Found> found;
  // URLs with a scheme.
  for (auto mark = next_separator(out, 0); mark; mark = next_separator(out, mark->at + mark->size)) {
    const std::size_t begin = mark->at + mark->size;
    std::size_t scheme = mark->at;
    while (scheme > 0 && scheme_char(out[scheme - 1])) --scheme;
    std::size_t end = npos;
    if (scheme > 0) {
      if (const char quote = closing_quote(out[scheme - 1])) end = out.find(quote, begin);
    }
    if (end == npos) {
      end = begin;
      while (end < out.size() && !ends_word(out[end])) ++end;
    }
    // A URL written inside this one (`http://ftp://u:p@h`, or one in its query) is a URL of its own.
    if (auto inner = next_separator(out, begin); inner && inner->at < end) {
      end = inner->at;
      while (end > begin && scheme_char(out[end - 1])) --end;
    }
    const std::size_t past = past_last_at(out, begin, end, mark->encoded);
    if (past == npos) continue;
    const std::size_t at_size = out[past - 1] == '@' ? 1 : 3;
    found.push_back(Found{out.substr(begin, past - at_size - begin), mark->encoded});
    out.erase(begin, past - begin);
  }
  // Words without a scheme, `name:password@host`: a word is a run of anything but spaces and quotes.
  for (std::size_t i = 0; i < out.size();) {
    if (ends_word(out[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && !ends_word(out[j])) ++j;
    const std::string_view word(out.data() + i, j - i);
    const std::size_t at = word.rfind('@');
    if (at != npos && at + 1 < word.size() && (ascii_alnum(word[at + 1]) || word[at + 1] == '[') &&
        word.substr(0, at).find(':') != npos) {
      found.push_back(Found{std::string(word.substr(0, at)), false});
      out.erase(i, at + 1);
      j -= at + 1;
    }
    i = j;
  }
  if (!found.empty()) erase_quoted_pieces(out, found);
  return out;
}

}  // namespace norvane
