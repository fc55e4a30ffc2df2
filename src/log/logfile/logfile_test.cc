#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_kit.h"

namespace bm::log::logfile {
namespace {

namespace fs = std::filesystem;
using bm::testkit::slurp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 2022-12-16 12:18:05 UTC.
constexpr int64_t kStart = 1671193085;

class LogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogFileWriter> open(Options opts) {
    auto w = LogFileWriter::New(path_, opts, clock_);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
    return w ? std::move(*w) : nullptr;
  }

  // The names in the directory other than the live file, sorted.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "x.log") {
        names.push_back(e.path().filename());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ManualClock clock_{Time::fromUnix(kStart, 0)};
  bm::testkit::TempDir tmp_{"logfile_test"};
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.file("x.log");
};

TEST_F(LogFileTest, SizeLimitAppendsAtTheLimitAndRotatesAboveIt) {
  struct Case {
    size_t existing;
    size_t write;
    bool rotates;
  };
  const Case cases[] = {
      {90, 10, false},  // exactly at the limit
      {90, 11, true},   // one byte above
      {0, 100, false},  //
      {0, 101, true},   // a single write above the limit rotates even an empty file
      {150, 0, true},   // already above the limit (written through a captured descriptor)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.write);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    tmp_.write("x.log", std::string(c.existing, 'a'));
    auto w = open({.MaxSize = 100});
    ASSERT_TRUE(w);
    auto n = w->Write(std::string(c.write, 'b'));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.write);
    if (c.rotates) {
      EXPECT_THAT(others(), ElementsAre("x.log.20221216.1218"));
      EXPECT_EQ(slurp(path_ + ".20221216.1218"), std::string(c.existing, 'a'));
      EXPECT_EQ(slurp(path_), std::string(c.write, 'b'));
    } else {
      EXPECT_THAT(others(), ElementsAre());
      EXPECT_EQ(slurp(path_), std::string(c.existing, 'a') + std::string(c.write, 'b'));
    }
  }
}

TEST_F(LogFileTest, NoLimitNeverRotates) {
  auto w = open({.MaxSize = 0});
  ASSERT_TRUE(w);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w->Write(std::string(1000, 'x')));
  }
  EXPECT_THAT(others(), ElementsAre());
  EXPECT_EQ(fs::file_size(path_), 10000U);
}

TEST_F(LogFileTest, CountersWithinOneMinuteAndANewMinute) {
  auto w = open({.MaxSize = 5});
  ASSERT_TRUE(w);
  for (const char* line : {"one\n", "two\n", "three\n", "four\n"}) {
    ASSERT_TRUE(w->Write(line));
    clock_.advance(10 * kSecond);  // 12:18:05 to 12:18:35 stay in one minute
  }
  EXPECT_THAT(others(),
              ElementsAre("x.log.20221216.1218", "x.log.20221216.1218.1", "x.log.20221216.1218.2"));
  EXPECT_EQ(slurp(path_ + ".20221216.1218"), "one\n");
  EXPECT_EQ(slurp(path_ + ".20221216.1218.2"), "three\n");
  clock_.advance(kMinute);
  ASSERT_TRUE(w->Write("five\n"));
  EXPECT_EQ(slurp(path_ + ".20221216.1219"), "four\n");
  EXPECT_EQ(slurp(path_), "five\n");
}

TEST_F(LogFileTest, CounterContinuesAfterAnEarlierRun) {
  struct Case {
    std::vector<std::string> leftovers;
    std::string made;
  };
  const Case cases[] = {
      {{"x.log.20221216.1218", "x.log.20221216.1218.3"}, "x.log.20221216.1218.4"},
      {{"x.log.20221216.1217.9"}, "x.log.20221216.1218"},
      {{"x.log.20221216.1218.2", "x.log.20221216.1218.7.gz"}, "x.log.20221216.1218.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& name : c.leftovers) {
      tmp_.write(name, "old " + name);
    }
    auto w = open({.MaxSize = 3});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("abc"));
    ASSERT_TRUE(w->Write("d"));
    EXPECT_EQ(slurp(dir_ + "/" + c.made), "abc");
    for (const auto& name : c.leftovers) {
      EXPECT_EQ(slurp(dir_ + "/" + name), "old " + name);
    }
  }
}

// Another writer of the same file (a second instance) made the next backup meanwhile: it is kept,
// and this backup takes the following counter.
TEST_F(LogFileTest, NeverOverwritesABackup) {
  auto w = open({.MaxSize = 2});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("aa"));
  ASSERT_TRUE(w->Write("bb"));
  tmp_.write("x.log.20221216.1218.1", "theirs");
  tmp_.write("x.log.20221216.1218.2", "theirs too");
  ASSERT_TRUE(w->Write("cc"));
  EXPECT_EQ(slurp(path_ + ".20221216.1218"), "aa");
  EXPECT_EQ(slurp(path_ + ".20221216.1218.1"), "theirs");
  EXPECT_EQ(slurp(path_ + ".20221216.1218.2"), "theirs too");
  EXPECT_EQ(slurp(path_ + ".20221216.1218.3"), "bb");
  EXPECT_EQ(slurp(path_), "cc");
}

