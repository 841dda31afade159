#include "base/secrets.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/fork.hpp"
#include "base/limits.hpp"

namespace norvane::secrets {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void add(std::vector<std::string>& forms, std::string form) {
  if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

using ascii::percent_decoded;
using ascii::percent_encoded;

// As the JSON writer escapes a string, without its quotes; `/` as `\/` too when `slashes`.
std::string json_escaped(std::string_view s, bool slashes) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '/': out += slashes ? "\\/" : "/"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8 |
                       static_cast<unsigned char>(s[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = s.size() - i) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The process's held forms, each counted once per Hold on it, and the automaton of them all, made anew on the
// first redaction after a change. Never freed: texts are redacted while the process exits.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::size_t, std::less<>> held;
  std::shared_ptr<const Patterns> compiled = std::make_shared<const Patterns>();
  bool stale = false;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A fork while another thread holds the lock must not leave the child with it held for ever.
[[maybe_unused]] const bool registered = on_fork({.prepare = [] { registry().lock.lock(); },
                                                           .in_parent = [] { registry().lock.unlock(); },
                                                           .in_child = [] { registry().lock.unlock(); }});

std::shared_ptr<const Patterns> current() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (r.stale) {
    std::vector<std::string> all;
    all.reserve(r.held.size());
    for (const auto& entry : r.held) all.push_back(entry.first);
    r.compiled = std::make_shared<const Patterns>(all);
    r.stale = false;
  }
  return r.compiled;
}

}  // namespace

std::vector<std::string> forms_of(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.size() < limits::kMinRedactedSecretBytes) return forms;
  add(forms, std::string(secret));
  add(forms, percent_encoded(secret));
  add(forms, percent_encoded(secret, true));
  add(forms, json_escaped(secret, false));
  add(forms, json_escaped(secret, true));
  return forms;
}

std::vector<std::string> forms_of_userinfo(std::string_view userinfo) {
  std::vector<std::string> forms;
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return forms;
  const std::string_view user = userinfo.substr(0, colon), password = userinfo.substr(colon + 1);
  const std::string decoded_user = percent_decoded(user), decoded_password = percent_decoded(password);
  for (std::string_view p : {password, std::string_view(decoded_password)})
    for (auto& form : forms_of(p)) add(forms, std::move(form));
  for (const std::string& pair :
       {std::string(userinfo), decoded_user + ":" + decoded_password}) {
    std::string padded = base64(pair);
    add(forms, padded.substr(0, padded.find('=')));
    add(forms, std::move(padded));
  }
  return forms;
}

Patterns::Patterns(const std::vector<std::string>& patterns) {
  nodes_.emplace_back();
  root_.assign(256, 0);
  const auto child = [&](int from, unsigned char c) -> int {
    if (from == 0) return root_[c];
    for (const auto& [byte, to] : nodes_[static_cast<std::size_t>(from)].next)
      if (byte == c) return to;
    return 0;
  };
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) continue;
    int at = 0;
    for (char ch : pattern) {
      const auto c = static_cast<unsigned char>(ch);
      int to = child(at, c);
      if (to == 0) {
        to = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        if (at == 0) root_[c] = to;
        else nodes_[static_cast<std::size_t>(at)].next.emplace_back(c, to);
      }
      at = to;
    }
    nodes_[static_cast<std::size_t>(at)].match = static_cast<int>(pattern.size());
  }
  if (nodes_.size() == 1) {
    nodes_.clear();
    root_.clear();
    return;
  }
  // Breadth first, so that a node's failure link is complete before its children's are made.
  std::deque<int> queue;
  for (int to : root_)
    if (to != 0) queue.push_back(to);
  while (!queue.empty()) {
    const int from = queue.front();
    queue.pop_front();
    auto& next = nodes_[static_cast<std::size_t>(from)].next;
    std::sort(next.begin(), next.end());
    for (const auto& [c, to] : next) {
      int f = nodes_[static_cast<std::size_t>(from)].fail;
      while (f != 0 && child(f, c) == 0) f = nodes_[static_cast<std::size_t>(f)].fail;
      Node& node = nodes_[static_cast<std::size_t>(to)];
      node.fail = child(f, c);
      // A node's own pattern is the longest that ends there; any other is its failure link's.
      if (node.match == 0) node.match = nodes_[static_cast<std::size_t>(node.fail)].match;
      queue.push_back(to);
    }
  }
}

int Patterns::step(int state, unsigned char c) const noexcept {
  for (;;) {
    if (state == 0) return root_[c];
    for (const auto& [byte, to] : nodes_[static_cast<std::size_t>(state)].next)
      if (byte == c) return to;
    state = nodes_[static_cast<std::size_t>(state)].fail;
  }
}

bool Patterns::redact(std::string& text) const {
  if (empty()) return false;
  // The ranges to replace, in order: each occurrence is found where it ends, so a longer one found later may
  // swallow ranges before it.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  int state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    const int length = nodes_[static_cast<std::size_t>(state)].match;
    if (length == 0) continue;
    std::size_t begin = i + 1 - static_cast<std::size_t>(length);
    while (!ranges.empty() && ranges.back().second > begin) {
      begin = std::min(begin, ranges.back().first);
      ranges.pop_back();
    }
    ranges.emplace_back(begin, i + 1);
  }
  if (ranges.empty()) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text, kept, begin - kept);
    out += kRedactedMarker;
    kept = end;
  }
  out.append(text, kept);
  text = std::move(out);
  return true;
}

struct Hold::Entry {
  std::vector<std::string> forms;
  ~Entry() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& form : forms) {
      auto it = r.held.find(form);
      if (it != r.held.end() && --it->second == 0) r.held.erase(it);
    }
    r.stale = true;
  }
};

Hold::Hold(std::vector<std::string> forms) {
  if (forms.empty()) return;
  auto entry = std::make_shared<Entry>();
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    for (const auto& form : forms) ++r.held[form];
    r.stale = true;
  }
  // Counted: from here on the entry gives them back when it goes.
  entry->forms = std::move(forms);
  entry_ = std::move(entry);
}

void redact(std::string& text) { current()->redact(text); }

std::string redacted(std::string_view text) {
  std::string out(text);
  redact(out);
  return out;
}

}  // namespace norvane::secrets
