#pragma once
// The user-info (user name and password) of a URL the library itself writes into a text: a roster's or a
// configuration's base_url, a redirect's target, curl's words. Such a URL is written without it. Texts the
// library did not write (an upstream's message, a model name) are never rewritten here: what keeps a password
// out of them is that the client holds it (secrets.hpp).
#include <string>
#include <string_view>

namespace norvane {

// The user-info of `url`, a single URL. One that starts with `scheme://`: what lies between that and the last
// `@` before its query or fragment, so that a password holding `/` or `@` unencoded counts whole. One without a
// scheme, `user:password@host`: what precedes the last `@` before its first `/`, when that holds a `:` and no
// space or quote. Empty otherwise: `support@example.com` or `model@20241022` has none.
std::string_view userinfo_of(std::string_view url);

// `url` without its user-info (userinfo_of) and the `@` after it. A text that is not one URL is cut only where
// it quotes one: the URLs with a scheme (urls_without_userinfo) and the words written `user:password@host` lose
// theirs, so `<http://u:p@h/x>` is written `<http://h/x>`, and `support@example.com please` is left whole.
std::string url_without_userinfo(std::string_view url);

// `text` with every URL written with a scheme (`scheme://`) in it without its user-info: there, a URL ends at a
// space, a quote or `<>`. For texts made of a library's words that may quote a URL, such as curl's.
std::string urls_without_userinfo(std::string_view text);

}  // namespace norvane
