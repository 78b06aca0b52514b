#include "internal/web/conn_threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/sync.h"
#include "internal/web/http.h"
#include "internal/web/httptest.h"
#include "tests/support/support.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Kernel thread ids: unlike std::thread::id they are not handed to a new
// thread as soon as an old one is joined.
pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

size_t threadsOfProcess() {
  auto tasks = base::listDir("/proc/self/task");
  return tasks ? tasks->size() : 0;
}

// Jobs that hold their thread until released, counting those that run.
struct Gate {
  base::Signal release;
  std::atomic<int> entered{0};
  std::function<void()> job() {
    return [this] {
      entered++;
      release.waitFor(20s);
    };
  }
};

TEST(ConnThreadsTest, AThreadServesOneJobAfterAnother) {
  ConnThreads pool(2, 60s);
  std::mutex mu;
  std::set<pid_t> tids;
  for (int i = 0; i < 20; i++) {
    base::Signal done;
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard<std::mutex> g(mu);
      tids.insert(tid());
      done.fire();
    }));
    ASSERT_TRUE(done.waitFor(10s));
    // A job that comes while the last one's thread is still on its way
    // back gets a thread of its own; here each waits for that thread.
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
  }
  EXPECT_EQ(tids.size(), 1u);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(ConnThreadsTest, ABurstBeyondWhatIsKeptRunsAtOnceAndTheSurplusEnds) {
  ConnThreads pool(2, 60s);
  Gate gate;
  for (int i = 0; i < 6; i++) ASSERT_TRUE(pool.run(gate.job()));
  EXPECT_TRUE(eventually([&] { return gate.entered == 6; })) << gate.entered << " of 6 jobs run";
  gate.release.fire();
  EXPECT_TRUE(eventually([&] { return pool.size() == 2; })) << pool.size() << " threads left";
}

TEST(ConnThreadsTest, ThreadsWaitingLongerThanTheirIdleTimeEnd) {
  ConnThreads pool(4, 50ms);
  Gate gate;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.run(gate.job()));
  ASSERT_TRUE(eventually([&] { return gate.entered == 3; }));
  gate.release.fire();
  EXPECT_TRUE(eventually([&] { return pool.size() == 0; })) << pool.size() << " threads left";
  // A job after they ended gets a new one.
  base::Signal ran;
  ASSERT_TRUE(pool.run([&] { ran.fire(); }));
  EXPECT_TRUE(ran.waitFor(10s));
}

TEST(ConnThreadsTest, StopEndsWaitingThreadsAndWaitsForBusyOnes) {
  ConnThreads pool(4, 60s);
  base::Signal quick;
  ASSERT_TRUE(pool.run([&] { quick.fire(); }));
  ASSERT_TRUE(quick.waitFor(10s));
  Gate gate;
  ASSERT_TRUE(pool.run(gate.job()));
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));

  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 100ms);
  EXPECT_TRUE(base::is(pool.stop(ctx), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_FALSE(pool.run([] {})) << "a job was taken after stop";
  // The waiting thread has ended; the busy one ends with its job.
  EXPECT_TRUE(eventually([&] { return pool.size() == 1; })) << pool.size() << " threads left";
  gate.release.fire();
  EXPECT_FALSE(pool.stop(base::Context::background()));
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ConnThreadsTest, ServerShutdownEndsEveryConnectionThread) {
  size_t before = threadsOfProcess();
  ASSERT_GT(before, 0u);
  auto srv = std::make_unique<HTTPServer>("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.write("ok"); });
  ASSERT_FALSE(srv->listen());
  std::thread serving([&] { (void)srv->serve(); });
  {
    // Kept-alive connections hold their threads; those that closed leave
    // theirs waiting in the pool.
    std::vector<std::unique_ptr<httptest::Client>> open;
    for (int i = 0; i < 24; i++) {
      open.push_back(std::make_unique<httptest::Client>(srv->port()));
      ASSERT_TRUE(open.back()->roundTrip("GET", "/"));
    }
    for (int i = 0; i < 12; i++) open[static_cast<size_t>(i)]->close();
    ASSERT_TRUE(eventually([&] { return srv->openConnections() == 12; }));
    EXPECT_GT(threadsOfProcess(), before + 12);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
    EXPECT_FALSE(srv->shutdown(ctx));
    cancel();
    EXPECT_EQ(srv->openConnections(), 0u);
  }
  serving.join();
  srv.reset();
  // No thread of the server is left, not even one ending.
  EXPECT_LE(threadsOfProcess(), before);
}

}  // namespace
}  // namespace web
