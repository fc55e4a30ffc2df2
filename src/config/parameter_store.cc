#include "config/parameter_store.h"

namespace bm::config {

Result<std::map<std::string, std::string>> readParameterStore(ParameterStore& store,
                                                              std::string_view prefixes) {
  std::map<std::string, std::string> table;
  if (prefixes.empty()) {
    return table;
  }
  size_t start = 0;
  while (start <= prefixes.size()) {
    size_t comma = prefixes.find(',', start);
    if (comma == std::string_view::npos) {
      comma = prefixes.size();
    }
    std::string path(prefixes.substr(start, comma - start));
    start = comma + 1;
    if (path.empty() || path.back() != '/') {
      path += '/';
    }
    GetParametersByPathInput in;
    in.Path = path;
    in.Recursive = false;
    in.WithDecryption = true;
    for (;;) {
      auto page = store.GetParametersByPath(in);
      if (!page) {
        return Err(page.error());
      }
      if (!page->has_value()) {
        return Err("unexpected EOF");
      }
      for (const auto& p : (*page)->Parameters) {
        if (p.Name.size() > path.size() && p.Name.compare(0, path.size(), path) == 0) {
          table.emplace(p.Name.substr(path.size()), p.Value);
        }
      }
      const std::string& next = (*page)->NextToken;
      if (next.empty() || next == in.NextToken) {
        break;
      }
      in.NextToken = next;
    }
  }
  return table;
}

Result<std::optional<GetParametersByPathOutput>> FakeParameterStore::GetParametersByPath(
    const GetParametersByPathInput& in) {
  requests_.push_back(in);
  if (fail_) {
    return Err(*fail_);
  }
  if (nothing_) {
    return std::optional<GetParametersByPathOutput>();
  }
  GetParametersByPathOutput out;
  auto it = pages_.find(in.Path);
  if (it == pages_.end() || it->second.empty()) {
    return out;
  }
  const auto& pages = it->second;
  size_t index = 0;
  if (!in.NextToken.empty()) {
    index = pages.size();
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].nextToken == in.NextToken) {
        index = i + 1;
        break;
      }
    }
  }
  if (index < pages.size()) {
    out.Parameters = pages[index].parameters;
    out.NextToken = pages[index].nextToken;
  }
  return out;
}

}  // namespace bm::config
