// Errors as values. Every fallible operation on the data path or in start-up answers a Result:
// either the value or an Error that carries the fixed text it prints. Nothing here throws.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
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

// The value or the error. [[nodiscard]] on the type covers every function that answers one, so a
// dropped error is a compiler warning (an error under -Werror); discard one only on purpose, as
// `(void)f();  // why`. Everything of tl::expected is inherited (value(), *r, r->, error(),
// and_then, map, value_or); a plain tl::expected converts to a Result.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// A Result with no value: success, or the error.
using Status = Result<void>;

// The failed side of a Result, for `return Err("text");`.
inline tl::unexpected<Error> Err(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Err(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace bm

// tl::expected's and_then accepts only callables that answer an expected; a Result is one.
namespace tl::detail {
template <class T>
struct is_expected_impl<bm::Result<T>> : std::true_type {};
}  // namespace tl::detail

// An Error formats as its text, as Go's %v and %s of an error do.
template <>
struct fmt::formatter<bm::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
