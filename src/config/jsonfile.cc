#include "config/jsonfile.h"

#include <algorithm>
#include <cmath>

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

bool allFinite(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) {
    return std::isfinite(v.get<double>());
  }
  if (v.is_structured()) {
    return std::all_of(v.begin(), v.end(), [](const auto& e) { return allFinite(e); });
  }
  return true;
}

}  // namespace

std::string goValueText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "<nil>";
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::number_integer:
      return formatFloatShortest(static_cast<double>(v.get<int64_t>()));
    case nlohmann::ordered_json::value_t::number_unsigned:
      return formatFloatShortest(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float:
      return formatFloatShortest(v.get<double>());
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out += goValueText(e);
      }
      out += ']';
      return out;
    }
    case nlohmann::ordered_json::value_t::object: {
      // Go prints a map's keys in sorted order.
      std::vector<std::pair<std::string, const nlohmann::ordered_json*>> items;
      for (const auto& [k, e] : v.items()) {
        items.emplace_back(k, &e);
      }
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
          out += ' ';
        }
        out += items[i].first;
        out += ':';
        out += goValueText(*items[i].second);
      }
      out += ']';
      return out;
    }
    default:
      return "<nil>";
  }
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
  if (!allFinite(doc)) {
    return Err("json: cannot unmarshal number into Go value of type float64");
  }
  members.reserve(doc.size());
  for (const auto& [k, e] : doc.items()) {
    members.emplace_back(k, goValueText(e));
  }
  return members;
}

}  // namespace bm::config
