#include "core/base/panic.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testing/test_kit.h"

// Exported, so the captured stack can name it.
[[gnu::noinline]] void throwPanicForStackTest() { throw bm::Panic("boom"); }

namespace bm {
namespace {

struct ChildResult {
  int exit_code = -1;
  std::string err;
};

ChildResult runChild(const std::string& mode) {
  // Sanitizers install their own fault handlers; the child must use ours.
  std::string cmd =
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0 "
      "TSAN_OPTIONS=handle_segv=0 UBSAN_OPTIONS=handle_segv=0 " +
      std::string(BM_CRASH_CHILD) + " " + mode + " 2>&1 >/dev/null";
  bm::testkit::CommandResult r = bm::testkit::runCommand(cmd);
  return {r.exit_code, std::move(r.output)};
}

TEST(PanicTest, EscapingExceptionEndsProcessWithCodeTwoAndStack) {
  struct Case {
    const char* mode;
    const char* text;
    const char* frame;  // a function the stack must name
  };
  for (const Case& c : {Case{"panic", "panic: queue state corrupted", "throwPanicFromDeepInside"},
                        Case{"exception", "panic: index out of range", "dieOfPanic"},
                        Case{"segv", "panic: runtime error: signal SIGSEGV", "base_crash_child"}}) {
    SCOPED_TRACE(c.mode);
    ChildResult r = runChild(c.mode);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.frame), std::string::npos) << r.err;
  }
}

TEST(PanicTest, CleanTaskExitsNormally) {
  ChildResult r = runChild("clean");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(PanicTest, PanicCarriesTheStackOfItsThrow) {
  try {
    throwPanicForStackTest();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "boom");
    EXPECT_GT(p.stack().depth(), 0);
    EXPECT_NE(p.stack().toString().find("throwPanicForStackTest"), std::string::npos)
        << p.stack().toString();
  }
}

}  // namespace
}  // namespace bm
