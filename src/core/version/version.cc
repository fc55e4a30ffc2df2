#include "core/version/version.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace bm::version {
namespace {

constexpr unsigned kMaxPart = 9999;

// One or more decimal digits with a value of at most 9999 (leading zeros allowed).
std::optional<unsigned> parsePart(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > kMaxPart) {
      return std::nullopt;
    }
  }
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

tl::unexpected<Error> invalid(std::string_view text) {
  return Err("invalid version string '" + std::string(text) + "'");
}

}  // namespace

Version::Version(unsigned major, unsigned minor, unsigned patch)
    : parts_{major, minor, patch}, text_(fmt::format("{}.{}.{}", major, minor, patch)) {}

Result<Version> New(std::string_view text) {
  std::vector<std::string_view> parts = splitDots(text);
  if (parts.size() != 3) {
    return invalid(text);
  }
  unsigned v[3];
  for (size_t i = 0; i < 3; ++i) {
    std::optional<unsigned> p = parsePart(parts[i]);
    if (!p) {
      return invalid(text);
    }
    v[i] = *p;
  }
  return Version(v[0], v[1], v[2]);
}

Result<Version> NewGeneric(std::string_view text) {
  size_t cut = text.find_first_not_of("0123456789.");
  if (cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  std::vector<std::string_view> parts = splitDots(text);
  unsigned v[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    std::optional<unsigned> p = parsePart(parts[i]);
    if (!p) {
      return invalid(text);
    }
    v[i] = *p;
  }
  return Version(v[0], v[1], v[2]);
}

Status Version::Set(std::string_view text) {
  Result<Version> v = New(text);
  if (!v) {
    return Err(v.error());
  }
  *this = std::move(*v);
  return Ok();
}

std::string Version::Padded(int width) const {
  if (width < 1) {
    width = 4;
  }
  return fmt::format("{:0{}d}.{:0{}d}.{:0{}d}", parts_[0], width, parts_[1], width, parts_[2],
                     width);
}

int Compare(const Version& a, const Version& b) {
  int c = a.Padded().compare(b.Padded());
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace bm::version