TEST_F(LogFileTest, MaxBackupsDeletesTheOldestOnly) {
  const std::vector<std::string> existing = {
      "x.log.20221215.0900",   "x.log.20221215.0900.1", "x.log.20221215.0900.12",
      "x.log.20221216.1000",   "x.log.20221216.1001",   "x.log.20221216.1001.2",
      "x.log.20221216.1100.3",
  };
  // Not backups: never counted, never deleted.
  const std::vector<std::string> unrelated = {
      "x.log.20221216.1218.gz", "x.log.20221216.1218.a", "x.log.2022121.12180",
      "x.log.20221210.0000x",   "y.log.20221210.0000",   "x.log.20221210.0000.",
  };
  struct Case {
    int max_backups;
    std::vector<std::string> remaining;  // backups after one rotation, sorted by name
  };
  const Case cases[] = {
      {5,
       {"x.log.20221216.1000", "x.log.20221216.1001", "x.log.20221216.1001.2",
        "x.log.20221216.1100.3", "x.log.20221216.1218"}},
      {1, {"x.log.20221216.1218"}},
      {8,
       {"x.log.20221215.0900", "x.log.20221215.0900.1", "x.log.20221215.0900.12",
        "x.log.20221216.1000", "x.log.20221216.1001", "x.log.20221216.1001.2",
        "x.log.20221216.1100.3", "x.log.20221216.1218"}},
      {0,
       {"x.log.20221215.0900", "x.log.20221215.0900.1", "x.log.20221215.0900.12",
        "x.log.20221216.1000", "x.log.20221216.1001", "x.log.20221216.1001.2",
        "x.log.20221216.1100.3", "x.log.20221216.1218"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_backups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& name : existing) {
      tmp_.write(name, "b");
    }
    for (const auto& name : unrelated) {
      tmp_.write(name, "u");
    }
    auto w = open({.MaxSize = 1, .MaxBackups = c.max_backups});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("1"));
    ASSERT_TRUE(w->Write("2"));
    std::vector<std::string> want = c.remaining;
    want.insert(want.end(), unrelated.begin(), unrelated.end());
    std::sort(want.begin(), want.end());
    EXPECT_THAT(others(), ElementsAreArray(want));
  }
}

TEST_F(LogFileTest, BackupsAreListedNewestFirst) {
  for (const char* name : {"x.log.20221216.1001", "x.log.20221216.1001.2", "x.log.20221216.1001.10",
                           "x.log.20221217.0000", "x.log.20221215.2359.1"}) {
    tmp_.write(name, "b");
  }
  auto w = open({});
  ASSERT_TRUE(w);
  std::vector<std::string> order;
  for (const auto& b : w->backups()) {
    order.push_back(fs::path(b.path).filename().string() + "=" + b.ts + "/" +
                    std::to_string(b.index));
  }
  EXPECT_THAT(
      order,
      ElementsAre("x.log.20221217.0000=20221217.0000/0", "x.log.20221216.1001.10=20221216.1001/10",
                  "x.log.20221216.1001.2=20221216.1001/2", "x.log.20221216.1001=20221216.1001/0",
                  "x.log.20221215.2359.1=20221215.2359/1"));
}

TEST_F(LogFileTest, MovedOrDeletedFileIsReplacedOnTheNextWrite) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "moved");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto w = open({});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("first\n"));
    if (remove) {
      fs::remove(path_);
    } else {
      fs::rename(path_, dir_ + "/moved.log");
    }
    ASSERT_TRUE(w->Write("second\n"));
    EXPECT_EQ(slurp(path_), "second\n");
    if (!remove) {
      EXPECT_EQ(slurp(dir_ + "/moved.log"), "first\n");
    }
  }
}

TEST_F(LogFileTest, CreatesWithMode0640AndAppends) {
  tmp_.write("x.log", "kept\n");
  ::chmod(path_.c_str(), 0600);
  auto w = open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("more\n"));
  EXPECT_EQ(slurp(path_), "kept\nmore\n");

  std::string fresh = dir_ + "/fresh.log";
  mode_t old = ::umask(022);
  auto f = LogFileWriter::New(fresh, {}, clock_);
  ::umask(old);
  ASSERT_TRUE(f.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LogFileTest, OpenErrorsAreAnswered) {
  auto w = LogFileWriter::New(dir_ + "/missing/x.log", {}, clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "open " + dir_ + "/missing/x.log: no such file or directory");

  // A reopen that fails fails only that write; the next one tries again.
  auto ok = open({});
  ASSERT_TRUE(ok);
  fs::remove(path_);
  fs::create_directory(path_);
  auto n = ok->Write("lost\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "open " + path_ + ": is a directory");
  fs::remove(path_);
  EXPECT_TRUE(ok->Write("back\n"));
  EXPECT_EQ(slurp(path_), "back\n");

  EXPECT_TRUE(ok->Close());
  auto again = ok->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "invalid argument");
}

// Standard output and standard error of the process land in the file, also after a rotation.
TEST_F(LogFileTest, CapturesStandardDescriptors) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = LogFileWriter::New(
        path_, {.MaxSize = 30, .CaptureStderr = true, .CaptureStdout = true}, clock_);
    if (!w) {
      ::_exit(3);
    }
    bool ok = (*w)->Write("line one\n").has_value();
    ok = ::write(STDERR_FILENO, "to stderr\n", 10) == 10 && ok;
    ok = ::write(STDOUT_FILENO, "to stdout\n", 10) == 10 && ok;
    ok = (*w)->Write("rotates\n").has_value() && ok;  // 29 + 8 > 30
    ok = ::write(STDERR_FILENO, "after\n", 6) == 6 && ok;
    ::_exit(ok ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path_ + ".20221216.1218"), "line one\nto stderr\nto stdout\n");
  EXPECT_EQ(slurp(path_), "rotates\nafter\n");
}

}  // namespace
}  // namespace bm::log::logfile
