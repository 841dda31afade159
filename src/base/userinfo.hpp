#pragma once
// The one rule for quoting a URL the library was handed (a base_url, a redirect's target, a token endpoint, the
// metadata host, a proxy) or a text that may quote one (curl's words): its user-info and the values of its query
// and fragment are left out, whatever the text's shape, and every other byte is kept. Texts the library did not
// write (an upstream's message, a model name) are never rewritten here: what keeps a password out of them is that
// the client holds it (secrets.hpp), and userinfos_of is what the holders hold.
//
// The rule. A text is read in words, a word running to a blank, a quote or `<>`. A word that starts with a scheme
// (`http://`, `//`, `http:/`, `https//`) has its authority after it; its user-info is everything from there to the
// last `@` of the first word on that holds one (so a password may hold `/`, `?`, `#`, `@` and blanks), when the
// user name (to the first `:`) holds no `/`, `?`, `#` or blank. Any other word holding `@` has a user-info from its
// start to its last `@` when that has a `:` (`user:password@`), or when the text is this one word (`TOKEN@host`),
// and the user name holds no `/`, `?` or `#`: so `contact support@example.com` and
// `vertex/claude-3-5-sonnet-v2@20241022` have none. Where a user-info holds an `@` and then a `?` or `#`, its last
// `@` may be a query's, so the rest of its word goes too. In each of these words, and in a text of one word, what
// follows `?` or `#` past the user-info keeps its names and loses its values (`?key=…`), to the end of the text
// when the text starts with the word (a base_url with a blank in its query).
#include <string>
#include <string_view>
#include <vector>

#include "base/secrets.hpp"

namespace norvane {

// What stands in a quoted URL in place of a value of its query or fragment.
inline constexpr std::string_view kElidedValue = "…";

// `text` as an error text or a log event may quote it: without the user-info of any URL in it and its `@`, and
// with the values of their queries and fragments left out (the rule above).
std::string without_url_credentials(std::string_view text);

// Every user-info the rule finds in `text`, as written: for each, also every shorter one ending at an `@` inside
// it, since a URL parser may end the user-info there (`http://u:pw@h/x?q=a@b` is `u:pw` to curl). What a holder
// of the URL holds.
std::vector<std::string_view> userinfos_of(std::string_view text);

// A hold on every user-info of `text` (userinfos_of), in every form (secrets::forms_of_userinfo).
secrets::Hold hold_userinfos(std::string_view text);

// A query or fragment, without its `?` or `#`: each `&`-separated pair keeps its name and its `=`, and a value
// that is not empty is kElidedValue; a pair without `=` is a value. `a=1&b=&c` is written `a=…&b=&…`.
std::string query_without_values(std::string_view query);

}  // namespace norvane
