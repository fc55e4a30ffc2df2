#include "api-client/records.h"

#include "config/report.h"

namespace bm::api_client {

using nlohmann::ordered_json;

ordered_json toJSON(const AgentTaskStatus& v) {
  return {{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}

ordered_json toJSON(const AgentStatus& v) {
  ordered_json tasks = nullptr;
  if (v.Tasks) {
    tasks = ordered_json::array();
    for (const auto& t : *v.Tasks) {
      tasks.push_back(toJSON(t));
    }
  }
  return {{"pid", v.Pid}, {"version", v.Version}, {"started", v.Started},
          {"sha", v.Sha}, {"ts", v.Ts},           {"tasks", tasks}};
}

ordered_json toJSON(const AgentFeature& v) {
  ordered_json j = {{"name", v.Name},
                    {"description", v.Description},
                    {"state", v.State},
                    {"severity", v.Severity},
                    {"extra", v.StateExtra}};
  if (!v.Attributes.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& [k, val] : v.Attributes) {
      a[k] = val;
    }
    j["attributes"] = a;
  }
  j["ts"] = v.Ts;
  return j;
}

ordered_json toJSON(const Event& v) {
  ordered_json j = {{"start", v.Start}, {"uuid", v.UUID}, {"host", v.Host}, {"type", v.Type}};
  if (!v.Category.empty()) {
    j["category"] = v.Category;
  }
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) {
    j["action"] = v.Action;
  }
  if (v.Alert != 0) {
    j["alert"] = v.Alert;
  }
  if (v.Internal) {
    j["internal"] = true;
  }
  if (v.Resolved) {
    j["resolved"] = true;
  }
  return j;
}

ordered_json toJSON(const Query& v) {
  ordered_json tags = nullptr;
  if (v.Tags) {
    tags = ordered_json::object();
    for (const auto& [k, list] : *v.Tags) {
      tags[k] = list;
    }
  }
  return {{"id", std::to_string(v.Id)},
          {"created", v.Created},
          {"type", v.Type},
          {"digest", v.Digest},
          {"tags", tags}};
}

ordered_json configDataJSON(const ConfigElems& elems) {
  // The option set's report writer is the one place that writes these elements (the "secret-"
  // rule and the null value of a sensitive option included).
  config::CurrentOptions current;
  for (const auto& [name, e] : elems) {
    current[name] = config::CurrentOption{e.Value, e.Source, e.Sensitive};
  }
  return {{"Elems", config::reportElems(current)}};
}

ConfigElems configElems(const config::CurrentOptions& options) {
  ConfigElems out;
  for (const auto& [name, o] : options) {
    out[name] = ConfigElem{o.Value, o.Source, o.Sensitive};
  }
  return out;
}

}  // namespace bm::api_client
