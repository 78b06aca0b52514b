/*
 * Checks the scope rules end to end. A cause reaches a grandchild and the first cancel wins,
 * deadlines are inherited and fire, and callbacks run once unless removed first. The tests also
 * cover ended children unlinking from their root, waitUntil returning on cancel, and sleep ending
 * early.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesGrandchildWithParentsReason) {
  auto [parent, cancelParent] = Context::withCancelCause(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // Even under its own timeout, the grandchild reports the parent's cause rather than a deadline
  // error.
  auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  Error reason = sentinel("shutting down");
  cancelParent(reason);
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), reason));
  // The child was already cancelled through its parent, so this call keeps the parent's reason.
  cancelChild();  // first cancel wins
  EXPECT_TRUE(is(child.err(), reason));
  cancelGrandchild();
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 50ms);
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  // The parent's 50ms deadline is earlier than the child's 1h, so both share it.
  EXPECT_EQ(*child.deadline(), *parent.deadline()) << "earlier of own and parent's";
  EXPECT_TRUE(is(child.wait(), ErrDeadlineExceeded));
  EXPECT_EQ(child.err().text(), "context deadline exceeded");
  // A deadline already past ends the scope inside newChild, with no timer involved.
  auto [past, cancelPast] = Context::withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  cancelParent();
  cancelChild();
  cancelPast();
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> ran{0}, removed{0};
  ctx.onCancel([&] { ran++; });
  uint64_t id = ctx.onCancel([&] { removed++; });
  EXPECT_TRUE(ctx.removeCallback(id));
  cancel();
  // The second cancel is a no-op, so ran stays at 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ctx.err().text(), "context canceled");
  EXPECT_EQ(ctx.onCancel([&] { ran++; }), 0u) << "runs at once on an ended scope";
  EXPECT_EQ(ran, 2);
}

TEST(Context, EndedChildrenDoNotAccumulateOnRoot) {
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = Context::withTimeout(root, 1h);
    // Cancelled children unlink in cancelState; dropped ones unlink in the State destructor.
    // Either way, the root ends with zero callbacks.
    if (i % 2) cancel();  // the other half is simply dropped
  }
  EXPECT_EQ(root.registeredCallbacks(), 0u);
  cancelRoot();
}

TEST(Context, WaitUntilComposesWithConditionVariable) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock<std::mutex> lk(mu);
  // ready is never set, so only the cancel callback's notify ends the wait, and false is returned.
  EXPECT_FALSE(ctx.waitUntil(lk, cv, [&] { return ready; }));
  lk.unlock();
  t.join();
}

TEST(Context, SleepEndsOnCancel) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(is(sleep(ctx, 1h), ErrCanceled));
  // The generous bound only checks that sleep did not wait out the hour.
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  // Background never ends, so sleep times out and returns an empty error.
  EXPECT_FALSE(sleep(Context::background(), 1ms));
}

}  // namespace
}  // namespace base
