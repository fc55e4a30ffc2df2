#include "agents/prof/prof.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if BM_PROF_HEAP
#include <gperftools/heap-profiler.h>
#endif

#include "core/base/mutex.h"
#include "core/rtprof/rtprof.h"
#include "core/text/duration.h"
#include "core/text/errno.h"
#include "log/log.h"

namespace bm::prof {
namespace {

// The blocking-event rate (ns) and the lock-contention fraction while "block" or "mutex" runs.
constexpr int64_t kBlockRate = 10;
constexpr int64_t kMutexFraction = 10;

bool knownType(std::string_view t) {
  return t == "cpu" || t == "heap" || t == "block" || t == "mutex" || t == "threadcreate" ||
         t == "goroutine";
}

// Waits one interval or until a stop is requested; false when stopped.
bool sleepFor(const std::stop_token& stop, Duration d) {
  bm::Mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });  // only a stop or the time-out ends it
  return !stop.stop_requested();
}

Result<std::string> readAll(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Err(text::SyscallError("fstat", errno));
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Err(text::SyscallError("pread", errno));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// The CPU profiler writing into a memory file, truncated before each start.
class CpuProfile {
 public:
  ~CpuProfile() {
    if (started_) {
      ProfilerStop();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Status start() {
    if (fd_ < 0) {
      fd_ = ::memfd_create("cpu-profile", MFD_CLOEXEC);
      if (fd_ < 0) {
        return Err(text::SyscallError("memfd_create", errno));
      }
    }
    if (::ftruncate(fd_, 0) != 0) {
      return Err(text::SyscallError("ftruncate", errno));
    }
    if (ProfilingIsEnabledForAllThreads() != 0) {
      return Err("cpu profiling already in use");
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    errno = 0;
    if (ProfilerStart(path.c_str()) == 0) {
      if (ProfilingIsEnabledForAllThreads() != 0) {
        return Err("cpu profiling already in use");
      }
      return Err(errno != 0 ? text::PathError("open", path, errno) : "cpu profiler did not start");
    }
    started_ = true;
    return Ok();
  }

  // Stops the profiler, which completes the file, and gives its bytes.
  Result<std::string> stop() {
    ProfilerStop();
    started_ = false;
    return readAll(fd_);
  }

  // Stops without reading (a stop of Profile).
  void cancel() {
    if (started_) {
      ProfilerStop();
      started_ = false;
    }
  }

 private:
  int fd_ = -1;
  bool started_ = false;
};

#if BM_PROF_HEAP
// Removes every entry of a directory that holds only files; with `self`, the directory too.
void clearDir(const std::string& path, bool self) {
  if (DIR* dir = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(std::move(n));
      }
    }
    ::closedir(dir);
    std::string file;
    for (const auto& n : names) {
      file.assign(path).append("/").append(n);
      (void)::unlink(file.c_str());  // a file that is already gone is fine
    }
  }
  if (self) {
    (void)::rmdir(path.c_str());  // nothing more to do when it cannot be removed
  }
}

// The heap profiler on for the run of Profile, its own dump files kept in a private directory.
class HeapProfile {
 public:
  ~HeapProfile() {
    if (started_) {
      HeapProfilerStop();
    }
    if (!dir_.empty()) {
      clearDir(dir_, true);
    }
  }

  Status start(const std::string& name) {
    if (IsHeapProfilerRunning() != 0) {
      return Ok();  // switched on by someone else (HEAPPROFILE): left as it is
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string templ = base + "/" + name + "-heap-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      return Err(text::PathError("mkdtemp", templ, errno));
    }
    dir_ = templ;
    const std::string prefix = dir_ + "/" + name;
    HeapProfilerStart(prefix.c_str());
    started_ = true;
    return Ok();
  }

  static std::string snapshot() {
    std::string out;
    if (char* p = GetHeapProfile()) {
      out = p;
      std::free(p);  // NOLINT(cppcoreguidelines-no-malloc): the profiler's buffer
    }
    return out;
  }

  // Deletes the dumps the profiler wrote by itself since the last call.
  void dropDumps() {
    if (!dir_.empty()) {
      clearDir(dir_, false);
    }
  }

 private:
  std::string dir_;
  bool started_ = false;
};
#endif

}  // namespace

bool heapProfilingAvailable() { return BM_PROF_HEAP != 0; }

Result<Option> parseOption(std::string_view opt) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = opt.find('/', from);
    parts.push_back(opt.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) {
      break;
    }
    from = slash + 1;
  }
  if (parts.size() != 2) {
    return Err(fmt::format("prof: option '{}' isn't type/duration", opt));
  }
  Result<Duration> d = text::ParseDuration(parts[1]);
  if (!d) {
    return Err(fmt::format("prof: bad duration in option '{}': {}", opt, d.error().text()));
  }
  // A zero or negative interval would post profiles without pause.
  if (d->count() <= 0) {
    return Err(fmt::format("prof: bad duration in option '{}': not a positive duration", opt));
  }
  if (!knownType(parts[0])) {
    return Err(fmt::format("prof: bad profile type in option '{}'", opt));
  }
  if (parts[0] == "heap" && !heapProfilingAvailable()) {
    return Err("prof: heap profiling not available in this build");
  }
  return Option{std::string(parts[0]), *d};
}

