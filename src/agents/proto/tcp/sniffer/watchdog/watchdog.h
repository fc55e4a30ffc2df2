// The network watchdog: once a minute it recomputes the server's resolved bindings on the capture
// devices and compares them with those it started with, takes back the traffic flags that the
// dispatch sets for client and server payload, and reports the capture's health as the check-in
// item "Pcap". When the bindings change, stay unresolvable for 15 checks in a row, or no traffic
// is seen for 61 checks in a row, it says why, breaks every capture loop so that the agent shuts
// down in order, and ends the process with exit code 0 twenty seconds later if it is still running;
// the supervisor starts the agent again. When its quit signal closes (the agent is shutting down)
// it breaks the captures and ends the process ten seconds later if nothing else has.
//
// Threads: Watchdog runs on a task of its own and, in the agent, never returns. It stays in the
// host's network namespace: host names are resolved there, and the per-device look-ups run on a
// thread inside the joined namespace (DenormalizeBindings does that). The traffic flags are shared
// with the capture threads (exchanged there, compare-and-swapped here); the captures are broken
// through the sniffer registry, on a task of its own. The exit timer runs on its own thread.
//
// Lifetime: the quit signal and the "Pcap" state must outlive the watchdog (the frame keeps both
// for the life of the process).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/proto/pcap/devices/devices.h"
#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "core/base/done.h"
#include "core/base/process.h"
#include "core/base/time.h"

namespace bm::proto::tcp::sniffer::watchdog {

// The capture devices to look at: `devices`, or the default devices sorted when it is empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

// The fingerprint of the resolved bindings: for every device of getDeviceList(devices), in order,
// whose resolved bindings are not empty, the device name, "-", then every resolved binding's
// address text followed by "-". Empty when `bindings` cannot be parsed or resolved. Host names
// are resolved through sources.resolver on the calling thread; may block on DNS.
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool supportIPv6,
                                   const pcap::devices::Sources& sources = {});

// Whether client and server payload both passed since the last call: responseSeen is taken back
// from 1 to 0 and, only when that succeeded, requestSeen too. A stretch with server payload alone
// clears responseSeen; one with client payload alone leaves requestSeen set.
bool takeTrafficSeen();

using FingerprintFn = std::function<std::string(const std::vector<std::string>& devices,
                                                const std::string& bindings, bool supportIPv6)>;

// What the watchdog uses; the defaults are the agent's. Tests shorten the times, script the
// fingerprint and the traffic, record the breaks and the exit, and end the watchdog through
// `stop`.
struct WatchdogOptions {
  Duration period = kMinute;                // between checks; the first check one period in
  Duration quit_exit_delay = 10 * kSecond;  // from the quit signal to the forced exit
  Duration exit_delay = 20 * kSecond;       // from a message to the forced exit
  std::function<void(int code)> exit = [](int code) { exitNow(code); };
  FingerprintFn fingerprint = [](const std::vector<std::string>& devices,
                                 const std::string& bindings, bool supportIPv6) {
    return computeCurrentBindings(devices, bindings, supportIPv6);
  };
  std::function<bool()> traffic_seen = takeTrafficSeen;
  std::function<void()> break_loops = capture::nukeAllSniffers;
  // Where the watchdog otherwise waits without end, it returns once this is requested; the
  // agent never requests it. A pending exit timer is cancelled then.
  std::stop_token stop;
};

// Watches until the process ends. `devices` is the capture-device option as a one-item list, or
// empty for the default devices; `bindings` the binding text as given (it may name a container);
// `quit` the frame's watchdog quit signal; `pcapState` the "Pcap" check-in state (only Ok and
// Error are used); `noTraffic` is called once after 61 idle checks, before the captures are
// broken. A failure inside (a look-up, the callback or a task start that throws) ends the process
// with exit code 0 at once when an exit is already armed; otherwise the watchdog ends (with a
// debug line naming the failure) and the agent runs on unwatched.
void Watchdog(const std::vector<std::string>& devices, const std::string& bindings,
              bool supportIPv6, Done& quit, std::shared_ptr<checkin::State> pcapState,
              std::function<void()> noTraffic, WatchdogOptions options = {});

}  // namespace bm::proto::tcp::sniffer::watchdog
