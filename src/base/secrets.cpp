#include "base/secrets.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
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
#include "base/html_references.hpp"

namespace norvane::secrets {
namespace {

void add(std::vector<std::string>& forms, std::string form) {
  if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

using ascii::percent_decoded;
using ascii::percent_encoded;

// As the JSON writer escapes a string, without its quotes; `/` as `\/` too when `slashes`.
std::string json_escaped(std::string_view s, bool slashes) {
  std::string out;
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    const char escape = ascii::kJsonEscape[c];
    if (c == '/' && slashes) {
      out += "\\/";
    } else if (escape == 0) {
      out += byte;
    } else if (escape == 'u') {
      out += "\\u00";
      out += ascii::kLowerHexDigits[c >> 4];
      out += ascii::kLowerHexDigits[c & 0xF];
    } else {
      out += '\\';
      out += escape;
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

constexpr bool alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// -- HTML's named references ----------------------------------------------------------------------------------

constexpr std::size_t kNamedReferences = std::size(html::kReferenceStarts) - 1;

constexpr std::string_view reference_name(std::size_t i) noexcept {
  const std::size_t start = html::kReferenceStarts[i];
  return html::kReferences.substr(start, html::kReferences.find(';', start) - start);
}

constexpr std::size_t longest_name(bool without_semicolon) noexcept {
  std::size_t longest = 0;
  if (without_semicolon) {
    for (std::string_view name : html::kWithoutSemicolon) longest = std::max(longest, name.size());
  } else {
    for (std::size_t i = 0; i < kNamedReferences; ++i) longest = std::max(longest, reference_name(i).size());
  }
  return longest;
}

constexpr std::size_t kLongestName = longest_name(false);
constexpr std::size_t kLongestNameWithoutSemicolon = longest_name(true);

// The UTF-8 of what `&name;` stands for, empty when HTML defines no such name.
std::string_view named_reference(std::string_view name) noexcept {
  std::size_t low = 0, high = kNamedReferences;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view found = reference_name(middle);
    if (found == name) {
      const std::size_t value = html::kReferenceStarts[middle] + name.size() + 1;
      return html::kReferences.substr(value, html::kReferenceStarts[middle + 1] - value);
    }
    if (found < name) low = middle + 1;
    else high = middle;
  }
  return {};
}

// -- reading a text, as it is or through one layer of escapes -------------------------------------------------

// One byte of what is read, and the bytes of the text it was read from.
struct Byte {
  unsigned char c;
  std::size_t begin, end;
};

// The text with each escape replaced by what it stands for: `%XX` in either case; JSON's `\"` `\\` `\/` `\b`
// `\f` `\n` `\r` `\t` and `\uXXXX` (a surrogate pair as one code point), in either case; HTML's character
// references as HTML reads them in text. What an escape stands for is not read again (one layer), and a
// malformed escape is read as it is.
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
    held_count_ = 0;
    switch (text_[at_]) {
      case '%': length = percent(); break;
      case '\\': length = backslash(); break;
      case '&': length = reference(); break;
      default: break;
    }
    if (length == 0) {
      out = {static_cast<unsigned char>(text_[at_]), at_, at_ + 1};
      ++at_;
      return true;
    }
    begin_ = at_;
    at_ += length;
    held_at_ = 1;
    out = {held_[0], begin_, at_};
    return true;
  }

 private:
  int hex(std::size_t at) const noexcept { return at < text_.size() ? ascii::hex_value(text_[at]) : -1; }

  // `%XX` as the byte XX.
  std::size_t percent() noexcept {
    const int high = hex(at_ + 1), low = high >= 0 ? hex(at_ + 2) : -1;
    if (low < 0) return 0;
    held_[0] = static_cast<unsigned char>(high * 16 + low);
    held_count_ = 1;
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

  std::size_t backslash() noexcept {
    if (at_ + 1 >= text_.size()) return 0;
    if (text_[at_ + 1] == 'u') return unicode();
    const char simple = ascii::kJsonUnescape[static_cast<unsigned char>(text_[at_ + 1])];
    if (simple == 0) return 0;
    hold_code_point(static_cast<unsigned char>(simple));
    return 2;
  }

  std::size_t unicode() noexcept {
    std::uint32_t code = 0;
    if (!four_hex(at_ + 2, code)) return 0;
    if (code >= 0xD800 && code < 0xDC00) {
      std::uint32_t low = 0;
      if (at_ + 7 < text_.size() && text_[at_ + 6] == '\\' && text_[at_ + 7] == 'u' && four_hex(at_ + 8, low) &&
          low >= 0xDC00 && low < 0xE000) {
        hold_code_point(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
        return 12;
      }
      return 0;
    }
    if (code >= 0xDC00 && code < 0xE000) return 0;
    hold_code_point(code);
    return 6;
  }

  // As HTML reads a character reference in text: `&#` and decimal digits or `&#x` (`&#X`) and hex digits, as
  // many as there are, leading zeros included, then `;` if there is one; `&name;` for every name HTML defines;
  // and, where no such `&name;` stands, the longest of the few names HTML reads without `;` (`&amp`, `&auml`)
  // that the letters begin with. A number of no character (0, a surrogate, beyond U+10FFFF) is read as it is.
  std::size_t reference() noexcept {
    const std::size_t from = at_ + 1;
    if (from < text_.size() && text_[from] == '#') return numeric(from + 1);
    std::size_t end = from;
    while (end < text_.size() && end - from <= kLongestName && alphanumeric(text_[end])) ++end;
    const std::string_view letters = text_.substr(from, end - from);
    if (end < text_.size() && text_[end] == ';') {
      if (const std::string_view value = named_reference(letters); !value.empty()) {
        hold_bytes(value);
        return end + 1 - at_;
      }
    }
    for (std::size_t n = std::min(letters.size(), kLongestNameWithoutSemicolon); n > 0; --n) {
      const std::string_view name = letters.substr(0, n);
      if (std::binary_search(std::begin(html::kWithoutSemicolon), std::end(html::kWithoutSemicolon), name)) {
        hold_bytes(named_reference(name));
        return n + 1;
      }
    }
    return 0;
  }

  std::size_t numeric(std::size_t at) noexcept {
    const bool hexadecimal = at < text_.size() && (text_[at] == 'x' || text_[at] == 'X');
    if (hexadecimal) ++at;
    const std::size_t first = at;
    std::uint32_t code = 0;
    for (; at < text_.size(); ++at) {
      const int v = hexadecimal ? ascii::hex_value(text_[at])
                                : (text_[at] >= '0' && text_[at] <= '9' ? text_[at] - '0' : -1);
      if (v < 0) break;
      if (code <= 0x10FFFF) code = code * (hexadecimal ? 16 : 10) + static_cast<std::uint32_t>(v);  // else stays beyond
    }
    if (at == first || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0;
    if (at < text_.size() && text_[at] == ';') ++at;
    hold_code_point(code);
    return at - at_;
  }

  void hold_bytes(std::string_view bytes) noexcept {
    held_count_ = std::min(bytes.size(), held_.size());
    std::memcpy(held_.data(), bytes.data(), held_count_);
  }

  void hold_code_point(std::uint32_t code) noexcept {
    if (code < 0x80) {
      held_[0] = static_cast<unsigned char>(code);
      held_count_ = 1;
    } else if (code < 0x800) {
      held_[0] = static_cast<unsigned char>(0xC0 | code >> 6);
      held_[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      held_count_ = 2;
    } else if (code < 0x10000) {
      held_[0] = static_cast<unsigned char>(0xE0 | code >> 12);
      held_[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      held_[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      held_count_ = 3;
    } else {
      held_[0] = static_cast<unsigned char>(0xF0 | code >> 18);
      held_[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
      held_[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      held_[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      held_count_ = 4;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<unsigned char, 8> held_{};  // the bytes of the last escape read, from held_at_ on still to give
  std::size_t held_count_ = 0, held_at_ = 0;
  std::size_t begin_ = 0;
};

static_assert([] {
  for (std::size_t i = 0; i < kNamedReferences; ++i)
    if (html::kReferenceStarts[i + 1] - html::kReferenceStarts[i] - reference_name(i).size() - 1 > 8) return false;
  return true;
}(), "what a named reference stands for fits the reader's bytes held");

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

// In an automaton's `out_`: a pattern ends at this node.
constexpr std::uint32_t kEndsHere = 0x80000000u;

}  // namespace

// Runs automata over what a reader reads, and adds the text's ranges their patterns cover.
struct Scan {
  // Whether a pattern found still counts (null: every one does), asked once per pattern and text.
  class Counts {
   public:
    Counts(bool (*ask)(std::string_view) = nullptr) : ask_(ask) {}  // NOLINT: a plain function converts
    bool operator()(std::string_view pattern) {
      if (!ask_) return true;
      for (const auto& [known, answer] : known_)
        if (known == pattern.data()) return answer;
      return known_.emplace_back(pattern.data(), ask_(pattern)).second;
    }

   private:
    bool (*ask_)(std::string_view);
    std::vector<std::pair<const char*, bool>> known_;
  };

  // The longest pattern of `p` that ends in `state`, at the at-th byte read, and counts there: a whole-token
  // one only where no word byte touches it (`word_before(length)` tells of the byte before it), 0 when none.
  template <class WordBefore>
  static std::size_t longest(const Patterns& p, std::uint32_t state, unsigned char c, bool word_after,
                             WordBefore word_before, Counts& counts) {
    const std::uint32_t out = p.t_.out[state];
    for (std::uint32_t n = out & kEndsHere ? state : out; n != 0; n = p.t_.out[n] & ~kEndsHere) {
      const std::string_view pattern = p.pattern_ending_at(n);
      const std::size_t l = pattern.size();
      const bool whole = l >= p.whole_token_below_ ||
                         ((!word_byte(static_cast<unsigned char>(pattern.front())) || !word_before(l)) &&
                          (!word_byte(c) || !word_after));
      if (whole && counts(pattern)) return l;
    }
    return 0;
  }

  // Over the text as it is, where a byte read is the text's own.
  static void run(std::string_view text, const Patterns& p, Counts& counts, Ranges& ranges) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint32_t state = 0;
    for (std::size_t at = 0; at < size; ++at) {
      state = p.step(state, bytes[at]);
      if (!p.t_.out[state]) [[likely]] continue;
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
    const std::size_t mask = std::bit_ceil(p.t_.longest + 1) - 1;
    std::vector<Seen> seen(mask + 1);
    std::uint32_t state = 0;
    Byte current{}, following{};
    bool more = reader.next(current);
    for (std::size_t at = 0; more; ++at) {
      const bool has_following = reader.next(following);
      seen[at & mask] = {current.c, current.begin};
      state = p.step(state, current.c);
      if (p.t_.out[state]) {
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

// Makes an automaton in one block: the patterns sorted, then the trie level by level (a level's nodes are the
// distinct prefixes of that length, in sorted order, which is breadth-first order with each node's children
// consecutive and in the order of their bytes), then the failure links in node order. The heap is used only
// where the caller chooses: the builder of the process's table makes its automaton in mapped memory alone.
struct Making {
  using Block = Patterns::Block;
  using Range = std::pair<std::uint32_t, std::uint32_t>;  // of patterns, sorted, that share a node's prefix

  struct Sizes {
    std::size_t patterns = 0, nodes = 0, bytes = 0;
  };

  // Where each array starts in the block, and the block's size.
  struct Layout {
    std::size_t root, first_child, fail, out, ends, starts, byte, text, size;
    explicit Layout(const Sizes& s) {
      std::size_t at = 0;
      const auto take = [&](std::size_t bytes) { return std::exchange(at, at + ((bytes + 7) & ~std::size_t{7})); };
      root = take(256 * sizeof(std::uint32_t));
      first_child = take((s.nodes + 1) * sizeof(std::uint32_t));
      fail = take(s.nodes * sizeof(std::uint32_t));
      out = take(s.nodes * sizeof(std::uint32_t));
      ends = take(s.patterns * 2 * sizeof(std::uint32_t));
      starts = take((s.patterns + 1) * sizeof(std::uint32_t));
      byte = take(s.nodes);
      text = take(s.bytes);
      size = at;
    }
  };

  // From this size on a block is mapped from the system rather than taken from the heap, so that freeing it
  // gives the memory back.
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  static Block allocate(std::size_t size, bool mapped) noexcept {
    if (!mapped && size < kMappedFrom) return {static_cast<unsigned char*>(::operator new(size, std::nothrow)), size, false};
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return {};
    return {static_cast<unsigned char*>(data), size, true};
  }

  static void release(Block& block) noexcept {
    if (!block.data) return;
    if (block.mapped) munmap(block.data, block.size);
    else ::operator delete(block.data);
    block = {};
  }

  // A mapped block taken out of `p`, which is left empty; a block from the heap stays, and goes with `p`.
  static Block take_mapped(Patterns& p) noexcept {
    if (!p.t_.block.mapped) return {};
    Patterns taken = std::move(p);
    return std::exchange(taken.t_.block, {});
  }

  // Sorts the patterns and keeps each once, dropping empty ones: how many are left, at the front.
  static std::size_t sort(std::span<std::string_view> patterns) noexcept {
    auto end = std::remove_if(patterns.begin(), patterns.end(), [](std::string_view p) { return p.empty(); });
    std::sort(patterns.begin(), end);
    return static_cast<std::size_t>(std::unique(patterns.begin(), end) - patterns.begin());
  }

  // Of patterns sorted and each once: a node for the root and one for each byte past the prefix a pattern
  // shares with the one before it.
  static Sizes measure(std::span<const std::string_view> sorted) noexcept {
    Sizes sizes{sorted.size(), 1, 0};
    std::string_view before;
    for (const std::string_view p : sorted) {
      const auto shared = std::mismatch(p.begin(), p.end(), before.begin(), before.end()).first - p.begin();
      sizes.nodes += p.size() - static_cast<std::size_t>(shared);
      sizes.bytes += p.size();
      before = p;
    }
    return sizes;
  }

  static bool fits(const Sizes& sizes) noexcept { return sizes.nodes < kEndsHere && sizes.bytes < kEndsHere; }

  // Fills `p` from `sorted` (measured as `sizes`, which fits) in `block`, of Layout(sizes).size bytes, with
  // `scratch` room for 2 * sizes.patterns ranges.
  static void fill(Patterns& p, Block block, const Sizes& sizes, std::span<const std::string_view> sorted,
                   Range* scratch, std::size_t whole_token_below) noexcept {
    const Layout layout(sizes);
    const auto array = [&](std::size_t at) { return reinterpret_cast<std::uint32_t*>(block.data + at); };
    std::uint32_t* root = array(layout.root);
    std::uint32_t* first_child = array(layout.first_child);
    std::uint32_t* fail = array(layout.fail);
    std::uint32_t* out = array(layout.out);
    std::uint32_t* ends = array(layout.ends);
    std::uint32_t* starts = array(layout.starts);
    unsigned char* byte = block.data + layout.byte;
    char* text = reinterpret_cast<char*>(block.data + layout.text);
    const auto count = static_cast<std::uint32_t>(sizes.patterns);
    const auto nodes = static_cast<std::uint32_t>(sizes.nodes);

    std::size_t longest = 0;
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      starts[i] = at;
      std::memcpy(text + at, sorted[i].data(), sorted[i].size());
      at += static_cast<std::uint32_t>(sorted[i].size());
      longest = std::max(longest, sorted[i].size());
    }
    starts[count] = at;
    const auto length = [&](std::uint32_t i) { return starts[i + 1] - starts[i]; };
    const auto byte_of = [&](std::uint32_t i, std::uint32_t depth) {
      return static_cast<unsigned char>(text[starts[i] + depth]);
    };

    // The trie, a level at a time: each node of a level splits its range by the byte at that depth.
    Range* level = scratch;
    Range* next = scratch + count;
    std::size_t level_size = 1;
    level[0] = {0, count};
    std::uint32_t node = 0, made = 1, ended = 0;
    for (std::uint32_t depth = 0; level_size != 0; ++depth) {
      std::size_t next_size = 0;
      for (std::size_t k = 0; k < level_size; ++k, ++node) {
        auto [low, high] = level[k];
        out[node] = 0;
        if (length(low) == depth) {  // sorted, so the one that ends here comes first
          out[node] = kEndsHere;
          ends[2 * ended] = node;
          ends[2 * ended + 1] = low;
          ++ended;
          ++low;
        }
        first_child[node] = made;
        while (low < high) {
          const unsigned char c = byte_of(low, depth);
          std::uint32_t same = low + 1;
          while (same < high && byte_of(same, depth) == c) ++same;
          byte[made++] = c;
          next[next_size++] = {low, same};
          low = same;
        }
      }
      std::swap(level, next);
      level_size = next_size;
    }
    first_child[nodes] = nodes;
    byte[0] = 0;

    std::fill(root, root + 256, 0u);
    for (std::uint32_t child = first_child[0]; child < first_child[1]; ++child) root[byte[child]] = child;
    const auto child_of = [&](std::uint32_t from, unsigned char c) -> std::uint32_t {
      if (from == 0) return root[c];
      for (std::uint32_t child = first_child[from]; child < first_child[from + 1]; ++child)
        if (byte[child] == c) return child;
      return 0;
    };
    // Breadth first, as the nodes are numbered: a node's failure link is made before its children's.
    fail[0] = 0;
    for (std::uint32_t parent = 0; parent < nodes; ++parent) {
      for (std::uint32_t child = first_child[parent]; child < first_child[parent + 1]; ++child) {
        std::uint32_t link = 0;
        if (parent != 0) {
          for (std::uint32_t from = fail[parent];; from = fail[from]) {
            if ((link = child_of(from, byte[child])) != 0 || from == 0) break;
          }
        }
        fail[child] = link;
        const std::uint32_t below = out[link];
        out[child] |= below & kEndsHere ? link : below;
      }
    }

    p.t_ = {.block = block, .nodes = nodes, .patterns = count, .root = root, .first_child = first_child,
            .byte = byte, .fail = fail, .out = out, .ends = ends, .starts = starts, .text = text,
            .longest = longest};
    p.whole_token_below_ = whole_token_below;
  }

  // Makes `p` (empty) of the forms `held` counts above zero, in mapped memory alone: the heap is not touched. False
  // when that memory cannot be had, with `p` left empty.
  template <class Held>
  static bool of_held(Patterns& p, const Held& held, std::size_t whole_token_below) noexcept {
    const std::size_t count = held.size();
    p.whole_token_below_ = whole_token_below;
    if (count == 0) return true;
    Block scratch = allocate(count * (sizeof(std::string_view) + 2 * sizeof(Range)), true);
    if (!scratch.data) return false;
    auto* patterns = reinterpret_cast<std::string_view*>(scratch.data);
    std::size_t i = 0;
    for (const auto& [form, held_count] : held)
      if (held_count > 0) new (patterns + i++) std::string_view(form);
    const std::span<std::string_view> sorted(patterns, sort({patterns, i}));
    const Sizes sizes = measure(sorted);
    Block block = fits(sizes) ? allocate(Layout(sizes).size, true) : Block{};
    if (block.data)
      fill(p, block, sizes, sorted, reinterpret_cast<Range*>(scratch.data + count * sizeof(std::string_view)),
           whole_token_below);
    release(scratch);
    return block.data != nullptr;
  }
};

namespace {

// -- the process's table ------------------------------------------------------------------------------------

using Forms = std::vector<std::string>;

// Looks a form up by a view of it.
struct FormHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view form) const noexcept { return std::hash<std::string_view>{}(form); }
};
template <class Count>
using FormCounts = std::unordered_map<std::string, Count, FormHash, std::equal_to<>>;

// The deleter of the table's automata: the last user of one hands it to the builder, which frees it, so that no
// text or hold waits while a large one is unmapped. An empty one owns nothing and is deleted at once.
struct HandToBuilder {
  void operator()(const Patterns* p) const noexcept;
};

// The process's held forms and the automata of them, never freed: texts are redacted while the process exits.
// The lock is held only for short steps, never while an automaton is built. A builder thread (one per fork
// generation) builds the automaton of everything held outside it and swaps it in. The holds made since that
// build began (`pending`) are looked for in two more automata, made by the first text that needs them: one of
// them all (`prefix`), and one of those held after it (`tail`), made anew as holds come while the prefix stays;
// once the tail outgrows the prefix, the next text makes the prefix anew, so the work stays in proportion to the
// holds made. A form found is replaced only if it is still held (the counts are looked up under the lock), so a
// dropped secret comes back at once although it stays in the automata until the next build.
//
// An automaton the table lets go of is let go of after the lock is released (`Dropped`), as the last reference
// to it hands it to the builder under the lock.
struct Registry {
  std::mutex lock;
  // Every form held, counted once per hold on it. While a build reads it (outside the lock), changes to the
  // counts wait in `deferred`; the builder moves them over after the build, a few at a time, so that the lock is
  // never held for long after a burst of holds. A form's count is the sum of the two (in `held` alone it may be
  // negative meanwhile, a hold that waited in `deferred` having been dropped since).
  FormCounts<long> held;
  FormCounts<long> deferred;
  bool building = false;
  std::uint64_t serial = 0;  // of the last change
  std::size_t changes_since_build = 0;

  std::shared_ptr<const Patterns> built = std::make_shared<const Patterns>();
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const Forms>>> pending;  // made after `built` was begun
  std::shared_ptr<const Patterns> prefix, tail;  // null when not made
  std::uint64_t built_upto = 0, prefix_upto = 0, tail_upto = 0;  // the last change each was made with
  std::size_t prefix_holds = 0;
  bool wanted = false;  // a text met pending holds: build them in

  // Automata no text uses any more, handed over by their last user, for the builder to free: unmapping the
  // automaton of every secret held takes milliseconds, which no text or hold must wait for.
  std::vector<const Patterns*> unused;
  std::size_t most_held = 0;  // forms, at a build since the heap last gave memory back

  // This generation's builder: the parent's thread does not exist in a forked child, which starts its own.
  std::condition_variable* wake = nullptr;
  std::uint64_t builder_generation = 0;
};

// Automata the table let go of, under the lock: the last reference goes after the lock is released.
using Dropped = std::array<std::shared_ptr<const Patterns>, 3>;

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A fork takes the lock and holds it across: the child must not inherit it held by a thread it does not have.
// It does not wait for a build. The builder touches the heap only under the lock (it builds in memory mapped for
// it), so it is never inside the allocator when the fork happens: glibc's malloc is safe at a fork in any case,
// but an allocator that is not (the sanitizers') would leave the child a lock held for ever. The child has no
// builder; a build the parent's was running is forgotten (what it had mapped stays unused in the child), and the
// counts deferred meanwhile, which count as held, are moved over by the next build.
[[maybe_unused]] const bool registered = on_fork({.prepare = [] { registry().lock.lock(); },
                                                   .in_parent = [] { registry().lock.unlock(); },
                                                   .in_child = [] {
                                                     Registry& r = registry();
                                                     r.building = false;
                                                     r.lock.unlock();
                                                   }});

// Under the lock.
long count(const Registry& r, std::string_view form) {
  const auto held = r.held.find(form);
  const auto deferred = r.deferred.find(form);
  return (held == r.held.end() ? 0 : held->second) + (deferred == r.deferred.end() ? 0 : deferred->second);
}

void add_count(FormCounts<long>& counts, const std::string& form, long by) {
  if (const auto it = counts.try_emplace(form, 0).first; (it->second += by) == 0) counts.erase(it);
}

// Under the lock, with no build running: moves at most `most` deferred counts into `held`; false when none is
// left.
bool flush_deferred(Registry& r, std::size_t most) {
  for (; most != 0 && !r.deferred.empty(); --most) {
    auto entry = r.deferred.extract(r.deferred.begin());
    add_count(r.held, entry.key(), entry.mapped());
  }
  return !r.deferred.empty();
}

void apply(Registry& r, const Forms& forms, long by) {
  for (const auto& form : forms) add_count(r.building ? r.deferred : r.held, form, by);
}

bool still_held(std::string_view form) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return count(r, form) > 0;
}

bool build_due(const Registry& r) {
  return !r.building &&
         ((r.wanted && !r.pending.empty()) || r.changes_since_build >= limits::kSecretChangesBeforeRebuild);
}

// Deferred counts moved into `held` under the lock at a time, after a build.
constexpr std::size_t kDeferredMovedAtOnce = 256;

bool work_due(const Registry& r) { return build_due(r) || !r.unused.empty(); }

// Ends a build, putting what it made (when `ok`) in place of what it covers. True when the forms held have
// fallen to half or less of the most a build since the last such answer met, from many: the memory they held
// is free in the heap, where the allocator keeps it until told to give it back.
bool swap_in(Registry& r, bool ok, std::shared_ptr<Patterns> made, std::uint64_t upto, Dropped& dropped) {
  std::lock_guard guard(r.lock);
  r.building = false;
  if (!ok) return false;  // what is pending stays looked for apart
  dropped[0] = std::exchange(r.built, std::move(made));
  r.built_upto = upto;
  while (!r.pending.empty() && r.pending.front().first <= upto) r.pending.pop_front();
  if (r.prefix_upto <= upto) {
    dropped[1] = std::exchange(r.prefix, nullptr);
    r.prefix_upto = upto;
    r.prefix_holds = 0;
  }
  if (r.tail_upto <= upto) dropped[2] = std::exchange(r.tail, nullptr);
  const std::size_t forms = r.held.size();
  r.most_held = std::max(r.most_held, forms);
  if (r.most_held < limits::kSecretFormsWorthGivingBack || forms > r.most_held / 2) return false;
  r.most_held = forms;
  return true;
}

// Builds the automaton of what is held, unless another build runs or none is due; true as swap_in answers.
bool rebuild(Registry& r) {
  std::uint64_t upto = 0;
  std::shared_ptr<Patterns> made;
  {
    std::lock_guard guard(r.lock);
    if (!build_due(r)) return false;
    try {
      made = std::shared_ptr<Patterns>(new Patterns(), HandToBuilder{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    flush_deferred(r, r.deferred.size());  // what the last build's end left, if anything
    r.building = true;
    r.wanted = false;
    r.changes_since_build = 0;
    upto = r.serial;
  }
  // Nothing changes `held` while `building` is set, so it is read here without the lock.
  const bool ok = Making::of_held(*made, r.held, limits::kMinSecretBytesAnywhere);
  Dropped dropped;
  const bool shrunk = swap_in(r, ok, std::move(made), upto, dropped);
  for (bool more = true; more;) {
    std::lock_guard guard(r.lock);
    more = !r.building && flush_deferred(r, kDeferredMovedAtOnce);
  }
  return shrunk;
}

// Hands the heap's free memory back to the system (glibc keeps what was freed below its top for later).
void give_back_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Frees the automata handed over: what they hold on the heap under the lock, their mapped memory outside it.
void free_unused(Registry& r) {
  for (;;) {
    std::unique_lock guard(r.lock);
    if (r.unused.empty()) return;
    auto* unused = const_cast<Patterns*>(r.unused.back());  // its last user gave it up
    r.unused.pop_back();
    auto mapped = Making::take_mapped(*unused);
    delete unused;
    guard.unlock();
    Making::release(mapped);
  }
}

void builder_loop(std::condition_variable* wake) {
  Registry& r = registry();
  for (;;) {
    {
      std::unique_lock guard(r.lock);
      wake->wait(guard, [&] { return work_due(r); });
    }
    const bool shrunk = rebuild(r);
    free_unused(r);
    if (shrunk) give_back_freed_memory();
  }
}

// Under the lock: wakes this generation's builder if there is work for it, starting the builder first if need
// be. True when none could be started: the caller does the work itself, after it lets the lock go.
bool wake_builder(Registry& r) {
  if (!work_due(r)) return false;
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

void HandToBuilder::operator()(const Patterns* p) const noexcept {
  if (p->empty()) {
    delete p;
    return;
  }
  Registry& r = registry();
  bool here = true;
  {
    std::lock_guard guard(r.lock);
    try {
      r.unused.push_back(p);
      here = wake_builder(r);
      if (here) r.unused.pop_back();
    } catch (const std::bad_alloc&) {
    }
  }
  if (here) delete const_cast<Patterns*>(p);  // no builder to hand it to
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
    free_unused(r);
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
    std::shared_ptr<const Patterns> made(new Patterns(forms), HandToBuilder{});
    (making == kPrefix ? now.prefix : now.tail) = made;  // before the lock: what it held may go with it
    Dropped dropped;
    std::lock_guard guard(r.lock);
    if (making == kPrefix) {
      if (r.prefix_upto < upto && r.built_upto < upto) {
        dropped[0] = std::exchange(r.prefix, std::move(made));
        r.prefix_upto = upto;
        r.prefix_holds = holds.size();
      }
    } else {
      if (r.prefix_upto == after && r.tail_upto < upto) {
        dropped[0] = std::exchange(r.tail, std::move(made));
        r.tail_upto = upto;
      }
    }
  }
  if (build_here) {  // no builder thread could be started: this text waits, and goes by `now`
    rebuild(r);
    free_unused(r);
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
  std::vector<std::string_view> sorted(patterns.begin(), patterns.end());
  sorted.resize(Making::sort(sorted));
  const Making::Sizes sizes = Making::measure(sorted);
  if (sizes.patterns == 0) return;
  if (!Making::fits(sizes)) throw std::bad_alloc();
  Block block = Making::allocate(Making::Layout(sizes).size, false);
  if (!block.data) throw std::bad_alloc();
  std::vector<Making::Range> scratch(2 * sizes.patterns);
  Making::fill(*this, block, sizes, sorted, scratch.data(), whole_token_below);
}

Patterns::Patterns(Patterns&& other) noexcept { *this = std::move(other); }

Patterns& Patterns::operator=(Patterns&& other) noexcept {
  if (this == &other) return *this;
  Making::release(t_.block);
  t_ = std::exchange(other.t_, {});
  whole_token_below_ = other.whole_token_below_;
  return *this;
}

Patterns::~Patterns() { Making::release(t_.block); }

std::uint32_t Patterns::step(std::uint32_t state, unsigned char c) const noexcept {
  for (;;) {
    if (state == 0) return t_.root[c];
    for (std::uint32_t child = t_.first_child[state], end = t_.first_child[state + 1]; child < end; ++child)
      if (t_.byte[child] == c) return child;
    state = t_.fail[state];
  }
}

std::string_view Patterns::pattern_ending_at(std::uint32_t node) const noexcept {
  std::uint32_t low = 0, high = t_.patterns;
  while (high - low > 1) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (t_.ends[2 * middle] <= node) low = middle;
    else high = middle;
  }
  const std::uint32_t pattern = t_.ends[2 * low + 1];
  return {t_.text + t_.starts[pattern], t_.starts[pattern + 1] - t_.starts[pattern]};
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
