// The connector's own behaviour: no conversation, and the listening side with Go's encoding/gob
// dialing it (bin/gobpeer, built by the gobpeer_build fixture).
#include "agents/common/connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/common/connector_test_checkin.h"
#include "core/gob/records.h"
#include "testing/test_kit.h"

namespace bm::common {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = BM_GOBPEER;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
  return testkit::waitFor(cond, d, 5ms);
}

TEST(ConnectAgents, NoConversationGivesAClosedExitCompletion) {
  AgentLink link = ConnectAgents("/nonexistent/ipc", "x", true, nullptr, {}, nullptr);
  EXPECT_TRUE(link.exitCompletion->isClosed());
  EXPECT_FALSE(link.exitRequest->isClosed());
}

TEST(IpcSocket, DialErrorsAndWriteDeadline) {
  // A socket path too long for sun_path fails with a clear error.
  std::string long_path = "/tmp/" + std::string(120, 'd') + "/ipc";
  DialResult r = dialUnix(long_path);
  EXPECT_FALSE(r.conn);
  EXPECT_NE(r.error.text().find("longer than 107 bytes"), std::string::npos) << r.error.text();
  testkit::TempDir dir("ipc_socket");
  r = dialUnix(dir.file("absent"));
  EXPECT_EQ(r.error.text(),
            "dial unix " + dir.file("absent") + ": connect: no such file or directory");

  // A peer that never reads: the whole record's deadline ends the write, partial sends or not.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  IpcConn conn(UniqueFd(fds[0]), "pair", 0);
  UniqueFd other(fds[1]);
  std::string big(4 << 20, 'x');
  Status st = conn.writeAll({reinterpret_cast<const uint8_t*>(big.data()), big.size()}, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write unix pair: i/o timeout");
  // After a shutdown, writes fail at once and reads see the end.
  conn.close();
  st = conn.writeAll({reinterpret_cast<const uint8_t*>(big.data()), 1}, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write unix pair: write: broken pipe");
  uint8_t b = 0;
  Result<size_t> n = conn.read(&b, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// Two conversations as the metrics agent's side would hold them: one reads server variables, one
// writes a sample and then waits for the restart signal.
struct Conversations {
  std::vector<CommFunc> list() {
    return {[this](const IpcConnPtr& conn, const MulticloseChan&) -> CommFuncExitcode {
              gob::MetricAgentDataDecoder dec(*conn);
              for (;;) {
                MetricAgentData d;
                if (!dec.decode(d)) {
                  return kCommReconnect;
                }
                (void)records->trySend(d);  // the test reads at most a few
              }
            },
            [](const IpcConnPtr& conn, const MulticloseChan& restart) -> CommFuncExitcode {
              gob::QuerySampleEncoder enc;
              QuerySample s;
              s.Query = 99;
              s.SampleError = "from the listener";
              if (!conn->writeAll(enc.encode(s))) {
                return kCommReconnect;
              }
              restart->Ch.wait();
              return kCommReconnect;
            }};
  }
  std::shared_ptr<Chan<MetricAgentData>> records = std::make_shared<Chan<MetricAgentData>>(10);
};

TEST(ConnectAgentsListening, GoPeerDialsAndTheConversationsRunOverIt) {
  struct Case {
    std::string name;
    std::string sub;  // the socket's directory under the temp dir
    bool stale_file;  // a regular file where the socket goes
  } cases[] = {{"stale file", "run", true}, {"missing directory", "new", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("ipc_passive");
    std::string sub = dir.file(c.sub);
    std::string path = sub + "/ipc";
    if (c.stale_file) {
      ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
      dir.write(c.sub + "/ipc", "stale");
    }
    auto checkin = std::make_shared<TestCheckin>();
    Conversations convs;
    AgentLink link = ConnectAgents(path, "listener", false, nullptr, convs.list(), checkin,
                                   ConnectorOptions{20ms, kIpcTimeout, 240});
    ASSERT_TRUE(eventually([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.stale_file ? 0700u : 0755u);

    std::string script = dir.write("script", "{\"Type\":3,\"Name\":\"n\",\"Value\":\"v\"}\n");
    std::string out = dir.file("peer.out");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t peer = testkit::spawn({kPeer, "dial", path, "-script", script, "-close-after", "1"},
                                dir.file("peer.err"), fd);
    ::close(fd);
    auto got = convs.records->recvUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (MetricAgentData{3, "n", "v"}));
    EXPECT_TRUE(eventually([&] {
      return testkit::slurp(out).find("\"SampleError\":\"from the listener\"") != std::string::npos;
    }));
    EXPECT_EQ(checkin->status("listener"), "OK");
    (void)link.exitRequest->close();
    EXPECT_TRUE(link.exitCompletion->waitFor(10s));
    testkit::stopChild(peer, SIGKILL);
  }
}

// Run as a child process by the test below: a listening connector on BM_CHILD_SOCKET_PATH.
TEST(ConnectAgentsChild, ListenOnTheGivenPath) {
  const char* path = std::getenv("BM_CHILD_SOCKET_PATH");
  if (path == nullptr) {
    GTEST_SKIP() << "run by ConnectAgentsListening.InvalidSocketPathEndsTheProcess";
  }
  CommFunc idle = [](const IpcConnPtr&, const MulticloseChan&) { return kCommDone; };
  (void)ConnectAgents(
      path, "", false, [](std::function<void()> body) { body(); }, {idle}, nullptr);
  std::_Exit(0);
}

TEST(ConnectAgentsListening, InvalidSocketPathEndsTheProcess) {
  testkit::TempDir dir("ipc_passive");
  for (std::string path : {"ipc", "/ipc", ""}) {
    SCOPED_TRACE(path);
    std::string err = dir.file("child.err");
    testkit::CommandResult r = testkit::runCommand(
        "BM_CHILD_SOCKET_PATH='" + path + "' /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=ConnectAgentsChild.* 2> " + err);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(testkit::slurp(err).find("invalid socket path " + path), std::string::npos)
        << testkit::slurp(err);
  }
}

}  // namespace
}  // namespace bm::common
