#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/panic.h"
#include "core/base/process.h"
#include "testing/test_kit.h"

namespace bm::log {
namespace {

using bm::testkit::slurp;
using bm::testkit::TempDir;

// The header of a line written at ManualClock's default start, in UTC.
constexpr std::string_view kHeader = "2020/09/13 12:26:40 ";

class Capture final : public Destination {
 public:
  Status writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    ++writes_;
    return Ok();
  }
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetLevel(INFO);
    capture_ = std::make_shared<Capture>();
    installWriter(
        std::make_shared<LineWriter>(capture_, LineWriter::kDate | LineWriter::kTime, clock_));
  }
  void TearDown() override {
    SetLevel(INFO);
    UseDestination(fdDestination(STDERR_FILENO));
  }

  std::string pidText() const { return "pid[" + std::to_string(::getpid()) + "] "; }

  ManualClock clock_;
  std::shared_ptr<Capture> capture_;
};

TEST_F(LogTest, LevelGatesAndLineForms) {
  const std::string info = std::string(kHeader) + "[INFO] " + pidText();
  struct Case {
    int level;
    const char* what;
    std::function<void()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {INFO, "Printf", [] { Printf("x {} {:016x}", 1, 255U); }, info + "x 1 00000000000000ff\n"},
      {INFO, "Printf ending in newline", [] { Printf("x\n"); }, info + "x\n"},
      {INFO, "Debugf", [] { Debugf("x"); }, ""},
      {INFO, "Warnf", [] { Warnf("w"); }, std::string(kHeader) + "[WARN] " + pidText() + "w\n"},
      {WARN, "Warnf", [] { Warnf("w {}", "s"); }, std::string(kHeader) + "[WARN] w s\n"},
      {WARN, "Printf", [] { Printf("x"); }, ""},
      {ERROR, "Warnf", [] { Warnf("w"); }, ""},
      {DISABLED, "Warnf", [] { Warnf("w"); }, ""},
      {DEBUG, "Debugf", [] { Debugf("d"); }, std::string(kHeader) + "[DEBUG] " + pidText() + "d\n"},
      {DEBUG, "Debugln", [] { Debugln("a", 1, 2.5); },
       std::string(kHeader) + "[DEBUG] " + pidText() + "a 1 2.5\n"},
      {INFO, "Debugln", [] { Debugln("a"); }, ""},
      {INFO, "Print", [] { Print("a", 1, 2, "b", 3); }, info + "a1 2b3\n"},
      {INFO, "Println", [] { Println("a", 1, "b"); }, info + "a 1 b\n"},
      {INFO, "Println without arguments", [] { Println(); }, info + "\n"},
      {WARN, "Println", [] { Println("a"); }, ""},
      {WARN, "Warn", [] { Warn(1, 2); }, std::string(kHeader) + "[WARN] 1 2\n"},
      {WARN, "Warnln", [] { Warnln("a", kSecond); }, std::string(kHeader) + "[WARN] a 1s\n"},
      {INFO, "Writef 5", [] { Writef(VERBOSE, "v"); }, ""},
      {VERBOSE, "Writef 5", [] { Writef(VERBOSE, "v"); },
       std::string(kHeader) + "[VERBOSE] " + pidText() + "v\n"},
      {DEBUG, "Writeln 5", [] { Writeln(VERBOSE, "v", 2); },
       std::string(kHeader) + "[VERBOSE] " + pidText() + "v 2\n"},
      {ERROR, "Writef 2", [] { Writef(ERROR, "e"); }, std::string(kHeader) + "[ERROR] e\n"},
      {DEBUG, "Writef 7", [] { Writef(SOURCE, "s"); }, ""},
      {DEBUG, "Writef 8", [] { Writef(8, "s"); }, ""},
      {DISABLED, "Writef 0", [] { Writef(DISABLED, "s"); }, ""},
      {DISABLED, "Writef -1", [] { Writef(-1, "s"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + LevelName(c.level));
    SetLevel(c.level);
    c.call();
    EXPECT_EQ(capture_->take(), c.want);
  }
}

TEST_F(LogTest, EachLineIsOneWrite) {
  Printf("one");
  Println("two", 2);
  Warnf("three\n");
  EXPECT_EQ(capture_->writes(), 3);
}

TEST_F(LogTest, SetLevelClampsAndSourceAddsFileAndLine) {
  struct Case {
    int set;
    int stored;
    bool file_and_line;
  };
  const Case cases[] = {
      {-2, DISABLED, false}, {0, DISABLED, false}, {3, WARN, false},   {6, DEBUG, false},
      {7, DEBUG, true},      {9, DEBUG, true},     {100, DEBUG, true}, {4, INFO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.stored);
    EXPECT_EQ((currentWriter()->flags() & LineWriter::kShortFile) != 0, c.file_and_line);
  }

  SetLevel(SOURCE);
  const std::string pid = pidText();
  const int line_f = __LINE__ + 1;
  Debugf("d {}", 1);
  const int line_ln = __LINE__ + 1;
  Println("p", 2);
  const int line_plain = __LINE__ + 1;
  plainLogger().Printf("plain");
  EXPECT_EQ(capture_->take(), fmt::format("{0}log_test.cc:{1}: [DEBUG] {4}d 1\n"
                                          "{0}log_test.cc:{2}: [INFO] {4}p 2\n"
                                          "{0}log_test.cc:{3}: plain\n",
                                          kHeader, line_f, line_ln, line_plain, pid));

  SetLevel(DEBUG);
  Debugf("d");
  EXPECT_EQ(capture_->take(), std::string(kHeader) + "[DEBUG] " + pid + "d\n");
}

TEST_F(LogTest, PanicFormsWriteAtErrorAndThrowTheText) {
  struct Case {
    int level;
    std::function<void()> call;
    std::string what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {INFO, [] { Panicf("bad {}", 1); }, "bad 1",
       std::string(kHeader) + "[FATAL] " + pidText() + "bad 1\n"},
      {ERROR, [] { Panic("bad", 2); }, "bad2", std::string(kHeader) + "[FATAL] bad2\n"},
      {ERROR, [] { Panicln("bad", 2); }, "bad 2\n", std::string(kHeader) + "[FATAL] bad 2\n"},
      {FATAL, [] { Panicf("quiet"); }, "quiet", ""},
      {DISABLED, [] { Logger().Panicf("quiet"); }, "quiet", ""},
      {DISABLED, [] { plainLogger().Panicln("loud"); }, "loud\n", std::string(kHeader) + "loud\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " at " + LevelName(c.level));
    SetLevel(c.level);
    try {
      c.call();
      ADD_FAILURE() << "no panic";
    } catch (const bm::Panic& p) {
      EXPECT_EQ(p.what(), c.what);
    }
    EXPECT_EQ(capture_->take(), c.line);
  }
}

TEST_F(LogTest, LoggerRecordForwardsAndPlainWriterIgnoresTheLevel) {
  Logger record;
  Logger plain = plainLogger();
  EXPECT_FALSE(record.isPlain());
  EXPECT_TRUE(plain.isPlain());
  struct Case {
    int level;
    std::function<void()> call;
    std::string want;
  };
  const std::string info = std::string(kHeader) + "[INFO] " + pidText();
  const std::vector<Case> cases = {
      {INFO, [&] { record.Warnf("w {}", 1); },
       std::string(kHeader) + "[WARN] " + pidText() + "w 1\n"},
      {ERROR, [&] { record.Warnf("w"); }, ""},
      {INFO, [&] { record.Printf("p"); }, info + "p\n"},
      {INFO, [&] { record.Print("p", 1, 2); }, info + "p1 2\n"},
      {INFO, [&] { record.Println("p", 1, 2); }, info + "p 1 2\n"},
      {WARN, [&] { record.Println("p"); }, ""},
      {DISABLED, [&] { plain.Printf("p {}", 1); }, std::string(kHeader) + "p 1\n"},
      {DISABLED, [&] { plain.Print("p", 1, 2); }, std::string(kHeader) + "p1 2\n"},
      {INFO, [&] { plain.Println("p", 1, 2); }, std::string(kHeader) + "p 1 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SetLevel(c.level);
    c.call();
    EXPECT_EQ(capture_->take(), c.want);
  }
}

TEST_F(LogTest, HandedOutWriterKeepsItsDestination) {
  Logger plain = plainLogger();
  auto second = std::make_shared<Capture>();
  UseDestination(second);
  plain.Println("old");
  Printf("new");
  EXPECT_EQ(capture_->take(), std::string(kHeader) + "old\n");
  // The new writer keeps the header flags but has the real clock: check the shape only.
  std::string line = second->take();
  EXPECT_EQ(line.size(), kHeader.size() + pidText().size() + std::string("[INFO] new\n").size());
  EXPECT_THAT(line, ::testing::EndsWith("[INFO] " + pidText() + "new\n"));
}

TEST_F(LogTest, UseLogfileKeepsFlagsAndReportsOpenErrors) {
  TempDir dir("log_test");
  auto bad = UseLogfile(dir.path() + "/missing/x.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "open " + dir.path() + "/missing/x.log: no such file or directory");
  Printf("still here");
  EXPECT_EQ(capture_->take(), std::string(kHeader) + "[INFO] " + pidText() + "still here\n");

  SetLevel(SOURCE);
  ASSERT_TRUE(UseLogfile(dir.path() + "/x.log", {.MaxSize = 1000}));
  const int line = __LINE__ + 1;
  Warnf("to the file");
  std::string text = slurp(dir.file("x.log"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        fmt::format("log_test.cc:{}: [WARN] {}to the file\n", line, pidText())));
  EXPECT_EQ(text.size(),
            std::string("2020/09/13 12:26:40 ").size() +
                fmt::format("log_test.cc:{}: [WARN] {}to the file\n", line, pidText()).size());
}

// Many threads logging at once: every line arrives whole, none lost, none interleaved.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  TempDir dir("log_test");
  const std::string path = dir.path() + "/x.log";
  auto file = logfile::LogFileWriter::New(path, {}, clock_);
  ASSERT_TRUE(file.has_value());
  installWriter(std::make_shared<LineWriter>(fileDestination(std::move(*file)),
                                             LineWriter::kDate | LineWriter::kTime, clock_));
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  const std::string payload(100, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 2 == 0) {
            Printf("thread {} line {} {}", t, i, payload);
          } else {
            Println("thread", t, "line", i, payload);
          }
        }
      });
    }
  }
  std::istringstream in(slurp(path));
  const std::string prefix = std::string(kHeader) + "[INFO] " + pidText() + "thread ";
  std::set<std::pair<int, int>> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    int t = -1;
    int i = -1;
    char rest[128] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d line %d %127s", &t, &i, rest), 3)
        << line;
    ASSERT_EQ(rest, payload) << line;
    ASSERT_TRUE(seen.emplace(t, i).second) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

