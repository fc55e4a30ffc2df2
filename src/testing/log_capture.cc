#include "testing/log_capture.h"

#include <unistd.h>

#include <utility>

namespace bm::testkit {

Status LogLines::writeLine(std::string_view line) {
  if (echo_fd_ >= 0) {
    (void)!::write(echo_fd_, line.data(), line.size());  // best effort
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  cv_.notify_all();
  return Ok();
}

std::vector<std::string> LogLines::all() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogLines::bareLines() const {
  std::vector<std::string> out = all();
  for (std::string& l : out) {
    if (!l.empty() && l.back() == '\n') {
      l.pop_back();
    }
  }
  return out;
}

std::string LogLines::joined() const {
  std::string out;
  for (const std::string& l : all()) {
    out += l;
  }
  return out;
}

int LogLines::countLocked(std::string_view part) const {
  int n = 0;
  for (const std::string& l : lines_) {
    n += l.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

int LogLines::count(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  return countLocked(part);
}

int LogLines::index(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(part) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string LogLines::take() {
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken = std::exchange(lines_, {});
  }
  std::string out;
  for (const std::string& l : taken) {
    out += l;
  }
  return out;
}

void LogLines::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

bool LogLines::waitFor(std::string_view part, int n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return countLocked(part) >= n; });
}

LogCapture::LogCapture(int level, unsigned flags)
    : saved_writer_(log::currentWriter()), saved_level_(log::Level()) {
  log::installWriter(std::make_shared<log::LineWriter>(lines, flags));
  log::SetLevel(level);  // after: the source level sets a flag of the current writer
}

LogCapture::~LogCapture() {
  log::SetLevel(saved_level_);  // before: the saved writer keeps the flags it had
  log::installWriter(saved_writer_);
}

}  // namespace bm::testkit
