#include "base/secrets.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/fork.hpp"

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

void add_base64(std::vector<std::string>& forms, const std::string& pair) {
  std::string padded = base64(pair);
  add(forms, padded.substr(0, padded.find('=')));
  add(forms, std::move(padded));
}

constexpr bool word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// -- reading a text, as it is or through one layer of escapes -------------------------------------------------

// One byte of what is read, and the bytes of the text it was read from.
struct Byte {
  unsigned char c;
  std::size_t begin, end;
};

// The text with each escape replaced by what it stands for: `%XX` in either case; JSON's `\"` `\\` `\/` `\b`
// `\f` `\n` `\r` `\t` and `\uXXXX` (a surrogate pair as one code point), in either case; HTML's `&#N;`, `&#xH;`
// and the named references of ASCII punctuation. What an escape stands for is not read again (one layer), and
// a malformed escape is read as it is. Each escape is recognised by looking at most a dozen bytes ahead.
class DecodingReader {
 public:
  explicit DecodingReader(std::string_view text) : text_(text) {}
  bool next(Byte& out) noexcept {
    if (held_at_ < held_count_) {
      out = {held_[held_at_++], begin_, at_};
      return true;
    }
    if (at_ == text_.size()) return false;
    std::size_t length = 0;
    std::uint32_t code = 0;
    switch (text_[at_]) {
      case '%': length = percent(code); break;
      case '\\': length = backslash(code); break;
      case '&': length = reference(code); break;
      default: break;
    }
    if (length == 0) {
      out = {static_cast<unsigned char>(text_[at_]), at_, at_ + 1};
      ++at_;
      return true;
    }
    begin_ = at_;
    at_ += length;
    held_count_ = utf8(code, held_);
    held_at_ = 1;
    out = {held_[0], begin_, at_};
    return true;
  }

 private:
  int hex(std::size_t at) const noexcept { return at < text_.size() ? ascii::hex_value(text_[at]) : -1; }

  // `%XX` as a byte (written to `code` as a code point below 0x100 and encoded back to that one byte).
  std::size_t percent(std::uint32_t& code) noexcept {
    const int high = hex(at_ + 1), low = high >= 0 ? hex(at_ + 2) : -1;
    if (low < 0) return 0;
    code = static_cast<std::uint32_t>(high * 16 + low) | kRawByte;
    return 3;
  }

