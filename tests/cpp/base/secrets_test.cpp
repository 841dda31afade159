#include "base/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace norvane::secrets {
namespace {

std::string marked(const Patterns& patterns, std::string text) {
  patterns.redact(text);
  return text;
}

// The mechanics of the automaton, with every pattern matching anywhere.
Patterns anywhere(const std::vector<std::string>& patterns) { return Patterns(patterns, 0); }

TEST(Patterns, ReplaceEveryOccurrenceAndOverlapsOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none held", {}, "anything", "anything"},
      {"twice", {"Pw7q"}, "a Pw7q b Pw7q", "a [REDACTED] b [REDACTED]"},
      {"adjacent, each its own", {"Pw7q"}, "Pw7qPw7q", "[REDACTED][REDACTED]"},
      {"a prefix is not the pattern", {"Pw7qx"}, "Pw7q Pw7", "Pw7q Pw7"},
      {"overlapping occurrences of two", {"abcd", "cdef"}, "xabcdefx", "x[REDACTED]x"},
      {"one inside another", {"abcdef", "cd"}, "abcdef cd", "[REDACTED] [REDACTED]"},
      {"a longer one ending later swallows one before", {"bc", "abcde"}, "abcde", "[REDACTED]"},
      {"a failure link back into a pattern", {"aab"}, "aaab", "a[REDACTED]"},
      {"many of one family", {"ab", "abab", "bab"}, "ababab", "[REDACTED]"},
      {"bytes above 0x7F and NUL", {std::string("\xff\x00p", 3)}, std::string("x\xff\x00p", 4), "x[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(anywhere(c.patterns), c.text), c.expected) << c.name;
}

// Against the plain way, on random texts over a small alphabet where patterns overlap often: every byte that some
// occurrence covers goes, and each run of overlapping occurrences is one marker; a pattern shorter than the
// bound counts only where no word byte touches it on a side where its own edge is a word byte.
TEST(Patterns, AgreeWithASearchForEachPatternAtEachPlace) {
  std::mt19937 random(12345);
  const auto word = [&](std::size_t most) {
    std::string s(1 + random() % most, 'a');
    for (char& c : s) c = "ab-"[random() % 3];
    return s;
  };
  const auto is_word = [](char c) { return c != '-'; };
  for (int round = 0; round < 600; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0, n = 1 + static_cast<int>(random() % 5); i < n; ++i) patterns.push_back(word(5));
    const std::size_t whole_below = random() % 5;
    const std::string text = word(60);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t end = 1; end <= text.size(); ++end) {
      std::size_t longest = 0;
      for (const auto& p : patterns) {
        if (p.size() > end || text.compare(end - p.size(), p.size(), p) != 0) continue;
        const std::size_t begin = end - p.size();
        const bool whole = p.size() >= whole_below ||
                           ((!is_word(p.front()) || begin == 0 || !is_word(text[begin - 1])) &&
                            (!is_word(p.back()) || end == text.size() || !is_word(text[end])));
        if (whole) longest = std::max(longest, p.size());
      }
      if (!longest) continue;
      std::size_t begin = end - longest;
      while (!runs.empty() && runs.back().second > begin) {
        begin = std::min(begin, runs.back().first);
        runs.pop_back();
      }
      runs.emplace_back(begin, end);
    }
    std::string expected;
    std::size_t kept = 0;
    for (const auto& [begin, end] : runs) {
      expected += text.substr(kept, begin - kept) + std::string(kRedactedMarker);
      kept = end;
    }
    expected += text.substr(kept);
    ASSERT_EQ(marked(Patterns(patterns, whole_below), text), expected) << text << " below " << whole_below;
  }
}

