/*
 * Parses an absolute URL string into a `Url`, with the scheme, the optional username and password,
 * the host, port, path, query and fragment. Each part is normalised and percent-encoded with its
 * own set. `Url::parse` trims and strips the input, reads the scheme, cuts the fragment and then
 * the query off the end, reads an authority when the scheme and slashes call for one, and then
 * parses the path. Hosts go through `parse_host`, which sends bracketed input to `parse_ipv6`,
 * hosts ending in a number to `parse_ipv4`, and others to a lower-cased ASCII domain. The schemes
 * http, https, ws, wss, ftp and file are "special" and get stricter host and path handling. Each
 * failure is one of the fixed message strings.
 */
#include "roster/registry/url.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "base/ascii.hpp"

namespace norvane::registry {
namespace {

constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
// Hosts beyond ASCII need IDNA mapping, which this parser does not carry; it refuses them rather than guess.
constexpr std::string_view kInvalidIdn = "invalid international domain name";

// Wraps a message as `Unexpected` so that returning it converts to a failed `Expected`.
Unexpected<std::string> failure(std::string_view text) { return {std::string(text)}; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using ascii::hex_value;
using ascii::lower;

// Percent-encode sets as 256-entry tables.
using EncodeSet = std::array<bool, 256>;
// Every set encodes the C0 controls 0x00 to 0x1F and all bytes from 0x7F up, plus the listed extra
// characters.
constexpr EncodeSet make_set(std::string_view extra) {
  EncodeSet s{};
  for (int c = 0; c < 0x20; ++c) s[c] = true;
  for (int c = 0x7F; c < 256; ++c) s[c] = true;
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}
constexpr EncodeSet kC0Set = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kQuerySet = make_set(" \"#<>");
constexpr EncodeSet kSpecialQuerySet = make_set(" \"#<>'");
constexpr EncodeSet kPathSet = make_set(" \"#<>?`{}");
constexpr EncodeSet kUserinfoSet = make_set(" \"#<>?`{}/:;=@[\\]^|");

// Each byte in the set is appended as % and two upper-case hex digits, e.g. a space becomes %20.
// The output is appended to, not cleared.
void encode(std::string& out, std::string_view in, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (set[b]) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

// This table decides both which schemes are special and which explicit ports `Url::parse` drops.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// ---- hosts --------------------------------------------------------------------------------------------------

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal. False when it is not a number at all.
bool ipv4_number(std::string_view s, std::uint64_t& out) {
  // The prefix picks the base, e.g. "0x1F" is 31, "017" is 15 and "08" fails because 8 is not an
  // octal digit. A bare "0x" or "0" reads as 0.
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) {
    out = 0;
    return true;
  }
  out = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return false;
    out = out * base + d;
    // Clamping to 2^32 keeps the 64-bit accumulator from wrapping on a long digit run while still
    // failing every later range check.
    if (out > 0xFFFFFFFFull) out = 0x100000000ull;  // saturate: only "too large" matters from here
  }
  return true;
}

// A host whose last label is a number is an IPv4 address (or invalid), never a domain.
// A host's dot-separated labels, one trailing empty label dropped (the root's dot).
std::vector<std::string_view> labels(std::string_view host) {
  // The result is never empty, e.g. "" gives {""}, "a.b." gives {"a","b"} and "." gives {""}, so
  // callers may take `back()`.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  // Only the last label decides: all decimal digits, or a 0x hex number, e.g. "example.123" and
  // "host.0x1f" both route to IPv4 parsing.
  std::string_view last = labels(host).back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  std::uint64_t ignored;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last, ignored);
}

Expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = labels(host);
  // More than four parts, or any empty part as in "1..2", cannot be an address.
  if (parts.size() > 4) return failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::uint64_t n;
    if (part.empty() || !ipv4_number(part, n)) return failure(kInvalidIpv4);
    numbers.push_back(n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure(kInvalidIpv4);
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// `index` is the next piece to fill and `compress` is where "::" appeared. Pieces read after "::"
// are moved to the end at the close, e.g. "::1" sets compress 1, fills piece 1 with 1 and then
// moves it to piece 7.
Expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (in.size() < 2 || in[1] != ':') return failure(kInvalidIpv6);
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    // A ninth piece cannot fit.
    if (index == 8) return failure(kInvalidIpv6);
    if (in[p] == ':') {
      if (compress != -1) return failure(kInvalidIpv6);
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits, and a fifth digit is left unread, which then fails as
    // an unexpected character.
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return failure(kInvalidIpv6);
      // The digits just read as hex are rescanned as decimal. At most six pieces may precede them
      // so that two remain free.
      p -= length;
      if (index > 6) return failure(kInvalidIpv6);
      int seen = 0;
      while (p < in.size()) {
        int piece = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return failure(kInvalidIpv6);
        }
        if (p >= in.size() || !is_digit(in[p])) return failure(kInvalidIpv6);
        while (p < in.size() && is_digit(in[p])) {
          int n = in[p] - '0';
          if (piece == -1) piece = n;
          else if (piece == 0) return failure(kInvalidIpv6);
          else piece = piece * 10 + n;
          if (piece > 255) return failure(kInvalidIpv6);
          ++p;
        }
        // Two bytes fill each 16-bit piece, so the index moves on after the second and the fourth
        // byte.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + piece);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return failure(kInvalidIpv6);
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single trailing colon after a piece fails.
      if (p >= in.size()) return failure(kInvalidIpv6);
    } else if (p < in.size()) {
      return failure(kInvalidIpv6);
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces after `compress` are swapped to the end in reverse order, leaving zeros between.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return failure(kInvalidIpv6);
  }
  // Serialize: lower-case hex, the first longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A run at the start writes "::", and elsewhere ":" because the piece before already wrote
      // one, e.g. pieces 1,0,0,0,0,0,0,2 become "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // This writes lower-case hex without leading zeros, e.g. 0x00AB becomes "ab".
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse C0 controls, '%' and DEL, which is checked after percent-decoding, so an
// encoded forbidden byte is still refused.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

Expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input[0] == '[') {
    // A bracketed host must close with ']', and only the text between the brackets is parsed.
    if (input.back() != ']') return failure(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // A non-special scheme keeps its host opaque: forbidden characters fail and the rest is
  // percent-encoded, with no lower-casing.
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return failure(kInvalidDomainChar);
    std::string out;
    encode(out, input, kC0Set);
    return out;
  }
  // A special host is percent-decoded, refused if any byte is non-ASCII, and lower-cased, e.g.
  // "EX%41MPLE.com" becomes "example.com".
  std::string domain = ascii::percent_decoded(input);
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return failure(kInvalidIdn);
    ascii.push_back(lower(c));
  }
  if (ascii.empty()) return failure(kEmptyHost);
  for (char c : ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return failure(kInvalidDomainChar);
  // A host ending in a number must be a valid IPv4 address, e.g. "foo.1" fails as an invalid IPv4
  // address rather than being kept as a domain.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- paths --------------------------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// These are ".." and each mix of "." and "%2e" in either case. The segment is checked after
// `encode`, which leaves '.' and '%' as they are.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.') return true;
  if (s.size() == 4 && s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) return true;
  return s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// Parses a hierarchical path (the input starts after the authority or the scheme) into "/seg/seg".
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  // Only the first separator is dropped, so empty segments stay, e.g. "a//b" gives "/a//b".
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) in.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    bool end = i == in.size();
    if (!end && in[i] != '/' && !(special && in[i] == '\\')) continue;
    std::string_view raw = in.substr(start, i - start);
    std::string buffer;
    encode(buffer, raw, kPathSet);
    // ".." removes the previous segment, or does nothing at the root. A final "." or ".." leaves
    // an empty segment, so "/a/.." gives "/" and "/a/b/." gives "/a/b/".
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    start = i + 1;
  }
  std::string out;
  for (const std::string& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty() && special) out = "/";
  return out;
}

}  // namespace

