#include "agents/common/services.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bm::common {
namespace {

TEST(ServicesTest, ReplacePathPart) {
  struct Case {
    const char* text;
    const char* token;
    const char* replacement;
    const char* want;
  };
  for (const Case& c : {
           Case{"{RUNDIR}/x", "{RUNDIR}", "", "/x"},
           Case{"{RUNDIR}/x", "{RUNDIR}", "/run/", "/run/x"},
           Case{"{RUNDIR}/brindlemoor/bm-aggregator/ipc.frame", "{RUNDIR}", "/var/run/brindlemoor",
                "/var/run/brindlemoor/brindlemoor/bm-aggregator/ipc.frame"},
           // No token, or an empty one: unchanged and not cleaned.
           Case{"a//b", "{RUNDIR}", "/run", "a//b"},
           Case{"127.0.0.1:8034", "{RUNDIR}", "/run", "127.0.0.1:8034"},
           Case{"a//{RUNDIR}", "", "/run", "a//{RUNDIR}"},
           // Only the first occurrence; the join cleans what is left.
           Case{"{RUNDIR}/{RUNDIR}", "{RUNDIR}", "/r", "/r/{RUNDIR}"},
           Case{"{RUNDIR}", "{RUNDIR}", "", ""},
           Case{"a/{RUNDIR}", "{RUNDIR}", "..", "."},
       }) {
    SCOPED_TRACE(std::string(c.text) + " " + c.replacement);
    EXPECT_EQ(ReplacePathPart(c.text, c.token, c.replacement), c.want);
  }
}

TEST(ServicesTest, ReplacePathPartSlice) {
  EXPECT_EQ(ReplacePathPartSlice(std::nullopt, "{RUNDIR}", "/run"), std::nullopt);
  EXPECT_EQ(ReplacePathPartSlice(std::vector<std::string>{}, "{RUNDIR}", "/run"),
            std::vector<std::string>{});
  std::vector<std::string> defaults = {"{RUNDIR}/brindlemoor/bm-aggregator/ipc.frame",
                                       "127.0.0.1:8034"};
  EXPECT_EQ(ReplacePathPartSlice(defaults, "{RUNDIR}", "/var/run/brindlemoor"),
            (std::vector<std::string>{"/var/run/brindlemoor/brindlemoor/bm-aggregator/ipc.frame",
                                      "127.0.0.1:8034"}));
}

TEST(ServicesTest, ScrubOriginTag) {
  struct Case {
    const char* addr;
    const char* want;
  };
  for (const Case& c : {Case{"[::1]:6379", "1"}, Case{"10.1.2.3:51234", "10_1_2_3"},
                        Case{"fe80::1", "fe80"}, Case{"[::1", "1"}, Case{"[fe80::A]x", "fe80_a"},
                        Case{"Host.Example", "host_example"}, Case{"", ""}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ScrubOriginTag(c.addr), c.want);
  }
}

// Known answers: the first eight bytes of the MD5 of each text, read big-endian, computed once
// outside this code (python3 hashlib).
TEST(ServicesTest, SpecialQueryIds) {
  const SpecialQueryIDs& ids = SpecialQueryIds();
  EXPECT_EQ(ids.UnknownPreparedStatement, 0x4cf73f7d53fb0056u);  // "unknown prepared statement"
  EXPECT_EQ(ids.Login, 0xd56b699830e77ba5u);                     // "login"
  EXPECT_EQ(ids.MalformedQuery, 0xd4b19dbe58d566cau);            // "malformed query"
  EXPECT_EQ(ids.Empty, 0xd41d8cd98f00b204u);                     // the empty text
  EXPECT_EQ(MalformedQueryID(), ids.MalformedQuery);
  EXPECT_EQ(&SpecialQueryIds(), &ids);
}

}  // namespace
}  // namespace bm::common
