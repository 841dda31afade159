#pragma once
// What the fuzz targets share: stopping on a broken invariant, the position check for read failures, and the
// read / write / read-again check that every reader with a writer must pass.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "support/record_differential.hpp"

namespace norvane::fuzz {

// libFuzzer records the input that reaches here as a crash.
[[noreturn]] inline void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fault(what, detail);
}

inline void require_same(std::string_view a, std::string_view b, std::string_view what) {
  if (a != b) fault(what, std::string(a) + "\n  vs\n" + std::string(b));
}

// A failure read from text names a line and column of some offset in [0, size]: the line's start lies inside
// the input and the column neither runs past the input's end nor across a line feed.
inline void check_position(const json::ReadError& e, std::string_view input) {
  if (!e.has_position) return;
  require(e.line >= 1, "line below 1", e.display());
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    std::size_t nl = input.find('\n', line_start);
    if (nl == std::string_view::npos) fault("line beyond the input's last line", e.display());
    line_start = nl + 1;
  }
  require(line_start + e.column <= input.size(), "column beyond the input's end", e.display());
  require(input.substr(line_start, e.column).find('\n') == std::string_view::npos, "column runs across a line feed",
          e.display());
}

inline std::string describe(const json::ReadError& e) { return e.display(); }
inline std::string describe(const Error& e) { return e.fmt(); }

// The same JSON but for the order of object members: what the library may change in text it writes for a
// caller, where only the value is promised.
inline bool same_json(const json::Value& a, const json::Value& b) {
  const json::Object* x = a.if_object();
  const json::Object* y = b.if_object();
  if (x || y) {
    if (!x || !y || x->size() != y->size()) return false;
    for (const json::Member& m : *x) {
      const json::Value* other = y->find(m.key);
      if (!other || !same_json(m.value, *other)) return false;
    }
    return true;
  }
  const json::Array* xs = a.if_array();
  const json::Array* ys = b.if_array();
  if (xs || ys) {
    if (!xs || !ys || xs->size() != ys->size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i)
      if (!same_json((*xs)[i], (*ys)[i])) return false;
    return true;
  }
  return a == b;
}

// Whether some object of the JSON text names a key twice. A JSON value keeps only the last of such members,
// so a record read from the value may rightly differ from one read straight from the text.
using differential::repeats_a_key;

enum class Order { Kept, Free };

// Text the library wrote must read again, and writing what was read must give the same text (Order::Kept) or,
// where member order is not promised, the same JSON value (Order::Free). Member order is not promised wherever a
// tagged union sits: reading one takes its `type` out of the object by swapping, the last member moving into
// the freed place, so the undeclared members of a variant change places from one reading to the next.
template <class Parse, class Write>
void check_reads_back(std::string_view written, Parse parse, Write write, std::string_view what,
                      Order order = Order::Kept) {
  auto again = parse(written);
  if (!again)
    fault(std::string(what) + ": the written text does not read back",
          std::string(written) + "\n" + describe(again.error()));
  const std::string rewritten = write(*again);
  if (order == Order::Kept) {
    require_same(rewritten, written, std::string(what) + ": writing what was read back changes the text");
    return;
  }
  auto before = json::parse(written);
  auto after = json::parse(rewritten);
  require(before && after, std::string(what) + ": the library wrote text that is not JSON");
  if (!same_json(*before, *after))
    fault(std::string(what) + ": writing what was read back changes the value",
          std::string(written) + "\n  vs\n" + rewritten);
}

inline std::vector<std::string_view> lines_of(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    out.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace norvane::fuzz
