#include "agents/bm-dump/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/os/os.h"
#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace bm::bm_dump::client {
namespace {

class CheckExeTest : public ::testing::Test {
 protected:
  std::string helper(const std::string& name, mode_t mode) {
    std::string path = tmp_.write(name, "#!/bin/sh\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  testkit::TempDir tmp_{"bm_helper"};
};

TEST_F(CheckExeTest, ModesWithinTheReferencePass) {
  for (mode_t mode : {0750, 0754, 0700, 0500, 0000}) {
    SCOPED_TRACE(mode);
    std::string path = helper("h", mode);
    Result<CheckedExecutable> r = CheckExePermissions(path);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->path(), path);
    EXPECT_GE(r->fd(), 0);
    EXPECT_NE(::fcntl(r->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(CheckExeTest, MorePermissiveModesAreRefused) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  for (const Case& c : {Case{0755, "rwxr-xr-x"}, Case{0770, "rwxrwx---"}, Case{0756, "rwxr-xrw-"},
                        Case{0751, "rwxr-x--x"}, Case{0777, "rwxrwxrwx"}}) {
    SCOPED_TRACE(c.text);
    std::string path = helper("h", c.mode);
    Result<CheckedExecutable> r = CheckExePermissions(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "File permissions for \"" + path + "\" are \"" + c.text +
                                    "\" and that's more permissive than \"rwxr-xr--\"");
  }
}

TEST_F(CheckExeTest, MissingFile) {
  std::string path = tmp_.file("x");
  Result<CheckedExecutable> r = CheckExePermissions(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Could not stat() file \"" + path + "\": stat " + path + ": no such file or directory");
}

TEST_F(CheckExeTest, LinkIsFollowedAndTheDescriptorNamesTheTarget) {
  std::string target = helper("real", 0750);
  std::string link = tmp_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Result<CheckedExecutable> r = CheckExePermissions(link);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->path(), link);
  EXPECT_EQ(os::Readlink("/proc/self/fd/" + std::to_string(r->fd())).value_or(""), target);
}

TEST_F(CheckExeTest, DescriptorStaysOnTheCheckedFileWhenThePathIsReplaced) {
  std::string path = helper("h", 0750);
  struct stat checked {};
  ASSERT_EQ(::stat(path.c_str(), &checked), 0);
  Result<CheckedExecutable> r = CheckExePermissions(path);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::string other = helper("other", 0777);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  struct stat held {};
  ASSERT_EQ(::fstat(r->fd(), &held), 0);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_EQ(held.st_ino, checked.st_ino);
  EXPECT_NE(now.st_ino, checked.st_ino);
}

TEST_F(CheckExeTest, UnreadableDirectoryAsNobody) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  if (!testkit::haveProgram("setpriv")) {
    GTEST_SKIP() << "needs setpriv";
  }
  std::string probe = tmp_.file("probe");
  std::filesystem::copy_file(BM_CLIENT_PROBE, probe);
  std::filesystem::permissions(tmp_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(probe, std::filesystem::perms(0755));
  std::filesystem::create_directory(tmp_.file("closed"));
  std::filesystem::permissions(tmp_.file("closed"), std::filesystem::perms(0700));
  std::string path = helper("closed/h", 0750);
  testkit::ChildProcess child(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe, path});
  EXPECT_EQ(child.readLine(),
            "Could not stat() file \"" + path + "\": stat " + path + ": permission denied");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
}

}  // namespace
}  // namespace bm::bm_dump::client
