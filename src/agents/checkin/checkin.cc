#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "core/base/done.h"
#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/ident/ident.h"
#include "core/rtprof/rtprof.h"
#include "core/text/timefmt.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace bm::checkin {

// A warning about a silent task is written at most once in this period.
constexpr Duration kTimeoutWarnEvery = 60 * kSecond;

class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  checkinState(Table& table, std::string name) : table_(table), name_(std::move(name)) {}

  void CondOk(bool flag) override { change(flag ? kOK : kError, ""); }
  void Error(const std::string& event) override { change(kError, event); }
  void Exit() override { change(kExited, ""); }
  std::string Get() const override { return table_.Get(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { change(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard<bm::Mutex> lock(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& event) override { change(kUnfinished, event); }
  void Warn(const std::string& event) override { change(kWarn, event); }
  bool hasExited() const override {
    std::lock_guard<bm::Mutex> lock(mu_);
    return exited_;
  }

  // Ends the watchdog's sleep for good (at Exit, or when the table goes).
  Done& stop() { return stop_; }

  // The silence watchdog's body; runs on its own thread until the state exits.
  void watch(Duration timeout) {
    polytick::TickClock& clock = table_.clock();
    Duration sleep = timeout;
    std::unique_lock<bm::Mutex> lock(mu_);
    while (true) {
      lock.unlock();
      const bool slept = clock.sleepUntil(clock.steadyNow() + sleep, stop_);
      lock.lock();
      if (exited_ || !slept) {
        return;
      }
      const Duration silence = clock.steadyNow() - *last_change_;
      if (silence < timeout) {
        sleep = timeout - silence;
        timed_out_ = false;
        continue;
      }
      if (!timed_out_) {
        const std::string effective = table_.Update(name_, kTimeout, "");
        if (cb_) {
          cb_(effective);
        }
        const SteadyTime now = clock.steadyNow();
        if (!last_warning_ || now - *last_warning_ >= kTimeoutWarnEvery) {
          log::Warnln("checkin timeout for", name_);
          last_warning_ = now;
        }
        timed_out_ = true;
      }
      sleep = timeout;
    }
  }

  void startWatching() {
    std::lock_guard<bm::Mutex> lock(mu_);
    last_change_ = table_.clock().steadyNow();
  }

 private:
  void change(std::string_view status, const std::string& event) {
    std::lock_guard<bm::Mutex> lock(mu_);
    if (exited_) {
      throw Panic("checkin " + std::string(status) + " for exited " + name_);
    }
    const std::string effective = table_.Update(name_, status, event);
    if (last_change_) {
      last_change_ = table_.clock().steadyNow();
      timed_out_ = false;  // a report ends the silence: the next one is marked again
    }
    if (status == kExited) {
      exited_ = true;
      stop_.close();
    }
    if (cb_) {
      cb_(effective);
    }
  }

  Table& table_;
  const std::string name_;
  mutable bm::Mutex mu_;
  std::optional<SteadyTime> last_change_;  // set only while a watchdog runs
  std::optional<SteadyTime> last_warning_;
  bool timed_out_ = false;  // the current silence has been marked
  Callback cb_;
  bool exited_ = false;
  Done stop_;
};

std::string shaOf(std::string_view build_line) {
  const size_t blank = build_line.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) {
    return "";
  }
  return std::string(build_line.substr(blank + 1));
}

Table::Table(polytick::TickClock& clock) : clock_(clock) {}

Table::~Table() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<bm::Mutex> lock(watch_mu_);
    closing_ = true;
    for (auto& s : watched_) {
      s->stop().close();
    }
    threads.swap(watchdogs_);
  }
  for (auto& t : threads) {
    t.join();
  }
}

void Table::Setup(const std::string& agent, const std::string& version,
                  const std::string& build_line, api_client::Client* client) {
  std::lock_guard<bm::Mutex> lock(mu_);
  status_.Pid = static_cast<int64_t>(::getpid());
  status_.Version = version;
  status_.Started = ts::Now(clock_);
  status_.Sha = shaOf(build_line);
  agent_ = agent;
  client_ = client;
}

std::string Table::Update(const std::string& task, std::string_view status,
                          const std::string& event) {
  std::lock_guard<bm::Mutex> lock(mu_);
  std::string effective(status);
  if (status == kExited) {
    auto it = tasks_.find(task);
    const std::string previous = it == tasks_.end() ? "" : it->second.Status;
    if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
      effective = kExitedOK;
    } else if (previous == kWarn || previous == kExitedWarn) {
      effective = kExitedWarn;
    } else {
      effective = kExited;
    }
  }
  tasks_[task] = api_client::AgentTaskStatus{task, effective, event, ts::Now(clock_)};
  return effective;
}

std::string Table::Get(const std::string& task) const {
  std::lock_guard<bm::Mutex> lock(mu_);
  auto it = tasks_.find(task);
  return it == tasks_.end() ? "" : it->second.Status;
}

std::shared_ptr<State> Table::StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<checkinState>(*this, name);
  (void)Update(name, kStarted, "");  // a new state always starts as "Started"
  if (timeout > Duration::zero()) {
    state->startWatching();
    startWatchdog(state, timeout);
  }
  return state;
}

