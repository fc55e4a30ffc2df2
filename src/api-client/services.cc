#include <fmt/format.h>

#include "api-client/api_client.h"

namespace bm::api_client {
namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string agentPath(uint64_t host, const std::string& agent, const char* rest) {
  return fmt::format("/hosts/{}/agents/{}/{}", host, agent, rest);
}

}  // namespace

CallResult AgentsService::CheckIn(uint64_t host, const std::string& agent,
                                  const AgentStatus& status) {
  return client_->makeRequest("POST", agentPath(host, agent, "checkin"), {}, toJSON(status),
                              nullptr);
}

CallResult AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                          const std::vector<AgentFeature>& features) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : features) {
    list.push_back(toJSON(f));
  }
  return client_->makeRequest("POST", agentPath(host, agent, "features"), {}, list, nullptr);
}

CallResult AgentsService::GetConfig(uint64_t host, const std::string& agent,
                                    std::map<std::string, std::string>& out) {
  out.clear();
  std::map<std::string, std::string> decoded;
  Decoder dec = [&decoded](std::string_view body) -> Status {
    auto m = decodeStringMap(body);
    if (!m) {
      return Err(m.error());
    }
    decoded = std::move(*m);
    return Ok();
  };
  CallResult r = client_->makeRequest("GET", agentPath(host, agent, "config"), {},
                                      nlohmann::ordered_json::object(), &dec);
  if (r.status) {
    out = std::move(decoded);
  }
  return r;
}

CallResult AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                       const ConfigElems& elems) {
  Decoder dec = [](std::string_view body) -> Status {
    auto m = decodeStringMap(body);
    if (!m) {
      return Err(m.error());
    }
    return Ok();  // decoded and dropped
  };
  return client_->makeRequest("PUT", agentPath(host, agent, "config/current?version=1"), {},
                              configDataJSON(elems), &dec);
}

CallResult AgentsService::SendProfile(uint64_t host, const std::string& agent,
                                      const std::string& type, std::string_view profile) {
  return client_->makeRequest("POST", agentPath(host, agent, "profiles/") + type, {},
                              nlohmann::ordered_json(base64(profile)), nullptr);
}

CallResult EventsService::Create(Event& event) {
  if (event.Group.empty()) {
    event.Group = "system";
  }
  return client_->makeRequest("POST", "/events", {}, toJSON(event), nullptr);
}

CallResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& q : queries) {
    list.push_back(toJSON(q));
  }
  return client_->makeRequest("PUT", "/queries", {}, list, nullptr);
}

}  // namespace bm::api_client
