// Feature states: the user-visible features of the agent, each with a state, a severity and an
// optional detail, published to the hosted API whenever something changed (with a short
// debounce).
//
// The registry, every feature and the changed flag are guarded by the registry's one mutex. The
// process has one registry (processRegistry()) behind the free functions; tests make their own.
// A feature keeps a pointer to its registry, which must outlive it. Lock order: a check-in
// State's mutex, then this one (MirrorCheckin's callback runs under the State's mutex); nothing
// here calls into a State while it holds this mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/features/api_client.h"
#include "api-client/records.h"
#include "core/base/mutex.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "core/ts/ts.h"

namespace bm::features {

using ServiceState = uint8_t;
inline constexpr ServiceState Uninitialized = 1;
inline constexpr ServiceState Unsupported = 2;
inline constexpr ServiceState Disabled = 3;
inline constexpr ServiceState Initializing = 4;
inline constexpr ServiceState Cancelled = 5;
inline constexpr ServiceState Ok = 6;
inline constexpr ServiceState SetupRequired = 7;
inline constexpr ServiceState TemporaryFailure = 8;
inline constexpr ServiceState Failed = 9;

using ServiceStateSeverity = uint8_t;
inline constexpr ServiceStateSeverity SeverityDefault = 0;  // the state's own default
inline constexpr ServiceStateSeverity SeverityInfo = 1;
inline constexpr ServiceStateSeverity SeverityWarn = 2;
inline constexpr ServiceStateSeverity SeverityError = 3;

// "Uninitialized" ... "Failed", "?" for any other code.
std::string_view StateString(ServiceState s);
// "info", "warn", "error", "?" for any other code.
std::string_view SeverityString(ServiceStateSeverity s);
// info for states 1-6, warn for 7-8, error for 9 (and for anything else).
ServiceStateSeverity DefaultSeverity(ServiceState s);

// The loop's delays.
inline constexpr uint32_t kFirstCheck = 15;
inline constexpr uint32_t kNextCheck = 15;
inline constexpr uint32_t kRetryAfterFailure = 37;
inline constexpr uint32_t kDebounce = 3;

// What a feature holds, for reports and tests.
struct FeatureSnapshot {
  ServiceState state = 0;
  ServiceStateSeverity severity = 0;
  std::string detail;
  ServiceState ok_state = 0;
  ServiceStateSeverity ok_severity = 0;
  std::string ok_detail;
  std::optional<std::map<std::string, std::string>> attributes;
  ts::Ts stateStartingTs = 0;
  ts::Ts stateLastTs = 0;
  uint32_t totalReports = 0;
};

// A state change throws the Panic "invalid state" for a state below 2 or above 9 or a severity
// above 3. A request for Ok takes the Ok override while one is set. Only a new state or severity
// is stored (with its detail); every report refreshes the report time and counts.
class Feature {
 public:
  virtual ~Feature() = default;
  // Follows a check-in State from now on (replacing its callback).
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // What a request for Ok stores instead; Uninitialized removes the override. The current state
  // is not touched.
  virtual void OverrideOkState(ServiceState s, ServiceStateSeverity sev,
                               const std::string& detail) = 0;
  // Throws the Panic "blank attributes not allowed" for an empty key.
  virtual void SetAttribute(const std::string& key, const std::string& value) = 0;
  virtual void SetState(ServiceState s) = 0;
  virtual void SetStateExtra(ServiceState s, ServiceStateSeverity sev,
                             const std::string& detail) = 0;
  // Applied only when the current state is `expected`.
  virtual void SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                          const std::string& detail) = 0;
  // Applied only when the current state is not `excluded`.
  virtual void SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity sev,
                             const std::string& detail) = 0;
  virtual FeatureSnapshot snapshot() const = 0;
};

class feature;

class Registry {
 public:
  // The clock stamps every change and gives the loop's start; it must outlive the registry.
  explicit Registry(polytick::TickClock& clock = polytick::realTickClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A feature in state Uninitialized, replacing one of the same name; sets the changed flag.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

  // Publishes the full list whenever something changed, until `ticks` closes. `on_tick`, when
  // set, is called with the start's second once the loop has read its start time, then after
  // each tick has been handled (tests step time with it).
  void SendLoop(const std::string& agent, uint64_t host, ApiClient& api, polytick::TickQueue& ticks,
                const std::function<void(ts::Ts)>& on_tick = {});

  bool changed() const;

 private:
  friend class feature;

  polytick::TickClock& clock_;
  mutable bm::Mutex mu_;
  std::map<std::string, std::shared_ptr<feature>> features_;
  bool changed_ = false;
};

// The process-wide registry (on the real clock), never destroyed.
Registry& processRegistry();
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
void SendLoop(const std::string& agent, uint64_t host, ApiClient& api, polytick::TickQueue& ticks);

// Go's %#v of a list of records, e.g. []api_client.AgentFeature{api_client.AgentFeature{Name:"a",
// ..., Attributes:map[string]string(nil), Ts:0x5}}.
std::string goSyntax(const std::vector<api_client::AgentFeature>& list);

}  // namespace bm::features
