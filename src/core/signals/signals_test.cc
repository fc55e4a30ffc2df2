#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testing/child_process.h"

namespace bm::signals {
namespace {

using testkit::ChildProcess;

TEST(SignalsTest, Names) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGUSR1), "signal 10");
  EXPECT_EQ(GetFatalExitMsg(), "");
}

TEST(SignalsTest, SignalBeforeTheHandlerEndsTheProcessByItsDefaultAction) {
  ChildProcess child({BM_SIGNALS_CHILD, "early"});
  ASSERT_EQ(child.readLine(), "ready");
  child.signal(SIGTERM);
  child.wait();
  EXPECT_EQ(child.termSignal(), SIGTERM) << child.err();
}

TEST(SignalsTest, SelfInterruptBeforeAndWhileTheHandlerIsBusy) {
  ChildProcess child({BM_SIGNALS_CHILD, "handle"});
  EXPECT_EQ(child.readLine(), "before false");
  EXPECT_EQ(child.readLine(), "handled interrupt");
  // The one slot takes the second interrupt while the handler is busy; the third finds it full.
  EXPECT_EQ(child.readLine(), "first true second true third false");
  EXPECT_EQ(child.readLine(), "handled interrupt");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
  EXPECT_EQ(child.out(), "");  // nothing else was handled
}

TEST(SignalsTest, SecondHandlerPanics) {
  ChildProcess child({BM_SIGNALS_CHILD, "twice"});
  EXPECT_EQ(child.readLine(), "panic HandleStandardSignals called twice");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
}

TEST(SignalsTest, EachHandledSignalReachesTheHandlerInTurn) {
  ChildProcess child({BM_SIGNALS_CHILD, "deliver"});
  ASSERT_EQ(child.readLine(), "ready");
  // One at a time: the next signal is sent once the previous one was reported.
  child.signal(SIGHUP);
  EXPECT_EQ(child.readLine(), "handled hangup");
  child.signal(SIGINT);
  EXPECT_EQ(child.readLine(), "handled interrupt");
  child.signal(SIGTERM);
  EXPECT_EQ(child.readLine(), "handled terminated");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
}

}  // namespace
}  // namespace bm::signals
