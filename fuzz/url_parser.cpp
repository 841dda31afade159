// Reads arbitrary bytes as a URL. A URL accepted has a lower-case scheme, no port equal to its scheme's
// default and an href of printable ASCII; its href parsed again gives the same URL, part for part, and the
// same href. A refusal says why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/url_text.hpp"
#include "roster/registry/url.hpp"
#include "support.hpp"

namespace {

using norvane::registry::Url;
namespace fz = norvane::fuzz;

bool same_parts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = Url::parse(input);
  if (!url) {
    fz::require(!url.error().empty(), "a refusal gives no reason");
    return 0;
  }
  const std::string href = norvane::registry::testing::url_text(*url);
  fz::require(!url->scheme.empty(), "a URL without a scheme", href);
  for (char c : url->scheme) fz::require(!(c >= 'A' && c <= 'Z'), "the scheme is not lower case", href);
  fz::require(!url->port || url->port != default_port(url->scheme), "the scheme's default port was kept", href);
  for (char c : href) fz::require(c >= 0x20 && c <= 0x7E, "the href holds a byte that is not printable ASCII", href);

  auto again = Url::parse(href);
  if (!again) fz::fault("the href does not parse", href + "\n" + again.error());
  fz::require_same(norvane::registry::testing::url_text(*again), href, "the href parsed again writes a different href");
  fz::require(same_parts(*again, *url), "the href parsed again gives a different URL", href);
  return 0;
}
