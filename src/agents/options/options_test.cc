#include "agents/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.h"
#include "log/log.h"

namespace bm::options {
namespace {

TEST(SupervisorTest, AnyNonEmptyValueMeansTheSupervisorStartedUs) {
  struct Case {
    std::optional<std::string> value;
    bool child;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"", false}, Case{"1", true}, Case{"x", true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("__BM_SUPERVISOR", c.value->c_str(), 1);
    } else {
      ::unsetenv("__BM_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.child);
  }
  ::unsetenv("__BM_SUPERVISOR");
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

TEST(SupervisorDeathTest, DebugLineIsWrittenOnceAcrossThreads) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        ::setenv("__BM_SUPERVISOR", "1", 1);
        log::SetLevel(log::DEBUG);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([] { (void)IsSupervisorChild(); });
        }
        for (auto& t : threads) {
          t.join();
        }
        (void)IsSupervisorChild();
        exitNow(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
        return count(err, "IsSupervisorChild") == 1 && count(err, "[DEBUG] pid[") == 1 &&
               count(err, "IsSupervisorChild true\n") == 1;
      }));
}

}  // namespace
}  // namespace bm::options
