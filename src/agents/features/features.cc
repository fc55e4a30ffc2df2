#include "agents/features/features.h"

#include <fmt/format.h>

#include <utility>

#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/text/quote.h"
#include "log/log.h"

namespace bm::features {

std::string_view StateString(ServiceState s) {
  static constexpr std::string_view kNames[] = {
      "?",  "Uninitialized", "Unsupported",      "Disabled", "Initializing", "Cancelled",
      "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  return s >= 1 && s <= 9 ? kNames[s] : "?";
}

std::string_view SeverityString(ServiceStateSeverity s) {
  switch (s) {
    case SeverityInfo:
      return "info";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  if (s >= 1 && s <= 6) {
    return SeverityInfo;
  }
  if (s == 7 || s == 8) {
    return SeverityWarn;
  }
  return SeverityError;
}

class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(Registry& registry, std::string name, std::string description)
      : registry_(registry), name_(std::move(name)), description_(std::move(description)) {
    const ts::Ts now = ts::Now(registry_.clock_);
    snap_.state = Uninitialized;
    snap_.ok_state = Uninitialized;
    snap_.stateStartingTs = now;
    snap_.stateLastTs = now;
  }

  void MirrorCheckin(checkin::State& state) override {
    // Runs under the State's mutex, then takes the registry's: the lock order allows it.
    state.Subscribe([self = shared_from_this()](const std::string& status) {
      struct Mapping {
        std::string_view status;
        ServiceState state;
        const char* detail;
      };
      static constexpr Mapping kTable[] = {
          {checkin::kOK, Ok, ""},
          {checkin::kWarn, TemporaryFailure, ""},
          {checkin::kError, TemporaryFailure, ""},
          {checkin::kStarted, Initializing, ""},
          {checkin::kTimeout, TemporaryFailure, "timeout"},
          {checkin::kUnfinished, TemporaryFailure, "incorrect or missing db credentials"},
          {checkin::kExitedOK, Cancelled, ""},
          {checkin::kExitedWarn, Failed, ""},
          {checkin::kExited, Failed, ""},
      };
      for (const auto& m : kTable) {
        if (m.status == status) {
          self->SetStateExtra(m.state, SeverityDefault, m.detail);
          return;
        }
      }
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    });
  }

  void OverrideOkState(ServiceState s, ServiceStateSeverity sev,
                       const std::string& detail) override {
    if (s == 0 || s > 9 || sev > 3) {
      throw Panic("invalid state");
    }
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    snap_.ok_state = s;
    snap_.ok_severity = sev;
    snap_.ok_detail = detail;
  }

  void SetAttribute(const std::string& key, const std::string& value) override {
    if (key.empty()) {
      throw Panic("blank attributes not allowed");
    }
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    if (!snap_.attributes) {
      snap_.attributes.emplace();
    } else {
      auto it = snap_.attributes->find(key);
      const std::string& current = it == snap_.attributes->end() ? std::string() : it->second;
      if (current == value) {
        return;
      }
    }
    (*snap_.attributes)[key] = value;
    snap_.stateLastTs = ts::Now(registry_.clock_);
    registry_.changed_ = true;
  }

  void SetState(ServiceState s) override { SetStateExtra(s, SeverityDefault, ""); }

  void SetStateExtra(ServiceState s, ServiceStateSeverity sev, const std::string& detail) override {
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    changeLocked(s, sev, detail);
  }

  void SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                  const std::string& detail) override {
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    if (snap_.state == expected) {
      changeLocked(s, sev, detail);
    }
  }

  void SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity sev,
                     const std::string& detail) override {
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    if (snap_.state != excluded) {
      changeLocked(s, sev, detail);
    }
  }

  FeatureSnapshot snapshot() const override {
    std::lock_guard<bm::Mutex> lock(registry_.mu_);
    return snap_;
  }

  // The published record, under the registry's mutex.
  api_client::AgentFeature recordLocked(const std::string& key) const {
    api_client::AgentFeature r;
    r.Name = key;
    r.Description = description_;
    r.State = StateString(snap_.state);
    r.Severity = SeverityString(snap_.severity);
    r.StateExtra = snap_.detail;
    if (snap_.attributes) {
      r.Attributes = *snap_.attributes;
    }
    r.Ts = snap_.stateLastTs;
    return r;
  }

