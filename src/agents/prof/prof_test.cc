#include "agents/prof/prof.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if BM_PROF_HEAP
#include <gperftools/heap-profiler.h>
#endif

#include "core/rtprof/rtprof.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/net_kit.h"

namespace bm::prof {
namespace {

using nlohmann::json;
using testkit::HttpFake;

constexpr uint64_t kHost = 42;
constexpr const char* kName = "du-derur-uvadu";

std::string base64Decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') {
      break;
    }
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) {
      return "<bad base64>";
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

#if BM_PROF_HEAP
// Helpers of the live tests, which need the ordinary build.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return names;
}

// The number of sample lines `go tool pprof -raw` lists (the lines after "Samples:" and the
// column header, up to "Locations").
int rawSamples(const std::string& raw) {
  size_t at = raw.find("Samples:\n");
  if (at == std::string::npos) {
    return -1;
  }
  at = raw.find('\n', at + 9);  // skip the column header
  int n = 0;
  while (at != std::string::npos && at + 1 < raw.size()) {
    size_t end = raw.find('\n', at + 1);
    std::string line = raw.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    if (line.empty() || line.rfind("Locations", 0) == 0 || line.rfind("Mappings", 0) == 0) {
      break;
    }
    n += line.find(':') != std::string::npos;
    at = end;
  }
  return n;
}
#endif

class Prof : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace(log::INFO, log::LineWriter::kTime);
    lines_ = capture_->lines;
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    setenv("SSL_CERT_FILE", pki_.ca1.c_str(), 1);
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
    HttpFake::Options o;
    o.script = testkit::fakePath("fake_api.py");
    o.tls = pki_.server;
    o.extra_args = {"--token", "T"};
    fake_ = std::make_unique<HttpFake>(o);
    ASSERT_TRUE(fake_->ok());
    api_client::SetBaseURL("https://localhost:" + std::to_string(fake_->port()) + "/api");
    // A client of the test's own (NewClient's clients live for the process).
    own_client_ = std::make_unique<api_client::Client>("T");
    client_ = own_client_.get();
  }
  void TearDown() override { capture_.reset(); }

  static std::string path(const std::string& type) {
    return "/api/v2/hosts/42/agents/du-derur-uvadu/profiles/" + type;
  }

  // Runs Profile on its own thread until `needle` has been logged `n` times, then stops it.
  Status runUntil(const std::string& opt, const std::string& needle, int n) {
    Status result = Err("did not return");
    {
      std::jthread task(
          [&](const std::stop_token& stop) { result = Profile(client_, kHost, kName, opt, stop); });
      EXPECT_TRUE(lines_->waitFor(needle, n)) << lines_->joined();
      on_running_();
    }
    return result;
  }

  // The uploaded files of one type, in order.
  std::vector<std::string> uploads(const std::string& type) {
    std::vector<std::string> files;
    for (const auto& rec : fake_->records()) {
      if (rec.value("path", "") == path(type)) {
        EXPECT_TRUE(rec["json"].is_string()) << rec.dump();
        files.push_back(
            base64Decode(rec["json"].is_string() ? rec["json"].get<std::string>() : std::string()));
      }
    }
    return files;
  }

  // What `go tool pprof -raw` makes of the file.
  std::string pprofRaw(const std::string& bytes) {
    std::string file = tmp_.write("profile." + std::to_string(files_++), bytes);
    return testkit::runOutput("go tool pprof -raw '" + selfExe() + "' '" + file + "' 2>&1");
  }

  testkit::TempDir tmp_{"bm_prof"};
  testkit::TestPki pki_;
  std::unique_ptr<HttpFake> fake_;
  std::unique_ptr<api_client::Client> own_client_;
  api_client::Client* client_ = nullptr;
  std::optional<testkit::LogCapture> capture_;
  std::shared_ptr<testkit::LogLines> lines_;
  std::function<void()> on_running_ = [] {};
  int files_ = 0;
};