TEST(Forms, OfASecretAndOfAUserInfo) {
  const auto has = [](const std::vector<std::string>& forms, const std::string& form) {
    return std::find(forms.begin(), forms.end(), form) != forms.end();
  };
  const auto key = forms_of("sk-a/b \"c\"");
  for (const char* form : {"sk-a/b \"c\"", "sk-a%2Fb%20%22c%22", "sk-a%2fb%20%22c%22", R"(sk-a/b \"c\")",
                           R"(sk-a\/b \"c\")"})
    EXPECT_TRUE(has(key, form)) << form;
  EXPECT_EQ(forms_of("plain-key-123"), std::vector<std::string>{"plain-key-123"}) << "every form the same";
  EXPECT_TRUE(forms_of("abc").empty()) << "shorter than the least redacted";
  // Whatever it says: only a key's holder asks whether it is a placeholder.
  EXPECT_EQ(forms_of("admin"), std::vector<std::string>{"admin"});

  // As written and as a server reads it, without the blanks a file left around it.
  struct Blanks {
    const char* written;
    std::vector<std::string> forms;
  };
  const std::vector<Blanks> blanks = {
      {"sk-live-Q7x9 ", {"sk-live-Q7x9 ", "sk-live-Q7x9%20", "sk-live-Q7x9"}},
      {"sk-live-Q7x9\n", {"sk-live-Q7x9\n", "sk-live-Q7x9%0A", "sk-live-Q7x9%0a", "sk-live-Q7x9\\n", "sk-live-Q7x9"}},
      {"\tsk-live-Q7x9\r\n",
       {"\tsk-live-Q7x9\r\n", "%09sk-live-Q7x9%0D%0A", "%09sk-live-Q7x9%0d%0a", "\\tsk-live-Q7x9\\r\\n",
        "sk-live-Q7x9"}},
      {" abc ", {" abc ", "%20abc%20"}},  // held as written only: trimmed, it is too short
  };
  for (const auto& c : blanks) EXPECT_EQ(forms_of(c.written), c.forms) << c.written;

  // A password written encoded in a URL is sent decoded: both, and the Basic header's base64 of both pairs.
  const auto userinfo = forms_of_userinfo("alice:Pw7q%2Fx");
  for (const char* form : {"Pw7q%2Fx", "Pw7q/x", "YWxpY2U6UHc3cSUyRng=", "YWxpY2U6UHc3cSUyRng", "YWxpY2U6UHc3cS94"})
    EXPECT_TRUE(has(userinfo, form)) << form;
  EXPECT_FALSE(has(userinfo, "alice")) << "a user name beside a password is no secret";
  const auto short_password = forms_of_userinfo("bob:pw");
  EXPECT_EQ(short_password, (std::vector<std::string>{"Ym9iOnB3"})) << "only the Basic form of a short password";
  // A password is held whatever it says, a word a key's placeholder may be included.
  const std::vector<std::pair<const char*, const char*>> weak = {
      {"admin", "Ym9iOmFkbWlu"},
      {"password", "Ym9iOnBhc3N3b3Jk"},
      {"changeme", "Ym9iOmNoYW5nZW1l"},
      {"secret", "Ym9iOnNlY3JldA=="},
      {"root", "Ym9iOnJvb3Q="},
      {"guest", "Ym9iOmd1ZXN0"},
      {"token", "Ym9iOnRva2Vu"},
      {"default", "Ym9iOmRlZmF1bHQ="},
      {"ollama", "Ym9iOm9sbGFtYQ=="},
      {"none", "Ym9iOm5vbmU="},
      {"xxxxxxxx", "Ym9iOnh4eHh4eHh4"}};
  for (const auto& [password, basic] : weak) {
    const auto forms = forms_of_userinfo(std::string("bob:") + password);
    EXPECT_TRUE(has(forms, password)) << password;
    EXPECT_TRUE(has(forms, basic)) << password;
  }

  // Without a password, a user name as long as a token is the credential; curl sends it as `user:`.
  const auto token = forms_of_userinfo("ghp_Tok3n%2Fvalue");
  for (const char* form : {"ghp_Tok3n%2Fvalue", "ghp_Tok3n/value", "Z2hwX1RvazNuL3ZhbHVlOg", "Z2hwX1RvazNuL3ZhbHVlOg=="})
    EXPECT_TRUE(has(token, form)) << form;
  EXPECT_EQ(forms_of_userinfo("ghp_Tok3n%2Fvalue:"), token);
  EXPECT_TRUE(forms_of_userinfo("alice").empty()) << "a short user name is a name";
  EXPECT_TRUE(forms_of_userinfo("alice:").empty());
}

