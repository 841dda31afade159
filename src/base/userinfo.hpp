#pragma once
// Leaving the user-info (user name and password) of URLs out of a text. Every text the library hands out, an
// error's message or a log event, passes through `without_userinfo`, so a URL quoted anywhere (a roster's or a
// configuration's base_url, a proxy variable, a redirect's target, curl's words, an upstream's message) never
// carries its credentials out.
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// `text` with the user-info of every URL in it left out, and every `known` user-info wherever it stands:
//
// - a URL with a scheme (`scheme://`, or percent-encoded as `scheme%3A%2F%2F`): its user-info runs from the
//   `://` to the last `@` (or `%40` when encoded) of the URL, which ends at the quote that matches one standing
//   right before its scheme, and otherwise at the first space, quote, `<` or `>`; so a password holding `/` or
//   `@` unencoded goes too;
// - a word written without a scheme as `name:password@host`: everything up to its last `@`; a word without a
//   password before the `@` (`alice@example.com`) is left alone, as nothing tells it from an address or a name;
// - a user name or password so found that stands elsewhere in the text as a quoted word of its own (`name`): one
//   running from a quote to the next one that closes it.
//
// Texts holding no `@` and no `%40` come back unchanged but for the `known` user-infos. The cost grows with the
// length of the text alone, not with how many URLs or quotes it holds: an upstream's error text may be megabytes
// of anything.
std::string without_userinfo(std::string_view text, const std::vector<std::string>& known = {});

}  // namespace norvane
