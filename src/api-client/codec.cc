// The parts of a call that need no network: the JSON and gzip codecs, the header and path texts,
// and what is made of an answer once it came. Kept apart from the client so the fuzz target builds
// them without the HTTP transport.
#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "api-client/api_client.h"
#include "core/gzip/gzip.h"
#include "core/text/quote.h"
#include "core/text/utf8.h"

namespace bm::api_client {
namespace {

std::optional<std::string> unsupportedFloat(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) {
      return "NaN";
    }
    if (std::isinf(d)) {
      return d > 0 ? "+Inf" : "-Inf";
    }
    return std::nullopt;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto bad = unsupportedFloat(item)) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = text::decodeRune(s);
    if (r.rune == text::kRuneError && r.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      return std::string(key);  // Go leaves such keys as they are
    }
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

std::string firstSegment(std::string_view path) {
  if (path.empty() || path[0] != '/' || path == "/") {
    return "_";
  }
  std::string_view rest = path.substr(1);
  std::string_view seg = rest.substr(0, rest.find('/'));
  seg = seg.substr(0, seg.find('?'));
  return seg.empty() ? "_" : std::string(seg);
}

Result<std::string> encodeJSON(const nlohmann::ordered_json& value) {
  if (auto bad = unsupportedFloat(value)) {
    return Err("json: unsupported value: " + *bad);
  }
  std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> gzipBytes(std::string_view data) {
  std::optional<std::string> gz = gzip::compress(data);
  if (!gz) {
    return Err("gzip: compression failed");
  }
  return std::move(*gz);
}

Result<std::map<std::string, std::string>> decodeStringMap(std::string_view body) {
  std::string text = validUTF8(body);
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) {
    return Err("EOF");
  }
  nlohmann::json j;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(j, false);
  bool ok = nlohmann::json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                      &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || sax.is_errored()) {
    // Go: a value cut short is "unexpected EOF", anything else a syntax error.
    // A value cut short is told apart by where the first value would end.
    bool opened = text[start] == '{' || text[start] == '[' || text[start] == '"';
    size_t depth = 0;
    bool in_str = false;
    bool esc = false;
    bool closed = false;
    for (size_t i = start; i < text.size(); ++i) {
      char c = text[i];
      if (in_str) {
        if (esc) {
          esc = false;
        } else if (c == '\\') {
          esc = true;
        } else if (c == '"') {
          in_str = false;
          if (depth == 0) {
            closed = true;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          break;
        }
        if (--depth == 0) {
          closed = true;
          break;
        }
      }
    }
    if (opened && !closed) {
      return Err("unexpected EOF");
    }
    return Err(fmt::format("invalid character {} looking for beginning of value",
                           text::QuoteRune(static_cast<unsigned char>(text[start]))));
  }
  std::map<std::string, std::string> out;
  if (j.is_null()) {
    return out;
  }
  auto kind = [](const nlohmann::json& v) -> std::string {
    if (v.is_number()) {
      return "number";
    }
    if (v.is_boolean()) {
      return "bool";
    }
    if (v.is_array()) {
      return "array";
    }
    if (v.is_object()) {
      return "object";
    }
    return "string";
  };
  if (!j.is_object()) {
    return Err("json: cannot unmarshal " + kind(j) + " into Go value of type map[string]string");
  }
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return Err("json: cannot unmarshal " + kind(v) + " into Go value of type string");
    }
  }
  return out;
}

void takeAnswer(const std::string& method, const std::string& path, size_t sent,
                const xnet::http::Response& resp, const Decoder* result, Logger* log,
                CallResult& out) {
  out.response = ApiResponse{resp.status, resp.status_code, resp.headers};
  std::string location = resp.header("Location");
  if (isRedirect(resp.status_code) && !location.empty()) {
    out.status = Err(fmt::format("{} {}: api-client does not follow HTTP redirects",
                                 xnet::http::methodWord(method), text::Quote(location)));
  } else if (resp.status_code > 299) {
    out.status = Err(fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.status, sent));
  }
  bool decoded = false;
  if (result != nullptr && resp.content_length != uint64_t{0} && method != "HEAD") {
    decoded = true;
    Status st;
    if (resp.truncated()) {
      st = Err(fmt::format("api-client: answer body larger than {} bytes", kMaxDecodedBody));
    } else if (!resp.content_length &&
               resp.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      // The decoder meets the end of input before any value: without a stated length that is
      // no error, and the result stays as it was (an empty body, or JSON white space alone).
      st = Ok();
    } else {
      st = (*result)(resp.body);
    }
    if (!st && out.status) {
      out.status = Err(st.error());
    }
  }
  if (out.status && !decoded && log != nullptr && resp.body_size > 0) {
    std::string shown = resp.body.substr(0, 50);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
        c = '.';
      }
    }
    log->Warnf(fmt::format("{} {} unexpected payload[{}] {}", method, path, resp.body_size,
                           text::Quote(shown)));
  }
}

}  // namespace bm::api_client
