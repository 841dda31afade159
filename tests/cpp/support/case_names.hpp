#pragma once

// Names for the cases of a parametrised suite. GoogleTest would number them and CTest would put each case's
// printed input in its name, which for a long input makes every line of a run that long.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::test {

// A short name form of a text: letters and digits kept, every other run of bytes one '_', at most 32 characters.
inline std::string case_slug(std::string_view text) {
  constexpr std::size_t kMax = 32;
  std::string slug;
  bool gap = false;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 0x80) {
      if (gap && !slug.empty()) slug += '_';
      gap = false;
      slug += ch;
    } else {
      gap = true;
    }
  }
  if (slug.size() > kMax) {
    // At the last word's end when that keeps most of the room, else mid-word.
    std::size_t cut = slug.rfind('_', kMax);
    slug.resize(cut == std::string::npos || cut < kMax * 2 / 3 ? kMax : cut);
  }
  return slug;
}

// The case's own `name` field.
struct OwnName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

// The case's position and a short form of what tells it apart (`describe(case)`): unique, and readable in a
// list of results however long the case's input is.
template <class Describe>
auto numbered(Describe describe) {
  return [describe](const auto& info) {
    std::string slug = case_slug(describe(info.param));
    return std::to_string(info.index) + (slug.empty() ? "" : "_" + slug);
  };
}

// A number's spelling, with its signs in words so that 1 and -1 read apart.
inline std::string number_words(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '-') {
      out += " minus ";
    } else if (ch == '+') {
      out += " plus ";
    } else if (ch == '.') {
      out += " point ";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace norvane::test
