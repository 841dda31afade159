// ARCHITECTURE.md's limits table states every constant of limits.hpp, each with its real value.
#include "base/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace norvane {
namespace {

// When the file cannot be opened, this adds a test failure and returns an empty string, so the
// later checks fail rather than the test stopping here.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Formats sizes the way the table writes them: whole MiB first, then whole KiB, otherwise bytes.
// For example, 3 MiB plus 1 KiB (3146752) gives "3073 KiB", 1536 gives "1536 bytes", and 0 gives
// "0 bytes".
std::string bytes(std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20, kKiB = std::size_t{1} << 10;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= kKiB && n % kKiB == 0) return std::to_string(n / kKiB) + " KiB";
  return std::to_string(n) + " bytes";
}

template <class Rep, class Period>
std::string span(std::chrono::duration<Rep, Period> d) {
  // Truncates to whole milliseconds, then shows seconds only when they are exact. For example,
  // 2000 ms gives "2 s", while a 90 s duration stays "90 s" and is never turned into minutes.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string count(long long n) { return std::to_string(n); }

// What the table must say of each constant, formatted from the constant itself.
const std::map<std::string, std::string>& stated() {
  // Every entry must match a constant in limits.hpp and the other way round, since the test fails
  // on a name missing from either side, so this map changes whenever the header does.
  static const std::map<std::string, std::string> table = {
      {"kMaxReplyBytes", bytes(limits::kMaxReplyBytes)},
      {"kMaxEventBytes", bytes(limits::kMaxEventBytes)},
      {"kStreamHoldAboveBytes", bytes(limits::kStreamHoldAboveBytes)},
      {"kRawBodyPauseAboveBytes", bytes(limits::kRawBodyPauseAboveBytes)},
      {"kMaxLocalFileBytes", bytes(limits::kMaxLocalFileBytes)},
      {"kMaxTrustFileBytes", bytes(limits::kMaxTrustFileBytes)},
      {"kTrustCacheSweepFloor", count(limits::kTrustCacheSweepFloor)},
      {"kTrustStoresKept", count(limits::kTrustStoresKept)},
      {"kTrustStoreBytesKept", bytes(limits::kTrustStoreBytesKept)},
      {"kMaxTokenReplyBytes", bytes(limits::kMaxTokenReplyBytes)},
      {"kMaxTokenErrorDetailBytes", bytes(limits::kMaxTokenErrorDetailBytes)},
      {"kMaxQuotedCodingBytes", bytes(limits::kMaxQuotedCodingBytes)},
      {"kMaxContentCodings", count(limits::kMaxContentCodings)},
      {"kMaxZstdWindowBytes", bytes(limits::kMaxZstdWindowBytes)},
      {"kMaxBrotliWindowBytes", bytes(limits::kMaxBrotliWindowBytes)},
      {"kDecoderStepBytes", bytes(limits::kDecoderStepBytes)},
      {"kMaxBytesAfterStreamEnd", bytes(limits::kMaxBytesAfterStreamEnd)},
      {"kMinRedactedSecretBytes", bytes(limits::kMinRedactedSecretBytes)},
      {"kMinSecretBytesAnywhere", bytes(limits::kMinSecretBytesAnywhere)},
      {"kSecretChangesBeforeRebuild", count(limits::kSecretChangesBeforeRebuild)},
      {"kMaxRequestIdLines", count(limits::kMaxRequestIdLines)},
      {"kSecretFormsWorthGivingBack", count(limits::kSecretFormsWorthGivingBack)},
      {"kMaxCliOutputBytes", bytes(limits::kMaxCliOutputBytes)},
      {"kMaxCandidates", count(limits::kMaxCandidates)},
      {"kMaxRedirects", count(limits::kMaxRedirects)},
      {"kMaxIdleConnections", count(limits::kMaxIdleConnections)},
      {"kMaxJsonDepth", count(limits::kMaxJsonDepth)},
      {"kRuntimeWorkers", count(limits::kRuntimeWorkers)},
      {"kMaxCallerContexts", count(limits::kMaxCallerContexts)},
      {"kIdleCallerContexts", count(limits::kIdleCallerContexts)},
      {"kForkTrackedSockets", count(limits::kForkTrackedSockets)},
      {"kMaxForkHooks", count(limits::kMaxForkHooks)},
      {"kMaxYamlDepth", count(limits::kMaxYamlDepth)},
      {"kYamlAliasJumpsPerEvent", count(limits::kYamlAliasJumpsPerEvent)},
      {"kYamlReplayedPerEvent", count(limits::kYamlReplayedPerEvent)},
      {"kYamlReplayedFloor", count(limits::kYamlReplayedFloor)},
      {"kCachedMemberBlocks", count(limits::kCachedMemberBlocks)},
      {"kDefaultTimeout", span(limits::kDefaultTimeout)},
      {"kIdleConnectionAge", span(limits::kIdleConnectionAge)},
      {"kTokenTimeout", span(limits::kTokenTimeout)},
      {"kMetadataProbeTimeout", span(limits::kMetadataProbeTimeout)},
      {"kTrustFileSettleTime", span(limits::kTrustFileSettleTime)},
      {"kHeldLoopRecheck", span(limits::kHeldLoopRecheck)},
      {"kCliTimeout", span(limits::kCliTimeout)},
      {"kCliPollInterval", span(limits::kCliPollInterval)},
      {"kAssertionLifetime", span(limits::kAssertionLifetime)},
      {"kMaxTokenLifetime", span(limits::kMaxTokenLifetime)},
      {"kMaxTokenRefreshMargin", span(limits::kMaxTokenRefreshMargin)},
      {"kMinTokenRefreshMargin", span(limits::kMinTokenRefreshMargin)},
      {"kMaxDeadlineAhead", span(limits::kMaxDeadlineAhead)},
      {"kMaxWaitAfterStreamEnd", span(limits::kMaxWaitAfterStreamEnd)},
  };
  return table;
}

// The names the header declares, each `inline constexpr` once.
std::vector<std::string> declared_names(const std::string& header) {
  std::vector<std::string> names;
  // The lazy prefix skips the type and qualifiers up to the first k-name followed by = or {. A
  // declaration named otherwise, or initialised in another way, is not captured.
  static const std::regex declaration(R"(inline constexpr [^=;{]*?\b(k[A-Za-z0-9]+)\s*[={])");
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  std::size_t declarations = 0;
  // Counts every occurrence of the phrase, including any in comments, so a declaration the regex
  // missed shows up as a size mismatch.
  for (auto at = header.find("inline constexpr"); at != std::string::npos; at = header.find("inline constexpr", at + 1)) {
    ++declarations;
  }
  EXPECT_EQ(names.size(), declarations) << "a declaration in limits.hpp that this test cannot read";
  return names;
}

// The cells of each row of the table under "## Limits", the header row and its rule left out.
std::vector<std::vector<std::string>> limit_rows(const std::string& doc) {
  std::vector<std::vector<std::string>> rows;
  // The surrounding newlines make the heading match only as a line of its own. If no later heading
  // is found, end is npos and substr takes the rest of the document.
  auto start = doc.find("\n## Limits\n");
  EXPECT_NE(start, std::string::npos) << "ARCHITECTURE.md has no limits section";
  if (start == std::string::npos) return rows;
  auto end = doc.find("\n## ", start + 1);
  std::istringstream section(doc.substr(start, end - start));
  // The first line starting with a bar is the header row, and any line starting with |--- is the
  // rule. Lines not starting with a bar are skipped.
  bool header = true;
  for (std::string line; std::getline(section, line);) {
    if (line.empty() || line[0] != '|') continue;
    if (header || line.rfind("|---", 0) == 0) {
      header = false;
      continue;
    }
    std::vector<std::string> cells;
    std::size_t from = 1;
    // Cells are the text between consecutive bars, trimmed of spaces. Text after the last bar is
    // dropped, so "| a | b | c | d |" gives exactly four cells.
    for (auto bar = line.find('|', from); bar != std::string::npos; bar = line.find('|', from)) {
      auto cell = line.substr(from, bar - from);
      auto first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
      from = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// `value` standing on its own in `text`: "1 MiB" is not found in "128 MiB", nor "8" in "80".
bool states(const std::string& text, const std::string& value) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Tries every occurrence, not only the first. For example, for "8 MiB" in "128 MiB or 8 MiB",
  // the hit inside 128 is rejected and the second one is accepted.
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + 1)) {
    // A letter, digit, dot or comma just before the match rejects it, so "5 s" is not found in
    // "1.5 s". After the match, only a letter or digit rejects it, so a trailing comma or bracket
    // is allowed.
    bool open = at == 0 || !(alnum(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == ',');
    bool close = at + value.size() == text.size() || !alnum(text[at + value.size()]);
    if (open && close) return true;
  }
  return false;
}

TEST(LimitsTableTest, StatesEveryConstantWithItsValue) {
  // NORVANE_SOURCE_DIR is joined by literal concatenation, so it must expand to a string literal.
  const std::string header = read_text(NORVANE_SOURCE_DIR "/src/base/limits.hpp");
  const auto rows = limit_rows(read_text(NORVANE_SOURCE_DIR "/ARCHITECTURE.md"));
  const auto names = declared_names(header);
  ASSERT_FALSE(names.empty());
  // Every row must have four cells before any row is read by index below.
  for (const auto& row : rows) ASSERT_EQ(row.size(), 4u) << "a limits row that is not What | Limit | Then | Constant";

  for (const auto& name : names) {
    auto expected = stated().find(name);
    if (expected == stated().end()) {
      ADD_FAILURE() << name << " has no value to check in this test";
      continue;
    }
    const std::string cited = "`limits::" + name + "`";
    const std::vector<std::string>* found = nullptr;
    for (const auto& row : rows) {
      // The closing backquote keeps one name from matching a longer name it prefixes. When several
      // rows cite the same constant, the last one wins.
      if (row[3].find(cited) != std::string::npos) found = &row;
    }
    if (!found) {
      ADD_FAILURE() << name << " has no row in ARCHITECTURE.md's limits table";
      continue;
    }
    // The value is checked only in the Limit column, while What and Then only have to be
    // non-empty.
    EXPECT_TRUE(states((*found)[1], expected->second))
        << name << ": its row's limit is \"" << (*found)[1] << "\", not " << expected->second;
    EXPECT_FALSE((*found)[0].empty() || (*found)[2].empty()) << name << ": its row says neither what nor then";
  }
  // The reverse check: an entry left here for a constant removed from the header fails.
  for (const auto& [name, value] : stated()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not in limits.hpp";
  }
}

// The check above is only as good as its matching.
TEST(LimitsTableTest, ValueMatchingStandsOnWords) {
  EXPECT_TRUE(states("1 MiB", "1 MiB"));
  // Only the character right before the value is checked, so the comma earlier in the text does
  // not matter.
  EXPECT_TRUE(states("`timeout_secs`, default 600 s", "600 s"));
  EXPECT_FALSE(states("128 MiB", "1 MiB"));
  EXPECT_FALSE(states("1 MiBs", "1 MiB"));
  EXPECT_FALSE(states("80", "8"));
  // The dot before 5 rejects the match, so a fractional value is never read as a whole one.
  EXPECT_FALSE(states("1.5 s", "5 s"));
  EXPECT_EQ(bytes(std::size_t{128} << 20), "128 MiB");
  EXPECT_EQ(bytes(std::size_t{4} << 10), "4 KiB");
  EXPECT_EQ(bytes(200), "200 bytes");
  // 1500 ms is not a whole number of seconds, so it stays in milliseconds.
  EXPECT_EQ(span(std::chrono::milliseconds(1500)), "1500 ms");
  EXPECT_EQ(span(std::chrono::seconds(600)), "600 s");
}

}  // namespace
}  // namespace norvane
