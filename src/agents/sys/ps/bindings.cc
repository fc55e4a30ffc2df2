#include "agents/sys/ps/bindings.h"

#include <algorithm>

namespace bm::sys::ps {

std::optional<Bindings> Bindings::make(std::vector<std::string> bind, std::string ns) {
  if (bind.empty()) {
    return std::nullopt;
  }
  return Bindings(std::move(bind), std::move(ns));
}

std::string Bindings::String() const {
  std::string out;
  if (!namespace_.empty()) {
    out += namespace_;
    out += "@(";
  }
  for (size_t i = 0; i < bind_.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += bind_[i];
  }
  if (!namespace_.empty()) {
    out += ')';
  }
  return out;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& item) { return !item.empty() && item[0] == '['; });
}

std::optional<std::vector<std::string>> sanitizedBinds(std::span<const std::string_view> items,
                                                       bool resolve) {
  return sanitizedBinds(items, resolve, xnet::resolveHost);
}

std::optional<std::vector<std::string>> sanitizedBinds(std::span<const std::string_view> items,
                                                       bool resolve,
                                                       const xnet::HostResolver& resolver) {
  std::vector<std::string> out;
  for (std::string_view item : items) {
    if (resolve) {
      std::vector<std::string> resolved = xnet::GetOrResolveBindStr(item, resolver);
      if (resolved.empty()) {
        return std::nullopt;
      }
      for (std::string& r : resolved) {
        out.push_back(std::move(r));
      }
    } else {
      std::string canonical = xnet::GetBindStr(item);
      if (canonical.empty()) {
        return std::nullopt;
      }
      out.push_back(std::move(canonical));
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  if (resolve) {
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  return ParseBindings(text, resolve, xnet::resolveHost);
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const xnet::HostResolver& resolver) {
  std::string_view ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;  // not exactly two pieces
    }
    ns = text.substr(0, at);
    std::string_view rest = text.substr(at + 2);
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') {
      return std::nullopt;
    }
    list = rest.substr(0, rest.size() - 1);
  }
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      items.push_back(list.substr(start));
      break;
    }
    items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  std::optional<std::vector<std::string>> bind = sanitizedBinds(items, resolve, resolver);
  if (!bind) {
    return std::nullopt;
  }
  return Bindings::make(std::move(*bind), std::string(ns));
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  return String(a) == String(b);
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  if (a->ns() != b->ns() || a->bind().size() < b->bind().size()) {
    return false;
  }
  if (a->bind().size() == b->bind().size()) {
    return Equal(a, b);
  }
  return std::all_of(b->bind().begin(), b->bind().end(), [&](const std::string& item) {
    return std::find(a->bind().begin(), a->bind().end(), item) != a->bind().end();
  });
}

}  // namespace bm::sys::ps
