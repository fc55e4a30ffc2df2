#include "core/text/path.h"

namespace bm::text {

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Join(std::span<const std::string_view> elems) {
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].empty()) {
      continue;
    }
    std::string joined;
    for (size_t j = i; j < elems.size(); ++j) {
      if (j > i) {
        joined.push_back('/');
      }
      joined += elems[j];
    }
    return Clean(joined);
  }
  return "";
}

std::string Join(std::initializer_list<std::string_view> elems) {
  return Join(std::span<const std::string_view>(elems.begin(), elems.size()));
}

std::string Base(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 0 && path.back() == '/') {
    path.remove_suffix(1);
  }
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) {
    path.remove_prefix(i + 1);
  }
  if (path.empty()) {
    return "/";
  }
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return Clean(dir);
}

}  // namespace bm::text
