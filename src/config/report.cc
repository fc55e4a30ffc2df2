#include "config/report.h"

namespace bm::config {

nlohmann::ordered_json reportElems(const CurrentOptions& options) {
  auto elems = nlohmann::ordered_json::object();
  for (const auto& [name, c] : options) {
    nlohmann::ordered_json e;
    if (c.Value && !c.Sensitive) {
      bool secret = name.size() >= 7 && name.compare(0, 7, "secret-") == 0 && !c.Value->empty();
      e["value"] = secret ? std::string("secret") : *c.Value;
    } else {
      e["value"] = nullptr;
    }
    if (!c.Source.empty()) {
      e["source"] = c.Source;
    }
    if (c.Sensitive) {
      e["sensitive"] = true;
    }
    elems[name] = std::move(e);
  }
  return elems;
}

}  // namespace bm::config
