// Test support for the watchdog's tests: a capture of the process log and a "Pcap" state that
// records its calls. Call from the test's thread; the recorders lock.
#pragma once

#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::proto::tcp::sniffer::watchdog::testrig {

// The process log at debug while it lives.
using LogCapture = bm::testkit::LogCapture;

// The "Pcap" state: every status change as one letter, 'O' for Ok and 'E' for Error with an empty
// text; anything else the watchdog must not do shows up as '?'.
class RecordingState final : public checkin::State {
 public:
  void CondOk(bool) override { add('?'); }
  void Error(const std::string& event) override { add(event.empty() ? 'E' : '?'); }
  void Exit() override { add('?'); }
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { add('O'); }
  void Subscribe(checkin::Callback) override { add('?'); }
  void Unfinished(const std::string&) override { add('?'); }
  void Warn(const std::string&) override { add('?'); }
  bool hasExited() const override { return false; }

  std::string calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void add(char c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_ += c;
  }
  mutable std::mutex mu_;
  std::string calls_;
  std::string name_ = "Pcap";
};

}  // namespace bm::proto::tcp::sniffer::watchdog::testrig
