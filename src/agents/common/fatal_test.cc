#include "agents/common/fatal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/child_process.h"

namespace bm::common {
namespace {

using testkit::ChildProcess;

// Whether `line` begins with the log's "2006/01/02 15:04:05 " header; removes it.
bool takeDateTime(std::string_view& line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
      return false;
    }
  }
  line.remove_prefix(kShape.size());
  return true;
}

TEST(FatalTest, FatalLineAtEveryLevelButDisabledAndTheGivenCode) {
  for (const char* form : {"fatalf", "fatalln"}) {
    for (int code : {3, 4, 7, 9}) {
      for (int level : {0, 2, 4, 7}) {
        SCOPED_TRACE(std::string(form) + " code " + std::to_string(code) + " level " +
                     std::to_string(level));
        ChildProcess child({BM_FATAL_CHILD, form, std::to_string(code), std::to_string(level)});
        child.wait();
        EXPECT_EQ(child.exitCode(), code) << child.err();
        if (level == 0) {
          EXPECT_EQ(child.err(), "");
          continue;
        }
        std::string_view line = child.err();
        ASSERT_TRUE(takeDateTime(line)) << child.err();
        if (level == 7) {
          ASSERT_EQ(line.substr(0, 15), "fatal_child.cc:") << child.err();
          line.remove_prefix(line.find(": ") + 2);
        }
        std::string text =
            std::string(form) == "fatalf" ? "cannot go on: part of 3\n" : "cannot go on: 3 parts\n";
        EXPECT_EQ(line, "[FATAL] pid[" + std::to_string(child.pid()) + "] " + text);
      }
    }
  }
}

TEST(FatalTest, PanicOnTheMainFlowExits125) {
  struct Case {
    const char* mode;
    const char* value;
    const char* frame;  // a function the stack must name
  };
  for (const Case& c : {Case{"panic", "boom", "throwFromDeepInside"},
                        Case{"exception", "index out of range", "fatal_child"}}) {
    for (int level : {0, 2, 7}) {
      SCOPED_TRACE(std::string(c.mode) + " level " + std::to_string(level));
      ChildProcess child({BM_FATAL_CHILD, c.mode, std::to_string(level)});
      child.wait();
      EXPECT_EQ(child.exitCode(), 125) << child.err();
      if (level == 0) {
        EXPECT_EQ(child.err(), "");
        continue;
      }
      std::string head = "[FATAL] pid[" + std::to_string(child.pid()) + "] PANIC: " + c.value + " ";
      size_t at = child.err().find(head);
      ASSERT_NE(at, std::string::npos) << child.err();
      EXPECT_NE(child.err().find(c.frame, at), std::string::npos) << child.err();
      EXPECT_EQ(child.err().back(), '\n');
      // At SOURCE the header names where the catcher was installed.
      EXPECT_EQ(child.err().find("fatal_child.cc:") != std::string::npos, level == 7)
          << child.err();
    }
  }
}

TEST(FatalTest, NothingEscapingReturnsTheBodysAnswer) {
  ChildProcess child({BM_FATAL_CHILD, "clean"});
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(CatchPanic([] { return 42; }), 42);
}

TEST(FatalTest, GuardEndsTheProcessWhenTheLineCannotBeWritten) {
  ChildProcess child({BM_FATAL_CHILD, "blocked", "9"});
  child.wait();
  EXPECT_EQ(child.exitCode(), 9) << child.err();
}

}  // namespace
}  // namespace bm::common
