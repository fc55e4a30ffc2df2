#include "agents/proto/query/query_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/query/fake_query_event.h"
#include "agents/proto/query/record_pool.h"
#include "testing/alloc_counter.h"

namespace bm::proto::query {
namespace {

// A record of the shape a decoder builds: fixed fields and its texts in one allocation.
class PackedEvent final : public QueryEventDefaults {
 public:
  struct Fields {
    uint64_t query = 0;
    std::string_view origin, verb, text, digest;
    bm::Time timestamp;
    bm::Duration duration{0};
  };

  static size_t tailSize(const Fields& f) {
    return packedSize<4>({f.origin, f.verb, f.text, f.digest});
  }

  PackedEvent(std::span<char> tail, const Fields& f)
      : query_(f.query), timestamp_(f.timestamp), duration_(f.duration) {
    auto v = packTexts<4>(tail, {f.origin, f.verb, f.text, f.digest});
    origin_ = v[0];
    verb_ = v[1];
    text_ = v[2];
    digest_ = v[3];
  }

  std::string_view Digest() const override { return digest_; }
  bm::Duration Duration() const override { return duration_; }
  std::string_view Origin() const override { return origin_; }
  uint64_t QueryID() const override { return query_; }
  std::string_view Text() const override { return text_; }
  std::string_view TextEmptyReason() const override {
    return text_.empty() ? "sampling-disabled" : "";
  }
  bm::Time Timestamp() const override { return timestamp_; }
  std::string_view Verb() const override { return verb_; }

  ~PackedEvent() override { ++destroyed; }
  static inline std::atomic<int> destroyed{0};

  // Set by the decoder before the record is sent.
  void setDuration(bm::Duration d) { duration_ = d; }

 private:
  uint64_t query_;
  std::string_view origin_, verb_, text_, digest_;
  bm::Time timestamp_;
  bm::Duration duration_;
};

class InternalEvent final : public QueryEventDefaults, public QueryEventInternal {
 public:
  uint64_t AffectedRows() const override { return 1; }
  const std::map<std::string, std::vector<uint8_t>>& Internal() const override { return map_; }

 private:
  std::map<std::string, std::vector<uint8_t>> map_{{"k", {1, 2}}};
};

TEST(QueryEventTest, PackedRecordIsOneAllocationAndSharedReadOnly) {
  const std::string long_text(300, 'x');
  PackedEvent::Fields f;
  f.query = 0x693b1fbfe9bbab62;
  f.origin = "10.0.0.7:51234";
  f.verb = "get";
  f.text = long_text;
  f.digest = "get k";
  f.timestamp = bm::Time::fromUnix(1600000000, 5);

  // A block comes from the allocator or, recycled, from the record pool, once the pool has set up
  // its caches.
  makeRefWithTail<PackedEvent>(PackedEvent::tailSize(f), f).reset();
  auto blocks = [] {
    return testkit::allocationCount() + static_cast<long>(threadRecordPoolStats().reused);
  };
  const long blocks_before = blocks();
  const int destroyed_before = PackedEvent::destroyed.load();
  {
    Ref<PackedEvent> mine = makeRefWithTail<PackedEvent>(PackedEvent::tailSize(f), f);
    EXPECT_EQ(blocks() - blocks_before, 1);
    mine->setDuration(bm::Duration{1500});

    QueryEventPtr sent = std::move(mine);  // from here on the record is only read
    // A moved-from Ref is empty by contract; reading it here is the point of the check.
    EXPECT_FALSE(mine);  // NOLINT(bugprone-use-after-move)
    QueryEventPtr metrics = sent;
    QueryEventPtr samples = sent;
    EXPECT_EQ(sent->refCount(), 3u);
    EXPECT_EQ(blocks() - blocks_before, 1);

    std::thread a([r = std::move(metrics)] { EXPECT_EQ(r->Digest(), "get k"); });
    std::thread b([r = std::move(samples)] { EXPECT_EQ(r->Text().size(), 300u); });
    a.join();
    b.join();
    EXPECT_EQ(sent->refCount(), 1u);

    EXPECT_EQ(sent->Action(), "query");
    EXPECT_EQ(sent->Origin(), "10.0.0.7:51234");
    EXPECT_EQ(sent->Verb(), "get");
    EXPECT_EQ(sent->QueryID(), 0x693b1fbfe9bbab62u);
    EXPECT_EQ(sent->Duration(), bm::Duration{1500});
    EXPECT_EQ(sent->Timestamp(), bm::Time::fromUnix(1600000000, 5));
    EXPECT_TRUE(sent->Tags().empty());
    EXPECT_FALSE(sent->TextIsEmpty());
    EXPECT_EQ(asInternal(*sent), nullptr);
    EXPECT_EQ(PackedEvent::destroyed.load(), destroyed_before);
  }
  EXPECT_EQ(PackedEvent::destroyed.load(), destroyed_before + 1);
}

TEST(QueryEventTest, RecordWithoutTextAndOptionalInterface) {
  PackedEvent::Fields f;
  f.verb = "auth";
  f.digest = "auth ?";
  QueryEventPtr e = makeRefWithTail<PackedEvent>(PackedEvent::tailSize(f), f);
  EXPECT_TRUE(e->TextIsEmpty());
  EXPECT_EQ(e->TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ(e->Digest(), "auth ?");

  // A record with a second base: the block freed is the one allocated.
  const long deletes_before = testkit::freeCount();
  QueryEventPtr internal = makeRef<InternalEvent>();
  const QueryEventInternal* in = asInternal(*internal);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Internal().at("k"), (std::vector<uint8_t>{1, 2}));
  internal.reset();
  EXPECT_GE(testkit::freeCount() - deletes_before, 1);
}

TEST(QueryEventTest, FakeRecordAnswersDefaultsUntilSet) {
  Ref<FakeQueryEvent> fake = makeFakeEvent();
  EXPECT_EQ(fake->Action(), "query");
  EXPECT_EQ(fake->QueryID(), 0u);
  EXPECT_TRUE(fake->TextIsEmpty());
  EXPECT_TRUE(fake->Tags().empty());
  EXPECT_TRUE(fake->Timestamp().isZero());
  fake->verb = "set";
  fake->digest = "set k ?";
  fake->text = "set k v";
  fake->duration = bm::Duration{2500};
  fake->tags = {Tag{"k", "v"}};
  QueryEventPtr sent = std::move(fake);
  EXPECT_EQ(sent->Verb(), "set");
  EXPECT_EQ(sent->Digest(), "set k ?");
  EXPECT_FALSE(sent->TextIsEmpty());
  EXPECT_EQ(sent->Duration(), bm::Duration{2500});
  ASSERT_EQ(sent->Tags().size(), 1u);
  EXPECT_EQ(asInternal(*sent), nullptr);
}

// Every length around the word sizes the copy switches at: the bytes land exactly, and the bytes
// around the destination stay untouched.
TEST(QueryEventTest, CopyTextCopiesExactlyItsBytes) {
  std::string from(40, '\0');
  for (size_t i = 0; i < from.size(); ++i) {
    from[i] = static_cast<char>('a' + i % 26);
  }
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string to(n + 2, '#');
    copyText(to.data() + 1, from.data(), n);
    EXPECT_EQ(to, "#" + from.substr(0, n) + "#");
  }
}

}  // namespace
}  // namespace bm::proto::query
