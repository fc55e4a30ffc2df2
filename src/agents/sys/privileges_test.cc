#include "agents/sys/privileges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/version/version.h"
#include "testing/test_kit.h"

namespace bm::sys {
namespace {

class PrivilegesTest : public ::testing::Test {
 protected:
  bm::testkit::TempDir tmp_{"privileges_test"};
  std::string dir_ = tmp_.path();
};

constexpr uid_t kNobody = 65534;

TEST_F(PrivilegesTest, CapEffRule) {
  struct Case {
    std::string what;
    std::string status;
    bool want;  // mode 2 for a non-root user
  };
  const std::string head =
      "Name:\tredis\nUid:\t65534\t65534\t65534\t65534\nCapPrm:\t0000000000002000\n";
  const Case cases[] = {
      {"raw network only", head + "CapEff:\t0000000000002000\nCapBnd:\t000001ffffffffff\n", true},
      {"bit 12 only", head + "CapEff:\t0000000000001000\n", false},
      {"none", head + "CapEff:\t0000000000000000\n", false},
      {"all", head + "CapEff:\t000001ffffffffff\n", true},
      {"upper case", "CapEff:\t00000000000020FF\n", true},
      {"odd length skipped, next one used", "CapEff:\t000000000002000\nCapEff:\t2000\n", true},
      {"bad character skipped", "CapEff:\t000000000000200x\nCapEff:\t0000000000002000\n", true},
      {"first decodable line wins", "CapEff:\t0000000000000000\nCapEff:\t0000000000002000\n",
       false},
      {"one byte is too few", "CapEff:\t20\n", false},
      {"empty value decodes to nothing", "CapEff:\nCapEff:\t2000\n", false},
      {"blanks around the value", "CapEff:   2000  \t\n", true},
      {"last line without a line feed", head + "CapEff:\t0000000000002000", false},
      {"no CapEff line", head, false},
      {"key must start the line", " CapEff:\t2000\nXCapEff:\t2000\n", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = tmp_.write("status", c.status);
    EXPECT_EQ(hasPrivileges(2, kNobody, path), c.want);
    EXPECT_FALSE(hasPrivileges(1, kNobody, path));
    EXPECT_TRUE(hasPrivileges(0, kNobody, path));
    EXPECT_TRUE(hasPrivileges(1, 0, path));
    EXPECT_TRUE(hasPrivileges(2, 0, path));
    EXPECT_FALSE(hasPrivileges(3, kNobody, path));
  }
  EXPECT_FALSE(hasPrivileges(2, kNobody, dir_ + "/missing"));
  EXPECT_TRUE(hasPrivileges(0, kNobody, dir_ + "/missing"));
}

// Runs the probe as it is, or through setpriv as nobody, and answers its line.
std::string runProbe(const std::string& probe, bool as_nobody, bool net_raw) {
  std::string cmd;
  if (as_nobody) {
    cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (net_raw) {
      cmd += "--inh-caps=+net_raw --ambient-caps=+net_raw ";
    }
  }
  cmd += probe + " 2>&1";
  bm::testkit::CommandResult r = bm::testkit::runCommand(cmd);
  if (r.exit_code != 0) {
    r.output += " (exit " + std::to_string(r.exit_code) + ")";
  }
  return r.output;
}

TEST_F(PrivilegesTest, RealProcesses) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  if (system("setpriv --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs setpriv";
  }
  // A copy that the unprivileged user can run wherever the build tree lives.
  std::string probe = dir_ + "/probe";
  std::filesystem::copy_file(BM_PRIVILEGES_PROBE, probe);
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  std::filesystem::permissions(probe, std::filesystem::perms(0755));
  EXPECT_EQ(runProbe(probe, false, false), "1 1 1\n");
  EXPECT_EQ(runProbe(probe, true, true), "1 0 1\n");
  EXPECT_EQ(runProbe(probe, true, false), "1 0 0\n");
}

TEST_F(PrivilegesTest, OsRelease) {
  EXPECT_EQ(GetOsRelease(tmp_.write("rel", "5.4.0-1045-aws\n")).value(), "5.4.0-1045-aws");
  EXPECT_EQ(GetOsRelease(tmp_.write("rel2", "6.1.0\nmore\n")).value(), "6.1.0");
  EXPECT_EQ(GetOsRelease(tmp_.write("rel3", "4.19")).value(), "4.19");
  Result<std::string> missing = GetOsRelease(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: no such file or directory");
  // The running kernel's text has no line feed and reads as a version.
  Result<std::string> real = GetOsRelease();
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(real->find('\n'), std::string::npos);
  EXPECT_TRUE(version::NewGeneric(*real).has_value()) << *real;
}

}  // namespace
}  // namespace bm::sys
