#include "base/userinfo.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_set>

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

// `'`, `"` and the backtick each open and close a quoted word; `<` opens one that `>` closes.
int quote_kind(char c) {
  switch (c) {
    case '\'': return 0;
    case '"': return 1;
    case '`': return 2;
    case '<':
    case '>': return 3;
    default: return -1;
  }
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

// A copy of a text without some of its ranges, made by appending what lies between them: leaving a range out
// never moves the rest of the text, so a text with many of them costs no more than one with a few.
class Splice {
 public:
  explicit Splice(std::string_view text) : text_(text) { out_.reserve(text.size()); }
  // Leaves out text[from, to); ranges come in order and do not overlap.
  void drop(std::size_t from, std::size_t to) {
    out_.append(text_.substr(kept_, from - kept_));
    kept_ = to;
  }
  std::string finish() && {
    out_.append(text_.substr(kept_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t kept_ = 0;
};

struct PieceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Every user-info left out, its user name and its password, each once.
using Pieces = std::unordered_set<std::string, PieceHash, std::equal_to<>>;

void add_pieces(Pieces& pieces, std::string_view userinfo, bool encoded) {
  std::size_t colon = npos, colon_size = 1;
  if (!encoded) {
    colon = userinfo.find(':');
  } else {
    for (std::size_t i = 0; i < userinfo.size() && colon == npos; ++i)
      if (userinfo[i] == '%' && holds_at(userinfo, i, "%3a")) colon = i;
    colon_size = 3;
  }
  for (const auto piece : {userinfo, userinfo.substr(0, colon),
                           colon == npos ? std::string_view() : userinfo.substr(colon + colon_size)})
    if (!piece.empty() && !pieces.contains(piece)) pieces.emplace(piece);
}

// `text` without the user-info of its URLs with a scheme.
std::string without_url_userinfo(std::string_view text, Pieces& pieces) {
  // Whether `quote` stands anywhere from `from` on: a quote before a scheme that closes nowhere leaves its URL
  // to end with its word.
  const std::size_t last_closing[] = {text.rfind('\''), text.rfind('"'), text.rfind('`'), text.rfind('>')};
  const auto closes_from = [&](char quote, std::size_t from) {
    const std::size_t last = last_closing[quote_kind(quote)];
    return last != npos && last >= from;
  };
  Splice out(text);
  for (auto mark = next_separator(text, 0); mark;) {
    const std::size_t begin = mark->at + mark->size;
    std::size_t scheme = mark->at;
    while (scheme > 0 && scheme_char(text[scheme - 1])) --scheme;
    const char quote = scheme > 0 ? closing_quote(text[scheme - 1]) : 0;
    // A URL written inside this one (`http://ftp://u:p@h`, or one in its query) is a URL of its own, and the
    // next one read: this one ends before its scheme. Nothing is looked for past it, so each stretch of the
    // text is read once whatever it holds.
    const auto inner = next_separator(text, begin);
    const std::size_t limit = inner ? inner->at : text.size();
    std::size_t end = npos;
    if (quote) {
      end = text.substr(0, limit).find(quote, begin);
      if (end == npos && inner && closes_from(quote, limit)) end = limit;
    }
    if (end == npos) {
      end = begin;
      while (end < limit && !ends_word(text[end])) ++end;
    }
    if (inner && end == limit) {
      while (end > begin && scheme_char(text[end - 1])) --end;
    }
    if (const std::size_t past = past_last_at(text, begin, end, mark->encoded); past != npos) {
      const std::size_t at_size = text[past - 1] == '@' ? 1 : 3;
      add_pieces(pieces, text.substr(begin, past - at_size - begin), mark->encoded);
      out.drop(begin, past);
    }
    mark = inner;
  }
  return std::move(out).finish();
}

// `text` without the user-info of its words without a scheme, `name:password@host`: a word is a run of anything
// but spaces and quotes.
std::string without_word_userinfo(std::string_view text, Pieces& pieces) {
  Splice out(text);
  for (std::size_t i = 0; i < text.size();) {
    if (ends_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !ends_word(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    const std::size_t at = word.rfind('@');
    if (at != npos && at + 1 < word.size() && (ascii_alnum(word[at + 1]) || word[at + 1] == '[') &&
        word.substr(0, at).find(':') != npos) {
      add_pieces(pieces, word.substr(0, at), false);
      out.drop(i, i + at + 1);
    }
    i = j;
  }
  return std::move(out).finish();
}

// `text` without every piece that stands in it as a quoted word of its own (a text that quotes a URL may quote a
// part of it again: a user name read as a scheme). A quoted word runs from a quote to the next one that closes
// it, so each closing quote ends one word at most, and the text is read once however many pieces there are.
std::string without_quoted_pieces(std::string text, const Pieces& pieces) {
  std::size_t longest = 0;
  for (const auto& piece : pieces) longest = std::max(longest, piece.size());
  // The quote that opens the word a closing quote would end, of each kind.
  std::size_t opened[] = {npos, npos, npos, npos};
  // What goes, a flag a character: words of two kinds may overlap when a piece holds a quote (`<a'b'c>`).
  std::vector<bool> dropped;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const int kind = quote_kind(text[k]);
    if (kind < 0) continue;
    const std::size_t open = opened[kind];
    if (text[k] != '<' && open != npos && k - open - 1 <= longest &&
        pieces.contains(std::string_view(text).substr(open + 1, k - open - 1))) {
      if (dropped.empty()) dropped.resize(text.size());
      std::fill(dropped.begin() + static_cast<std::ptrdiff_t>(open) + 1,
                dropped.begin() + static_cast<std::ptrdiff_t>(k), true);
    }
    opened[kind] = text[k] == '>' ? npos : k;
  }
  if (dropped.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!dropped[i]) out.push_back(text[i]);
  return out;
}

}  // namespace

std::string without_userinfo(std::string_view text, const std::vector<std::string>& known) {
  std::string out(text);
  for (const auto& secret : known) {
    if (secret.empty()) continue;
    auto at = out.find(secret);
    if (at == npos) continue;
    Splice kept(out);
    for (; at != npos; at = out.find(secret, at + secret.size())) kept.drop(at, at + secret.size());
    out = std::move(kept).finish();
  }
  // Every user-info is marked by an `@`, written as it is or encoded.
  if (out.find('@') == npos && !holds_escaped(out, 0, "%40")) return out;

  Pieces pieces;
  out = without_url_userinfo(out, pieces);
  out = without_word_userinfo(out, pieces);
  if (pieces.empty()) return out;
  return without_quoted_pieces(std::move(out), pieces);
}

}  // namespace norvane
