// The process log, captured for a test: LogLines keeps every line written to it, LogCapture makes
// it the process logger's destination for the capture's life. For tests only. Lines may come from
// any thread; install and remove the capture on the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "log/log.h"

namespace bm::testkit {

// Every line written to it, in order, as written (ending with a newline). Any thread.
class LogLines final : public log::Destination {
 public:
  // With `echo_fd` at 0 or above each line is also written to that descriptor (best effort).
  explicit LogLines(int echo_fd = -1) : echo_fd_(echo_fd) {}

  Status writeLine(std::string_view line) override;

  // Every line as written.
  std::vector<std::string> all() const;
  // Every line without its ending newline.
  std::vector<std::string> bareLines() const;
  // Every line, one after the other.
  std::string joined() const;
  // How many lines hold `part`.
  int count(std::string_view part) const;
  // Whether any line holds `part`.
  bool has(std::string_view part) const { return count(part) > 0; }
  // The index of the first line holding `part`, or -1.
  int index(std::string_view part) const;
  // Every line, one after the other, and forgets them.
  std::string take();
  // Forgets every line.
  void clear();
  // Waits until `n` lines hold `part`; false when `deadline` passes first. The deadline only keeps
  // a broken run finite: it is no measure of how long the work may take.
  bool waitFor(std::string_view part, int n,
               std::chrono::milliseconds deadline = std::chrono::seconds(90));

 private:
  int countLocked(std::string_view part) const;

  const int echo_fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Sends the process logger's lines to `lines` at `level`, with the header `flags` (0: no date or
// time, see log::LineWriter); the writer and level it found come back when it is destroyed.
class LogCapture {
 public:
  explicit LogCapture(int level = log::DEBUG, unsigned flags = 0);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();

 private:
  std::shared_ptr<log::LineWriter> saved_writer_;
  int saved_level_;
};

}  // namespace bm::testkit
