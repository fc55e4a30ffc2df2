#include "agents/dbagent/query_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_kit.h"

namespace bm::dbagent {
namespace {

using testkit::slurp;
using testkit::TempDir;

std::shared_ptr<QueryLog> open(const std::string& path, int64_t size) {
  auto r = QueryLog::Open(path, size);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

Status write1(QueryLog& log, std::string_view field) {
  const std::string_view f[] = {field};
  return log.WriteRecord(f);
}

TEST(QueryLog, OpenCreatesAppendsAndSizesItsBuffer) {
  TempDir dir("query_log");
  const mode_t old = ::umask(022);
  {
    SCOPED_TRACE("a missing file is created with mode 0640; size 0 means 4096");
    auto log = open(dir.file("new.csv"), 0);
    ASSERT_TRUE(log);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(log->bufferSize(), 4096u);
    EXPECT_EQ(open(dir.file("neg.csv"), -5)->bufferSize(), 4096u);
    EXPECT_EQ(open(dir.file("one.csv"), 1)->bufferSize(), 1u);
  }
  ::umask(old);
  {
    SCOPED_TRACE("an existing file is appended to");
    const std::string path = dir.write("old.csv", "earlier,line\n");
    auto log = open(path, 4096);
    ASSERT_TRUE(log);
    const std::string_view rec[] = {"t", "1", "get ?", "GET k"};
    ASSERT_TRUE(log->WriteRecord(rec));
    ASSERT_TRUE(log->Close());
    EXPECT_EQ(slurp(path), "earlier,line\nt,1,get ?,GET k\n");
  }
  {
    SCOPED_TRACE("a directory cannot be opened");
    auto r = QueryLog::Open(dir.path(), 4096);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "open " + dir.path() + ": is a directory");
  }
}

// Records stay in the buffer until one would overflow it or the log is flushed; a record that
// does not fit flushes first, one larger than the buffer goes to the file whole.
TEST(QueryLog, BufferingKeepsRecordsWholeAndInOrder) {
  TempDir dir("query_log");
  const std::string path = dir.file("q.csv");
  auto log = open(path, 16);
  ASSERT_TRUE(log);
  const std::string big(40, 'b');
  struct Step {
    std::string_view field;  // empty: Flush
    std::string want_on_disk;
  };
  const std::vector<Step> steps = {
      {"aaaa", ""},                                              // 5 bytes buffered
      {"cccccc", ""},                                            // 12 buffered
      {"dddd", "aaaa\ncccccc\n"},                                // 17 > 16: flush first
      {big, "aaaa\ncccccc\ndddd\n" + big + "\n"},                // larger than the buffer
      {"eeeeeeeeeeeeeee", "aaaa\ncccccc\ndddd\n" + big + "\n"},  // exactly 16: stays
      {"", "aaaa\ncccccc\ndddd\n" + big + "\neeeeeeeeeeeeeee\n"},
      {"ff", "aaaa\ncccccc\ndddd\n" + big + "\neeeeeeeeeeeeeee\n"},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (steps[i].field.empty()) {
      ASSERT_TRUE(log->Flush());
    } else {
      ASSERT_TRUE(write1(*log, steps[i].field));
    }
    EXPECT_EQ(slurp(path), steps[i].want_on_disk);
  }
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(slurp(path), steps.back().want_on_disk + "ff\n");
  EXPECT_TRUE(log->Close()) << "a second close is harmless";
  EXPECT_TRUE(log->Flush()) << "nothing is left to flush";
  auto st = write1(*log, "late");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write " + path + ": file already closed");
}

// A failed write loses what it held and is reported; the next write tries again.
TEST(QueryLog, WriteErrorsAreReportedAndNotSticky) {
  auto log = open("/dev/full", 8);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; i++) {
    auto st = write1(*log, "longer than eight");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "write /dev/full: no space left on device");
  }
  ASSERT_TRUE(write1(*log, "ab"));  // buffered
  auto st = log->Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(log->Flush()) << "the failed bytes were dropped";
  ASSERT_TRUE(write1(*log, "ab"));
  EXPECT_FALSE(log->Close()) << "the close's flush fails";
}

// Flushes from another thread while records are written: every line whole and in order.
TEST(QueryLog, FlushFromAnotherThreadWhileWriting) {
  TempDir dir("query_log");
  const std::string path = dir.file("q.csv");
  auto log = open(path, 512);
  ASSERT_TRUE(log);
  constexpr int kRecords = 20000;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      EXPECT_TRUE(log->Flush());
    }
  });
  for (int i = 0; i < kRecords; i++) {
    const std::string id = std::to_string(i);
    const std::string text =
        "SET k" + id + " \"v,\"" + std::string(static_cast<size_t>(i % 97), 'x');
    const std::string_view rec[] = {"2021-03-04 05:06:07.89 +0000 UTC", id, "set ? ?", text};
    ASSERT_TRUE(log->WriteRecord(rec));
  }
  done = true;
  flusher.join();
  ASSERT_TRUE(log->Close());
  std::string want;
  for (int i = 0; i < kRecords; i++) {
    const std::string id = std::to_string(i);
    want += "2021-03-04 05:06:07.89 +0000 UTC," + id + ",set ? ?,\"SET k" + id + " \"\"v,\"\"" +
            std::string(static_cast<size_t>(i % 97), 'x') + "\"\n";
  }
  EXPECT_TRUE(slurp(path) == want);
}

TEST(QueryLog, ProcessWideWriterSlot) {
  EXPECT_EQ(QueryLogWriter(), nullptr) << "empty until set";
  TempDir dir("query_log");
  auto log = open(dir.file("q.csv"), 0);
  SetQueryLogWriter(log);
  EXPECT_EQ(QueryLogWriter(), log);
  SetQueryLogWriter(nullptr);
  EXPECT_EQ(QueryLogWriter(), nullptr);
}

}  // namespace
}  // namespace bm::dbagent
