#include "agents/proto/tcp/sniffer/helper/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/process.h"
#include "log/log.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::helper {
namespace {

namespace fs = std::filesystem;
using bm_dump::client::CheckedExecutable;
using bm_dump::client::CheckExePermissions;

// Reads `fd` until `end` has come (or the stream ends); answers all that was read.
std::string readUntil(int fd, const std::string& end) {
  std::string got;
  char buf[4096];
  while (got.find(end) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) {
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    if (line.rfind(prefix, 0) == 0) {
      out.push_back(line.substr(prefix.size()));
    }
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

class HelperTest : public ::testing::Test {
 protected:
  // A copy of the fake helper named for its link type and action, mode 0750, checked.
  CheckedExecutable checked(const std::string& linkAndAction) {
    std::string path = tmp_.file("fake-" + linkAndAction);
    fs::copy_file(BM_FAKE_HELPER, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0750));
    Result<CheckedExecutable> exe = CheckExePermissions(path);
    EXPECT_TRUE(exe.has_value()) << exe.error().text();
    return std::move(exe.value());
  }

  testkit::TempDir tmp_{"bm_helper"};
  Pipe out_ = pipeCloexec().value();
  Pipe err_ = pipeCloexec().value();
};

TEST_F(HelperTest, ArgumentsAndTheChoiceOfBufferUnit) {
  EXPECT_EQ(HelperArgs(8388608, 262144, "ip proto \\tcp and (x)"),
            (std::vector<std::string>{"-i", "any", "-B", "8", "-s", "262144", "-q", "-p", "-n",
                                      "-w", "-", "-f", "ip proto \\tcp and (x)"}));
  EXPECT_EQ(HelperArgs(1048575, 65535, "f")[3], "0");
}

TEST_F(HelperTest, GetsOnlyItsArgumentsPathStandardStreamsAndNoSignalMask) {
  // What the agent has that the helper must not inherit.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    sigaddset(&blocked, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  ::setenv("BM_API_TOKEN", "secret-token", 1);
  Result<UniqueFd> stray = openCloexec("/dev/null", O_RDONLY);
  int leaky = ::dup(stray->get());  // a descriptor without close-on-exec, as libraries leave them

  CheckedExecutable exe = checked("113-wait");
  std::vector<std::string> args = HelperArgs(8388608, 262144, "ip proto \\tcp and (x)");
  auto proc = HelperProcess::Start(exe, args, out_.write_end.get(), err_.write_end.get());

  ::close(leaky);
  ::unsetenv("BM_API_TOKEN");
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  out_.write_end.reset();
  err_.write_end.reset();

  // Standard output is the capture pipe: the stream's file header, of link type 113.
  std::string header;
  char buf[24];
  while (header.size() < sizeof buf) {
    ssize_t n = ::read(out_.read_end.get(), buf, sizeof buf - header.size());
    if (n <= 0) {
      break;
    }
    header.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(static_cast<unsigned char>(header[20]), 113);
  std::string report = readUntil(err_.read_end.get(), "done\n");
  EXPECT_EQ(linesWith(report, "arg "), args);
  EXPECT_EQ(linesWith(report, "env "), std::vector<std::string>{kHelperEnvironment});
  EXPECT_EQ(linesWith(report, "fd "), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(linesWith(report, "SigBlk:"), std::vector<std::string>{"\t0000000000000000"});
  EXPECT_EQ(linesWith(report, "SigIgn:"), std::vector<std::string>{"\t0000000000000000"});

  (*proc)->Kill();
  EXPECT_EQ((*proc)->Wait(), "signal: killed");
  (*proc)->Kill();  // reaped: nothing is signalled
}

TEST_F(HelperTest, TheCheckedProgramRunsEvenWhenThePathIsReplaced) {
  CheckedExecutable exe = checked("113-exit0");
  std::string other = tmp_.write("other", "#!/bin/sh\necho impostor >&2\n");
  fs::permissions(other, fs::perms(0755));
  ASSERT_EQ(::rename(other.c_str(), exe.path().c_str()), 0);
  auto proc = HelperProcess::Start(exe, {"-i", "any"}, out_.write_end.get(), err_.write_end.get());
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  err_.write_end.reset();
  std::string report = readUntil(err_.read_end.get(), "done\n");
  EXPECT_EQ(linesWith(report, "arg "), (std::vector<std::string>{"-i", "any"}));
  EXPECT_EQ(report.find("impostor"), std::string::npos);
  EXPECT_EQ((*proc)->Wait(), "<nil>");
}

TEST_F(HelperTest, ScriptCannotRunFromItsDescriptor) {
  std::string script = tmp_.write("script", "#!/bin/sh\nexit 0\n");
  fs::permissions(script, fs::perms(0750));
  Result<CheckedExecutable> exe = CheckExePermissions(script);
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  auto proc = HelperProcess::Start(*exe, {}, out_.write_end.get(), err_.write_end.get());
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().text(), "fork/exec " + script + ": no such file or directory");
}

TEST_F(HelperTest, WaiterLogsTheOutcomeAndCallsTheEnd) {
  testkit::TempDir logs;
  std::string log_path = logs.file("log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  log::UseDestination(log::fdDestination(log_fd));
  struct Case {
    const char* action;
    bool kill;  // by the watcher, once the run has ended (last: the others' watchers still wait)
    const char* outcome;
  };
  for (const Case& c : {Case{"exit0", false, "<nil>"}, Case{"exit1", false, "exit status 1"},
                        Case{"wait", true, "signal: killed"}}) {
    SCOPED_TRACE(c.action);
    Pipe out = pipeCloexec().value();
    auto proc = HelperProcess::Start(checked(std::string("113-") + c.action), {},
                                     out.write_end.get(), err_.write_end.get());
    ASSERT_TRUE(proc.has_value()) << proc.error().text();
    auto exited = std::make_shared<Done>();
    auto ended = std::make_shared<Done>();
    StartHelperTasks(*proc, exited, [ended] { ended->close(); });
    if (c.kill) {
      exited->close();
    }
    ended->wait();
    std::string text = testkit::slurp(log_path);
    EXPECT_NE(text.find(std::string("bm-dump finished with exit code: ") + c.outcome + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("sniffer exited, killing helper") != std::string::npos, c.kill) << text;
  }
  log::UseDestination(log::fdDestination(STDERR_FILENO));
  ::close(log_fd);
}

TEST(WaitStatusTextTest, GoForms) {
  EXPECT_EQ(WaitStatusText(0), "<nil>");
  EXPECT_EQ(WaitStatusText(1 << 8), "exit status 1");
  EXPECT_EQ(WaitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(WaitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(WaitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(WaitStatusText(40), "signal: signal 40");
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::helper