void Table::startWatchdog(std::shared_ptr<checkinState> state, Duration timeout) {
  std::lock_guard<bm::Mutex> lock(watch_mu_);
  if (closing_) {
    return;
  }
  watched_.push_back(state);
  rtprof::noteThreadCreate();
  watchdogs_.emplace_back([state, timeout] { state->watch(timeout); });
}

api_client::AgentStatus Table::snapshotLocked() const {
  api_client::AgentStatus out = status_;
  out.Ts = ts::Now(clock_);
  std::vector<api_client::AgentTaskStatus> tasks;
  tasks.reserve(tasks_.size());
  for (const auto& [name, entry] : tasks_) {
    tasks.push_back(entry);
  }
  out.Tasks = std::move(tasks);  // a made list: an empty table is written []
  return out;
}

api_client::AgentStatus Table::snapshot() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return snapshotLocked();
}

void Table::Send(uint64_t host) {
  api_client::AgentStatus status;
  std::string agent;
  api_client::Client* client = nullptr;
  {
    std::lock_guard<bm::Mutex> lock(mu_);
    status_.Ts = ts::Now(clock_);
    status = snapshotLocked();
    status.Ts = status_.Ts;
    agent = agent_;
    client = client_;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", Error("no API client"));
    return;
  }
  const api_client::CallResult r = client->Agents.CheckIn(host, agent, status);
  if (!r.status) {
    log::Warnln("checkin failed:", r.status.error());
  } else if (r.response && r.response->StatusCode != 200) {
    // Only 2xx answers other than 200 get here: the client makes anything above 299 an error.
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Println("checkin OK");
  }
}

void Table::SendLoop(const std::string& token, uint64_t host, polytick::TickQueue& ticks,
                     const std::function<void(ts::Ts)>& on_tick) {
  const auto salt = static_cast<uint32_t>(ident::IDFromString(token + ":" + std::to_string(host)));
  ts::Ts next = 0;
  while (std::optional<Time> tick = ticks.recv()) {
    const auto t = static_cast<ts::Ts>(tick->unixSeconds());
    if (next == 0 || t >= next) {
      Send(host);
      // The next whole minute: a time that is not exactly on a minute, even by a fraction of a
      // second, goes to the following one, so a check-in at second :00 is not followed by
      // another in the same minute.
      const Time now = clock_.now();
      const Time whole = now.truncate(kMinute);
      const auto d = static_cast<ts::Ts>((whole == now ? whole : whole.add(kMinute)).unixSeconds());
      next = ts::RandomlyWithinNext(d, 60, {salt});
      log::Debugln("\tCheckin done! Go again at", text::TimeString(ts::Time(next), false));
    }
    if (on_tick) {
      on_tick(t);
    }
  }
}

Table& processTable() {
  static Table* table = new Table();  // never destroyed: tasks may report until _exit
  return *table;
}

void Setup(const std::string& agent, const std::string& version, const std::string& build_line,
           api_client::Client* client) {
  processTable().Setup(agent, version, build_line, client);
}
std::string Update(const std::string& task, std::string_view status, const std::string& event) {
  return processTable().Update(task, status, event);
}
void Send(uint64_t host) { processTable().Send(host); }
void SendLoop(const std::string& token, uint64_t host, polytick::TickQueue& ticks) {
  processTable().SendLoop(token, host, ticks);
}
std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout) {
  return processTable().StartWithTimeout(name, timeout);
}
std::shared_ptr<State> Start(const std::string& name) { return processTable().Start(name); }

namespace {

// One info event with a fresh id. The id comes first: without one nothing is sent.
struct EventOutcome {
  Status status;
  bool no_id = false;
};
EventOutcome sendEvent(api_client::Client* client, uint64_t host, const std::string& type,
                       const std::string& message, const Clock& clock) {
  Result<std::string> id = uuid::Rand();
  if (!id) {
    return {Err(id.error()), true};
  }
  if (client == nullptr) {
    return {Err("no API client")};
  }
  api_client::Event ev;
  ev.Start = ts::Now(clock);
  ev.UUID = std::move(*id);
  ev.Host = host;
  ev.Type = type;
  ev.Level = "info";
  ev.Message = message;
  return {client->Events.Create(ev).status};
}

}  // namespace

void SendStartupEvent(api_client::Client* client, uint64_t host, const std::string& name,
                      const std::string& version, const Clock& clock) {
  const EventOutcome r =
      sendEvent(client, host, "Agent Startup", name + " starting version " + version, clock);
  if (r.status) {
    log::Println("sent agent startup event to API");
  } else if (r.no_id) {
    log::Println("could not send agent startup event to API:", r.status.error());
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client* client, uint64_t host, const std::string& message,
                       const Clock& clock) {
  log::Println("sending shutdown event");
  const EventOutcome r = sendEvent(client, host, "Agent Shutdown", message, clock);
  if (!r.status) {
    log::Println("could not send shutdown event:", r.status.error());
  }
}

}  // namespace bm::checkin
