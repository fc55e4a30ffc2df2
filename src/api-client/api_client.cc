#include "api-client/api_client.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "core/base/mutex.h"
#include "xnet/url.h"

namespace bm::api_client {
namespace {

bm::Mutex base_mu;
std::string& baseSlot() {
  // Never destroyed: a task still sending an event while the process exits reads it.
  static auto* base = new std::string(kDefaultBaseURL);
  return *base;
}

bm::Mutex clients_mu;
// Never destroyed: clients may still be made or looked up while the process exits.
std::vector<Client*>& clients() {
  static auto* list = new std::vector<Client*>;
  return *list;
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

void SetBaseURL(std::string url) {
  std::lock_guard<bm::Mutex> lock(base_mu);
  baseSlot() = std::move(url);
}

std::string BaseURL() {
  std::lock_guard<bm::Mutex> lock(base_mu);
  return baseSlot();
}

Client::Client(const std::string& token) : token_(token) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string(kUserAgent)},
  };
}

Client* NewClient(const std::string& token) {
  auto* c = new Client(token);  // lives for the process, as every task may hold it
  std::lock_guard<bm::Mutex> lock(clients_mu);
  clients().push_back(c);
  return c;
}

Stats Client::GetStats() const {
  std::lock_guard<bm::Mutex> lock(stats_mu_);
  Stats s;
  s.requestCount = request_count_;
  s.bytesSentByPath = bytes_sent_;
  for (const auto& [k, v] : bytes_sent_) {
    s.bytesSent += v;
  }
  return s;
}

Stats GetStats() {
  std::lock_guard<bm::Mutex> lock(clients_mu);
  Stats total;
  for (const Client* c : clients()) {
    Stats s = c->GetStats();
    total.requestCount += s.requestCount;
    total.bytesSent += s.bytesSent;
    for (const auto& [k, v] : s.bytesSentByPath) {
      total.bytesSentByPath[k] += v;
    }
  }
  return total;
}

CallResult Client::makeRequest(const std::string& method, const std::string& path,
                               const std::map<std::string, std::string>& params,
                               const std::optional<nlohmann::ordered_json>& body,
                               const Decoder* result) {
  CallResult out;
  if (read_only_ && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{"200 OK", 200, {}};
    return out;
  }
  std::string wire_body;
  if (body) {
    auto json = encodeJSON(*body);
    if (!json) {
      out.status = Err(json.error());
      return out;
    }
    auto gz = gzipBytes(*json);
    if (!gz) {
      out.status = Err(gz.error());
      return out;
    }
    wire_body = std::move(*gz);
  }
  std::string query;
  for (const auto& [k, v] : params) {
    query += query.empty() ? "?" : "&";
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  std::string url_text = fmt::format("{}/{}{}{}", BaseURL(), kApiVersion, path, query);
  auto url = xnet::parseURL(url_text);
  if (!url) {
    out.status = Err(url.error());
    return out;
  }
  xnet::http::Request req;
  req.method = method;
  req.url = *url;
  for (const auto& [k, v] : Headers) {
    req.headers.push_back({canonicalHeaderKey(k), v});
  }
  req.headers.push_back({"Content-Type", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Encoding", "gzip"});
  }
  size_t sent = wire_body.size();
  req.body = std::move(wire_body);
  // Only a decoded body is kept whole; one that is dropped or shown keeps its first 50 bytes.
  req.body_limit = result != nullptr ? kMaxDecodedBody : 50;
  xnet::http::Client http(nullptr, timeout_);
  auto resp = http.Do(std::move(req));
  {
    std::lock_guard<bm::Mutex> lock(stats_mu_);
    ++request_count_;
    if (sent != 0) {
      bytes_sent_[firstSegment(path)] += sent;
    }
  }
  if (!resp) {
    out.status = Err(resp.error());
    return out;
  }
  takeAnswer(method, path, sent, *resp, result, Log, out);
  return out;
}

}  // namespace bm::api_client
