// Paths real libpcap cannot be made to take (activation warnings, a failed or empty device
// listing, a negative link type) and call counts, through link-time wrappers of libpcap's
// functions (-Wl,--wrap): each wrapper answers a forced value when one is set and calls the real
// function otherwise.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pcap.h"

namespace {
int close_calls = 0;
std::optional<int> forced_activate;
std::optional<int> forced_datalink;
std::optional<int> forced_findalldevs;
const char* forced_findalldevs_text = "";
}  // namespace

extern "C" {
void __real_pcap_close(pcap_t* p);
int __real_pcap_activate(pcap_t* p);
int __real_pcap_datalink(pcap_t* p);
int __real_pcap_findalldevs(pcap_if_t** all, char* errbuf);

void __wrap_pcap_close(pcap_t* p) {
  ++close_calls;
  __real_pcap_close(p);
}
int __wrap_pcap_activate(pcap_t* p) {
  return forced_activate ? *forced_activate : __real_pcap_activate(p);
}
int __wrap_pcap_datalink(pcap_t* p) {
  return forced_datalink ? *forced_datalink : __real_pcap_datalink(p);
}
int __wrap_pcap_findalldevs(pcap_if_t** all, char* errbuf) {
  if (!forced_findalldevs) {
    return __real_pcap_findalldevs(all, errbuf);
  }
  *all = nullptr;
  std::strncpy(errbuf, forced_findalldevs_text, PCAP_ERRBUF_SIZE - 1);
  return *forced_findalldevs;
}
}

namespace bm::proto::pcap {
namespace {

class PcapWrapTest : public testing::Test {
 protected:
  void SetUp() override {
    close_calls = 0;
    forced_activate.reset();
    forced_datalink.reset();
    forced_findalldevs.reset();
    file_ = std::filesystem::temp_directory_path() /
            ("pcap_wrap_test_" + std::to_string(getpid()) + ".pcap");
    fixture::PcapFileWriter w(1);
    w.add(1, 0, fixture::buildFrame(fixture::TcpFrame{}));
    ASSERT_TRUE(w.writeFile(file_));
  }
  void TearDown() override { std::filesystem::remove(file_); }

  std::string file_;
};

TEST_F(PcapWrapTest, CloseReleasesTheHandleOnce) {
  {
    auto [p, err] = Pcap::OpenOffline(file_);
    ASSERT_TRUE(err);
    p->Close();
    p->Close();
    p->BreakLoop();
    EXPECT_EQ(close_calls, 1);
  }
  EXPECT_EQ(close_calls, 1) << "the destructor of a closed handle closes nothing";
  {
    auto [p, err] = Pcap::OpenOffline(file_);
    ASSERT_TRUE(err);
  }
  EXPECT_EQ(close_calls, 2) << "the destructor closes an open handle";
}

TEST_F(PcapWrapTest, ActivateRefusesWarningsAndErrors) {
  struct Case {
    int rc;
    const char* want;
  };
  const Case cases[] = {
      {PCAP_WARNING_PROMISC_NOTSUP, "(errnum=2)"},
      {PCAP_WARNING, "(errnum=1)"},
      {PCAP_ERROR_PERM_DENIED, "(errnum=-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    forced_activate = c.rc;
    auto [p, err] = Pcap::Create("lo");
    ASSERT_TRUE(err);
    auto st = p->Activate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST_F(PcapWrapTest, NegativeLinkTypeFailsAndClosesOfflineHandles) {
  forced_datalink = -1;
  auto [p, err] = Pcap::OpenOffline(file_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "invalid DLT -1");
  EXPECT_EQ(close_calls, 1);
  p->BreakLoop();
  EXPECT_FALSE(p->Getstats());

  int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto s = Pcap::OpenOfflineFd(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid DLT -1");
  EXPECT_EQ(close_calls, 2);
  close(fd);

  if (geteuid() == 0) {
    forced_datalink = -7;
    auto [live, lerr] = Pcap::Create("lo");
    ASSERT_TRUE(lerr);
    auto st = live->Activate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid DLT -7");
  }
}

TEST_F(PcapWrapTest, FindAllDevsFailures) {
  struct Case {
    int rc;
    const char* text;
  };
  const Case cases[] = {{-1, "can't list devices"}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    forced_findalldevs = c.rc;
    forced_findalldevs_text = c.text;
    auto devs = FindAllDevs();
    ASSERT_FALSE(devs);
    EXPECT_EQ(devs.error().text(), c.text);
    auto one = FindOneDev("lo");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "EOF");
  }
}

}  // namespace
}  // namespace bm::proto::pcap