Expected<Url, std::string> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere are ignored.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  // Tabs, line feeds and carriage returns are removed anywhere inside the URL, not only at its
  // ends.
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view in = cleaned;

  Url url;
  std::size_t p = 0;
  // The scheme is a letter followed by letters, digits, '+', '-' or '.', ending at ':'.
  // "example.com/v1" fails as relative, while "localhost:8080" parses with scheme "localhost" and
  // the opaque path "8080".
  if (in.empty() || !is_alpha(in[0])) return failure(kRelative);
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) ++p;
  if (p == in.size() || in[p] != ':') return failure(kRelative);
  for (std::size_t i = 0; i < p; ++i) url.scheme.push_back(lower(in[i]));
  std::string_view rest = in.substr(p + 1);
  bool special = is_special(url.scheme);

  // Fragment and query come off the end first; neither can hold the other's delimiter before it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    encode(*url.fragment, rest.substr(hash + 1), kFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query.emplace();
    // Special schemes also encode the apostrophe in the query.
    encode(*url.query, rest.substr(q + 1), special ? kSpecialQuerySet : kQuerySet);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority;
  if (url.scheme == "file") {
    // A file URL has an authority only after exactly two leading slashes.
    has_authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    if (has_authority) rest.remove_prefix(2);
  } else if (special) {
    // Special schemes read an authority whatever number of slashes follows the colon.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else {
    has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    if (has_authority) rest.remove_prefix(2);
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The split is at the last '@', so "a@b@host" has userinfo "a@b", whose '@' is encoded. file
    // URLs never take userinfo.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos && url.scheme != "file") {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first ':' splits the username from the password. A colon with nothing after it still
      // gives an empty but present password.
      std::size_t colon = userinfo.find(':');
      encode(url.username, userinfo.substr(0, colon), kUserinfoSet);
      if (colon != std::string_view::npos) {
        url.password.emplace();
        encode(*url.password, userinfo.substr(colon + 1), kUserinfoSet);
      }
      if (authority.empty()) return failure(kEmptyHost);
    }
    // The port follows the last colon outside an IPv6 literal's brackets.
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (url.scheme != "file") {
      bool in_brackets = false;
      // The scan stops at the first colon outside brackets, so "h:1:2" gives the port text "1:2",
      // which fails as an invalid port.
      for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
          host = authority.substr(0, i);
          port = authority.substr(i + 1);
          has_port = true;
          break;
        }
      }
    }
    // An empty host is refused for special non-file schemes and whenever a port is given.
    // Otherwise it is kept as an empty string.
    if (host.empty()) {
      if (special && url.scheme != "file") return failure(kEmptyHost);
      if (has_port) return failure(kEmptyHost);
      url.host = std::string();
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return fail(std::move(parsed).error());
      url.host = std::move(*parsed);
      // For file URLs, "localhost" becomes the empty host.
      if (url.scheme == "file" && *url.host == "localhost") url.host = std::string();
    }
    if (has_port && !port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return failure(kInvalidPort);
        value = value * 10 + (c - '0');
        if (value > 65535) return failure(kInvalidPort);
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
    }
    url.path = parse_path(rest, special);
  } else if (special || (!rest.empty() && rest[0] == '/')) {
    url.path = parse_path(rest, special);
  } else {
    encode(url.path, rest, kC0Set);  // an opaque path, as in mailto:someone
  }
  return url;
}

}  // namespace norvane::registry
