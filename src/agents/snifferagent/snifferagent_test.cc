#include "agents/snifferagent/snifferagent.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/snifferagent/steps.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::snifferagent {
namespace {

using proto::pcap::devices::AddressSource;
using proto::pcap::devices::NetInterface;

class FixedAddresses final : public AddressSource {
 public:
  Result<std::vector<NetInterface>> Interfaces() const override {
    return std::vector<NetInterface>{
        {"lo", 0x25, {"127.0.0.1/8", "::1/128"}, std::nullopt},
        {"d0", 0x23, {"10.1.2.3/24", "fe80::1/64", "fd00::5/64"}, std::nullopt},
        {"d1", 0x23, {"10.9.9.9/24", "10.1.2.3/24"}, std::nullopt},
    };
  }
};

TEST(ParseIfaceBindingTest, ItemsPortsAndLines) {
  struct Case {
    std::string text;
    bool ipv6;
    std::vector<std::string> want;
    std::string line;  // the whole message after the level prefix
  };
  const std::vector<Case> cases = {
      {"d0:06379,d0:0",
       false,
       {"10.1.2.3:06379"},
       "parseIfaceBinding: invalid interface/port in \"d0:06379,d0:0\"; result=[10.1.2.3:06379]"},
      {"d0:6379",
       true,
       {"10.1.2.3:6379", "[fd00::5]:6379"},
       "parseIfaceBinding: \"d0:6379\" -> [10.1.2.3:6379 [fd00::5]:6379]"},
      {"d0:6379", false, {"10.1.2.3:6379"}, "parseIfaceBinding: \"d0:6379\" -> [10.1.2.3:6379]"},
      // Repeats are listed once, in order of first appearance.
      {"d1:6379,d.:6379",
       false,
       {"10.9.9.9:6379", "10.1.2.3:6379"},
       "parseIfaceBinding: \"d1:6379,d.:6379\" -> [10.9.9.9:6379 10.1.2.3:6379]"},
      // Loopback is not sniffable.
      {"lo:6379", true, {}, "parseIfaceBinding: \"lo:6379\" -> []"},
      {" d0 : 6379 ",
       false,
       {"10.1.2.3:6379"},
       "parseIfaceBinding: \" d0 : 6379 \" -> [10.1.2.3:6379]"},
      {"d0:65534",
       false,
       {"10.1.2.3:65534"},
       "parseIfaceBinding: \"d0:65534\" -> [10.1.2.3:65534]"},
      // Atoi takes a sign; the port is kept as written.
      {"d0:+80", false, {"10.1.2.3:+80"}, "parseIfaceBinding: \"d0:+80\" -> [10.1.2.3:+80]"},
      {"d0:0", false, {}, "parseIfaceBinding: invalid interface/port in \"d0:0\"; result=[]"},
      {"d0:65535",
       false,
       {},
       "parseIfaceBinding: invalid interface/port in \"d0:65535\"; result=[]"},
      {"", false, {}, "parseIfaceBinding: invalid interface/port in \"\"; result=[]"},
      {":6379", false, {}, "parseIfaceBinding: invalid interface/port in \":6379\"; result=[]"},
      {"d0:", false, {}, "parseIfaceBinding: invalid interface/port in \"d0:\"; result=[]"},
      {" :6379", false, {}, "parseIfaceBinding: invalid interface/port in \" :6379\"; result=[]"},
      {"d0:80x", false, {}, "parseIfaceBinding: invalid interface/port in \"d0:80x\"; result=[]"},
      {"d0", false, {}, "parseIfaceBinding: invalid interface/port in \"d0\"; result=[]"},
      {"d0:6379,",
       false,
       {"10.1.2.3:6379"},
       "parseIfaceBinding: invalid interface/port in \"d0:6379,\"; result=[10.1.2.3:6379]"},
      // An invalid expression matches nothing but is no invalid item.
      {"(:6379", false, {}, "parseIfaceBinding: \"(:6379\" -> []"},
  };
  FixedAddresses addrs;
  testkit::LogCapture captured(log::Level());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6, addrs), c.want);
    const std::string text = captured.lines->take();
    EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
    const bool warned = c.line.find("invalid interface") != std::string::npos;
    EXPECT_EQ(text.find("[WARN] ") != std::string::npos, warned) << text;
  }
}

