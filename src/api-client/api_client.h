// The client of the hosted API: JSON bodies compressed with gzip, the API token as a bearer
// credential, no redirects, one 60 s bound on each call, dry-run for writes, and per-path traffic
// statistics. Its services (check-in, features, configuration, profiles, events, query records)
// are in services.h.
//
// One Client per NewClient call, living for the process; makeRequest may run on several threads
// at once. Headers, the base URL, Log and the read-only flag are set during start-up, before the
// tasks that use the client start. No log line or error carries a header value or a body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/features/api_client.h"
#include "agents/queries/api_client.h"
#include "api-client/records.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "xnet/http/http.h"

namespace bm::api_client {

inline constexpr std::string_view kUserAgent = "brindlemoor-cpp-api-client/v0.2.4";
inline constexpr std::string_view kDefaultBaseURL = "https://api.brindlemoor.example/api";
inline constexpr std::string_view kApiVersion = "v2";
inline constexpr size_t kMaxDecodedBody = 16 << 20;

// The component's base URL (the `api-uri` option), read by every call.
void SetBaseURL(std::string url);
std::string BaseURL();

// The optional warning sink; the agent installs its levelled logger.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& line) = 0;
};

// Decodes an answer body into the caller's result.
using Decoder = std::function<Status(std::string_view body)>;

struct Stats {
  uint64_t requestCount = 0;
  uint64_t bytesSent = 0;
  std::map<std::string, uint64_t> bytesSentByPath;
};

class Client;

class AgentsService final : public features::ApiClient {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  CallResult CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status);
  CallResult PublishFeatures(uint64_t host, const std::string& agent,
                             const std::vector<AgentFeature>& features) override;
  // The fetched settings (empty when the answer is empty), valid when the call succeeded.
  CallResult GetConfig(uint64_t host, const std::string& agent,
                       std::map<std::string, std::string>& out);
  CallResult ReportConfig(uint64_t host, const std::string& agent, const ConfigElems& elems);
  CallResult SendProfile(uint64_t host, const std::string& agent, const std::string& type,
                         std::string_view profile);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // An empty Group becomes "system" in the caller's record.
  CallResult Create(Event& event);

 private:
  Client* client_;
};

class QueriesService final : public queries::ApiClient {
 public:
  explicit QueriesService(Client* c) : client_(c) {}
  CallResult BulkCreate(const std::vector<Query>& queries) override;

 private:
  Client* client_;
};

class Client {
 public:
  explicit Client(const std::string& token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Headers put on every request (Accept, Cache-Control, Pragma, Authorization, User-Agent).
  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};
  // Optional; set before the tasks start.
  Logger* Log = nullptr;

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool readOnly() const { return read_only_; }

  // One call: `path` begins with '/' (it may carry its own query text), `body` is sent as gzip
  // JSON, `result` decodes the answer when given.
  CallResult makeRequest(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& params,
                         const std::optional<nlohmann::ordered_json>& body, const Decoder* result);

  Stats GetStats() const;

  // The HTTP client's time-out (60 s; tests shorten it).
  void setTimeout(Duration timeout) { timeout_ = timeout; }

 private:
  std::string token_;
  std::atomic<bool> read_only_{false};
  Duration timeout_ = std::chrono::seconds(60);
  mutable bm::Mutex stats_mu_;
  uint64_t request_count_ = 0;
  std::map<std::string, uint64_t> bytes_sent_;
};

// A new client, kept in the process-wide list for the process's life.
Client* NewClient(const std::string& token);
// The statistics of every client made, added up.
Stats GetStats();

// The JSON text of a value as Go's encoder writes it: '<', '>', '&', U+2028 and U+2029 escaped,
// invalid UTF-8 replaced; a NaN or infinite float is the error "json: unsupported value: NaN".
Result<std::string> encodeJSON(const nlohmann::ordered_json& value);
// gzip of the bytes at the default level, in memory.
Result<std::string> gzipBytes(std::string_view data);
// Go's json.Decoder reading the first value of a body into a map of text to text.
Result<std::map<std::string, std::string>> decodeStringMap(std::string_view body);
// The first path segment for the statistics ("events"), "_" when there is none.
std::string firstSegment(std::string_view path);
// Go's http.CanonicalHeaderKey.
std::string canonicalHeaderKey(std::string_view key);
// The end of one call once its answer came (`sent`: the request body's length on the wire): the
// redirect and status errors, the decoding into `result`, and the warning about a body that no one
// asked for (to `log` when given).
void takeAnswer(const std::string& method, const std::string& path, size_t sent,
                const xnet::http::Response& resp, const Decoder* result, Logger* log,
                CallResult& out);

}  // namespace bm::api_client
