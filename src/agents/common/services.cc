#include "agents/common/services.h"

#include "core/ident/ident.h"
#include "core/telemetry/telemetry.h"
#include "core/text/path.h"

namespace bm::common {

std::string ReplacePathPart(std::string_view text, std::string_view token,
                            std::string_view replacement) {
  size_t at = token.empty() ? std::string_view::npos : text.find(token);
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  return text::Join({text.substr(0, at), replacement, text.substr(at + token.size())});
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& list, std::string_view token,
    std::string_view replacement) {
  if (!list) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const std::string& item : *list) {
    out.push_back(ReplacePathPart(item, token, replacement));
  }
  return out;
}

std::string ScrubOriginTag(std::string_view addr) {
  if (addr.empty()) {
    return std::string();
  }
  if (addr.front() == '[') {
    if (size_t close = addr.find(']'); close != std::string_view::npos) {
      addr = addr.substr(1, close - 1);
    }
  } else if (size_t colon = addr.find(':'); colon != std::string_view::npos) {
    addr = addr.substr(0, colon);
  }
  return telemetry::ScrubMetricNameComponent(addr);
}

const SpecialQueryIDs& SpecialQueryIds() {
  static const SpecialQueryIDs ids{
      ident::IDFromString("unknown prepared statement"),
      ident::IDFromString("login"),
      ident::IDFromString("malformed query"),
      ident::IDFromString(""),
  };
  return ids;
}

}  // namespace bm::common
