#include "config/ssm/shared_file.h"

#include "core/text/ascii.h"

namespace bm::config::ssm {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

SharedFile parseSharedFile(std::string_view content) {
  SharedFile out;
  SharedSection* section = nullptr;
  bool after_key = false;  // an indented line here continues the key before it
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);

    std::string_view t = trim(line);
    if (t.empty()) {
      continue;
    }
    if (t.front() == '#' || t.front() == ';') {
      continue;
    }
    if (isBlank(line.front()) && after_key) {
      continue;  // a nested block or a continued value: not read by this client
    }
    if (t.front() == '[') {
      size_t close = t.find(']');
      after_key = false;
      if (close == std::string_view::npos) {
        section = nullptr;
        continue;
      }
      section = &out[std::string(trim(t.substr(1, close - 1)))];
      continue;
    }
    size_t eq = t.find_first_of("=:");
    if (eq == std::string_view::npos || section == nullptr) {
      after_key = false;
      continue;
    }
    std::string key = text::toLowerAscii(trim(t.substr(0, eq)));
    if (key.empty()) {
      after_key = false;
      continue;
    }
    (*section)[key] = std::string(trim(t.substr(eq + 1)));
    after_key = true;
  }
  return out;
}

}  // namespace bm::config::ssm
