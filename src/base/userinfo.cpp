#include "base/userinfo.hpp"

#include <algorithm>

namespace norvane {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '\'' || c == '"' ||
         c == '`' || c == '<' || c == '>';
}

bool scheme_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

struct Word {
  std::size_t begin;
  std::size_t end;
  std::size_t authority;  // past the scheme it starts with, or npos
};

// Past `scheme:/`, `scheme://`, `scheme//` or `//` at the start of a word (any number of slashes after the first
// one or two), or npos: `vertex/model` and `user:password` start with none.
std::size_t authority_of(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  while (i < end && scheme_char(text[i])) ++i;
  const bool colon = i < end && text[i] == ':';
  if (colon) ++i;
  const std::size_t slashes_from = i;
  while (i < end && text[i] == '/') ++i;
  const std::size_t slashes = i - slashes_from;
  return (colon ? slashes >= 1 : slashes >= 2) ? i : npos;
}

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < text.size();) {
    if (ends_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_word(text[end])) ++end;
    words.push_back({i, end, authority_of(text, i, end)});
    i = end;
  }
  return words;
}

// The user name of a user-info (to its first `:`) holds nothing that ends a host's name or a word.
bool plausible_user(std::string_view userinfo) {
  const std::string_view user = userinfo.substr(0, userinfo.find(':'));
  return std::none_of(user.begin(), user.end(), [](char c) { return c == '/' || c == '?' || c == '#' || ends_word(c); });
}

// The last `@` in text[from, end), or npos; looked for there alone, so that a text is read once however many
// words it has.
std::size_t last_at(std::string_view text, std::size_t from, std::size_t end) {
  const std::size_t at = text.substr(from, end - from).rfind('@');
  return at == npos ? npos : from + at;
}

struct Range {
  std::size_t begin;
  std::size_t at;  // the `@` that ends it
  // An `@` stands before a `?` or `#` in it: the last `@` may be a query's, and what follows it a query's value.
  bool ambiguous = false;
};

Range range_to(std::string_view text, std::size_t begin, std::size_t at) {
  const std::size_t first_at = text.find('@', begin);
  return {begin, at, first_at < at && text.substr(0, at).find_first_of("?#", first_at) != npos};
}

// The user-infos of `text`, in order and apart (the rule in userinfo.hpp).
std::vector<Range> userinfo_ranges(std::string_view text, const std::vector<Word>& words) {
  std::vector<Range> ranges;
  std::vector<bool> ended(words.size(), false);  // a word where a user-info that started before it ends
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& word = words[k];
    if (word.authority != npos) {
      // Its password may hold blanks: on to the first word that holds an `@`, unless another URL starts first.
      for (std::size_t j = k; j < words.size() && (j == k || words[j].authority == npos); ++j) {
        const std::size_t at = last_at(text, j == k ? word.authority : words[j].begin, words[j].end);
        if (at == npos) continue;
        const std::string_view userinfo = text.substr(word.authority, at - word.authority);
        if (!userinfo.empty() && plausible_user(userinfo)) {
          ranges.push_back(range_to(text, word.authority, at));
          ended[j] = true;
        }
        break;
      }
      continue;
    }
    if (ended[k]) continue;
    const std::size_t at = last_at(text, word.begin, word.end);
    if (at == npos) continue;
    const std::string_view userinfo = text.substr(word.begin, at - word.begin);
    // Without a scheme, a user name alone is one only in a text that is this one word.
    if (!userinfo.empty() && plausible_user(userinfo) &&
        (userinfo.find(':') != npos || words.size() == 1)) {
      ranges.push_back(range_to(text, word.begin, at));
    }
  }
  return ranges;
}

// `tail`, which starts with its `?` or `#`, without its values.
void append_without_values(std::string& out, std::string_view tail) {
  out += tail.front();
  tail.remove_prefix(1);
  for (;;) {
    const std::size_t end = std::min(tail.find_first_of("&#"), tail.size());
    const std::string_view pair = tail.substr(0, end);
    if (const std::size_t equals = pair.find('='); equals != npos) {
      out += pair.substr(0, equals + 1);
      if (equals + 1 < pair.size()) out += kElidedValue;
    } else if (!pair.empty()) {
      out += kElidedValue;
    }
    if (end == tail.size()) return;
    out += tail[end];
    tail.remove_prefix(end + 1);
  }
}

}  // namespace

std::string without_url_credentials(std::string_view text) {
  if (text.find_first_of("@?#") == npos) return std::string(text);
  const std::vector<Word> words = words_of(text);
  const std::vector<Range> ranges = userinfo_ranges(text, words);
  std::string out;
  std::size_t kept = 0;
  std::size_t next_range = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& word = words[k];
    // The user-infos that start before this word ends are left out.
    for (; next_range < ranges.size() && ranges[next_range].begin < word.end; ++next_range) {
      const Range& r = ranges[next_range];
      if (r.begin < kept) continue;  // within a query already left out
      out += text.substr(kept, r.begin - kept);
      kept = r.at + 1;
      if (r.ambiguous) {
        std::size_t end = kept;
        while (end < text.size() && !ends_word(text[end])) ++end;
        if (end > kept) out += kElidedValue;
        kept = end;
      }
    }
    if (kept >= text.size()) break;
    // A word is a URL when it starts with a scheme, when a user-info ends in it, or when it is the whole text;
    // its query or fragment lies past its scheme and its user-info, and runs to the word's end, or to the text's
    // when the text starts with it (a base_url with a blank in its query).
    const bool userinfo_ends_here = kept > word.begin && kept <= word.end;
    if (word.authority == npos && !userinfo_ends_here && words.size() != 1) continue;
    const std::size_t from = std::max({word.authority == npos ? word.begin : word.authority, kept});
    const std::size_t mark = from >= word.end ? npos : text.substr(0, word.end).find_first_of("?#", from);
    if (mark == npos) continue;
    const std::size_t end = k == 0 && text.find_first_not_of(" \t\r\n") == word.begin ? text.size() : word.end;
    out += text.substr(kept, mark - kept);
    append_without_values(out, text.substr(mark, end - mark));
    kept = end;
  }
  if (kept < text.size()) out += text.substr(kept);
  return out;
}

std::vector<std::string_view> userinfos_of(std::string_view text) {
  std::vector<std::string_view> found;
  if (text.find('@') == npos) return found;
  for (const Range& r : userinfo_ranges(text, words_of(text))) {
    for (std::size_t at = text.find('@', r.begin); at != npos && at <= r.at; at = text.find('@', at + 1))
      if (at > r.begin) found.push_back(text.substr(r.begin, at - r.begin));
  }
  return found;
}

secrets::Hold hold_userinfos(std::string_view text) {
  std::vector<std::string> forms;
  for (std::string_view userinfo : userinfos_of(text))
    for (auto& form : secrets::forms_of_userinfo(userinfo))
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  return secrets::Hold(std::move(forms));
}

std::string query_without_values(std::string_view query) {
  std::string out;
  append_without_values(out, std::string("?").append(query));
  return out.substr(1);
}

}  // namespace norvane