  std::size_t four_hex(std::size_t at, std::uint32_t& code) const noexcept {
    code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int v = hex(at + i);
      if (v < 0) return 0;
      code = code * 16 + static_cast<std::uint32_t>(v);
    }
    return 4;
  }

  std::size_t backslash(std::uint32_t& code) noexcept {
    if (at_ + 1 >= text_.size()) return 0;
    switch (text_[at_ + 1]) {
      case '"': code = '"'; return 2;
      case '\\': code = '\\'; return 2;
      case '/': code = '/'; return 2;
      case 'b': code = '\b'; return 2;
      case 'f': code = '\f'; return 2;
      case 'n': code = '\n'; return 2;
      case 'r': code = '\r'; return 2;
      case 't': code = '\t'; return 2;
      case 'u': break;
      default: return 0;
    }
    if (!four_hex(at_ + 2, code)) return 0;
    if (code >= 0xD800 && code < 0xDC00) {
      std::uint32_t low = 0;
      if (at_ + 7 < text_.size() && text_[at_ + 6] == '\\' && text_[at_ + 7] == 'u' && four_hex(at_ + 8, low) &&
          low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        return 12;
      }
      return 0;
    }
    return code >= 0xDC00 && code < 0xE000 ? 0 : 6;
  }

  std::size_t reference(std::uint32_t& code) noexcept {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'},   {"lt", '<'},      {"gt", '>'},     {"quot", '"'},    {"apos", '\''},   {"sol", '/'},
        {"bsol", '\\'}, {"equals", '='},  {"plus", '+'},   {"colon", ':'},   {"semi", ';'},    {"commat", '@'},
        {"percnt", '%'}, {"num", '#'},    {"quest", '?'},  {"excl", '!'},    {"dollar", '$'},  {"ast", '*'},
        {"comma", ','}, {"period", '.'},  {"lowbar", '_'}, {"lpar", '('},    {"rpar", ')'},    {"lsqb", '['},
        {"rsqb", ']'},  {"lbrack", '['},  {"rbrack", ']'}, {"lcub", '{'},    {"rcub", '}'},    {"lbrace", '{'},
        {"rbrace", '}'}, {"verbar", '|'}, {"vert", '|'},   {"grave", '`'},   {"Hat", '^'},     {"tilde", '~'},
        {"nbsp", '\xA0'}};
    const std::string_view rest = text_.substr(at_ + 1, 10);
    if (rest.starts_with('#')) {
      const bool hexadecimal = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t i = hexadecimal ? 2 : 1;
      const std::size_t first = i;
      code = 0;
      for (; i < rest.size() && i < first + 7; ++i) {
        const int v = hexadecimal ? ascii::hex_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
        if (v < 0) break;
        code = code * (hexadecimal ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (i == first || i >= rest.size() || rest[i] != ';') return 0;
      if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0;
      return i + 2;
    }
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return 0;
    for (const auto& [name, c] : kNamed)
      if (rest.substr(0, semicolon) == name) {
        code = static_cast<unsigned char>(c);  // a code point: `&nbsp;` is U+00A0
        return semicolon + 2;
      }
    return 0;
  }

  static constexpr std::uint32_t kRawByte = 0x80000000u;  // a byte as it is, not a code point

  static std::size_t utf8(std::uint32_t code, std::array<unsigned char, 4>& out) noexcept {
    if (code & kRawByte || code < 0x80) {
      out[0] = static_cast<unsigned char>(code & 0xFF);
      return 1;
    }
    if (code < 0x800) {
      out[0] = static_cast<unsigned char>(0xC0 | code >> 6);
      out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 2;
    }
    if (code < 0x10000) {
      out[0] = static_cast<unsigned char>(0xE0 | code >> 12);
      out[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | code >> 18);
    out[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 4;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<unsigned char, 4> held_{};  // the bytes of the last escape read, from held_at_ on still to give
  std::size_t held_count_ = 0, held_at_ = 0;
  std::size_t begin_ = 0;
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Adds [begin, end) to ranges found in order of their ends; one that overlaps those before swallows them.
void add_range(Ranges& ranges, std::size_t begin, std::size_t end) {
  while (!ranges.empty() && ranges.back().second > begin) {
    begin = std::min(begin, ranges.back().first);
    end = std::max(end, ranges.back().second);
    ranges.pop_back();
  }
  ranges.emplace_back(begin, end);
}

}  // namespace

// Runs automata over what a reader reads, and adds the text's ranges their patterns cover.
struct Scan {
  // Whether a pattern found still counts (null: every one does), asked once per pattern and text.
  class Counts {
   public:
    Counts(bool (*ask)(const std::string&) = nullptr) : ask_(ask) {}  // NOLINT: a plain function converts
    bool operator()(const std::string& pattern) {
      if (!ask_) return true;
      for (const auto& [known, answer] : known_)
        if (known == &pattern) return answer;
      return known_.emplace_back(&pattern, ask_(pattern)).second;
    }

   private:
    bool (*ask_)(const std::string&);
    std::vector<std::pair<const std::string*, bool>> known_;
  };

  // The longest pattern of `p` that ends in `state`, at the at-th byte read, and counts there: a whole-token
  // one only where no word byte touches it (`word_before(length)` tells of the byte before it), 0 when none.
  template <class WordBefore>
  static std::size_t longest(const Patterns& p, int state, unsigned char c, bool word_after,
                             WordBefore word_before, Counts& counts) {
    const auto& node = p.nodes_[static_cast<std::size_t>(state)];
    for (int n = node.length ? state : node.out; n != 0;) {
      const auto& ends = p.nodes_[static_cast<std::size_t>(n)];
      const auto l = static_cast<std::size_t>(ends.length);
      const bool whole = !ends.whole || ((!ends.word_first || !word_before(l)) && (!word_byte(c) || !word_after));
      if (whole && counts(p.patterns_[static_cast<std::size_t>(ends.pattern)])) return l;
      n = ends.out;
    }
    return 0;
  }

  // Over the text as it is, where a byte read is the text's own.
  static void run(std::string_view text, const Patterns& p, Counts& counts, Ranges& ranges) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    int state = 0;
    for (std::size_t at = 0; at < size; ++at) {
      state = p.step(state, bytes[at]);
      const auto& node = p.nodes_[static_cast<std::size_t>(state)];
      if (!node.length && !node.out) [[likely]] continue;
      const bool word_after = at + 1 < size && word_byte(bytes[at + 1]);
      const auto word_before = [&](std::size_t l) { return l <= at && word_byte(bytes[at - l]); };
      if (const std::size_t length = longest(p, state, bytes[at], word_after, word_before, counts))
        add_range(ranges, at + 1 - length, at + 1);
    }
  }

  // Over what a reader reads, keeping the last bytes read: enough to find where a match began in the text and
  // the byte before it.
  template <class Reader>
  static void run(Reader reader, const Patterns& p, Counts& counts, Ranges& ranges) {
    struct Seen {
      unsigned char c;
      std::size_t begin;
    };
    const std::size_t mask = std::bit_ceil(p.longest_ + 1) - 1;
    std::vector<Seen> seen(mask + 1);
    int state = 0;
    Byte current{}, following{};
    bool more = reader.next(current);
    for (std::size_t at = 0; more; ++at) {
      const bool has_following = reader.next(following);
      seen[at & mask] = {current.c, current.begin};
      state = p.step(state, current.c);
      const auto& node = p.nodes_[static_cast<std::size_t>(state)];
      if (node.length || node.out) {
        const auto word_before = [&](std::size_t l) { return l <= at && word_byte(seen[(at - l) & mask].c); };
        if (const std::size_t length = longest(p, state, current.c, has_following && word_byte(following.c),
                                               word_before, counts))
          add_range(ranges, seen[(at + 1 - length) & mask].begin, current.end);
      }
      current = following;
      more = has_following;
    }
  }

  // The ranges of `text` any of `automata` find as it is or through its escapes, in order, each set of
  // overlapping ones merged.
  static Ranges find(std::string_view text, std::span<const Patterns* const> automata, Counts counts) {
    const bool escapes = text.find('%') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
                         text.find('&') != std::string_view::npos;
    std::vector<Ranges> found;
    for (const Patterns* p : automata) {
      if (p->empty()) continue;
      run(text, *p, counts, found.emplace_back());
      if (escapes) run(DecodingReader(text), *p, counts, found.emplace_back());
    }
    std::erase_if(found, [](const Ranges& r) { return r.empty(); });
    if (found.size() <= 1) return found.empty() ? Ranges{} : std::move(found.front());
    Ranges all;
    for (const auto& some : found) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    Ranges merged;
    for (const auto& [begin, end] : all) {
      if (!merged.empty() && merged.back().second > begin) merged.back().second = std::max(merged.back().second, end);
      else merged.emplace_back(begin, end);
    }
    return merged;
  }

  static bool replace(std::string& text, std::span<const Patterns* const> automata, Counts counts = nullptr) {
    const Ranges ranges = find(text, automata, counts);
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
};

namespace {

// -- the process's table ------------------------------------------------------------------------------------

using Forms = std::vector<std::string>;

// The process's held forms and the automata of them, never freed: texts are redacted while the process exits.
// The lock is held only for short steps, never while an automaton is built. A builder thread (one per fork
// generation) builds the automaton of everything held outside it and swaps it in. The holds made since that
// build began (`pending`) are looked for in two more automata, made by the first text that needs them: one of
// them all (`prefix`), and one of those held after it (`tail`), made anew as holds come while the prefix stays;
// once the tail outgrows the prefix, the next text makes the prefix anew, so the work stays in proportion to the
// holds made. A form found is replaced only if it is still held (the counts are looked up under the lock), so a
// dropped secret comes back at once although it stays in the automata until the next build.
struct Registry {
  std::mutex lock;
  // Every form held, counted once per hold on it. While a build reads it (outside the lock), changes to the
  // counts wait in `deferred`, and are added to them before the next change or build.
  std::unordered_map<std::string, std::size_t> held;
  std::unordered_map<std::string, long> deferred;
  bool building = false;
  std::uint64_t serial = 0;  // of the last change
  std::size_t changes_since_build = 0;

  std::shared_ptr<const Patterns> built = std::make_shared<const Patterns>();
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const Forms>>> pending;  // made after `built` was begun
  std::shared_ptr<const Patterns> prefix, tail;  // null when not made
  std::uint64_t built_upto = 0, prefix_upto = 0, tail_upto = 0;  // the last change each was made with
  std::size_t prefix_holds = 0;
  bool wanted = false;  // a text met pending holds: build them in

  // Automata no longer current, freed by the builder once no text uses them: freeing the automaton of every
  // secret held takes about as long as building it, which no text or hold must wait for.
  std::vector<std::shared_ptr<const Patterns>> retired;

  // This generation's builder: the parent's thread does not exist in a forked child, which starts its own.
  std::condition_variable* wake = nullptr;
  std::uint64_t builder_generation = 0;
  // Set while the builder builds or frees (outside the lock): a fork waits for it to be done, so no thread is
  // inside the allocator with what it builds half made. (glibc's malloc is safe at a fork in any case; an
  // allocator that is not, the sanitizers' among them, would leave the child a lock held for ever.) A child
  // makes `idle` anew, as a waiter of the parent's may be recorded in it.
  bool busy = false;
  std::condition_variable* idle = new std::condition_variable();
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A fork takes the lock, once the builder is not busy, and holds it across: the child must not inherit it held
// by a thread it does not have. The child has no builder; the changes deferred by a build the parent began are
// applied there by the next change or build.
void hold_for_fork() {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  r.idle->wait(guard, [&] { return !r.busy; });
  guard.release();  // held until the fork is done, on both sides
}

[[maybe_unused]] const bool registered = on_fork({.prepare = hold_for_fork,
                                                           .in_parent = [] { registry().lock.unlock(); },
                                                           .in_child = [] {
                                                             Registry& r = registry();
                                                             r.building = false;
                                                             r.busy = false;
                                                             r.idle = new std::condition_variable();
                                                             r.lock.unlock();
                                                           }});

// Under the lock.
long count(const Registry& r, const std::string& form) {
  const auto held = r.held.find(form);
  const auto deferred = r.deferred.find(form);
  return (held == r.held.end() ? 0 : static_cast<long>(held->second)) +
         (deferred == r.deferred.end() ? 0 : deferred->second);
}

void add_count(Registry& r, const std::string& form, long by) {
  const long now = static_cast<long>(r.held[form]) + by;
  if (now == 0) r.held.erase(form);
  else r.held[form] = static_cast<std::size_t>(now);
}

void flush_deferred(Registry& r) {
  if (r.building) return;
  for (const auto& [form, by] : r.deferred) add_count(r, form, by);
  r.deferred.clear();
}

void apply(Registry& r, const Forms& forms, long by) {
  flush_deferred(r);
  for (const auto& form : forms) {
    if (!r.building) add_count(r, form, by);
    else if ((r.deferred[form] += by) == 0) r.deferred.erase(form);
  }
}

bool still_held(const std::string& form) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return count(r, form) > 0;
}

bool build_due(const Registry& r) {
  return !r.building &&
         ((r.wanted && !r.pending.empty()) || r.changes_since_build > limits::kSecretChangesBeforeRebuild);
}

// Builds the automaton of what is held, unless another build runs or none is due.
void rebuild(Registry& r) {
  std::uint64_t upto = 0;
  {
    std::lock_guard guard(r.lock);
    if (!build_due(r)) return;
    flush_deferred(r);
    r.building = true;
    r.wanted = false;
    r.changes_since_build = 0;
    upto = r.serial;
  }
  // Nothing changes `held` while `building` is set, so it is read here without the lock.
  std::shared_ptr<const Patterns> fresh;
  try {
    std::vector<std::string> all;
    all.reserve(r.held.size());
    for (const auto& entry : r.held) all.push_back(entry.first);
    fresh = std::make_shared<const Patterns>(all);
  } catch (const std::bad_alloc&) {
  }
  std::lock_guard guard(r.lock);
  r.building = false;
  flush_deferred(r);
  if (!fresh) return;  // what is pending stays looked for apart
  r.retired.push_back(std::exchange(r.built, std::move(fresh)));
  r.built_upto = upto;
  while (!r.pending.empty() && r.pending.front().first <= upto) r.pending.pop_front();
  if (r.prefix_upto <= upto) {
    if (r.prefix) r.retired.push_back(std::exchange(r.prefix, nullptr));
    r.prefix_upto = upto;
    r.prefix_holds = 0;
  }
  if (r.tail_upto <= upto && r.tail) r.retired.push_back(std::exchange(r.tail, nullptr));
}

// Frees the retired automata no text uses any more (none can take one up again: they are reached only here).
void free_retired(Registry& r) {
  std::vector<std::shared_ptr<const Patterns>> unused;
  {
    std::lock_guard guard(r.lock);
    const auto kept = std::partition(r.retired.begin(), r.retired.end(),
                                     [](const auto& p) { return p.use_count() > 1; });
    unused.assign(std::make_move_iterator(kept), std::make_move_iterator(r.retired.end()));
    r.retired.erase(kept, r.retired.end());
  }
}

void builder_loop(std::condition_variable* wake) {
  Registry& r = registry();
  for (;;) {
    {
      // A retired automaton still in use by a text is looked at again a moment later.
      std::unique_lock guard(r.lock);
      while (!build_due(r) && !r.retired.empty())
        if (wake->wait_for(guard, std::chrono::milliseconds(50)) == std::cv_status::timeout) break;
      if (r.retired.empty()) wake->wait(guard, [&] { return build_due(r); });
      r.busy = true;
    }
    rebuild(r);
    free_retired(r);
    std::lock_guard guard(r.lock);
    r.busy = false;
    r.idle->notify_all();
  }
}

// Under the lock: wakes this generation's builder if a build is due, starting the builder first if need be.
// True when none could be started: the caller builds itself, after it lets the lock go.
bool wake_builder(Registry& r) {
  if (!build_due(r)) return false;
  if (!r.wake || inherited(r.builder_generation)) {
    auto* wake = new std::condition_variable();  // the parent's is left as it is: its waiter is not in this process
    try {
      std::thread(builder_loop, wake).detach();
    } catch (const std::system_error&) {
      delete wake;
      return true;
    }
    r.wake = wake;
    r.builder_generation = fork_generation();
  }
  r.wake->notify_one();
  return false;
}

void change(const std::shared_ptr<const Forms>& forms, bool added) {
  Registry& r = registry();
  bool build_here = false;
  {
    std::lock_guard guard(r.lock);
    apply(r, *forms, added ? 1 : -1);
    ++r.serial;
    ++r.changes_since_build;
    if (added) r.pending.emplace_back(r.serial, forms);
    build_here = wake_builder(r);
  }
  if (build_here) {  // no builder thread could be started
    rebuild(r);
    free_retired(r);
  }
}

// The automata a text is redacted by.
struct Current {
  std::shared_ptr<const Patterns> built, prefix, tail;
};

Current current() {
  Registry& r = registry();
  Current now;
  std::vector<std::shared_ptr<const Forms>> holds;  // that the text must make an automaton of
  enum { kNone, kPrefix, kTail } making = kNone;
  std::uint64_t after = 0, upto = 0;
  bool build_here = false;
  {
    std::lock_guard guard(r.lock);
    now.built = r.built;
    if (r.pending.empty()) return now;
    if (!r.wanted) {
      r.wanted = true;
      build_here = wake_builder(r);
    }
    now.prefix = r.prefix;
    upto = r.pending.back().first;
    if (r.prefix_upto < upto && !(r.tail && r.tail_upto == upto)) {
      // Holds beyond the prefix: of the tail alone while it is smaller than the prefix, else all of them.
      auto from = std::partition_point(r.pending.begin(), r.pending.end(),
                                       [&](const auto& entry) { return entry.first <= r.prefix_upto; });
      const auto beyond = static_cast<std::size_t>(r.pending.end() - from);
      making = beyond > std::max<std::size_t>(r.prefix_holds, 16) ? kPrefix : kTail;
      if (making == kPrefix) from = r.pending.begin();
      after = r.prefix_upto;
      holds.reserve(static_cast<std::size_t>(r.pending.end() - from));
      for (auto it = from; it != r.pending.end(); ++it) holds.push_back(it->second);
    } else if (r.prefix_upto < upto) {
      now.tail = r.tail;
    }
  }
  if (making != kNone) {
    Forms forms;
    for (const auto& some : holds) forms.insert(forms.end(), some->begin(), some->end());
    auto made = std::make_shared<const Patterns>(forms);
    std::lock_guard guard(r.lock);
    if (making == kPrefix) {
      now.prefix = made;
      if (r.prefix_upto < upto && r.built_upto < upto) {
        if (r.prefix) r.retired.push_back(std::exchange(r.prefix, std::move(made)));
        else r.prefix = std::move(made);
        r.prefix_upto = upto;
        r.prefix_holds = holds.size();
      }
    } else {
      now.tail = made;
      if (r.prefix_upto == after && r.tail_upto < upto) {
        if (r.tail) r.retired.push_back(std::exchange(r.tail, std::move(made)));
        else r.tail = std::move(made);
        r.tail_upto = upto;
      }
    }
  }
  if (build_here) {  // no builder thread could be started: this text waits, and goes by `now`
    rebuild(r);
    free_retired(r);
  }
  return now;
}

// Without the spaces, tabs and line ends around it.
std::string_view without_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_placeholder(std::string_view value) {
  // The keys that servers checking none document, and that a caller writes for them.
  static constexpr std::string_view kWords[] = {"none",       "empty",    "test",     "dummy",
                                                "ollama",     "lm-studio", "not-needed", "sk-no-key-required"};
  value = without_blanks(value);
  if (value.empty()) return true;
  if (std::all_of(value.begin(), value.end(), [&](char c) { return c == value.front(); })) return true;
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view word) { return ascii::iequals(value, word); });
}

std::vector<std::string> forms_of(std::string_view secret) {
  std::vector<std::string> forms;
  // As written, and as a server reads it from a header: without the blanks a file or an env file left around it.
  for (std::string_view s : {secret, without_blanks(secret)}) {
    if (s.size() < limits::kMinRedactedSecretBytes) continue;
    add(forms, std::string(s));
    add(forms, percent_encoded(s));
    add(forms, percent_encoded(s, true));
    add(forms, json_escaped(s, false));
    add(forms, json_escaped(s, true));
  }
  return forms;
}

std::vector<std::string> forms_of_userinfo(std::string_view userinfo) {
  std::vector<std::string> forms;
  const auto colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  const std::string decoded_user = percent_decoded(user);
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
    // The user name is the credential, unless it is as short as a name.
    if (decoded_user.size() < limits::kMinSecretBytesAnywhere) return forms;
    for (std::string_view u : {user, std::string_view(decoded_user)})
      for (auto& form : forms_of(u)) add(forms, std::move(form));
    add_base64(forms, decoded_user + ":");
    return forms;
  }
  // A password is held whatever it says: `admin` or `changeme` is as much one as any.
  const std::string_view password = userinfo.substr(colon + 1);
  const std::string decoded_password = percent_decoded(password);
  for (std::string_view p : {password, std::string_view(decoded_password)})
    for (auto& form : forms_of(p)) add(forms, std::move(form));
  add_base64(forms, std::string(userinfo));
  add_base64(forms, decoded_user + ":" + decoded_password);
  return forms;
}

Patterns::Patterns(const std::vector<std::string>& patterns, std::size_t whole_token_below)
    : whole_token_below_(whole_token_below) {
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
    Node& end = nodes_[static_cast<std::size_t>(at)];
    if (end.length == 0) {
      end.pattern = static_cast<int>(patterns_.size());
      patterns_.push_back(pattern);
    }
    end.length = static_cast<int>(pattern.size());
    end.whole = pattern.size() < whole_token_below_;
    end.word_first = word_byte(static_cast<unsigned char>(pattern.front()));
    longest_ = std::max(longest_, pattern.size());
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
      const Node& fail = nodes_[static_cast<std::size_t>(node.fail)];
      node.out = fail.length ? node.fail : fail.out;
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
  const Patterns* self[] = {this};
  return Scan::replace(text, self);
}

struct Hold::Entry {
  std::shared_ptr<const Forms> forms;
  ~Entry() {
    if (forms) change(forms, false);
  }
};

Hold::Hold(std::vector<std::string> forms) {
  if (forms.empty()) return;
  auto shared = std::make_shared<const Forms>(std::move(forms));
  auto entry = std::make_shared<Entry>();
  change(shared, true);
  // Counted: from here on the entry gives them back when it goes.
  entry->forms = std::move(shared);
  entry_ = std::move(entry);
}

void redact(std::string& text) {
  const Current now = current();
  const Patterns* automata[3];
  std::size_t count = 0;
  for (const auto* p : {now.built.get(), now.prefix.get(), now.tail.get()})
    if (p && !p->empty()) automata[count++] = p;
  if (count) Scan::replace(text, std::span(automata, count), &still_held);
}

std::string redacted(std::string_view text) {
  std::string out(text);
  redact(out);
  return out;
}

}  // namespace norvane::secrets
