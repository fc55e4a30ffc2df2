#include "core/telemetry/telemetry.h"

namespace bm::telemetry {

std::string ScrubMetricNameComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_digits = false;
  for (char ch : in) {
    const bool digit = ch >= '0' && ch <= '9';
    if (!digit) {
      out.push_back(ch);
    } else if (!in_digits) {
      out.push_back('?');
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace bm::telemetry
