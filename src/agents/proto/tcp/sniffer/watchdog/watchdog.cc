#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/sys/ps/bindings.h"
#include "core/base/mutex.h"
#include "core/base/select.h"
#include "core/base/task.h"
#include "core/text/sprint.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer::watchdog {
namespace {

// Unresolved checks in a row before the watchdog gives up on the bindings, and idle checks in a
// row before it gives up on the capture.
constexpr int kUnresolvedChecks = 15;
constexpr uint32_t kIdleChecks = 61;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Ends the process with exit code 0 after `delay` unless `stop` is requested first.
std::jthread startExitTimer(Duration delay, std::function<void(int)> exit) {
  return goPlain("netWatchdogExit", [delay, exit = std::move(exit)](std::stop_token stop) {
    bm::Mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<bm::Mutex> lock(mu);
    cv.wait_for(lock, stop, delay, [] { return false; });
    if (!stop.stop_requested()) {
      exit(0);
    }
  });
}

}  // namespace

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) {
    return devices;
  }
  std::vector<std::string> out = pcap::devices::NetworkDevices();
  std::sort(out.begin(), out.end());
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool supportIPv6,
                                   const pcap::devices::Sources& sources) {
  std::optional<sys::ps::Bindings> parsed =
      sys::ps::ParseBindings(bindings, true, sources.resolver);
  if (!parsed) {
    return "";
  }
  // The items alone: the per-device look-ups run inside the joined namespace anyway.
  std::string items;
  for (const std::string& b : parsed->bind()) {
    if (!items.empty()) {
      items += ',';
    }
    items += b;
  }
  std::string out;
  for (const std::string& device : getDeviceList(devices)) {
    pcap::devices::Netdevice d =
        pcap::devices::DenormalizeBindings(items, supportIPv6, true, device, sources);
    if (d.Binds.empty()) {
      continue;
    }
    out += device;
    out += '-';
    for (const pcap::devices::TcpAddr& a : d.Binds) {
      out += a.String();
      out += '-';
    }
  }
  return out;
}

bool takeTrafficSeen() {
  uint64_t one = 1;
  if (!responseSeen.compare_exchange_strong(one, 0)) {
    return false;
  }
  one = 1;
  return requestSeen.compare_exchange_strong(one, 0);
}

void Watchdog(const std::vector<std::string>& devices, const std::string& bindings,
              bool supportIPv6, Done& quit, std::shared_ptr<checkin::State> pcapState,
              std::function<void()> noTraffic, WatchdogOptions options) {
  // Closed when a test asks the watchdog to end; the agent never closes it, so waiting on it is
  // waiting without end.
  Done stopped;
  std::stop_callback on_stop(options.stop, [&stopped] { stopped.close(); });
  bool exitArmed = false;
  // Both live as long as the watchdog, which in the agent is the life of the process.
  std::jthread exitTimer;
  std::jthread breaker;

  // Once armed there are no more checks: only the quit signal, the timer and the process's end.
  auto armExit = [&](Duration delay) {
    exitArmed = true;
    exitTimer = startExitTimer(delay, options.exit);
  };
  auto breakCaptures = [&] {
    breaker = goPlain("nukeAllSniffers", [fn = options.break_loops] { fn(); });
  };

  try {
    std::string reference = options.fingerprint(devices, bindings, supportIPv6);
    int unresolved = 0;
    uint32_t idle = 0;
    log::Debugf("Network watchdog started");

    SteadyTime next = SteadyClock::now() + options.period;
    while (true) {
      int ready = selectReady({&quit, &stopped}, next);
      if (ready == 1) {
        return;
      }
      if (ready == 0) {
        log::Debugf("Network watchdog was asked to quit");
        armExit(options.quit_exit_delay);
        breakCaptures();
        stopped.wait();
        return;
      }

      std::string current = options.fingerprint(devices, bindings, supportIPv6);
      std::optional<std::string> message;
      auto changed = [&](const std::string& to) {
        return fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}",
                           text::ValueText(getDeviceList(devices)), bindings,
                           supportIPv6 ? "true" : "false", reference, to);
      };
      if (!reference.empty()) {
        if (current == reference) {
          unresolved = 0;
        } else if (!current.empty()) {
          message = changed(current);
        } else {
          if (unresolved == kUnresolvedChecks - 1) {
            message = changed("unresolvable");
          }
          ++unresolved;
        }
      } else if (!current.empty()) {
        // The first successful resolution becomes the reference.
        reference = current;
        unresolved = 0;
      } else {
        if (unresolved == kUnresolvedChecks - 1) {
          message = "Could not resolve bindings";
        }
        ++unresolved;
      }

      bool inactive = false;
      if (options.traffic_seen()) {
        pcapState->Ok();
        idle = 0;
      } else {
        if (idle > 0) {
          pcapState->Error("");
        }
        ++idle;
        if (idle < kIdleChecks) {
          log::Debugln("Network watchdog inactivityMinutes =", idle);
        } else {
          message = fmt::format("No sniffer activity in {} minutes, forcing agent exit", idle);
          inactive = true;
        }
      }

      if (!message) {
        // Like a ticker: checks keep their phase, and those missed while a check ran (a slow
        // look-up) collapse into one that comes at once.
        SteadyTime now = SteadyClock::now();
        next += options.period;
        if (next <= now && options.period > Duration::zero()) {
          next += (now - next) / options.period * options.period;
        }
        continue;
      }

      log::Warn(*message);
      armExit(options.exit_delay);
      if (inactive) {
        noTraffic();
      }
      breakCaptures();
      if (selectReady({&quit, &stopped}) == 1) {
        return;
      }
      log::Debugf("BreakLoop worked");
      stopped.wait();
      return;
    }
  } catch (...) {
    if (exitArmed) {
      options.exit(0);
      return;
    }
    log::Debugf("Network watchdog ended: {}", describe(std::current_exception()));
  }
}

}  // namespace bm::proto::tcp::sniffer::watchdog
