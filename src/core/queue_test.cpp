#include "core/queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Queue, BoundedInOrderAndDrainedAfterClose) {
  core::Queue<int> q(2);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.tryPut(2));
  EXPECT_FALSE(q.tryPut(3));  // full: a wake-up already pending absorbs another
  q.close();
  EXPECT_FALSE(q.tryPut(4));
  auto ctx = core::Context::background();
  int v = 0;
  EXPECT_EQ(q.take(ctx, v), core::Queue<int>::Got::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.tryTake(), 2);
  EXPECT_EQ(q.take(ctx, v), core::Queue<int>::Got::Closed);
}

TEST(Queue, WaitsEndWithTheContextOrTheDeadline) {
  core::Queue<int> q(1);
  int v = 0;
  EXPECT_EQ(q.take(core::Context::background(), v, core::Clock::now()),
            core::Queue<int>::Got::Timeout);

  // A taker waiting without a deadline is woken by its context's end, and an ended context wins
  // over waiting items.
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::jthread taker([&, c = ctx] { EXPECT_EQ(q.take(c, v), core::Queue<int>::Got::Done); });
  cancel();
  taker.join();
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_EQ(q.take(ctx, v), core::Queue<int>::Got::Done);
  EXPECT_FALSE(q.put(ctx, 2));

  // A waiting taker gets an item put from another task.
  auto bg = core::Context::background();
  std::jthread putter([&] { EXPECT_TRUE(q.put(bg, 3)); });
  EXPECT_EQ(q.take(bg, v), core::Queue<int>::Got::Item);
  EXPECT_EQ(v, 1);
  putter.join();
  EXPECT_EQ(q.tryTake(), 3);
}

}  // namespace
