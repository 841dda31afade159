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
// and HTML's character references as HTML reads them in text (numbers of any length, every name it defines). A form shorter than limits::kMinSecretBytesAnywhere is replaced only where it
// stands as a whole token, so that a short password does not eat the words that hold its letters.
#include <cstddef>
#include <cstdint>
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
//
// The automaton lives in one block of memory (a few arrays indexed by node, nodes numbered breadth first so
// that a node's children are consecutive), made in one allocation and freed in one: a table of many secrets
// costs no allocation per node, and a large block is mapped from the system and goes back to it when freed.
class Patterns {
 public:
  Patterns() = default;
  explicit Patterns(const std::vector<std::string>& patterns,
                    std::size_t whole_token_below = limits::kMinSecretBytesAnywhere);
  Patterns(Patterns&& other) noexcept;
  Patterns& operator=(Patterns&& other) noexcept;
  ~Patterns();

  bool empty() const noexcept { return t_.nodes == 0; }
  // Replaces every occurrence of a pattern in `text` by kRedactedMarker (overlapping occurrences by one marker);
  // false, with the text untouched, when there is none.
  bool redact(std::string& text) const;

 private:
  friend struct Scan;
  friend struct Making;
  struct Block {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    bool mapped = false;  // from mmap rather than the heap
  };
  std::uint32_t step(std::uint32_t state, unsigned char c) const noexcept;
  // The pattern that ends at `node`, which ends one.
  std::string_view pattern_ending_at(std::uint32_t node) const noexcept;

  // The automaton's arrays, all in `block`.
  struct Table {
    Block block;
    std::uint32_t nodes = 0, patterns = 0;
    const std::uint32_t* root = nullptr;         // the root's transitions by byte, 0 (the root) where none
    const std::uint32_t* first_child = nullptr;  // by node, and one more: node n's children are [first_child[n],
                                                 // first_child[n + 1]), in the order of their bytes
    const unsigned char* byte = nullptr;         // by node: the byte that leads to it
    const std::uint32_t* fail = nullptr;         // by node
    const std::uint32_t* out = nullptr;  // by node: kEndsHere if a pattern ends there, or'ed with the nearest node
                                         // down the failure links that ends one (0 when none)
    const std::uint32_t* ends = nullptr;    // (node, pattern) for every pattern, by node
    const std::uint32_t* starts = nullptr;  // by pattern, and one more: where it starts in `text`
    const char* text = nullptr;             // the patterns, sorted and each once
    std::size_t longest = 0;
  };
  Table t_;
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
