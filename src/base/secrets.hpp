#pragma once
// The secrets the process holds, kept out of every text the library hands out. A secret is held while a `Hold`
// on it lives: a client holds its keys and the passwords of its base_urls and proxy variables, a token credential
// the tokens it sent, a cloud credentials file its refresh secrets. `Error::fmt`, `to_openai_error` and
// `log::emit` replace every form of every held secret with kRedactedMarker; nothing else in a text is touched.
// A client's texts also lose the secrets of other live clients of the process, which hides nothing of theirs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// What stands in a text in place of a secret the client holds.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

namespace secrets {

// The forms in which `secret` may travel back in a text: as is, percent-encoded (every byte but the unreserved
// ones, in upper- or lower-case hex), and as a JSON string writes it (with or without its slashes escaped). None
// for a secret shorter than limits::kMinRedactedSecretBytes: replacing it would garble a text and hide nothing.
std::vector<std::string> forms_of(std::string_view secret);

// The forms of the user-info of a URL, `user:password` as the URL writes it (percent-encoded or not): those of
// its password as written and as decoded, and the base64 of `user:password` (both ways) that an
// `Authorization: Basic` header carries, with and without its padding; the latter whatever the password's
// length. None without a password.
std::vector<std::string> forms_of_userinfo(std::string_view userinfo);

// Fixed texts found in one pass over a text, however many there are (an Aho-Corasick automaton): the cost is
// the text's length plus what is replaced.
class Patterns {
 public:
  Patterns() = default;
  explicit Patterns(const std::vector<std::string>& patterns);

  bool empty() const noexcept { return nodes_.empty(); }
  // Replaces every occurrence of a pattern in `text` by kRedactedMarker (overlapping occurrences by one marker);
  // false, with the text untouched, when there is none.
  bool redact(std::string& text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;  // sorted by byte; the root's are in root_
    int fail = 0;
    int match = 0;  // the length of the longest pattern that ends here, 0 when none
  };
  int step(int state, unsigned char c) const noexcept;
  std::vector<Node> nodes_;
  std::vector<int> root_;  // the root's transitions by byte, 0 (the root) where none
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

// Replaces every form of every held secret in `text` by kRedactedMarker.
void redact(std::string& text);
std::string redacted(std::string_view text);

}  // namespace secrets
}  // namespace norvane
