// Test support for the watchdog's tests: a capture of the process log and a "Pcap" state that
// records its calls. Call from the test's thread; the recorders lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer::watchdog::testrig {

// Every log line written while it is installed.
class LogLines final : public log::Destination {
 public:
  Status writeLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int count(std::string_view part) const {
    int n = 0;
    for (const std::string& l : all()) {
      n += l.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The index of the first line holding `part`, or -1.
  int index(std::string_view part) const {
    std::vector<std::string> lines = all();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : saved_writer_(log::currentWriter()), saved_level_(log::Level()) {
    log::UseDestination(lines);
    log::SetLevel(log::DEBUG);
  }
  ~LogCapture() {
    log::SetLevel(saved_level_);
    log::installWriter(saved_writer_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();

 private:
  std::shared_ptr<log::LineWriter> saved_writer_;
  int saved_level_;
};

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
