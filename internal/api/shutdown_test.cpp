// The shutdown coordination on scripted targets: which machine is waited
// for, forced or dropped, when the waits end, and what the result holds.
#include "internal/api/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/vm/run.h"
#include "internal/vm/testdata/machine_fixture.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using vm::testing::LogCapture;

// A machine whose answers are set by the test; it counts every call.
class FakeTarget : public vmShutdownTarget {
 public:
  // What RequestPowerdown does for each answer: Accept fires requested_, which an exiting target's
  // WaitForExit waits on; NotRunning wraps vm::ErrNotRunning, so the graceful path drops the
  // machine; Fail gives a plain error, which is logged and forced in the background;
  // BlockUntilCanceled returns only when the request's own scope ends; HangUntilReleased ignores
  // its scope and returns only after released fires.
  enum class Answer { Accept, NotRunning, Fail, BlockUntilCanceled, HangUntilReleased };
  FakeTarget(std::string id, Answer answer, bool exits = false, int forceFailures = 0)
      : id_(std::move(id)), answer_(answer), exits_(exits), forceFailures_(forceFailures) {}

  void CancelPendingRestart() override { cancels++; }
  // The budget is recorded before the done check, so a test sees the deadline even of a pass that
  // fails. The atomic post-decrement lets concurrent calls each use up one failure: with
  // forceFailures 2, the first and second calls fail and the third succeeds.
  base::Error ForcePowerOff(const base::Context& ctx) override {
    forces++;
    if (auto left = ctx.remaining()) lastForceBudget = *left;
    if (ctx.done()) return ctx.err();
    if (forceFailures_-- > 0) return base::newError("stuck");
    return {};
  }
  std::string ID() const override { return id_; }
  base::Error RequestPowerdown(const base::Context& ctx) override {
    requests++;
    switch (answer_) {
      case Answer::Accept:
        requested_.fire();
        return {};
      case Answer::NotRunning:
        return base::wrap(vm::ErrNotRunning, "powerdown");
      case Answer::Fail:
        return base::newError("qmp broken");
      case Answer::BlockUntilCanceled:
        return ctx.wait();
      case Answer::HangUntilReleased:
        (void)released.wait(base::Context::background());
        return {};
    }
    return {};
  }
  // An exiting target returns once a request was accepted. Any other target blocks until ctx ends,
  // which is the grace period, the force-now signal or the caller's budget.
  base::Error WaitForExit(const base::Context& ctx) override {
    waits++;
    if (exits_) return requested_.wait(ctx);
    return ctx.wait();
  }

  std::atomic<int> cancels{0}, requests{0}, forces{0}, waits{0};
  std::atomic<base::Duration> lastForceBudget{base::Duration::zero()};
  base::Signal released;  // ends a hanging request

 private:
  std::string id_;
  Answer answer_;
  bool exits_;
  std::atomic<int> forceFailures_;
  base::Signal requested_;
};
using A = FakeTarget::Answer;

// Keeps the FakeTarget handles for counting while passing the base pointers the coordination
// takes.
shutdownTargets targetsOf(std::initializer_list<std::shared_ptr<FakeTarget>> list) {
  return shutdownTargets(list.begin(), list.end());
}

// A zero grace falls back to kDefaultGracePeriod inside the graceful path.
VMShutdownOptions graceful(base::Duration grace, std::shared_ptr<base::Signal> forceNow = nullptr) {
  return {VMShutdownGraceful, grace, std::move(forceNow)};
}

// No targets means empty queues and loops that never run, so no mode waits, not even for the
// default grace period that graceful(0s) falls back to.
TEST(StopVMTargets, WithoutTargetsEveryModeReturnsAtOnce) {
  for (auto opts : {VMShutdownOptions{}, graceful(1h), graceful(0s)}) {
    EXPECT_FALSE(stopVMTargets(base::Context::background(), {}, opts));
  }
}

// exits leaves the grace wait early through its fired request; stays is forced only when the 300ms
// scope ends. down's ErrNotRunning keeps it out of both lists. broken's error sends it to the
// background pass. Every force succeeds, so no error is joined.
TEST(StopVMTargets, GracefulSortsTheRequests) {
  LogCapture logs;
  auto exits = std::make_shared<FakeTarget>("exits", A::Accept, true);
  auto stays = std::make_shared<FakeTarget>("stays", A::Accept);
  auto down = std::make_shared<FakeTarget>("down", A::NotRunning);
  auto broken = std::make_shared<FakeTarget>("broken", A::Fail);
  base::Error err = stopVMTargets(base::Context::background(), targetsOf({exits, stays, down, broken}), graceful(300ms));
  EXPECT_FALSE(err) << err.text();

  for (auto& t : {exits, stays, down, broken}) {
    EXPECT_EQ(t->cancels, 1) << t->ID();
    EXPECT_EQ(t->requests, 1) << t->ID();
  }
  EXPECT_EQ(exits->forces, 0);  // exited within the grace period
  EXPECT_EQ(stays->forces, 1);  // forced once the grace period ended
  EXPECT_EQ(down->forces, 0);   // not running: neither waited for nor forced
  EXPECT_EQ(down->waits, 0);
  EXPECT_EQ(broken->forces, 1);  // forced in the background
  EXPECT_EQ(broken->waits, 0);
  EXPECT_EQ(logs.matching("[shutdown]"),
            std::vector<std::string>{"[shutdown] workspace=broken action=acpi-powerdown result=failed error=qmp broken"});
}

