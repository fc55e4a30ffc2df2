#include "log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <vector>

#include "core/base/mutex.h"
#include "core/base/process.h"
#include "core/text/timefmt.h"
#include "log/syslog.h"

namespace bm::log {

namespace {

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

class FdDestination final : public Destination {
 public:
  explicit FdDestination(int fd) : fd_(fd) {}
  Status writeLine(std::string_view line) override {
    if (!writeAll(fd_, line)) {
      return Err("write: " + errnoText(errno));
    }
    return Ok();
  }

 private:
  int fd_;
};

class FileDestination final : public Destination {
 public:
  explicit FileDestination(std::unique_ptr<logfile::LogFileWriter> file) : file_(std::move(file)) {}
  Status writeLine(std::string_view line) override {
    if (auto n = file_->Write(line); !n) {
      return Err(n.error());
    }
    return Ok();
  }

 private:
  std::unique_ptr<logfile::LogFileWriter> file_;
};

class SyslogDestination final : public Destination {
 public:
  explicit SyslogDestination(std::unique_ptr<SyslogWriter> w) : w_(std::move(w)) {}
  Status writeLine(std::string_view line) override { return w_->write(line); }

 private:
  std::unique_ptr<SyslogWriter> w_;
};

// The process-wide writer state. Never destroyed: threads may log while the process ends, and
// every writer ever installed stays alive, so a line in flight never meets a freed writer.
struct WriterState {
  bm::Mutex mu;  // serialises installing writers and changes of the level
  std::vector<std::shared_ptr<LineWriter>> installed;
  std::atomic<LineWriter*> current{nullptr};

  WriterState() {
    installed.push_back(std::make_shared<LineWriter>(fdDestination(STDERR_FILENO),
                                                     LineWriter::kDate | LineWriter::kTime));
    current.store(installed.back().get(), std::memory_order_release);
  }
};

WriterState& writerState() {
  static WriterState* state = new WriterState();
  return *state;
}

void install(std::shared_ptr<LineWriter> w) {
  WriterState& s = writerState();
  std::lock_guard lock(s.mu);
  s.installed.push_back(std::move(w));
  s.current.store(s.installed.back().get(), std::memory_order_release);
}

// The process id, read once per process: a forked child reads its own again.
std::atomic<int> cached_pid{0};

void forgetPid() { cached_pid.store(0, std::memory_order_relaxed); }

int processId() {
  int pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = [] {
      return ::pthread_atfork(nullptr, nullptr, forgetPid) == 0;
    }();
    (void)registered;
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::string_view baseName(const char* path) {
  std::string_view p = path;
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) {
    p.remove_prefix(slash + 1);
  }
  return p;
}

}  // namespace

namespace detail {

std::atomic<int> current_level{INFO};

void emit(int level, std::string_view text, const bm::SourceLocation& where) {
  std::string_view name =
      level >= DISABLED && level <= SOURCE ? kNames[level] : std::string_view("?");
  fmt::basic_memory_buffer<char, 64> prefix;
  if (Level() < INFO) {
    fmt::format_to(std::back_inserter(prefix), "[{}] ", name);
  } else {
    fmt::format_to(std::back_inserter(prefix), "[{}] pid[{}] ", name, processId());
  }
  // A failed write is ignored: there is nowhere better to report it.
  (void)writerState()
      .current.load(std::memory_order_acquire)
      ->output({prefix.data(), prefix.size()}, text, where);
}

void fatalExit() { exitNow(1); }

void raisePanic(std::string_view text) { throw bm::Panic(std::string(text)); }

}  // namespace detail

std::string LevelName(int level) {
  if (level >= DISABLED && level <= SOURCE) {
    return std::string(kNames[level]);
  }
  return std::to_string(level);
}

void SetLevel(int level) {
  if (level < DISABLED) {
    level = DISABLED;
  }
  if (level > SOURCE) {
    level = SOURCE;
  }
  WriterState& s = writerState();
  std::lock_guard lock(s.mu);
  LineWriter* w = s.current.load(std::memory_order_acquire);
  if (level == SOURCE) {
    w->setFlags(w->flags() | LineWriter::kShortFile);
    level = DEBUG;
  } else {
    w->setFlags(w->flags() & ~LineWriter::kShortFile);
  }
  detail::current_level.store(level, std::memory_order_relaxed);
}

std::shared_ptr<Destination> fdDestination(int fd) { return std::make_shared<FdDestination>(fd); }

std::shared_ptr<Destination> fileDestination(std::unique_ptr<logfile::LogFileWriter> file) {
  return std::make_shared<FileDestination>(std::move(file));
}

LineWriter::LineWriter(std::shared_ptr<Destination> dest, unsigned flags, const Clock& clock)
    : dest_(std::move(dest)), flags_(flags), clock_(clock) {}

Status LineWriter::output(std::string_view prefix, std::string_view text,
                          const bm::SourceLocation& where) {
  unsigned flags = this->flags();
  fmt::memory_buffer line;
  if ((flags & (kDate | kTime)) != 0) {
    // "2006/01/02 15:04:05 ": the date is the first 11 bytes, the time the next 9.
    std::string stamp = text::LogTimeHeader(clock_.now());
    std::string_view header = stamp;
    if ((flags & kDate) == 0) {
      header.remove_prefix(11);
    } else if ((flags & kTime) == 0) {
      header = header.substr(0, 11);
    }
    line.append(header);
  }
  if ((flags & kShortFile) != 0) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", baseName(where.file_name()), where.line());
  }
  line.append(prefix);
  line.append(text);
  if (text.empty() || text.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard lock(mu_);
  return dest_->writeLine({line.data(), line.size()});
}

Status UseLogfile(const std::string& path, logfile::Options opts) {
  auto file = logfile::LogFileWriter::New(path, opts);
  if (!file) {
    return Err(file.error());
  }
  UseDestination(fileDestination(std::move(*file)));
  return Ok();
}

Status UseSyslog(const std::string& tag, const std::string& socket_path) {
  auto w = SyslogWriter::dial(kSyslogFacilityUser | kSyslogSeverityInfo, tag, socket_path);
  if (!w) {
    return Err(w.error());
  }
  unsigned flags = currentWriter()->flags() & ~(LineWriter::kDate | LineWriter::kTime);
  install(std::make_shared<LineWriter>(std::make_shared<SyslogDestination>(std::move(*w)), flags));
  return Ok();
}

void UseDestination(std::shared_ptr<Destination> dest) {
  install(std::make_shared<LineWriter>(std::move(dest), currentWriter()->flags()));
}

void installWriter(std::shared_ptr<LineWriter> writer) { install(std::move(writer)); }

std::shared_ptr<LineWriter> currentWriter() {
  WriterState& s = writerState();
  std::lock_guard lock(s.mu);
  return s.installed.back();
}

void Logger::write(int level, std::string_view text, const bm::SourceLocation& where) const {
  if (plain_ != nullptr) {
    (void)plain_->output({}, text, where);  // a failed write has nowhere better to go
  } else if (Enabled(level)) {
    // The Panic forms are gated at ERROR and named FATAL.
    detail::emit(level == ERROR ? FATAL : level, text, where);
  }
}

Logger plainLogger() { return Logger(currentWriter()); }

}  // namespace bm::log
