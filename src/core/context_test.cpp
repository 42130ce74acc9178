/*
 * Exercises cancellation, deadlines, callbacks and the one-shot signal with real threads and short
 * real delays. The long timeouts are only upper bounds: a passing run wakes early and never waits
 * them out.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = core::Context::background();
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grandchild, cancelGrandchild] = child.withCancel();

  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(core::ErrCanceled()));

  cancelParent();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(root.done());
  cancelGrandchild();  // cancelling twice is harmless
}

TEST(Context, DeadlineEndsContextAndChildOfEndedParentIsEnded) {
  auto [ctx, cancel] = core::Context::background().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitDone(10s));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(core::ErrDeadlineExceeded()));
  auto [late, cancelLate] = ctx.withCancel();
  // An ended parent ends the new child inside withCancel and hands down its own reason, so this is
  // the deadline error and not a plain cancel.
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.err()->is(core::ErrDeadlineExceeded()));
  // A child's deadline is never later than its parent's.
  auto [longer, cancelLonger] = ctx.withTimeout(1h);
  EXPECT_LE(*longer.deadline(), *ctx.deadline());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.sleep(1h));
  t.join();
  EXPECT_TRUE(core::Context::background().sleep(1ms));
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregister) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::atomic<int> fired{0}, dropped{0};
  auto keep = ctx.onDone([&] { ++fired; });
  {
    // The handle dies with this block, which unregisters the callback before the cancel.
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int atOnce = 0;
  // The context has already ended, so the callback runs on this thread before onDone returns and a
  // plain int is enough.
  auto already = ctx.onDone([&] { ++atOnce; });
  EXPECT_EQ(atOnce, 1);
}

TEST(Signal, WaitAndTimeout) {
  core::Signal s;
  EXPECT_FALSE(s.waitFor(1ms));
  // The thread sets a copy of the signal; it wakes the original because copies share one state.
  std::thread t([s]() mutable { s.set(); });
  s.wait();
  t.join();
  EXPECT_TRUE(s.isSet());
  EXPECT_TRUE(s.waitFor(0ms));
}

}  // namespace