// The placeholders are the short list README names, and nothing a password could be.
TEST(Forms, PlaceholdersAreTheListedKeysAndRepeats) {
  for (const char* value : {"", "none", "NONE", "Empty", "test", "dummy", "ollama", "lm-studio", "not-needed",
                            "sk-no-key-required", "EMPTY\n", " ollama ", "aaaa", "00000000"})
    EXPECT_TRUE(is_placeholder(value)) << value;
  for (const char* value : {"sk-proj-4fT9qLmZ2xWv", "nonexistent", "ollama2", "r2d2", "ab", "admin", "password",
                            "changeme", "secret", "root", "guest", "token", "default", "pass", "null", "key"})
    EXPECT_FALSE(is_placeholder(value)) << value;
}

// The encodings a secret may travel in, written here independently of the library's reading of them.
namespace encode {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Percent-encodes each byte `pick` chooses, the i-th hex digit written in the case `upper(i)` says.
template <class Pick, class Upper>
std::string percent(std::string_view s, Pick pick, Upper upper) {
  std::string out;
  std::size_t digits = 0;
  for (unsigned char c : s) {
    if (!pick(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    // Through a named pointer: GCC 12 at -O0 with UBSan misreads `(a ? kUpper : kLower)[i]`.
    const char* high = upper(digits++) ? kUpper : kLower;
    const char* low = upper(digits++) ? kUpper : kLower;
    out += high[c >> 4];
    out += low[c & 15];
  }
  return out;
}

std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

std::string utf8(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string hex4(std::uint32_t v, bool upper) {
  std::string out = "\\u";
  const char* hex = upper ? kUpper : kLower;
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[v >> shift & 15];
  return out;
}

// JSON's `\u` escapes of each code point `pick` chooses (a surrogate pair above the BMP), `/` as `\/`.
template <class Pick>
std::string json(std::string_view s, Pick pick, bool upper) {
  std::string out;
  for (std::uint32_t cp : code_points(s)) {
    if (!pick(cp)) {
      out += cp == '/' ? std::string("\\/") : utf8(cp);
    } else if (cp >= 0x10000) {
      out += hex4(0xD800 + ((cp - 0x10000) >> 10), upper) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF), upper);
    } else {
      out += hex4(cp, upper);
    }
  }
  return out;
}

// HTML's references: the named ones where they exist for the bytes `& < > " '`, the others numeric.
std::string html(std::string_view s, bool hexadecimal) {
  std::string out;
  for (std::uint32_t cp : code_points(s)) {
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    if (cp < 0x80 && std::isalnum(static_cast<int>(cp))) {
      out += static_cast<char>(cp);
      continue;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, hexadecimal ? "&#x%X;" : "&#%u;", static_cast<unsigned>(cp));
    out += buffer;
  }
  return out;
}

bool reserved(unsigned char c) { return !unreserved(c); }
bool reserved_but_slash(unsigned char c) { return !unreserved(c) && c != '/'; }
bool any_byte(unsigned char) { return true; }
bool upper(std::size_t) { return true; }
bool lower(std::size_t) { return false; }
bool mixed(std::size_t i) { return i % 3 == 1; }
bool beyond_ascii(std::uint32_t cp) { return cp >= 0x80; }
bool beyond_ascii_or_html(std::uint32_t cp) { return cp >= 0x80 || cp == '&' || cp == '<' || cp == '>'; }
bool any_character(std::uint32_t) { return true; }

std::string percent_upper(std::string_view s) { return percent(s, reserved, upper); }
std::string percent_lower(std::string_view s) { return percent(s, reserved, lower); }
std::string percent_mixed(std::string_view s) { return percent(s, reserved, mixed); }
std::string percent_keeping_slash(std::string_view s) { return percent(s, reserved_but_slash, upper); }
std::string percent_every_byte(std::string_view s) { return percent(s, any_byte, mixed); }
std::string json_beyond_ascii(std::string_view s) { return json(s, beyond_ascii, false); }
std::string json_html_safe(std::string_view s) { return json(s, beyond_ascii_or_html, true); }
std::string json_every_character(std::string_view s) { return json(s, any_character, false); }
std::string html_decimal(std::string_view s) { return html(s, false); }
std::string html_hexadecimal(std::string_view s) { return html(s, true); }

}  // namespace encode

// Each kind of secret, in each form it travels in, in a text: it goes, and the words around it stay.
TEST(Hold, EveryEncodingOfAHeldSecretGoes) {
  struct Kind {
    const char* name;
    std::string secret;  // as it is sent
    Hold held;
  };
  const Kind kinds[] = {
      {"a key with reserved bytes", "sk-live-Q7x/9+k=Zq&<>", hold("sk-live-Q7x/9+k=Zq&<>")},
      {"a token beyond ASCII", "tök-ën/Q7x€😀9", hold("tök-ën/Q7x€😀9")},
      {"a password, decoded", "Pw7q:x@y<&>", hold_userinfo("alice:Pw7q%3Ax%40y%3C%26%3E")},
      {"a user name that is a token", "ghp_Q7x9/TokenUser", hold_userinfo("ghp_Q7x9%2FTokenUser")},
  };
  using encode::unreserved;
  struct Form {
    const char* name;
    std::string (*of)(std::string_view);
  };
  const Form forms[] = {
      {"percent, upper hex", &encode::percent_upper},
      {"percent, lower hex", &encode::percent_lower},
      {"percent, mixed hex", &encode::percent_mixed},
      {"percent, `/` kept (urllib's quote)", &encode::percent_keeping_slash},
      {"percent, every byte", &encode::percent_every_byte},
      {"JSON, \\u beyond ASCII", &encode::json_beyond_ascii},
      {"JSON, upper hex, & < > too", &encode::json_html_safe},
      {"JSON, every character", &encode::json_every_character},
      {"HTML, decimal", &encode::html_decimal},
      {"HTML, hexadecimal", &encode::html_hexadecimal},
  };
  for (const auto& kind : kinds)
    for (const auto& form : forms) {
      const std::string written = form.of(kind.secret);
      EXPECT_EQ(redacted("{\"message\":\"you sent " + written + " here\"}"),
                "{\"message\":\"you sent [REDACTED] here\"}")
          << kind.name << ", " << form.name << ": " << written;
    }
}

// A short secret goes only where it stands alone: ordinary texts come through byte for byte, in texts of the
// holder and of anyone else.
TEST(Hold, OrdinaryWordsStay) {
  const Hold held[] = {hold_userinfo("user:pass"), hold_userinfo("u:r2d2"), hold("Pw7q"), hold_userinfo("bob:k%26y1")};
  const std::string ordinary[] = {
      "Incorrect password for user bob",
      "compass-large is not a model",
      "passthrough is not supported; bypass the cache",
      "the r2d2x model and xr2d2 are unknown",
      "the field `Pw7qx` is unknown",
      "k&y1z is no password, nor k&amp;y1z nor k%26y1z",
      R"({"error":{"message":"you passed 3 messages","type":"invalid_request_error","param":"passes"}})",
  };
  for (const auto& text : ordinary) EXPECT_EQ(redacted(text), text);

  // Where it stands as a whole token, a short secret goes.
  const std::pair<std::string, std::string> alone[] = {
      {"password=r2d2&x=1", "password=[REDACTED]&x=1"},
      {"please pass `n`", "please [REDACTED] `n`"},  // a password is held whatever it says
      {"key Pw7q.", "key [REDACTED]."},
      {"http://u:r2d2@127.0.0.1/", "http://u:[REDACTED]@127.0.0.1/"},
      {"pw r%32d2 and k%26y1 and k&amp;y1", "pw [REDACTED] and [REDACTED] and [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},  // user:pass
      {"Authorization: Basic dTpyMmQy", "Authorization: Basic [REDACTED]"},
  };
  for (const auto& [text, expected] : alone) EXPECT_EQ(redacted(text), expected);
}

// What reading through escapes takes: one layer of well-formed escapes; malformed ones and the words around
// them are read as they are.
TEST(Patterns, ReadThroughOneLayerOfEscapes) {
  const Patterns patterns({"Q7x/9&k"}, 0);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"percent", "a Q7x%2f9%26k b", "a [REDACTED] b"},
      {"JSON and HTML in one text", R"(a Q7x\/9&amp;k b Q7x\u002F9\u0026k)", "a [REDACTED] b [REDACTED]"},
      {"the escape ends the match", "Q7x/9%26kz", "[REDACTED]z"},
      {"malformed escapes stay", "Q7x%2G9&k Q7x\\u002G9 Q7x&#x2F 9&k %", "Q7x%2G9&k Q7x\\u002G9 Q7x&#x2F 9&k %"},
      {"a lone surrogate stays", "\\ud800 Q7x/9&k", "\\ud800 [REDACTED]"},
      {"an escape at the very end", "Q7x/9&k%", "[REDACTED]%"},
      {"two layers are not read", "Q7x%252F9%2526k", "Q7x%252F9%2526k"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(patterns, c.text), c.expected) << c.name;
}

// HTML's references as HTML reads them in text: numbers of any length, every name it defines (some of them also
// without their `;`), each standing for the UTF-8 of its characters; what is no reference stays as it is.
TEST(Patterns, ReadHtmlReferencesAsHtmlDoes) {
  struct Case {
    const char* name;
    std::string pattern, text, expected;
  };
  const std::string zeros(40, '0');
  const Case cases[] = {
      {"decimal, leading zeros", "Q7xJ9k", "a Q7x&#0000074;9k", "a [REDACTED]"},
      {"hex, leading zeros", "Q7xJ9k", "a Q7x&#x0000004a;9k", "a [REDACTED]"},
      {"hex, upper-case X and digits", "Q7xJ9k", "a Q7x&#X4A;9k", "a [REDACTED]"},
      {"zeros past any fixed look-ahead", "Q7xJ9k", "Q7x&#x" + zeros + "4a;9k", "[REDACTED]"},
      {"a number without its ;", "Q7xJk9", "Q7x&#74k9 Q7x&#x4Ak9", "[REDACTED] [REDACTED]"},
      {"the digits after a number without ; are its own", "Q7xJ9k", "Q7x&#749k", "Q7x&#749k"},
      {"four UTF-8 bytes", "Q7x\xF0\x9F\x98\x80k", "Q7x&#x1F600;k Q7x&#128512;k", "[REDACTED] [REDACTED]"},
      {"a non-ASCII letter by name", "Q7x\xC3\xA4" "9k", "Q7x&auml;9k", "[REDACTED]"},
      {"a name HTML also reads without ;", "Q7x\xC3\xA4" "9k", "Q7x&auml9k", "[REDACTED]"},
      {"the longest such name the letters begin with", "Q7x\xC2\xACit;k", "Q7x&notit;k", "[REDACTED]"},
      {"a name of two characters", "Q7x\xE2\x89\x82\xCC\xB8" "9k", "Q7x&NotEqualTilde;9k", "[REDACTED]"},
      {"the longest name", "Q7x\xE2\x88\xB3" "9k", "Q7x&CounterClockwiseContourIntegral;9k", "[REDACTED]"},
      {"ASCII by name", "Q7x/9&k", "Q7x&sol;9&amp;k Q7x&#47;9&AMP;k", "[REDACTED] [REDACTED]"},
      {"names are case-sensitive", "Q7x\xC3\xA4" "9k", "Q7x&Auml;9k Q7x&AUML;9k", "Q7x&Auml;9k Q7x&AUML;9k"},
      {"a name HTML does not define", "Q7x\xC3\xA4" "9k", "Q7x&ayml;9k Q7x&;9k", "Q7x&ayml;9k Q7x&;9k"},
      {"a name without ; that HTML reads only with it", "Q7x\xE2\x88\xB3k",
       "Q7x&CounterClockwiseContourIntegralk", "Q7x&CounterClockwiseContourIntegralk"},
      // Not the replacement character a browser shows for them: no encoder writes them for a character.
      {"numbers of no character", "a\xEF\xBF\xBD" "b", "a&#0;b a&#xD800;b a&#x110000;b a&#99999999999999999999;b",
       "a&#0;b a&#xD800;b a&#x110000;b a&#99999999999999999999;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(anywhere({c.pattern}), c.text), c.expected) << c.name;
}

// A secret is redacted from texts while a hold on it lives, and only then.
TEST(Hold, RedactsWhileHeld) {
  const std::string secret = "Zq9-held-secret-1";
  EXPECT_EQ(redacted("a " + secret), "a " + secret);
  {
    Hold first = hold(secret);
    Hold copy = first;
    {
      Hold second = hold(secret);
      EXPECT_EQ(redacted("a " + secret), "a [REDACTED]");
    }
    EXPECT_EQ(redacted("a " + secret), "a [REDACTED]") << "still held by the first hold";
  }
  EXPECT_EQ(redacted("a " + secret), "a " + secret) << "no hold is left";
}

// Each way a held secret can come back in a text, and the texts that merely look like they hold one.
TEST(Hold, EveryFormOfAHeldSecretGoesAndNothingElse) {
  const std::string key = "sk-live-Q7x/9+k=";
  const std::string password = "Pw7q:x@y";
  const Hold held[] = {hold(key), hold_userinfo("alice:Pw7q%3Ax%40y"), hold("ya29.token-of-a-source")};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> echoes = {
      {"a key as is", "your key is " + key + ".", "your key is [REDACTED]."},
      {"a key percent-encoded", "?key=sk-live-Q7x%2F9%2Bk%3D&x", "?key=[REDACTED]&x"},
      {"a key JSON-escaped", R"({"k":"sk-live-Q7x\/9+k="})", R"({"k":"[REDACTED]"})"},
      {"a key in a found text", "invalid type: string \"your key is " + key + "\", expected u32",
       "invalid type: string \"your key is [REDACTED]\", expected u32"},
      {"a password as written", "pw Pw7q%3Ax%40y", "pw [REDACTED]"},
      {"a password decoded", "pw " + password, "pw [REDACTED]"},
      {"a Basic header", "Authorization: Basic YWxpY2U6UHc3cTp4QHk=", "Authorization: Basic [REDACTED]"},
      {"a bearer token", "Authorization: Bearer ya29.token-of-a-source", "Authorization: Bearer [REDACTED]"},
      {"a token endpoint's words", "invalid_grant: refresh_token ya29.token-of-a-source",
       "invalid_grant: refresh_token [REDACTED]"},
  };
  for (const auto& c : echoes) EXPECT_EQ(redacted(c.text), c.expected) << c.name;

  const std::vector<std::string> ordinary = {
      "POST https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/l/publishers/anthropic/models/"
      "claude-3-5-sonnet@20240620:rawPredict returned 404",
      "user:bob@example.com may not set the 'user' field",
      "quota window resets at 10:30@UTC; retry after '10' minutes",
      "write to mailto:ops@example.com or see https://status.example.com/x?q=a@b.c",
      "image img:1.2@sha256:0123abcd not found",
      R"(all candidates exhausted for the ["p/a:b@c.d", "p/ollama:llama3@q4"] chain (2 attempted))",
      "invalid model string 'https://h/models/claude@20241022:rawPredict': no registered model spec",
      "could not read /etc/ssl/user:pw@corp.pem: no such file",
      R"({"k":"a:b@c","b":1})",
      "base_url `https://b.c?u=a@b.c` carries a query string `?u=a@b.c`",
      "alice:Pw7q@h is a different password",
  };
  for (const auto& text : ordinary) EXPECT_EQ(redacted(text), text);
}

// The table's automaton is rebuilt by a thread of its own while holds come and go: a text redacted right after a
// hold is made loses that secret, and one redacted right after it is dropped keeps it, whatever builds run.
TEST(Hold, EachTextLosesExactlyWhatIsHeldWhileTheTableIsRebuilt) {
  std::vector<Hold> many;
  for (int i = 0; i < 2000; ++i) many.push_back(hold("sk-many-" + std::to_string(i) + "-Q7x/9+k=aZ"));
  EXPECT_EQ(redacted("a sk-many-7-Q7x/9+k=aZ"), "a [REDACTED]");
  const auto exact = [](int t, int i) {
    const std::string secret = "sk-new-" + std::to_string(t) + "-" + std::to_string(i) + "-Zq9/x";
    const std::string text = "you sent " + secret + " here";
    {
      const Hold held = i % 2 ? hold(secret) : hold_userinfo("u:" + secret);
      if (redacted(text) != "you sent [REDACTED] here") return false;
    }
    return redacted(text) == text;
  };
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failed, &exact] {
      for (int i = 0; i < 300 && !failed; ++i)
        if (!exact(t, i)) failed = true;
    });
  // Holds made and dropped meanwhile, so that builds start, end and overlap the threads' holds.
  for (int i = 0; i < 2000 && !failed; ++i) many[static_cast<std::size_t>(i)] = hold("sk-churn-" + std::to_string(i) + "-Q7x");
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(redacted("a sk-churn-7-Q7x sk-many-7-Q7x/9+k=aZ"), "a [REDACTED] sk-many-7-Q7x/9+k=aZ");
}

// A child forked while the parent's builder may be building has no builder thread: its texts still lose what
// is held, those held in the child included, and its first build starts a builder of its own.
TEST(Hold, AForkedChildRedactsAndBuildsOnItsOwn) {
  std::vector<Hold> many;
  for (int i = 0; i < 3000; ++i) many.push_back(hold("sk-parent-" + std::to_string(i) + "-Q7x/9+k=aZ"));
  ASSERT_EQ(redacted("a sk-parent-1-Q7x/9+k=aZ"), "a [REDACTED]");  // and a build is due
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    int failed = 0;
    {
      const Hold mine = hold("sk-child-only-Q7x9");
      failed |= redacted("a sk-child-only-Q7x9 b sk-parent-2999-Q7x%2F9%2Bk%3DaZ") != "a [REDACTED] b [REDACTED]";
    }
    failed |= redacted("a sk-child-only-Q7x9") != "a sk-child-only-Q7x9";
    std::vector<Hold> more;
    for (std::size_t i = 0; i <= limits::kSecretChangesBeforeRebuild; ++i)
      more.push_back(hold("sk-child-" + std::to_string(i) + "-Q7x9"));
    failed |= redacted("sk-child-3-Q7x9 sk-parent-3-Q7x/9+k=aZ") != "[REDACTED] [REDACTED]";
    _exit(failed);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Forks while the builder builds and frees: a fork does not wait for a build, and each child (with no builder)
// redacts, builds and frees on its own. The test's own threads make the builder busy and stand still at each fork,
// outside the allocator: the sanitizers' allocator is not fork-safe, and only the library's thread is at issue.
TEST(Hold, ForksWhileTheTableIsRebuiltLeaveChildrenThatWork) {
  std::vector<Hold> many;
  for (int i = 0; i < 6000; ++i) many.push_back(hold_userinfo("u:sk-forked-" + std::to_string(i) + "-Q7x%2F9"));
  std::atomic<bool> stop{false}, still{false};
  std::atomic<int> standing{0};
  const auto stand_still_while_asked = [&] {
    if (!still) return;
    ++standing;
    while (still) std::this_thread::yield();
    --standing;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // holds made and dropped: a build is due at every 64th change
    for (int i = 0; !stop; ++i) {
      stand_still_while_asked();
      const Hold churn = hold("sk-churn-" + std::to_string(i) + "-Q7x9");
    }
  });
  threads.emplace_back([&] {  // texts that make tail automata and let go of those the table has replaced
    for (int i = 0; !stop; ++i) {
      stand_still_while_asked();
      (void)redacted("a sk-forked-" + std::to_string(i % 6000) + "-Q7x/9 b");
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    still = true;
    while (standing != static_cast<int>(threads.size())) std::this_thread::yield();
    const pid_t pid = fork();
    still = false;
    if (pid == 0) {
      alarm(20);
      int failed = 0;
      const std::string text = "a sk-forked-5999-Q7x/9 b sk-in-the-child-Q7x9";
      std::vector<Hold> mine;
      for (std::size_t i = 0; i <= 2 * limits::kSecretChangesBeforeRebuild; ++i)
        mine.push_back(hold("sk-in-the-child-" + std::to_string(i) + "-Q7x9"));
      mine.push_back(hold("sk-in-the-child-Q7x9"));
      failed |= redacted(text) != "a [REDACTED] b [REDACTED]";
      mine.clear();
      failed |= redacted(text) != "a [REDACTED] b sk-in-the-child-Q7x9";
      _exit(failed);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace norvane::secrets