// The signal fires only after both requests are counted, so locked is already blocked on its child
// scope. The same signal cancels that scope and the grace wait, so one fire yields the logged
// "context canceled" failure and the early force of stays.
TEST(StopVMTargets, ForceNowEndsTheWaitAndCancelsARequestStillWaiting) {
  LogCapture logs;
  auto locked = std::make_shared<FakeTarget>("locked", A::BlockUntilCanceled);
  auto stays = std::make_shared<FakeTarget>("stays", A::Accept);
  auto forceNow = std::make_shared<base::Signal>();
  std::thread fire([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return locked->requests == 1 && stays->requests == 1; }));
    forceNow->fire();
  });
  // A grace period the test would never outlive.
  base::Error err = stopVMTargets(base::Context::background(), targetsOf({locked, stays}), graceful(1h, forceNow));
  fire.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(locked->forces, 1);
  EXPECT_EQ(stays->forces, 1);
  EXPECT_EQ(logs.matching("[shutdown] workspace=locked action=acpi-powerdown result=failed error=context canceled").size(),
            1u);
}

// Any Mode other than graceful, including the value 2, takes the forced branch. With one failure
// the emergency pass succeeds and only the first error remains. With two failures both passes add
// one line. In the graceful case stuck is accepted but never exits, so it is forced after 100ms
// and then in the emergency pass.
TEST(StopVMTargets, AFailedForceGetsOneEmergencyPass) {
  struct Case {
    VMShutdownOptions opts;
    int failures;
    std::string want;
  } cases[] = {
      {{VMShutdownForce, 0s, nullptr}, 1, "force stop workspace stuck: stuck"},
      {{static_cast<VMShutdownMode>(2), 0s, nullptr}, 1, "force stop workspace stuck: stuck"},
      // Failing both passes names the machine twice.
      {{VMShutdownForce, 0s, nullptr}, 2, "force stop workspace stuck: stuck\nforce stop workspace stuck: stuck"},
      {graceful(100ms), 2, "force stop workspace stuck: stuck\nforce stop workspace stuck: stuck"},
  };
  for (const auto& c : cases) {
    auto ok = std::make_shared<FakeTarget>("ok", A::Accept);
    auto stuck = std::make_shared<FakeTarget>("stuck", A::Accept, false, c.failures);
    base::Error err = stopVMTargets(base::Context::background(), targetsOf({ok, stuck}), c.opts);
    EXPECT_EQ(err.text(), c.want) << c.opts.Mode;
    EXPECT_EQ(ok->forces, 1);
    EXPECT_EQ(stuck->forces, 2);
    // The forced mode asks nothing of the guest.
    EXPECT_EQ(ok->requests, c.opts.Mode == VMShutdownGraceful ? 1 : 0);
  }
}

// The scope has already expired, so the first pass fails at once. The emergency pass runs in a
// fresh scope, which gives the positive budget recorded last. It succeeds, so only the first
// pass's error remains.
TEST(StopVMTargets, TheEmergencyPassHasABudgetOfItsOwn) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 1ms);
  (void)ctx.wait();
  auto a = std::make_shared<FakeTarget>("a", A::Accept);
  base::Error err = stopVMTargets(ctx, targetsOf({a}), {});
  EXPECT_EQ(err.text(), "force stop workspace a: context deadline exceeded");
  EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(a->forces, 2);
  EXPECT_GT(a->lastForceBudget.load(), 0s);
  EXPECT_LE(a->lastForceBudget.load(), kEmergencyForceBudget);
  cancel();
}

// hangs never answers, so the result loop runs out with ctx at 200ms and every target goes
// straight to the emergency pass. exits is never waited for. The queue has room for the late
// result, so releasing hangs lets its task end.
TEST(StopVMTargets, TheBudgetEndsWhileRequestsAreOutstanding) {
  auto hangs = std::make_shared<FakeTarget>("hangs", A::HangUntilReleased);
  auto exits = std::make_shared<FakeTarget>("exits", A::Accept, true);
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 200ms);
  base::Error err = stopVMTargets(ctx, targetsOf({hangs, exits}), graceful(1h));
  // The budget's own error, and every machine through the emergency pass.
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_EQ(hangs->forces, 1);
  EXPECT_EQ(exits->forces, 1);
  hangs->released.fire();  // its request task ends by itself
  cancel();
}

// twin shares the ID "exits", so two exits fill one of the two accepted IDs. The grace wait
// therefore lasts until ctx ends. Once ctx is done, the emergency pass takes the first target of
// each ID, so only one of the twins is forced.
TEST(StopVMTargets, TheBudgetEndsDuringTheGraceWait) {
  auto exits = std::make_shared<FakeTarget>("exits", A::Accept, true);
  auto twin = std::make_shared<FakeTarget>("exits", A::Accept, true);
  auto stays = std::make_shared<FakeTarget>("stays", A::Accept);
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 300ms);
  base::Error err = stopVMTargets(ctx, targetsOf({exits, twin, stays}), graceful(1h));
  // The remaining machine's forced pass fails at once on the ended budget;
  // the emergency pass takes every ID once, the exited ones included.
  EXPECT_EQ(err.text(), "force stop workspace stays: context deadline exceeded");
  EXPECT_EQ(stays->forces, 2);
  EXPECT_EQ(exits->forces + twin->forces, 1);
  cancel();
}

}  // namespace
}  // namespace api