TEST_F(Prof, BadOptionsAnswerAtOnceAndSendNothing) {
  const std::string heap_error = heapProfilingAvailable()
                                     ? "prof: bad profile type in option 'hea/1s'"
                                     : "prof: heap profiling not available in this build";
  struct Case {
    std::string opt;
    std::string error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", R"(prof: bad duration in option 'cpu/30': time: missing unit in duration "30")"},
      {"cpu/", R"(prof: bad duration in option 'cpu/': time: invalid duration "")"},
      {"cpu/1x",
       R"(prof: bad duration in option 'cpu/1x': time: unknown unit "x" in duration "1x")"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': not a positive duration"},
      {"cpu/-1s", "prof: bad duration in option 'cpu/-1s': not a positive duration"},
      {"disk/30", R"(prof: bad duration in option 'disk/30': time: missing unit in duration "30")"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
      {heapProfilingAvailable() ? "hea/1s" : "heap/1s", heap_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opt);
    Status s = Profile(client_, kHost, kName, c.opt);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
  EXPECT_EQ(fake_->records().size(), 0u);
  EXPECT_EQ(lines_->joined().find("will send"), std::string::npos);
  ASSERT_TRUE(parseOption("heap/5m").has_value() || !heapProfilingAvailable());
  EXPECT_EQ(parseOption("cpu/1m30s")->interval, std::chrono::seconds(90));
}

#if BM_PROF_HEAP
// The live profiles run only in the ordinary build, with gperftools' allocator.

TEST_F(Prof, CpuProfilesEachIntervalReadByPprof) {
  std::atomic<bool> burn{true};
  std::thread burner([&] {
    volatile uint64_t x = 0;
    while (burn.load(std::memory_order_relaxed)) {
      x = x * 6364136223846793005ULL + 1;
    }
  });
  Status s = runUntil("cpu/1s", "sent cpu profile", 2);
  burn = false;
  burner.join();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(ProfilingIsEnabledForAllThreads(), 0);

  std::string log = lines_->joined();
  EXPECT_NE(log.find("will send cpu profile every 1s\n"), std::string::npos) << log;
  std::vector<std::string> files = uploads("cpu");
  ASSERT_GE(files.size(), 2u);
  for (const auto& f : files) {
    std::string raw = pprofRaw(f);
    EXPECT_NE(raw.find("PeriodType: cpu nanoseconds"), std::string::npos) << raw;
    EXPECT_GE(rawSamples(raw), 1) << raw;
  }
}

TEST_F(Prof, FailedUploadIsLoggedAndTheNextIntervalGoesOn) {
  fake_->script("POST", path("cpu"), json::array({{{"status", 500}}, {{"status", 200}}}));
  Status s = runUntil("cpu/1s", "sent cpu profile", 1);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::string log = lines_->joined();
  size_t warn = log.find("error sending cpu profile: HTTP Status Code: 500 ");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_LT(warn, log.find("sent cpu profile"));
  EXPECT_EQ(uploads("cpu").size(), 2u);
}

TEST_F(Prof, CpuProfilerAlreadyRunning) {
  std::string own = tmp_.path() + "/own.prof";
  ASSERT_NE(ProfilerStart(own.c_str()), 0);
  Status s = Profile(client_, kHost, kName, "cpu/1s");
  EXPECT_NE(ProfilingIsEnabledForAllThreads(), 0);  // the test's own profile is left running
  ProfilerStop();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "prof: error starting CPU profile: cpu profiling already in use");
  EXPECT_EQ(fake_->records().size(), 0u);
}

// Where the heap test's allocations escape to, so they are not optimised away.
void* volatile sink = nullptr;

TEST_F(Prof, HeapSnapshotsHoldWhatIsKept) {
  constexpr size_t kKept = 2 << 20;
  std::unique_ptr<char[]> kept;
  std::string private_dir;
  Status result = Err("did not return");
  {
    std::jthread task([&](const std::stop_token& stop) {
      result = Profile(client_, kHost, kName, "heap/1s", stop);
    });
    ASSERT_TRUE(lines_->waitFor("will send heap profile every 1s", 1));
    EXPECT_NE(IsHeapProfilerRunning(), 0);
    std::vector<std::string> names = listDir(tmp_.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("du-derur-uvadu-heap-", 0), 0u) << names[0];
    private_dir = tmp_.path() + "/" + names[0];

    kept.reset(new char[kKept]);
    std::memset(kept.get(), 1, kKept);
    // 1 GiB through the allocator makes the profiler write a dump file of its own, which it
    // announces on standard error.
    std::string err_path = tmp_.file("stderr");
    int saved = ::dup(STDERR_FILENO);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    ::dup2(err, STDERR_FILENO);
    for (int i = 0; i < 1100; ++i) {
      sink = std::malloc(1 << 20);  // NOLINT(cppcoreguidelines-no-malloc): allocation volume
      std::free(sink);              // NOLINT(cppcoreguidelines-no-malloc)
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(err);
    EXPECT_NE(testkit::slurp(err_path).find("Dumping heap profile to " + private_dir + "/"),
              std::string::npos)
        << testkit::slurp(err_path);
    ::unlink(err_path.c_str());

    // The snapshot in flight may predate the allocations; the one after it does not, and the
    // dump is deleted after that upload.
    int before = lines_->count("sent heap profile");
    ASSERT_TRUE(lines_->waitFor("sent heap profile", before + 2));
    EXPECT_TRUE(listDir(private_dir).empty());
  }
  EXPECT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(IsHeapProfilerRunning(), 0);
  EXPECT_TRUE(listDir(tmp_.path()).empty()) << private_dir;

  std::vector<std::string> files = uploads("heap");
  ASSERT_GE(files.size(), 1u);
  const std::string& last = files.back();
  ASSERT_EQ(last.rfind("heap profile:", 0), 0u) << last.substr(0, 200);
  // "heap profile: <in-use objects>: <in-use bytes> [<alloc objects>: <alloc bytes>] @ ..."
  unsigned long long objects = 0;
  unsigned long long bytes = 0;
  ASSERT_EQ(std::sscanf(last.c_str(), "heap profile: %llu: %llu", &objects, &bytes), 2);
  EXPECT_GE(bytes, kKept);
  std::string raw = pprofRaw(last);
  EXPECT_NE(raw.find("PeriodType: space bytes"), std::string::npos) << raw;
}

#endif

// One sample of `go tool pprof -raw`: its values and the functions of its stack, innermost first.
struct RawSample {
  std::vector<long long> values;
  std::vector<std::string> functions;
  std::string labels;
};

std::vector<RawSample> parseRaw(const std::string& raw) {
  std::vector<RawSample> samples;
  std::map<int, std::string> names;  // location id -> function name
  std::vector<std::vector<int>> stacks;
  enum { kNone, kSamples, kLocations } section = kNone;
  std::istringstream in(raw);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line == "Samples:") {
      section = kSamples;
      header = true;
      continue;
    }
    if (line == "Locations") {
      section = kLocations;
      continue;
    }
    if (line == "Mappings") {
      section = kNone;
      continue;
    }
    if (section == kSamples) {
      if (header) {
        header = false;  // the column names
        continue;
      }
      size_t colon = line.find(':');
      if (line.find_first_not_of(' ') != std::string::npos && line.find('[') != std::string::npos &&
          !samples.empty()) {
        samples.back().labels += line;
        continue;
      }
      if (colon == std::string::npos) {
        continue;
      }
      RawSample s;
      std::istringstream values(line.substr(0, colon));
      long long v = 0;
      while (values >> v) {
        s.values.push_back(v);
      }
      std::istringstream ids(line.substr(colon + 1));
      std::vector<int> stack;
      int id = 0;
      while (ids >> id) {
        stack.push_back(id);
      }
      samples.push_back(s);
      stacks.push_back(stack);
    } else if (section == kLocations) {
      // "     1: 0x55610e81fe94 M=1 sendIntoFullChan(bm::Chan<int>&) :0 s=0(...)"
      int id = std::atoi(line.c_str());
      size_t m = line.find(" M=");
      size_t name_at = m == std::string::npos ? m : line.find(' ', m + 1);
      size_t end = line.rfind(" :");
      if (id > 0 && name_at != std::string::npos && end != std::string::npos && end > name_at) {
        names[id] = line.substr(name_at + 1, end - name_at - 1);
      }
    }
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    for (int id : stacks[i]) {
      samples[i].functions.push_back(names[id]);
    }
  }
  return samples;
}

// The samples whose stack holds a function whose name begins with `prefix`.
std::vector<RawSample> withFunction(const std::vector<RawSample>& samples,
                                    const std::string& prefix) {
  std::vector<RawSample> out;
  for (const RawSample& s : samples) {
    for (const std::string& f : s.functions) {
      if (f.rfind(prefix, 0) == 0) {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

// Each runtime profile of a process that holds a known situation (the child program), read by
// Go's own pprof without the binary.
TEST(RuntimeProfile, KnownSituationsReadByPprof) {
  if (!testkit::haveProgram("go")) {
    GTEST_SKIP() << "go not installed";
  }
  testkit::TempDir tmp("bm_rtprof");
  struct Case {
    std::string type;
    std::string period_type;
    std::string function;
    std::function<void(const RawSample&, const std::string& child_output)> check;
  } cases[] = {
      {"block", "contentions count", "sendIntoFullChan(",
       [](const RawSample& s, const std::string& out) {
         ASSERT_EQ(s.values.size(), 2u);
         EXPECT_GE(s.values[0], 1);
         // The wait of about 50 ms, within a factor of two of what the sender measured.
         long long waited = 0;
         ASSERT_EQ(std::sscanf(out.c_str(), "waited %lld", &waited), 1) << out;
         EXPECT_GE(waited, 25'000'000);
         EXPECT_GE(s.values[1], waited / 2);
         EXPECT_LE(s.values[1], waited * 2);
       }},
      {"mutex", "contentions count", "fightOverMutex(",
       [](const RawSample& s, const std::string& /*out*/) {
         ASSERT_EQ(s.values.size(), 2u);
         EXPECT_GT(s.values[0], 0);
         EXPECT_EQ(s.values[0] % 10, 0);  // one acquisition in ten, scaled back
         EXPECT_GT(s.values[1], 0);
         EXPECT_NE(std::find(s.functions.begin(), s.functions.end(), "bm::Mutex::lockSlow()"),
                   s.functions.end());
       }},
      {"threadcreate", "threadcreate count", "startThreeWorkers(",
       [](const RawSample& s, const std::string& /*out*/) {
         ASSERT_EQ(s.values.size(), 1u);
         EXPECT_EQ(s.values[0], 3);
       }},
      {"goroutine", "goroutine count", "parkedInKnownPlace(",
       [](const RawSample& s, const std::string& /*out*/) {
         ASSERT_EQ(s.values.size(), 1u);
         EXPECT_EQ(s.values[0], 1);
         EXPECT_NE(s.labels.find("thread:[parked]"), std::string::npos) << s.labels;
         EXPECT_NE(std::find(s.functions.begin(), s.functions.end(), "bm::Done::wait() const"),
                   s.functions.end());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string file = tmp.file(c.type + ".pb.gz");
    testkit::CommandResult run =
        testkit::runCommand(std::string(BM_PROF_CHILD) + " " + c.type + " '" + file + "'");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string raw = testkit::runOutput("go tool pprof -raw '" + file + "' 2>&1");
    EXPECT_NE(raw.find("PeriodType: " + c.period_type + "\n"), std::string::npos) << raw;
    std::vector<RawSample> found = withFunction(parseRaw(raw), c.function);
    ASSERT_EQ(found.size(), 1u) << raw;
    c.check(found[0], run.output);
  }
}

// The agent's profiler uploads each runtime profile every interval, each readable by pprof, and
// keeps the contention samplers on only while it runs.
TEST_F(Prof, RuntimeProfilesUploadedEachInterval) {
  struct Case {
    std::string type;
    std::string period_type;
  } cases[] = {{"block", "contentions count"},
               {"mutex", "contentions count"},
               {"threadcreate", "threadcreate count"},
               {"goroutine", "goroutine count"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int64_t block_rate = -1;
    on_running_ = [&] { block_rate = rtprof::blockProfileRate(); };
    int done = lines_->count("sent " + c.type + " profile");
    Status s = runUntil(c.type + "/1s", "sent " + c.type + " profile", done + 2);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(block_rate, c.type == "block" ? 10 : 0);
    EXPECT_EQ(rtprof::blockProfileRate(), 0);
    EXPECT_EQ(rtprof::SetMutexProfileFraction(0), 0);
    std::vector<std::string> files = uploads(c.type);
    ASSERT_GE(files.size(), 2u);
    for (const auto& f : files) {
      ASSERT_GE(f.size(), 2u);
      EXPECT_EQ(f.substr(0, 2), "\x1f\x8b");  // gzip
      std::string raw = testkit::runOutput("go tool pprof -raw '" + tmp_.write("p", f) + "' 2>&1");
      EXPECT_NE(raw.find("PeriodType: " + c.period_type + "\n"), std::string::npos) << raw;
    }
    if (c.type == "goroutine") {
      // The profiler's own thread, taking the snapshot, is among the stacks.
      std::string raw =
          testkit::runOutput("go tool pprof -raw '" + tmp_.write("p", files.back()) + "' 2>&1");
      EXPECT_FALSE(withFunction(parseRaw(raw), "bm::prof::Profile(").empty()) << raw;
    }
  }
}

}  // namespace
}  // namespace bm::prof