 private:
  // The state change rule; the caller holds the registry's mutex.
  void changeLocked(ServiceState s, ServiceStateSeverity sev, std::string detail) {
    if (s < 2 || s > 9 || sev > 3) {
      throw Panic("invalid state");
    }
    if (s == Ok && snap_.ok_state != Uninitialized) {
      s = snap_.ok_state;
      sev = snap_.ok_severity;
      detail = snap_.ok_detail;
    }
    if (sev == SeverityDefault) {
      sev = DefaultSeverity(s);
    }
    const ts::Ts now = ts::Now(registry_.clock_);
    if (s != snap_.state || sev != snap_.severity) {
      registry_.changed_ = true;
      snap_.state = s;
      snap_.severity = sev;
      snap_.detail = s == Ok ? std::string() : std::move(detail);
      snap_.stateStartingTs = now;
    }
    snap_.stateLastTs = now;
    ++snap_.totalReports;
  }

  Registry& registry_;
  const std::string name_;
  const std::string description_;
  FeatureSnapshot snap_;
};

Registry::Registry(polytick::TickClock& clock) : clock_(clock) {}

std::shared_ptr<Feature> Registry::Register(const std::string& name,
                                            const std::string& description) {
  auto f = std::make_shared<feature>(*this, name, description);
  std::lock_guard<bm::Mutex> lock(mu_);
  features_[name] = f;
  changed_ = true;
  return f;
}

bool Registry::changed() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return changed_;
}

namespace {

bool sameContent(const api_client::AgentFeature& a, const api_client::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

}  // namespace

void Registry::SendLoop(const std::string& agent, uint64_t host, ApiClient& api,
                        polytick::TickQueue& ticks, const std::function<void(ts::Ts)>& on_tick) {
  ts::Ts next = ts::Now(clock_) + kFirstCheck;
  bool armed = false;
  std::map<std::string, api_client::AgentFeature> last;  // by name
  if (on_tick) {
    on_tick(next - kFirstCheck);
  }
  while (std::optional<Time> tick = ticks.recv()) {
    const auto t = static_cast<ts::Ts>(tick->unixSeconds());
    if (t >= next) {
      std::vector<api_client::AgentFeature> full;
      std::vector<api_client::AgentFeature> changed;
      bool built = false;
      {
        std::lock_guard<bm::Mutex> lock(mu_);
        if (!changed_) {
          armed = true;  // a change seen at the next check waits out the debounce
        } else if (armed) {
          next = t + kDebounce;
          armed = false;
        } else {
          changed_ = false;
          built = true;
          full.reserve(features_.size());
          for (const auto& [key, f] : features_) {
            full.push_back(f->recordLocked(key));
            auto it = last.find(key);
            if (it == last.end() || !sameContent(it->second, full.back())) {
              changed.push_back(full.back());
            }
          }
        }
      }
      if (built && changed.empty()) {
        next = t + kNextCheck;
      } else if (built) {
        if (changed.size() == full.size()) {
          log::Printf("features.SendLoop: {}", goSyntax(full));
        } else {
          log::Printf("features.SendLoop changed: {}", goSyntax(changed));
        }
        const api_client::CallResult r = api.PublishFeatures(host, agent, full);
        if (!r.status) {
          log::Warnln("SendLoop error:", r.status.error());
          next = t + kRetryAfterFailure;
          std::lock_guard<bm::Mutex> lock(mu_);
          changed_ = true;
        } else {
          last.clear();
          for (auto& f : full) {
            std::string key = f.Name;
            last.emplace(std::move(key), std::move(f));
          }
          next = t + kNextCheck;
        }
      }
    }
    if (on_tick) {
      on_tick(t);
    }
  }
}

Registry& processRegistry() {
  static Registry* registry = new Registry();  // never destroyed: features live for the process
  return *registry;
}

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return processRegistry().Register(name, description);
}

void SendLoop(const std::string& agent, uint64_t host, ApiClient& api, polytick::TickQueue& ticks) {
  processRegistry().SendLoop(agent, host, api, ticks);
}

std::string goSyntax(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[]api_client.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    if (i > 0) {
      out += ", ";
    }
    out += "api_client.AgentFeature{Name:";
    text::appendQuote(out, f.Name);
    out += ", Description:";
    text::appendQuote(out, f.Description);
    out += ", State:";
    text::appendQuote(out, f.State);
    out += ", Severity:";
    text::appendQuote(out, f.Severity);
    out += ", StateExtra:";
    text::appendQuote(out, f.StateExtra);
    out += ", Attributes:map[string]string";
    if (f.Attributes.empty()) {
      out += "(nil)";
    } else {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) {
          out += ", ";
        }
        first = false;
        text::appendQuote(out, k);
        out += ':';
        text::appendQuote(out, v);
      }
      out += '}';
    }
    out += fmt::format(", Ts:0x{:x}}}", f.Ts);
  }
  out += '}';
  return out;
}

}  // namespace bm::features
