#include "config/jsonfile.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "config/value.h"
#include "core/text/utf8.h"

namespace bm::config {

namespace {

constexpr int kMaxDepth = 10000;

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD, so the decoder
// sees what a UTF-8-lenient one would.
std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    auto r = text::decodeRune(in);
    if (r.rune == text::kRuneError && r.width <= 1) {
      text::appendRune(out, text::kRuneError);
      in.remove_prefix(1);
      continue;
    }
    out.append(in.substr(0, r.width));
    in.remove_prefix(r.width);
  }
  return out;
}

// The deepest nesting of arrays and objects, strings skipped.
int nestingDepth(std::string_view s) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool onlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

const char* kindName(const nlohmann::ordered_json& v) {
  if (v.is_array()) {
    return "array";
  }
  if (v.is_string()) {
    return "string";
  }
  if (v.is_number()) {
    return "number";
  }
  if (v.is_boolean()) {
    return "bool";
  }
  return "value";
}

}  // namespace

namespace {

// Go's %v of one scalar; false for a number float64 cannot hold.
bool appendScalar(const nlohmann::ordered_json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::ordered_json::value_t::string:
      out += v.get_ref<const std::string&>();
      return true;
    case nlohmann::ordered_json::value_t::number_integer:
      out += formatFloatShortest(static_cast<double>(v.get<int64_t>()));
      return true;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out += formatFloatShortest(static_cast<double>(v.get<uint64_t>()));
      return true;
    case nlohmann::ordered_json::value_t::number_float: {
      double d = v.get<double>();
      out += formatFloatShortest(d);
      return std::isfinite(d);
    }
    default:
      out += "<nil>";
      return true;
  }
}

// The %v text, built with a work list of its own rather than recursion, so that nesting as deep
// as the decoder allows needs no stack.
Result<std::string> valueText(const nlohmann::ordered_json& root) {
  using Item = std::variant<const nlohmann::ordered_json*, std::string>;
  std::string out;
  std::vector<Item> work;
  work.emplace_back(&root);
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (auto* lit = std::get_if<std::string>(&item)) {
      out += *lit;
      continue;
    }
    const auto& v = *std::get<const nlohmann::ordered_json*>(item);
    if (v.is_array()) {
      out += '[';
      work.emplace_back(std::string("]"));
      for (size_t i = v.size(); i-- > 0;) {
        work.emplace_back(&v[i]);
        if (i > 0) {
          work.emplace_back(std::string(" "));
        }
      }
    } else if (v.is_object()) {
      // Go prints a map's keys in sorted order.
      std::vector<std::pair<std::string, const nlohmann::ordered_json*>> items;
      for (const auto& [k, e] : v.items()) {
        items.emplace_back(k, &e);
      }
      std::sort(items.begin(), items.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      out += "map[";
      work.emplace_back(std::string("]"));
      for (size_t i = items.size(); i-- > 0;) {
        work.emplace_back(items[i].second);
        work.emplace_back(items[i].first + ":");
        if (i > 0) {
          work.emplace_back(std::string(" "));
        }
      }
    } else if (!appendScalar(v, out)) {
      return Err("json: cannot unmarshal number into Go value of type float64");
    }
  }
  return out;
}

}  // namespace

std::string goValueText(const nlohmann::ordered_json& v) {
  auto text = valueText(v);
  return text ? *text : std::string();
}

Result<std::vector<std::pair<std::string, std::string>>> decodeConfigObject(
    std::string_view content) {
  if (onlySpace(content)) {
    return Err("unexpected end of JSON input");
  }
  if (nestingDepth(content) > kMaxDepth) {
    return Err("exceeded max depth");
  }
  std::string clean = sanitizeUtf8(content);
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    // The decoder's text without its "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
      size_t close = what.find("] ");
      if (close != std::string::npos) {
        what.erase(0, close + 2);
      }
    }
    return Err(what);
  }
  std::vector<std::pair<std::string, std::string>> members;
  if (doc.is_null()) {
    return members;
  }
  if (!doc.is_object()) {
    return Err(std::string("json: cannot unmarshal ") + kindName(doc) +
               " into Go value of type map[string]interface {}");
  }
  members.reserve(doc.size());
  for (const auto& [k, e] : doc.items()) {
    auto text = valueText(e);
    if (!text) {
      return Err(text.error());
    }
    members.emplace_back(k, std::move(*text));
  }
  return members;
}

}  // namespace bm::config
