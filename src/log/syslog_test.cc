#include "log/syslog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "log/log.h"
#include "testing/test_kit.h"

namespace bm::log {
namespace {

// A Unix socket bound in a temp directory, standing in for /dev/log.
class Listener {
 public:
  Listener(const std::string& path, int type) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (ok_ && type == SOCK_STREAM) {
      ok_ = ::listen(fd_.get(), 4) == 0;
    }
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Listener() { ::unlink(path_.c_str()); }
  bool ok() const { return ok_; }

  // One datagram.
  std::string recv() {
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<size_t>(n));
  }
  // `n` bytes from the first accepted connection.
  std::string recvStream(size_t n) {
    if (!conn_.valid()) {
      conn_ = UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      timeval tv{5, 0};
      ::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(conn_.get(), buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  UniqueFd conn_;
  bool ok_ = false;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  std::string pid() const { return std::to_string(::getpid()); }

  bm::testkit::TempDir tmp_{"syslog_test"};
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.file("log");
};

TEST_F(SyslogTest, FrameIsRfc3164WithLocalTime) {
  struct Case {
    int64_t unix;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {1671193085, "hello", "<14>Dec 16 12:18:05 tag_42[77]: hello\n"},
      {1671193085, "hello\n", "<14>Dec 16 12:18:05 tag_42[77]: hello\n"},
      {1675296000, "", "<14>Feb  2 00:00:00 tag_42[77]: \n"},
      {1600000000, "a\nb", "<14>Sep 13 12:26:40 tag_42[77]: a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SyslogWriter::frame(14, "tag_42", Time::fromUnix(c.unix, 0), 77, c.msg), c.want);
  }
}

TEST_F(SyslogTest, DatagramsAndReconnect) {
  auto listener = std::make_unique<Listener>(path_, SOCK_DGRAM);
  ASSERT_TRUE(listener->ok());
  ManualClock clock(Time::fromUnix(1671193085, 0));
  auto w = SyslogWriter::dial(kSyslogFacilityUser | kSyslogSeverityInfo, "du-derur-uvadu_42", path_,
                              clock);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE((*w)->write("first\n"));
  EXPECT_EQ(listener->recv(), "<14>Dec 16 12:18:05 du-derur-uvadu_42[" + pid() + "]: first\n");

  // The syslog daemon restarted: the next write connects again.
  listener.reset();
  listener = std::make_unique<Listener>(path_, SOCK_DGRAM);
  ASSERT_TRUE(listener->ok());
  ASSERT_TRUE((*w)->write("second"));
  EXPECT_EQ(listener->recv(), "<14>Dec 16 12:18:05 du-derur-uvadu_42[" + pid() + "]: second\n");

  listener.reset();
  auto gone = (*w)->write("lost");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "Unix syslog delivery error");
}

TEST_F(SyslogTest, StreamSocketFallback) {
  Listener listener(path_, SOCK_STREAM);
  ASSERT_TRUE(listener.ok());
  ManualClock clock(Time::fromUnix(1671193085, 0));
  auto w = SyslogWriter::dial(14, "t", path_, clock);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE((*w)->write("one"));
  ASSERT_TRUE((*w)->write("two"));
  std::string want =
      "<14>Dec 16 12:18:05 t[" + pid() + "]: one\n<14>Dec 16 12:18:05 t[" + pid() + "]: two\n";
  EXPECT_EQ(listener.recvStream(want.size()), want);
}

TEST_F(SyslogTest, UnusableSocketIsAnError) {
  for (const std::string& path : {path_, dir_, std::string(200, 'x')}) {
    SCOPED_TRACE(path);
    auto w = SyslogWriter::dial(14, "t", path);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "Unix syslog delivery error");
  }
}

// The process logger on the system log: tag and pid from the syslog frame, then the level prefix,
// and no date or time of the logger's own.
TEST_F(SyslogTest, LoggerLinesCarryNoDatePrefix) {
  Listener listener(path_, SOCK_DGRAM);
  ASSERT_TRUE(listener.ok());
  SetLevel(INFO);
  ASSERT_FALSE(UseSyslog("du-derur-uvadu_42", dir_ + "/none").has_value());
  ASSERT_TRUE(UseSyslog("du-derur-uvadu_42", path_));
  EXPECT_EQ(currentWriter()->flags() & (LineWriter::kDate | LineWriter::kTime), 0U);
  Printf("hello {}", 1);
  Warnln("warn", 2);
  Debugf("not written");
  plainLogger().Printf("plain");
  UseDestination(fdDestination(STDERR_FILENO));
  const std::string tail = " du-derur-uvadu_42[" + pid() + "]: ";
  for (const std::string& want : {"[INFO] pid[" + pid() + "] hello 1\n",
                                  "[WARN] pid[" + pid() + "] warn 2\n", std::string("plain\n")}) {
    std::string got = listener.recv();
    SCOPED_TRACE(got);
    // "<14>Mmm dd hh:mm:ss" is 19 bytes.
    ASSERT_GT(got.size(), 19U);
    EXPECT_EQ(got.substr(0, 4), "<14>");
    EXPECT_EQ(got.substr(19), tail + want);
  }
}

}  // namespace
}  // namespace bm::log
