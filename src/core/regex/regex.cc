#include "core/regex/regex.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstring>

#include "core/text/utf8.h"

namespace bm::regex {
namespace {

// Go compiles patterns without a memory limit; RE2's default of 8 MiB refuses some that Go takes.
constexpr int64_t kMaxMem = int64_t{64} << 20;

// Go has no \C; RE2 reads it as "any byte", which would let a pattern split a rune. An escaped
// backslash ("\\C") and text quoted by \Q...\E are not escapes.
bool hasAnyByteEscape(std::string_view p) {
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '\\' || i + 1 >= p.size()) {
      continue;
    }
    char next = p[i + 1];
    if (next == 'C') {
      return true;
    }
    if (next == 'Q') {
      size_t end = p.find("\\E", i + 2);
      if (end == std::string_view::npos) {
        return false;
      }
      i = end + 1;
      continue;
    }
    i++;  // the escaped character
  }
  return false;
}

}  // namespace

bm::Result<Regexp> Regexp::Compile(std::string_view pattern) {
  if (hasAnyByteEscape(pattern)) {
    return Err("invalid escape sequence: `\\C`");
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxMem);
  opts.set_longest_match(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return Err(re->error());
  }
  return Regexp(std::move(re));
}

bool Regexp::MatchString(std::string_view text) const {
  thread_local std::string buf;
  std::string_view t = SanitizeUTF8(text, buf);
  return re_->Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, nullptr, 0);
}

const std::string& Regexp::String() const { return re_->pattern(); }

bool ValidUTF8(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      i++;
      continue;
    }
    text::DecodedRune r = text::decodeRune(s.substr(i));
    if (r.rune == text::kRuneError && r.width == 1) {
      return false;
    }
    i += r.width;
  }
  return true;
}

std::string_view SanitizeUTF8(std::string_view s, std::string& buf) {
  if (ValidUTF8(s)) {
    return s;
  }
  buf.clear();
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII and of valid sequences are copied whole.
    size_t start = i;
    while (i < s.size()) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        i++;
        continue;
      }
      text::DecodedRune r = text::decodeRune(s.substr(i));
      if (r.rune == text::kRuneError && r.width == 1) {
        break;
      }
      i += r.width;
    }
    buf.append(s.data() + start, i - start);
    if (i < s.size()) {
      buf.append("\xEF\xBF\xBD");
      i++;
    }
  }
  return buf;
}

}  // namespace bm::regex
