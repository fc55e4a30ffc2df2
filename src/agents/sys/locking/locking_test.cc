#include "agents/sys/locking/locking.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace bm::sys::locking {
namespace {

using testkit::ChildProcess;

class LockingTest : public ::testing::Test {
 protected:
  // Runs `lock` in a child and answers its line ("ok" or the error).
  std::string lockInChild(const std::string& dir) {
    ChildProcess child({BM_LOCKING_CHILD, "lock", dir, kName});
    std::string line = child.readLine();
    child.wait();
    EXPECT_EQ(child.exitCode(), 0) << child.err();
    return line;
  }

  static constexpr const char* kName = "du-derur-uvadu_42";
  testkit::TempDir tmp_{"bm_lock"};
  std::string dir_ = tmp_.file("lock/brindlemoor");
  std::string path_ = dir_ + "/" + kName;
};

TEST_F(LockingTest, CreatesTheDirectoryAndAReadOnlyFile) {
  EXPECT_EQ(lockInChild(dir_), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  // The file left behind does not stop the next one.
  EXPECT_EQ(lockInChild(dir_), "ok");
  // A path that is not clean names the same file.
  EXPECT_EQ(lockInChild(tmp_.file("lock//brindlemoor/")), "ok");
}

TEST_F(LockingTest, LockHeldByAnotherProcess) {
  if (!testkit::haveProgram("/usr/bin/flock")) {
    GTEST_SKIP() << "needs flock";
  }
  ASSERT_TRUE(MkdirAll(dir_, 0755).has_value());
  ChildProcess holder({"/usr/bin/flock", path_, "/bin/sh", "-c", "echo $$; exec sleep 30"});
  std::string shell = holder.readLine();  // the lock is taken once the command runs
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(lockInChild(dir_), "resource temporarily unavailable");
  ::kill(std::stoi(shell), SIGKILL);
}

TEST_F(LockingTest, KilledHolderLeavesTheFileButNotTheLock) {
  {
    ChildProcess holder({BM_LOCKING_CHILD, "hold", dir_, kName});
    ASSERT_EQ(holder.readLine(), "locked");
    EXPECT_EQ(lockInChild(dir_), "resource temporarily unavailable");
    holder.signal(SIGKILL);
    holder.wait();
  }
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(lockInChild(dir_), "ok");
}

TEST_F(LockingTest, ChildOfTheHolderDoesNotInheritTheLock) {
  ChildProcess holder({BM_LOCKING_CHILD, "spawn", dir_, kName});
  std::string line = holder.readLine();
  ASSERT_EQ(line.rfind("locked ", 0), 0u) << line;
  pid_t sleeper = std::stoi(line.substr(7));
  holder.signal(SIGKILL);
  holder.wait();
  ASSERT_EQ(::kill(sleeper, 0), 0);  // still running
  EXPECT_EQ(lockInChild(dir_), "ok");
  ::kill(sleeper, SIGKILL);
}

TEST_F(LockingTest, PlantedLinkIsRefused) {
  ASSERT_TRUE(MkdirAll(dir_, 0755).has_value());
  std::string target = tmp_.file("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(lockInChild(dir_), "open " + path_ + ": too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LockingTest, DirectoryBelowAFileIsFatal) {
  std::string file = tmp_.write("plain", "x");
  std::string dir = file + "/locks";
  ChildProcess child({BM_LOCKING_CHILD, "lock", dir, kName});
  child.wait();
  EXPECT_EQ(child.exitCode(), 1) << child.err();
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("[FATAL] pid[" + std::to_string(child.pid()) +
                             "] error creating locking directory (" + dir + "): mkdir " + file +
                             ": not a directory\n"),
            std::string::npos)
      << child.err();
}

TEST_F(LockingTest, MkdirAllTexts) {
  std::string file = tmp_.write("plain", "x");
  EXPECT_TRUE(MkdirAll(tmp_.path(), 0755).has_value());
  EXPECT_EQ(MkdirAll(file, 0755).error().text(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(MkdirAll(file + "/a/b", 0755).error().text(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(MkdirAll(tmp_.file("a/b/c/"), 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("a/b/c")));
}

TEST_F(LockingTest, UnprivilegedUserGetsTheRealReason) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  if (!testkit::haveProgram("setpriv")) {
    GTEST_SKIP() << "needs setpriv";
  }
  EXPECT_EQ(lockInChild(dir_), "ok");  // a root-owned lock file
  std::string probe = tmp_.file("probe");
  std::filesystem::copy_file(BM_LOCKING_CHILD, probe);
  for (const std::string& d : {tmp_.path(), tmp_.file("lock"), dir_}) {
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(probe, std::filesystem::perms(0755));
  ChildProcess child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe,
                      "lock", dir_, kName});
  EXPECT_EQ(child.readLine(), "open " + path_ + ": permission denied");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
}

}  // namespace
}  // namespace bm::sys::locking
