#include "core/csv/csv.h"

#include "core/text/utf8.h"

namespace bm::csv {

bool isSpace(char32_t r) {
  if (r <= 0xFF) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) {
    return false;
  }
  if (field == "\\.") {
    return true;
  }
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) {
    return true;
  }
  return isSpace(text::decodeRune(field).rune);
}

void appendField(std::string& out, std::string_view field) {
  if (!fieldNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  while (!field.empty()) {
    size_t i = field.find('"');
    if (i == std::string_view::npos) {
      out.append(field);
      break;
    }
    out.append(field.substr(0, i + 1));
    out.push_back('"');
    field.remove_prefix(i + 1);
  }
  out.push_back('"');
}

void appendRecord(std::string& out, std::span<const std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    appendField(out, f);
  }
  out.push_back('\n');
}

}  // namespace bm::csv
