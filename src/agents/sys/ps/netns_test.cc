// The namespace join against real kernel namespaces: needs root (CAP_SYS_ADMIN), skips otherwise.
#include "agents/sys/ps/netns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/base/panic.h"
#include "log/log.h"
#include "testing/test_kit.h"

namespace bm::sys::ps {
namespace {

// Where this machine hides process 1, run as process 1 of a private process-id namespace.
[[maybe_unused]] const bool kRerun = (bm::testkit::rerunWhereProcessOneIsHidden(), true);

ns_inode threadNetInode() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// A child process started from argv; killed and reaped when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) : pid_(bm::testkit::spawn(argv)) {}
  ~Child() { kill(); }
  pid_t pid() const { return pid_; }
  void kill() {
    bm::testkit::stopChild(pid_, SIGKILL);
    pid_ = -1;
  }
  // Waits (bounded) until the child has left the host's network namespace, i.e. until its
  // unshare has run.
  bool waitForOwnNamespace(const ProcFs& proc, ns_inode host) const {
    return bm::testkit::waitFor(
        [&] {
          ns_inode ino = proc.getNetNamespaceInode(static_cast<ns_pid>(pid_));
          return ino != 0 && ino != host;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
  }

 private:
  pid_t pid_ = -1;
};

class RealNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    // Namespace support rests on process 1's namespace; where it is hidden, support is off.
    if (bm::testkit::processOneHidden()) {
      GTEST_SKIP() << "process 1's network namespace cannot be read here";
    }
    host_ = threadNetInode();
  }
  ns_inode host_ = 0;
};

TEST_F(RealNamespaces, JoinKeepsCallerInHostAndWatchesTheProcess) {
  std::promise<int> exited;
  WatchdogOptions wd;
  wd.poll = std::chrono::milliseconds(50);
  wd.exit_delay = std::chrono::milliseconds(100);
  wd.exit = [&exited](int code) { exited.set_value(code); };
  NetNamespaces n(ProcFs(), wd);
  n.EnableNamespaces();
  ASSERT_TRUE(n.supported());

  Child target({"unshare", "-n", "sleep", "1000"});
  ASSERT_GT(target.pid(), 0);
  ASSERT_TRUE(target.waitForOwnNamespace(n.proc(), n.hostInode()));
  ns_inode target_ns = n.proc().getNetNamespaceInode(static_cast<ns_pid>(target.pid()));

  log::SetLevel(log::INFO);
  ::testing::internal::CaptureStderr();
  bool joined = n.setupNetNamespace(static_cast<ns_pid>(target.pid()), true);
  std::string err = ::testing::internal::GetCapturedStderr();
  if (!joined && err.find("Cannot join") != std::string::npos) {
    GTEST_SKIP() << "setns not permitted here: " << err;
  }
  ASSERT_TRUE(joined) << err;
  EXPECT_NE(err.find(fmt::format("Joined net namespace of PID {}", target.pid())),
            std::string::npos)
      << err;
  EXPECT_EQ(n.joinedPid(), static_cast<ns_pid>(target.pid()));
  // The join ran elsewhere: this thread is still in the host's namespace.
  EXPECT_EQ(threadNetInode(), host_);

  // Work run inside sees the target's namespace; the caller stays.
  EXPECT_EQ(n.RunInNetNamespace([] { return threadNetInode(); }), target_ns);
  EXPECT_EQ(threadNetInode(), host_);
  // A thread of its own joins the kept namespace and stays there after the release.
  ns_inode seen = 0;
  std::thread([&] {
    Release release = n.SetDefaultNetNamespace();
    release();
    seen = threadNetInode();
  }).join();
  EXPECT_EQ(seen, target_ns);
  // A thread that did not join is in the host's namespace.
  std::thread([&] { seen = threadNetInode(); }).join();
  EXPECT_EQ(seen, host_);

  // The joined namespace cannot be left or swapped.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(n.setupNetNamespace(0, true));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("Cannot change non-default namespace {} to 0", target.pid())),
            std::string::npos)
      << err;
  EXPECT_THROW(n.setupNetNamespace(static_cast<ns_pid>(target.pid()) + 100000, true), Panic);

  // The process goes away: the watchdog ends the agent with exit code 0 after its delay.
  std::future<int> code = exited.get_future();
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::testing::internal::CaptureStderr();
  target.kill();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("PID {} disappeared, exiting in 10 seconds", n.joinedPid())),
            std::string::npos)
      << err;
}

TEST_F(RealNamespaces, UnprivilegedUsersNamespaceIsNeverJoined) {
  NetNamespaces n;
  n.EnableNamespaces();
  Child target({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-Urn",
                "sleep", "1000"});
  ASSERT_GT(target.pid(), 0);
  if (!target.waitForOwnNamespace(n.proc(), n.hostInode())) {
    GTEST_SKIP() << "unprivileged user namespaces are not available";
  }
  auto pid = static_cast<ns_pid>(target.pid());
  EXPECT_FALSE(n.proc().netNamespaceOwnedByHost(pid));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(n.setupNetNamespace(pid, true));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("Cannot join net namespace of PID {}", pid)), std::string::npos)
      << err;
  EXPECT_EQ(n.joinedPid(), 0u);
  EXPECT_EQ(threadNetInode(), host_);

  // A root-made namespace is owned by the host's user namespace.
  Child root_made({"unshare", "-n", "sleep", "1000"});
  ASSERT_TRUE(root_made.waitForOwnNamespace(n.proc(), n.hostInode()));
  EXPECT_TRUE(n.proc().netNamespaceOwnedByHost(static_cast<ns_pid>(root_made.pid())));
}

}  // namespace
}  // namespace bm::sys::ps
