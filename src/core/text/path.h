// Go's path/filepath on Unix: Clean, Join, Base, Dir. Pure functions; any thread; each answer is
// a new string.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace bm::text {

// The shortest equivalent path by purely lexical processing: repeated '/' collapsed, "." and
// "name/.." removed, ".." at the root dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with '/' and cleaned; all empty answers "".
// Join({"", "", "/x"}) is "/x", Join({"a", ".."}) is ".".
std::string Join(std::span<const std::string_view> elems);
std::string Join(std::initializer_list<std::string_view> elems);

// The last element ("." for "", "/" for only slashes), trailing slashes removed first.
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);

}  // namespace bm::text
