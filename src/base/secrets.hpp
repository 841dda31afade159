#pragma once
// The secrets the process holds, kept out of every text the library hands out. A secret is held while a `Hold`
// on it lives: a client holds its keys and the passwords of its base_urls and proxy variables, a token credential
// the tokens it sent, a cloud credentials file its refresh secrets. `Error::fmt`, `to_openai_error` and
// `log::emit` replace every held secret, in every form it travels in, with kRedactedMarker; nothing else in a
// text is touched. A client's texts also lose the secrets of other live clients of the process, which hides
// nothing of theirs.
//
// A text is read as it is and through one layer of the escapes a secret travels in: percent-escapes (either hex
// case, any set of bytes escaped), JSON's backslash escapes (`\uXXXX` in either case, surrogate pairs included)
// and HTML's character references. A form shorter than limits::kMinSecretBytesAnywhere is replaced only where it
// stands as a whole token, so that a short password does not eat the words that hold its letters.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"

namespace norvane {

// What stands in a text in place of a secret the client holds.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

namespace secrets {

// A key that is none, written for a server that checks none: `none`, `EMPTY`, `test`, `dummy`, `ollama`,
// `lm-studio`, `not-needed`, `sk-no-key-required` (ignoring case), or one byte over and over (`xxxxxxxx`), blanks
// around it aside. For keys only: a password is held whatever it says.
bool is_placeholder(std::string_view value);

// The forms in which `secret` may travel back in a text that a text is not decoded into: as is, percent-encoded
// (every byte but the unreserved ones, in upper- or lower-case hex), and as a JSON string writes it (with or
// without its slashes escaped); the reading through escapes finds it in every other way they write it. Each of
// them as written and without the blanks around it (spaces, tabs, line ends), as a server reads a header. None
// for a secret shorter than limits::kMinRedactedSecretBytes: replacing it would garble a text and hide nothing.
std::vector<std::string> forms_of(std::string_view secret);

// The forms of the user-info of a URL, `user:password` as the URL writes it (percent-encoded or not): those of
// its password as written and as decoded, whatever it says, and the base64 of `user:password` (both ways) that an
// `Authorization: Basic` header carries, with and without its padding; the latter whatever the password's
// length. Without a password (`user` or `user:`) the user name is the credential: it is held as a password is,
// `user:` in the base64, when it is at least limits::kMinSecretBytesAnywhere long; a shorter one is a name.
std::vector<std::string> forms_of_userinfo(std::string_view userinfo);

// Fixed texts found in one pass over a text, however many there are (an Aho-Corasick automaton), and in a second
// over the text with one layer of escapes decoded (above) when it holds any: the cost is the text's length
// plus what is replaced. A pattern shorter than `whole_token_below` matches only where it stands as a whole
// token: where its first byte is a word byte ([A-Za-z0-9_]), the byte before it is none, and likewise after.
class Patterns {
 public:
  Patterns() = default;
  explicit Patterns(const std::vector<std::string>& patterns,
                    std::size_t whole_token_below = limits::kMinSecretBytesAnywhere);

  bool empty() const noexcept { return nodes_.empty(); }
  // Replaces every occurrence of a pattern in `text` by kRedactedMarker (overlapping occurrences by one marker);
  // false, with the text untouched, when there is none.
  bool redact(std::string& text) const;

 private:
  friend struct Scan;
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;  // sorted by byte; the root's are in root_
    int fail = 0;
    int out = 0;       // the nearest node down the failure links that ends a pattern, 0 when none
    int length = 0;    // of the pattern that ends here, 0 when none
    int pattern = 0;   // its index in patterns_
    bool whole = false;       // that pattern matches only as a whole token
    bool word_first = false;  // and its first byte is a word byte
  };
  int step(int state, unsigned char c) const noexcept;
  std::vector<Node> nodes_;
  std::vector<int> root_;  // the root's transitions by byte, 0 (the root) where none
  std::vector<std::string> patterns_;
  std::size_t longest_ = 0;
  std::size_t whole_token_below_ = 0;
};

// A set of forms the process holds for as long as a copy of this lives.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::vector<std::string> forms);

 private:
  struct Entry;
  std::shared_ptr<const Entry> entry_;
};

inline Hold hold(std::string_view secret) { return Hold(forms_of(secret)); }
inline Hold hold_userinfo(std::string_view userinfo) { return Hold(forms_of_userinfo(userinfo)); }

// Replaces every form of every held secret in `text` by kRedactedMarker. Never waits for the table's automaton
// to be rebuilt: what was held since it was last built is looked for beside it.
void redact(std::string& text);
std::string redacted(std::string_view text);

}  // namespace secrets
}  // namespace norvane
