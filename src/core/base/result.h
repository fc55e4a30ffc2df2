// Errors as values. Every fallible operation on the data path or in start-up answers a Result:
// either the value or an Error that carries the fixed text it prints. Nothing here throws.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace bm {

// An error with the exact text the system prints for it (as Go's error.Error()).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;

// A Result with no value: success, or the error.
using Status = tl::expected<void, Error>;

// The failed side of a Result, for `return Err("text");`.
inline tl::unexpected<Error> Err(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Err(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace bm

// An Error formats as its text, as Go's %v and %s of an error do.
template <>
struct fmt::formatter<bm::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
