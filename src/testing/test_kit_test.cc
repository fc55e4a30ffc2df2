#include "testing/test_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace bm::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, WritesNestedFilesAndRemovesTheWholeTree) {
  std::string path;
  {
    TempDir dir("test_kit_test");
    path = dir.path();
    EXPECT_EQ(path.rfind("/tmp/test_kit_test.", 0), 0U) << path;
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(dir.file("a"), path + "/a");
    const std::string bytes("x\0y\n", 4);
    EXPECT_EQ(dir.write("sub/deeper/f", bytes), path + "/sub/deeper/f");
    EXPECT_EQ(slurp(dir.file("sub/deeper/f")), bytes);
    EXPECT_EQ(dir.write("sub/deeper/f", "shorter"), path + "/sub/deeper/f");
    EXPECT_EQ(slurp(dir.file("sub/deeper/f")), "shorter");
    TempDir other("test_kit_test");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(slurp(path + "/sub/deeper/f"), "");
}

TEST(RunCommandTest, OutputAndExitCode) {
  struct Case {
    std::string cmd;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {"printf 'a\\000b'", 0, std::string("a\0b", 3)},
      {"echo out; echo err >&2; exit 3", 3, "out\n"},
      {"kill -TERM $$", 128 + SIGTERM, ""},
      {"exec /no/such/program 2>/dev/null", 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    CommandResult r = runCommand(c.cmd);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(runOutput(c.cmd), c.output);
  }
}

TEST(HaveProgramTest, LooksOnPathOrAtAPath) {
  TempDir dir("test_kit_test");
  std::string plain = dir.write("plain", "");
  const std::pair<std::string, bool> cases[] = {
      {"sh", true}, {"/bin/sh", true}, {"no-such-program-bm", false},
      {"", false},  {"/tmp", false},   {plain, false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(haveProgram(name), want);
  }
}

TEST(SpawnTest, RedirectsOutputAndReportsWhatCannotStart) {
  TempDir dir("test_kit_test");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = spawn({"sh", "-c", "echo out; echo err >&2; read x || echo no-input"},
                    dir.file("err"), fds[1]);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(out, "out\nno-input\n");
  EXPECT_EQ(slurp(dir.file("err")), "err\n");

  EXPECT_EQ(spawn({"no-such-program-bm"}), -1);
  EXPECT_EQ(spawn({}), -1);
}

TEST(StopChildTest, SignalsAndReaps) {
  pid_t pid = spawn({"sleep", "1000"});
  ASSERT_GT(pid, 0);
  stopChild(pid, SIGTERM);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  stopChild(-1, SIGKILL);  // no child: nothing is signalled
  stopChild(0, SIGKILL);
}

TEST(FreePortTest, PortCanBeBoundOnLoopback) {
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(WaitForTest, StopsWhenTheConditionHoldsOrAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(waitFor([&] { return ++calls == 3; }, 10s, 1ms));
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_TRUE(waitFor([&] { return ++calls > 0; }, 0ms));
  EXPECT_EQ(calls, 1);

  // A poll interval far above the deadline: the wait still ends at the deadline, after one last
  // look at the condition there.
  calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitFor(
      [&] {
        ++calls;
        return false;
      },
      50ms, 60s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(calls, 2);
}

// The server a test started is told from another one by its process id, digit for digit.
TEST(WaitForRedisTest, KnowsTheServerByItsPid) {
  if (!haveProgram("redis-server") || !haveProgram("redis-cli")) {
    GTEST_SKIP() << "needs redis-server and redis-cli";
  }
  TempDir dir("test_kit_test");
  RedisServer s = startRedis([&](uint16_t port) { return redisServerArgs(port, dir.path()); },
                             dir.file("redis.err"), 10s);
  ASSERT_GT(s.pid, 0) << slurp(dir.file("redis.err"));
  EXPECT_TRUE(waitForRedis(s.pid, s.port, 10s));
  EXPECT_FALSE(waitForRedis(s.pid / 10, s.port, 100ms));  // its pid's leading digits
  EXPECT_FALSE(waitForRedis(s.pid, freePort(), 100ms));
  stopChild(s.pid, SIGTERM);
}

// A server whose port was taken after freePort gave it out exits at once; it is started again on
// another port. Here the first server is given a port this test listens on.
TEST(StartRedisTest, AServerThatCannotBindIsStartedAgainOnAnotherPort) {
  if (!haveProgram("redis-server") || !haveProgram("redis-cli")) {
    GTEST_SKIP() << "needs redis-server and redis-cli";
  }
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t taken = ntohs(a.sin_port);

  TempDir dir("test_kit_test");
  int calls = 0;
  RedisServer s = startRedis(
      [&](uint16_t port) { return redisServerArgs(calls++ == 0 ? taken : port, dir.path()); },
      dir.file("redis.err"), 10s);
  ASSERT_GT(s.pid, 0) << slurp(dir.file("redis.err"));
  EXPECT_EQ(calls, 2);
  EXPECT_NE(s.port, taken);
  EXPECT_TRUE(waitForRedis(s.pid, s.port, 1s));
  stopChild(s.pid, SIGTERM);
  ::close(held);
}

}  // namespace
}  // namespace bm::testkit