struct ChildResult {
  int exit_code = -1;
  std::string output;
  pid_t pid = 0;
};

// Runs `body` in a child process whose log goes to a pipe; answers its exit code and output.
ChildResult runChild(const std::function<void()>& body) {
  ChildResult r;
  int fds[2];
  if (::pipe(fds) != 0) {
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    UseDestination(fdDestination(fds[1]));
    body();
    ::_exit(42);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.pid = pid;
  return r;
}

TEST_F(LogTest, FatalFormsEndTheProcessWithCodeOneAtEveryLevel) {
  struct Case {
    int level;
    const char* what;
    std::function<void()> call;
    std::string want;  // after the date and time; "{pid}" is the child's
  };
  const std::vector<Case> cases = {
      {INFO, "Fatalf", [] { Fatalf("boom {}", 1); }, "[FATAL] pid[{pid}] boom 1\n"},
      {WARN, "Fatalln", [] { Fatalln("boom", 1); }, "[FATAL] boom 1\n"},
      {FATAL, "Fatal", [] { Fatal("boom", 1, 2); }, "[FATAL] boom1 2\n"},
      {-2, "Fatal", [] { Fatal("quiet"); }, ""},
      {DISABLED, "Fatalf", [] { Fatalf("quiet"); }, ""},
      {DISABLED, "record Fatalln", [] { Logger().Fatalln("quiet"); }, ""},
      {DISABLED, "plain Fatalln", [] { plainLogger().Fatalln("loud", 1); }, "loud 1\n"},
      {INFO, "plain Fatalf", [] { plainLogger().Fatalf("loud"); }, "loud\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + LevelName(c.level));
    ChildResult r = runChild([&] {
      SetLevel(c.level);
      c.call();
    });
    EXPECT_EQ(r.exit_code, 1);
    std::string want = c.want;
    if (auto at = want.find("{pid}"); at != std::string::npos) {
      want.replace(at, 5, std::to_string(r.pid));
    }
    if (want.empty()) {
      EXPECT_EQ(r.output, "");
    } else {
      // The child's writer has the real clock: "2006/01/02 15:04:05 " is 20 bytes.
      ASSERT_EQ(r.output.size(), 20 + want.size()) << r.output;
      EXPECT_EQ(r.output.substr(20), want);
      EXPECT_EQ(r.output[4], '/');
      EXPECT_EQ(r.output[13], ':');
    }
  }
}

TEST(LevelNameTest, NamesAndNumbers) {
  const std::pair<int, const char*> cases[] = {
      {0, "DISABLED"}, {1, "FATAL"}, {2, "ERROR"},  {3, "WARN"}, {4, "INFO"},
      {5, "VERBOSE"},  {6, "DEBUG"}, {7, "SOURCE"}, {8, "8"},    {-1, "-1"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LevelName(level), name);
  }
}

}  // namespace
}  // namespace bm::log
