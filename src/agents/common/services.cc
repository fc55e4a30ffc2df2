#include "agents/common/services.h"

#include "core/ident/ident.h"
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
