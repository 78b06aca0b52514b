/*
 * Tests for a scope-aware mutex, a one-shot Signal and BoundedQueue. Each lock, wait or pop takes
 * a Context and reports failure when that scope ends first: a lock or wait returns a non-empty
 * error, and a pop returns nullopt. When a test needs a waiter to be blocked first, it polls until
 * the waiter has registered with its scope instead of sleeping.
 */
#include "internal/base/sync.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextMutex, LockContextGivesUpWhenScopeEnds) {
  contextMutex mu;
  mu.Lock();
  // The lock is already held by this thread, so this wait can only end through the 30ms deadline.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(is(mu.LockContext(ctx), ErrDeadlineExceeded));
  mu.Unlock();
  // Once the lock is free, a background lock succeeds, and TryLock then fails because the lock is
  // held again.
  EXPECT_FALSE(mu.LockContext(Context::background()));
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  EXPECT_TRUE(mu.LockContext(ended)) << "an ended scope fails even on a free lock";
  cancel();
}

// A waiter is inside its wait once it has registered with its scope.
bool waiting(const Context& ctx) {
  return testsupport::eventually([&] { return ctx.registeredCallbacks() == 1; });
}

TEST(ContextMutex, HandsOverToWaiter) {
  contextMutex mu;
  mu.Lock();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> got{false};
  // The thread gets its own copy of ctx. A non-empty error from LockContext means the thread never
  // took the lock, so it must not unlock.
  std::thread t([&, ctx = ctx] {
    if (mu.LockContext(ctx)) return;
    got = true;
    mu.Unlock();
  });
  // got is checked only after the waiter has registered, so a false value means the waiter is
  // blocked and not merely unstarted.
  EXPECT_TRUE(waiting(ctx));
  EXPECT_FALSE(got) << "the waiter took a held lock";
  mu.Unlock();
  t.join();
  EXPECT_TRUE(got);
  cancel();
}

TEST(ContextMutex, StandardGuardsHoldIt) {
  contextMutex mu;
  {
    std::lock_guard g(mu);
    EXPECT_FALSE(mu.TryLock());
  }
  {
    std::unique_lock u(mu, std::try_to_lock);
    ASSERT_TRUE(u.owns_lock());
    std::unique_lock again(mu, std::try_to_lock);
    EXPECT_FALSE(again.owns_lock());
  }
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(SignalTest, ManyWaitersWakeOnce) {
  Signal s;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // Waiters may reach wait before or after fire. woke reaching 4 shows that a fired Signal
      // also lets late waiters through.
      if (!s.wait(Context::background())) woke++;
    });
  // Only the first fire reports a change.
  EXPECT_TRUE(s.fire());
  EXPECT_FALSE(s.fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  Signal never;
  // A Signal that is never fired ends its wait with the scope's cancel error.
  EXPECT_TRUE(is(never.wait(ctx), ErrCanceled));
}

TEST(BoundedQueueTest, FullPushFailsAtOnceAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "a full queue must not block";
  // After close, pushes fail, but queued items still pop in order; nullopt comes only once the
  // queue is empty.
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
  cancel();
  // An item pushed while a pop waits reaches it.
  auto [live, cancelLive] = Context::withCancel(Context::background());
  std::thread t([&, live = live] {
    // The pusher waits until pop has registered with live, so the item arrives during the wait and
    // not before it.
    EXPECT_TRUE(waiting(live));
    EXPECT_TRUE(q.tryPush(7));
  });
  EXPECT_EQ(q.pop(live), 7);
  t.join();
  cancelLive();
}

}  // namespace
}  // namespace base
