#include "config/redact.h"

namespace bm::config {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string redactURLPassword(std::string_view url) {
  size_t sep = url.find("://");
  bool scheme_ok = sep != std::string_view::npos && sep > 0;
  for (size_t i = 0; scheme_ok && i < sep; ++i) {
    scheme_ok = isSchemeChar(url[i], i == 0);
  }
  if (!scheme_ok) {
    return std::string(url);
  }
  size_t user_start = sep + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < user_start) {
    return std::string(url);
  }
  size_t colon = url.substr(user_start, at - user_start).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, user_start + colon + 1));
  out += "xxxxx";
  out.append(url.substr(at));
  return out;
}

std::string redactURLList(std::string_view list) {
  std::string out;
  out.reserve(list.size());
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out += redactURLPassword(list.substr(start));
      break;
    }
    out += redactURLPassword(list.substr(start, comma - start));
    out += ',';
    start = comma + 1;
  }
  return out;
}

}  // namespace bm::config
