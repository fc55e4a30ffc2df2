// The caller's file and line, captured as a default argument. std::source_location needs a
// compiler builtin that clang 14 lacks (the fuzz builds use clang), so this uses the older
// __builtin_FILE and __builtin_LINE that both compilers have.
#pragma once

#include <cstdint>

namespace bm {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return static_cast<uint_least32_t>(line_); }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_ = "";
  int line_ = 0;
};

}  // namespace bm
