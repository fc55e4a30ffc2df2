// Masking of secrets inside option texts: the password of a URL ("scheme://user:pass@host") becomes
// "xxxxx", as Go's url.URL.Redacted writes it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace bm::config {

// One URL: the password (after the first ':' of the user information, which ends at the last '@')
// becomes "xxxxx"; everything else is kept byte for byte. A password that holds '/' or ',' (not
// valid unescaped, but possible in a hand-written option) is masked as well.
std::string redactURLPassword(std::string_view url);

// A comma-separated list of URLs, each redacted on its own.
std::string redactURLList(std::string_view list);

}  // namespace bm::config