Status Profile(api_client::Client* client, uint64_t host, const std::string& name,
               const std::string& opt, const std::stop_token& stop) {
  Result<Option> o = parseOption(opt);
  if (!o) {
    return Err(o.error());
  }
  const std::string& type = o->type;
  std::optional<CpuProfile> cpu;
  if (type == "cpu") {
    cpu.emplace();
  }
#if BM_PROF_HEAP
  std::optional<HeapProfile> heap;
  if (type == "heap") {
    heap.emplace();
    if (Status s = heap->start(name); !s) {
      return Err("prof: error starting heap profile: " + s.error().text());
    }
  }
#endif
  // The contention samplers are on for the run of Profile and off again when it returns.
  struct Samplers {
    explicit Samplers(const std::string& t) : block(t == "block"), mutex(t == "mutex") {
      if (block) {
        rtprof::SetBlockProfileRate(kBlockRate);
      }
      if (mutex) {
        rtprof::SetMutexProfileFraction(kMutexFraction);
      }
    }
    Samplers(const Samplers&) = delete;
    Samplers& operator=(const Samplers&) = delete;
    ~Samplers() {
      if (block) {
        rtprof::SetBlockProfileRate(0);
      }
      if (mutex) {
        rtprof::SetMutexProfileFraction(0);
      }
    }
    bool block;
    bool mutex;
  } samplers(type);
  log::Printf("will send {} profile every {}", type, text::D{o->interval});

  for (;;) {
    if (cpu) {
      if (Status s = cpu->start(); !s) {
        return Err("prof: error starting CPU profile: " + s.error().text());
      }
    }
    if (!sleepFor(stop, o->interval)) {
      if (cpu) {
        cpu->cancel();
      }
      return Ok();
    }
    std::string bytes;
    if (cpu) {
      Result<std::string> r = cpu->stop();
      if (!r) {
        log::Warnln("error reading cpu profile:", r.error().text());
        continue;
      }
      bytes = std::move(*r);
#if BM_PROF_HEAP
    } else if (heap) {
      bytes = HeapProfile::snapshot();
#endif
    } else {
      bytes = rtprof::WriteProfile(type).value_or(std::string());
    }
    api_client::CallResult r = client->Agents.SendProfile(host, name, type, bytes);
    if (!r.status) {
      log::Warnln("error sending", type, "profile:", r.status.error().text());
    } else {
      log::Println("sent", type, "profile");
    }
#if BM_PROF_HEAP
    if (heap) {
      heap->dropDumps();
    }
#endif
  }
}

}  // namespace bm::prof
