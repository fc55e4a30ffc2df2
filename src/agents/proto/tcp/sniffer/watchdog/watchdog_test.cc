#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog_test_rig.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::watchdog {
namespace {

using namespace std::chrono_literals;
using testrig::LogCapture;
using testrig::RecordingState;

constexpr std::string_view kBinding = "127.0.0.1:6379";
const std::string kRef = "any-127.0.0.1:6379-";
const std::string kMoved = "any-10.0.0.9:6379-";
const std::string kThrow = "!throw";  // a fingerprint look-up that throws

std::vector<std::string> repeat(const std::string& s, int n) {
  return std::vector<std::string>(n, s);
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Quit { kNever, kAtStart, kAfterMessage };

struct Case {
  const char* name = "";
  // The fingerprint at the start, then one per check; a check past the end throws, which ends
  // the watchdog (nothing is armed then), so every case ends on its own.
  std::vector<std::string> fingerprints = {};
  std::string traffic = {};  // one answer per check: '1' seen, '0' idle
  Quit quit = Quit::kNever;
  bool callbackThrows = false;
  // Expected.
  std::string pcap = {};                    // the state's calls
  std::optional<std::string> warning = {};  // the one warning line's text, or none
  int callbacks = 0;
  int breaks = 0;
  std::optional<int> exit = {};           // the exit function's code, called once, or never
  std::vector<std::string> debug = {};    // lines that must be written
  std::vector<std::string> noDebug = {};  // lines that must not be written
};

std::string idle(int n) { return std::string(n, '0'); }

std::string changed(const std::string& from, const std::string& to) {
  return "Bindings ([any]/127.0.0.1:6379/false) changed from {" + from + "} to {" + to + "}";
}

TEST(WatchdogTest, ScriptedChecks) {
  const std::string inactivity = "No sniffer activity in 61 minutes, forcing agent exit";
  const Case cases[] = {
      {.name = "traffic at every check",
       .fingerprints = repeat(kRef, 6),
       .traffic = "11111",
       .pcap = "OOOOO",
       .noDebug = {"inactivityMinutes"}},
      {.name = "no traffic",
       .fingerprints = repeat(kRef, 62),
       .traffic = idle(61),
       .pcap = std::string(60, 'E'),
       .warning = inactivity,
       .callbacks = 1,
       .breaks = 1,
       .exit = 0,
       .debug = {"Network watchdog inactivityMinutes = 1\n", "inactivityMinutes = 60\n"},
       .noDebug = {"inactivityMinutes = 61", "BreakLoop worked"}},
      {.name = "idle checks then traffic start the count again",
       .fingerprints = repeat(kRef, 7),
       .traffic = "001000",
       .pcap = "EOEE",
       .debug = {"inactivityMinutes = 3\n"},
       .noDebug = {"inactivityMinutes = 4"}},
      {.name = "an idle check between two with traffic only counts",
       .fingerprints = repeat(kRef, 4),
       .traffic = "101",
       .pcap = "OO"},
      {.name = "unresolvable at start, resolved from the third check: the reference",
       .fingerprints = repeat("", 3) + repeat(kRef, 3) + repeat(kMoved, 1),
       .traffic = "111111",
       .pcap = "OOOOOO",
       .warning = changed(kRef, kMoved),
       .breaks = 1,
       .exit = 0},
      {.name = "15th unresolved check in a row",
       .fingerprints = repeat(kRef, 1) + repeat("", 15),
       .traffic = std::string(15, '1'),
       .pcap = std::string(15, 'O'),
       .warning = changed(kRef, "unresolvable"),
       .breaks = 1,
       .exit = 0},
      {.name = "14th unresolved check in a row",
       .fingerprints = repeat(kRef, 1) + repeat("", 14),
       .traffic = std::string(14, '1'),
       .pcap = std::string(14, 'O')},
      {.name = "a resolved check starts the unresolved count again",
       .fingerprints = repeat(kRef, 1) + repeat("", 14) + repeat(kRef, 1) + repeat("", 14),
       .traffic = std::string(29, '1'),
       .pcap = std::string(29, 'O')},
      {.name = "unresolvable throughout",
       .fingerprints = repeat("", 16),
       .traffic = std::string(15, '1'),
       .pcap = std::string(15, 'O'),
       .warning = "Could not resolve bindings",
       .breaks = 1,
       .exit = 0},
      {.name = "unresolvable for 14 checks",
       .fingerprints = repeat("", 15),
       .traffic = std::string(14, '1'),
       .pcap = std::string(14, 'O')},
      {.name = "a change at the first check that sees it",
       .fingerprints = repeat(kRef, 2) + repeat(kMoved, 1),
       .traffic = "11",
       .pcap = "OO",
       .warning = changed(kRef, kMoved),
       .breaks = 1,
       .exit = 0},
      {.name = "inactivity wins over a change in the same check",
       .fingerprints = repeat(kRef, 61) + repeat(kMoved, 1),
       .traffic = idle(61),
       .pcap = std::string(60, 'E'),
       .warning = inactivity,
       .callbacks = 1,
       .breaks = 1,
       .exit = 0},
      {.name = "quit signal",
       .fingerprints = repeat(kRef, 1),
       .quit = Quit::kAtStart,
       .breaks = 1,
       .exit = 0,
       .debug = {"Network watchdog started\n", "Network watchdog was asked to quit\n"},
       .noDebug = {"BreakLoop worked"}},
      {.name = "a message, then the quit signal",
       .fingerprints = repeat(kRef, 1) + repeat(kMoved, 1),
       .traffic = "1",
       .quit = Quit::kAfterMessage,
       .pcap = "O",
       .warning = changed(kRef, kMoved),
       .breaks = 1,
       .debug = {"BreakLoop worked\n"},
       .noDebug = {"asked to quit"}},
      {.name = "a throwing callback after the exit is armed",
       .fingerprints = repeat(kRef, 62),
       .traffic = idle(61),
       .callbackThrows = true,
       .pcap = std::string(60, 'E'),
       .warning = inactivity,
       .callbacks = 1,
       .exit = 0},
      {.name = "a throwing look-up before anything is armed",
       .fingerprints = repeat(kRef, 2) + repeat(kThrow, 1) + repeat(kMoved, 1),
       .traffic = "1",
       .pcap = "O",
       .debug = {"Network watchdog ended: lookup failed\n"}},
      {.name = "a throwing look-up at the start",
       .fingerprints = repeat(kThrow, 1),
       .noDebug = {"Network watchdog started"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Done quit;
    auto state = std::make_shared<RecordingState>();
    std::mutex mu;
    size_t checks = 0;  // fingerprint calls
    size_t probes = 0;
    std::vector<int> exits;
    std::atomic<int> callbacks{0};
    std::atomic<int> breaks{0};
    std::atomic<bool> returned{false};
    // Which delay is armed shows by which exit comes: the other is never reached.
    const bool quitDelayShort = c.quit == Quit::kAtStart;
    const bool exitDelayShort = c.quit == Quit::kNever && !c.callbackThrows;

    WatchdogOptions o;
    o.period = 2ms;
    o.quit_exit_delay = quitDelayShort ? Duration(5ms) : kHour;
    o.exit_delay = exitDelayShort ? Duration(5ms) : kHour;
    o.exit = [&](int code) {
      std::lock_guard<std::mutex> lock(mu);
      exits.push_back(code);
    };
    o.fingerprint = [&](const std::vector<std::string>& devices, const std::string& bindings,
                        bool v6) {
      EXPECT_TRUE(devices.empty());
      EXPECT_EQ(bindings, kBinding);
      EXPECT_FALSE(v6);
      std::lock_guard<std::mutex> lock(mu);
      size_t i = checks++;
      if (i >= c.fingerprints.size() || c.fingerprints[i] == kThrow) {
        throw std::runtime_error("lookup failed");
      }
      return c.fingerprints[i];
    };
    o.traffic_seen = [&] {
      std::lock_guard<std::mutex> lock(mu);
      size_t i = probes++;
      EXPECT_LT(i, c.traffic.size()) << "more checks than scripted";
      return i < c.traffic.size() && c.traffic[i] == '1';
    };
    o.break_loops = [&] { ++breaks; };
    if (c.quit == Quit::kAtStart) {
      quit.close();
    }

    std::jthread task([&](std::stop_token stop) {
      o.stop = std::move(stop);
      Watchdog(
          {}, std::string(kBinding), false, quit, state,
          [&] {
            ++callbacks;
            if (c.callbackThrows) {
              throw std::runtime_error("no event");
            }
          },
          o);
      returned = true;
    });

    auto exitCount = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return exits.size();
    };
    if (c.quit == Quit::kAfterMessage) {
      ASSERT_TRUE(bm::testkit::waitFor([&] { return breaks > 0; }, 10s));
      EXPECT_EQ(log.lines->count("BreakLoop worked"), 0);
      quit.close();
      ASSERT_TRUE(
          bm::testkit::waitFor([&] { return log.lines->count("BreakLoop worked") > 0; }, 10s));
    } else if (c.exit && exitDelayShort) {
      ASSERT_TRUE(bm::testkit::waitFor([&] { return exitCount() > 0; }, 10s));
    } else if (c.exit) {
      ASSERT_TRUE(bm::testkit::waitFor([&] { return exitCount() > 0 || returned; }, 10s));
    } else {
      ASSERT_TRUE(bm::testkit::waitFor([&] { return returned.load(); }, 10s));
    }
    // Nothing more may happen once the case has played out: give a late tick the chance.
    std::this_thread::sleep_for(20ms);
    task.request_stop();
    task.join();

    EXPECT_EQ(state->calls(), c.pcap);
    EXPECT_EQ(callbacks, c.callbacks);
    EXPECT_EQ(breaks, c.breaks);
    if (c.exit) {
      EXPECT_EQ(exits, std::vector<int>{*c.exit});
    } else {
      EXPECT_TRUE(exits.empty());
    }
    // No check after a message, the quit signal or a failure.
    EXPECT_EQ(probes, c.traffic.size());
    int warnings = log.lines->count("[WARN]");
    if (c.warning) {
      EXPECT_EQ(warnings, 1);
      int at = log.lines->index("[WARN]");
      ASSERT_GE(at, 0);
      const std::string line = log.lines->all()[at];
      EXPECT_TRUE(line.ends_with("] " + *c.warning + "\n")) << line;
    } else {
      EXPECT_EQ(warnings, 0) << testing::PrintToString(log.lines->all());
    }
    if (c.quit == Quit::kAfterMessage) {
      EXPECT_LT(log.lines->index("[WARN]"), log.lines->index("BreakLoop worked"));
    }
    for (const std::string& d : c.debug) {
      EXPECT_EQ(log.lines->count(d), 1) << d;
    }
    for (const std::string& d : c.noDebug) {
      EXPECT_EQ(log.lines->count(d), 0) << d;
    }
  }
}

// The traffic flags as the dispatch leaves them, and what one probe answers and leaves behind.
TEST(WatchdogTest, TrafficProbeTakesBothFlagsBack) {
  struct Row {
    uint64_t request, response;
    bool seen;
    uint64_t requestAfter, responseAfter;
  };
  const Row rows[] = {
      {1, 1, true, 0, 0},   // both directions
      {1, 0, false, 1, 0},  // client payload alone: kept for the next check
      {0, 1, false, 0, 0},  // server payload alone: taken
      {0, 0, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "request " << r.request << " response " << r.response);
    requestSeen = r.request;
    responseSeen = r.response;
    EXPECT_EQ(takeTrafficSeen(), r.seen);
    EXPECT_EQ(requestSeen.load(), r.requestAfter);
    EXPECT_EQ(responseSeen.load(), r.responseAfter);
  }
  // Client payload in one stretch and server payload in the next: seen at the second check.
  requestSeen = 1;
  responseSeen = 0;
  EXPECT_FALSE(takeTrafficSeen());
  responseSeen = 1;
  EXPECT_TRUE(takeTrafficSeen());
  EXPECT_EQ(requestSeen.load() + responseSeen.load(), 0u);
}

class FakeAddresses final : public pcap::devices::AddressSource {
 public:
  explicit FakeAddresses(std::vector<pcap::devices::NetInterface> itfs) : itfs_(std::move(itfs)) {}
  Result<std::vector<pcap::devices::NetInterface>> Interfaces() const override { return itfs_; }

 private:
  std::vector<pcap::devices::NetInterface> itfs_;
};

TEST(WatchdogTest, Fingerprint) {
  using pcap::devices::kFlagLoopback;
  using pcap::devices::kFlagUp;
  const FakeAddresses host({
      {"lo", kFlagUp | kFlagLoopback, {"127.0.0.1/8", "::1/128"}, std::nullopt},
      {"eth0", kFlagUp, {"10.0.0.5/24", "fe80::1/64"}, std::nullopt},
      {"eth1", kFlagUp, {}, std::nullopt},
  });
  pcap::devices::Sources s;
  s.addrs = &host;
  s.resolver = [](const std::string& name) -> Result<std::vector<xnet::IP>> {
    if (name == "redis.local") {
      return std::vector<xnet::IP>{xnet::IP::v4(10, 0, 0, 5)};
    }
    return Err("lookup " + name + ": no such host");
  };
  s.pcap = [] { return Result<std::vector<pcap::Interface>>(std::vector<pcap::Interface>{}); };

  struct Row {
    std::vector<std::string> devices;
    std::string bindings;
    bool v6;
    std::string want;
  };
  const Row rows[] = {
      {{}, "127.0.0.1:6379", false, "any-127.0.0.1:6379-"},
      {{}, "0.0.0.0:6379", false, "any-10.0.0.5:6379-127.0.0.1:6379-"},
      {{}, "[::]:6379", true, "any-10.0.0.5:6379-127.0.0.1:6379-[::1]:6379-[fe80::1]:6379-"},
      {{"eth0"}, "redis.local:6379,127.0.0.1:6380", false, "eth0-10.0.0.5:6379-127.0.0.1:6380-"},
      {{"eth1"}, "0.0.0.0:6379", false, ""},  // no addresses: nothing to capture there
      {{}, "HN=0123456789ab@(127.0.0.1:6379)", false, "any-127.0.0.1:6379-"},
      {{}, "nowhere.invalid:6379", false, ""},  // cannot be resolved
      {{}, "not a binding", false, ""},
      {{}, "", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bindings);
    EXPECT_EQ(computeCurrentBindings(r.devices, r.bindings, r.v6, s), r.want);
  }
  EXPECT_EQ(getDeviceList({}), std::vector<std::string>{"any"});
  EXPECT_EQ(getDeviceList({"eth0"}), std::vector<std::string>{"eth0"});
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::watchdog