TEST(ReadDebugQueriesTest, DecimalHexAndWarnings) {
  struct Case {
    std::string text;
    std::set<uint64_t> want;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"1234567890123456", {1234567890123456u}, {}},
      {"00000000000000ff", {255}, {}},
      {"DF911F0151F9EF02", {16109691432611737346u}, {}},
      {"df911f0151f9ef02", {16109691432611737346u}, {}},
      {"0", {}, {"debugQueries(0) parsing error for [0]: <nil>"}},
      {"ff", {}, {"debugQueries(ff) parsing error for [ff]: <nil>"}},
      {"zzzzzzzzzzzzzzzz",
       {},
       {"debugQueries(zzzzzzzzzzzzzzzz) parsing error for [zzzzzzzzzzzzzzzz]: strconv.ParseUint: "
        "parsing \"zzzzzzzzzzzzzzzz\": invalid syntax"}},
      {"99999999999999999999",
       {},
       {"debugQueries(99999999999999999999) parsing error for [99999999999999999999]: "
        "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"}},
      {"1,2",
       {},
       {"debugQueries(1,2) parsing error for [1,2]: strconv.ParseUint: parsing \"1,2\": invalid "
        "syntax"}},
      {"0x000000000000001f",
       {},
       {"debugQueries(0x000000000000001f) parsing error for [0x000000000000001f]: "
        "strconv.ParseUint: parsing \"0x000000000000001f\": invalid syntax"}},
      // Two blanks make an empty piece, which is skipped; tabs are trimmed, not split at.
      {"7  8", {7, 8}, {}},
      {"\t9\t 10", {9, 10}, {}},
      {"", {}, {}},
      {"5 0000000000000000",
       {5},
       {"debugQueries(5 0000000000000000) parsing error for [0000000000000000]: <nil>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> warnings;
    EXPECT_EQ(readDebugQueries(c.text, &warnings), c.want);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(StartupStepsTest, RangesOfTheFrameOptions) {
  struct Case {
    void (*change)(Options&);
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[](Options&) {}, ""},
      {[](Options& o) { o.capture_subsampling = 8; }, ""},
      {[](Options& o) { o.capture_subsampling = 9; },
       "invalid value \"9\" for flag -capture-subsampling: value out of range (allowed 0 to 8)"},
      {[](Options& o) { o.max_conn = 0; },
       "invalid value \"0\" for flag -max-conn: value out of range (allowed 1 to 1000000)"},
      {[](Options& o) { o.max_conn = 1000000; }, ""},
      {[](Options& o) { o.max_conn = 1000001; },
       "invalid value \"1000001\" for flag -max-conn: value out of range (allowed 1 to 1000000)"},
      {[](Options& o) { o.stream_length_limit = 0; }, ""},
      {[](Options& o) { o.stream_length_limit = -1; },
       "invalid value \"-1\" for flag -stream-length-limit: value out of range (allowed 0 or "
       "more)"},
      {[](Options& o) { o.max_query_slots = 0; },
       "invalid value \"0\" for flag -max-query-slots: value out of range (allowed 1 or more)"},
      {[](Options& o) { o.digest_queue_size = 0; },
       "invalid value \"0\" for flag -digest-queue-size: value out of range (allowed 1 or more)"},
      {[](Options& o) { o.capture_buflen = 4294967297; },
       "invalid value \"4294967297\" for flag -capture-buflen: value out of range (allowed 1 to "
       "2147483647)"},
      {[](Options& o) { o.capture_buflen = 0; },
       "invalid value \"0\" for flag -capture-buflen: value out of range (allowed 1 to "
       "2147483647)"},
      {[](Options& o) { o.capture_buflen = 2147483647; }, ""},
      {[](Options& o) { o.capture_snaplen = 4294967296; },
       "invalid value \"4294967296\" for flag -capture-snaplen: value out of range (allowed 1 to "
       "262144)"},
      {[](Options& o) { o.capture_snaplen = 0; },
       "invalid value \"0\" for flag -capture-snaplen: value out of range (allowed 1 to 262144)"},
      {[](Options& o) { o.capture_snaplen = 262144; }, ""},
      {[](Options& o) { o.capture_timeout = -1; },
       "invalid value \"-1\" for flag -capture-timeout: value out of range (allowed 0 to "
       "2147483647)"},
      {[](Options& o) { o.capture_timeout = 2147483648; },
       "invalid value \"2147483648\" for flag -capture-timeout: value out of range (allowed 0 to "
       "2147483647)"},
      {[](Options& o) { o.capture_timeout = 2147483647; }, ""},
      // The first failure in the fixed order wins.
      {[](Options& o) {
         o.digest_queue_size = 0;
         o.max_conn = 0;
       },
       "invalid value \"0\" for flag -max-conn: value out of range (allowed 1 to 1000000)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Options o;
    cases[i].change(o);
    Status st = detail::checkOptionRanges(o);
    EXPECT_EQ(st ? std::string() : st.error().text(), cases[i].want);
  }
}

TEST(StartupStepsTest, LogFileIsTheCleanedJoin) {
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {{"/var/log/brindlemoor/", "/var/log/brindlemoor/p_42.log"},
                        {"/var/log//x/../y", "/var/log/y/p_42.log"},
                        {"logs", "logs/p_42.log"},
                        {"", "p_42.log"},
                        {"/", "/p_42.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(detail::logFilePath(c.dir, "p", 42), c.want);
  }
}

TEST(StartupStepsTest, FetchedConfigurationKeepsLocalOnlyOptions) {
  std::map<std::string, std::string> fetched = {{"log-level", "6"},
                                                {"dyn-sample-text", "true"},
                                                {"api-token", "zzz"},
                                                {"pcap-helper", "/x/evil"},
                                                {"query-log", "/etc/cron.d/x"},
                                                {"api-uri", "https://198.51.100.7/api"},
                                                {"max-conn", "77"},
                                                {"config-file", "/tmp/c"},
                                                {"metrics-agent-name", "m"}};
  std::vector<std::string> dropped = detail::dropLocalOnly(fetched);
  EXPECT_EQ(dropped, (std::vector<std::string>{"pcap-helper", "query-log", "api-uri", "api-token",
                                               "config-file", "metrics-agent-name"}));
  EXPECT_EQ(fetched, (std::map<std::string, std::string>{{"log-level", "6"}, {"max-conn", "77"}}));
  EXPECT_EQ(detail::localOnlyOptions().size(), 16u);
}

TEST(StartupStepsTest, ProxyErrorsNeverCarryThePassword) {
  struct Case {
    std::string proxy, error, want;
  };
  const std::vector<Case> cases = {
      {"ftp://x", "unknown scheme ftp", "unknown scheme ftp"},
      {"socks5://u:Proxy-pw-1@127.0.0.1:x",
       "parse \"socks5://u:Proxy-pw-1@127.0.0.1:x\": invalid port \":x\" after host",
       "parse \"socks5://u:xxxxx@127.0.0.1:x\": invalid port \":x\" after host"},
      // A password quoted alone (or escaped differently around it) is masked too.
      {"http://u:s3cr3t@h:1", "dial h:1 as u/s3cr3t: refused", "dial h:1 as u/xxxxx: refused"},
      {"http://u:xx@h:1", "bad http://u:xx@h:1", "bad http://u:xxxxx@h:1"},
      {"http://user@h:1", "refused by http://user@h:1", "refused by http://user@h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(detail::redactProxyError(c.proxy, c.error), c.want);
  }
}

int allowedCount(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(tid, sizeof(set), &set) != 0) {
    return -1;
  }
  return CPU_COUNT(&set);
}

TEST(LimitProcessorsTest, EveryExistingThreadIsHeldToTheFirstCpus) {
  const int before = allowedCount(0);
  ASSERT_GT(before, 0);
  std::mutex mu;
  std::condition_variable cv;
  pid_t other = 0;
  bool done = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    other = ::gettid();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return other != 0; });
  }
  EXPECT_TRUE(limitProcessors(0));  // changes nothing
  EXPECT_EQ(allowedCount(0), before);
  EXPECT_TRUE(limitProcessors(before + 5));  // more than allowed: all of them
  EXPECT_EQ(allowedCount(0), before);
  EXPECT_TRUE(limitProcessors(1));
  EXPECT_EQ(allowedCount(0), 1);
  EXPECT_EQ(allowedCount(other), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  t.join();
}

}  // namespace
}  // namespace bm::snifferagent
