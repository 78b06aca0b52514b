#include "internal/base/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextMutex, LockContextGivesUpWhenScopeEnds) {
  contextMutex mu;
  mu.Lock();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(is(mu.LockContext(ctx), ErrDeadlineExceeded));
  mu.Unlock();
  EXPECT_FALSE(mu.LockContext(Context::background()));
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  EXPECT_TRUE(mu.LockContext(ended)) << "an ended scope fails even on a free lock";
  cancel();
}

TEST(ContextMutex, HandsOverToWaiter) {
  contextMutex mu;
  mu.Lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    mu.Lock();
    got = true;
    mu.Unlock();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  mu.Unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST(SignalTest, ManyWaitersWakeOnce) {
  Signal s;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!s.wait(Context::background())) woke++;
    });
  EXPECT_TRUE(s.fire());
  EXPECT_FALSE(s.fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  Signal never;
  EXPECT_TRUE(is(never.wait(ctx), ErrCanceled));
}

TEST(BoundedQueueTest, FullPushFailsAtOnceAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "a full queue must not block";
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(Context::background()), 1);
  EXPECT_EQ(q.pop(Context::background()), 2);
  EXPECT_EQ(q.pop(Context::background()), std::nullopt);
}

TEST(BoundedQueueTest, PopEndsWithScope) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.tryPush(7);
  });
  EXPECT_EQ(q.pop(Context::background()), 7);
  t.join();
  cancel();
}

}  // namespace
}  // namespace base
