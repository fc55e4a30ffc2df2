// Random answers through the end of a call: the decoding of the fetched settings (GetConfig's map)
// and the warning about an unexpected payload, as the client does once an answer came.
//
// The first byte picks the call and how the answer is made, the next four a stated length, the
// rest is the body. Either the answer goes on the wire as HTTP/1.1 bytes with the stated length as
// Content-Length (or chunked, or close-delimited) through the answer reader under the body limit
// the client sets, or it is made directly with the stated length as Content-Length and as dropped
// bytes beyond the kept ones. Every input gives a map, an error or one well-formed warning.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api-client/api_client.h"
#include "xnet/http/wire.h"

namespace {

namespace api = bm::api_client;
namespace http = bm::xnet::http;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

class Recorder final : public api::Logger {
 public:
  void Warnf(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

constexpr int kCodes[] = {200, 201, 204, 302, 404, 500, 301, 307};

std::string answerBytes(int code, uint8_t flags, uint32_t stated, const std::string& body) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", code);
  if (flags & 0x20) {
    out += "Location: /x\r\n";
  }
  switch ((flags >> 6) & 3) {
    case 0:
      out += fmt::format("Content-Length: {}\r\n\r\n", stated);
      out += body;
      break;
    case 1:
      out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
      out += body;
      break;
    case 2:
      out += fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", body.size());
      out += body;
      out += "\r\n0\r\n\r\n";
      break;
    default:
      out += "Connection: close\r\n\r\n";
      out += body;
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    return 0;
  }
  uint8_t flags = data[0];
  uint32_t stated = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                    static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  std::string body(reinterpret_cast<const char*>(data + 5), size - 5);

  // GetConfig decodes the answer; Create only shows what it did not ask for.
  bool get_config = (flags & 1) != 0;
  std::string method = get_config ? "GET" : "POST";
  std::string path = get_config ? "/hosts/7/agents/du-derur-uvadu/config" : "/events";
  size_t limit = get_config ? api::kMaxDecodedBody : 50;
  int code = kCodes[(flags >> 2) & 7];

  std::optional<http::Response> resp;
  if (flags & 2) {
    http::AnswerReader reader(false, limit);
    std::string wire = answerBytes(code, flags, stated, body);
    size_t used = 0;
    bool failed = !reader.feed(wire, used).has_value();
    if (!failed && !reader.done()) {
      failed = !reader.feedEof().has_value();
    }
    if (!failed) {
      resp = reader.take();
    }
  } else {
    resp.emplace();
    resp->status_code = code;
    resp->status = fmt::format("{} X", code);
    if (flags & 0x20) {
      resp->headers.push_back({"Location", "/x"});
    }
    resp->body = body.substr(0, limit);
    resp->body_size = body.size();
    if (flags & 0x40) {
      resp->body_size += stated;  // bytes read and dropped beyond the kept ones
    }
    if (flags & 0x80) {
      resp->content_length = stated;
    }
  }
  if (!resp) {
    return 0;  // the transport's error ends the call before the answer is looked at
  }
  check(resp->body.size() <= limit);

  std::map<std::string, std::string> decoded;
  api::Decoder dec = [&decoded](std::string_view text) -> bm::Status {
    auto m = api::decodeStringMap(text);
    if (!m) {
      return bm::Err(m.error());
    }
    decoded = std::move(*m);
    return bm::Ok();
  };
  Recorder log;
  api::CallResult out;
  api::takeAnswer(method, path, 17, *resp, get_config ? &dec : nullptr, &log, out);

  check(out.response.has_value() && out.response->StatusCode == code);
  if (get_config) {
    // A decoded body is never shown; on the wire only an answer stated empty goes undecoded, and
    // it has no body to show.
    if (flags & 2) {
      check(log.lines.empty());
    }
    // Whatever was decoded encodes again.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : decoded) {
      j[k] = v;
    }
    check(api::encodeJSON(j).has_value());
  }
  check(log.lines.size() <= 1);
  if (!log.lines.empty()) {
    const std::string& line = log.lines[0];
    std::string head =
        fmt::format("{} {} unexpected payload[{}] \"", method, path, resp->body_size);
    check(out.status.has_value() && resp->body_size > 0);
    check(line.compare(0, head.size(), head) == 0 && line.back() == '"');
    // The shown prefix is at most 50 printable bytes, with '"' and '\' escaped.
    std::string shown = line.substr(head.size(), line.size() - head.size() - 1);
    size_t n = 0;
    for (size_t i = 0; i < shown.size(); ++i, ++n) {
      check(shown[i] >= 32 && shown[i] <= 126);
      if (shown[i] == '\\') {
        ++i;
        check(i < shown.size() && (shown[i] == '\\' || shown[i] == '"'));
      }
    }
    check(n == std::min<size_t>(resp->body.size(), 50));
  }
  return 0;
}
