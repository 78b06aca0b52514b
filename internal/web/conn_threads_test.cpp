#include "internal/web/conn_threads.h"

#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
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
  // No thread of the server is left. A thread just joined may still be
  // listed for a moment: the kernel wakes its joiner before it reaps it.
  EXPECT_TRUE(eventually([&] { return threadsOfProcess() <= before; })) << threadsOfProcess() << " threads left";
}

// Requests per second of wrk with a connection per request, 200 at a time
// for 15 s; 0 when it failed (its output goes to the log).
double newConnectionRate(int port) {
  base::SpawnOptions o;
  o.program = "wrk";
  o.args = {"-t4", "-c200", "-d15s", "-H", "Connection: close", fmt::format("http://127.0.0.1:{}/", port)};
  o.output = base::OutputMode::Capture;
  auto r = base::run(base::Context::background(), o);
  if (!r || !r->status.success()) {
    ADD_FAILURE() << "wrk: " << (r ? r->status.text() + ": " + r->output : r.error().text());
    return 0;
  }
  size_t at = r->output.find("Requests/sec:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "wrk: " << r->output;
    return 0;
  }
  return std::stod(r->output.substr(at + 13));
}

// A handler that keeps its thread for as long as its stream lasts (as the
// events stream does) must not turn the pool into a thread per connection:
// with streams and idle connections held from one address and new
// connections from another all the time, the threads stay within what both
// caps hold, at every moment.
TEST(ConnThreadsTest, StreamsKeepTheConnectionThreadsWithinBothCaps) {
  // Made first: the thread of its timer lives on.
  auto [stopCtx, stopCancel] = base::Context::withTimeout(base::Context::background(), 5min);
  size_t before = threadsOfProcess();
  ASSERT_GT(before, 0u);
  auto streams = std::make_shared<std::atomic<int>>(0);
  auto srv = std::make_unique<HTTPServer>("127.0.0.1:0", [streams](ResponseWriter& w, Request& r) {
    if (r.url.path != "/stream") return w.write("ok");
    auto h = w.hijack();
    if (!h) return httpError(w, h.error().text(), 503);
    (*streams)++;
    char c;
    while (recv((*h)->socket.native_handle(), &c, 1, 0) > 0) {
    }
    (*streams)--;
  });
  ASSERT_FALSE(srv->listen());
  std::thread serving([&] { (void)srv->serve(); });
  const HTTPLimits& L = srv->limits();
  ASSERT_EQ(L.maxConns, HTTPLimits{}.maxConns) << "the descriptor limit lowered the caps";
  size_t bound = before + L.maxConns + 2 * L.maxUpgrades + 60;

  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), threadsOfProcess());
      std::this_thread::sleep_for(20ms);
    }
  });
  // A failed step stops the server and the sampler before the test ends.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } stopAll{[&] {
    sampling = false;
    if (sampler.joinable()) sampler.join();
    if (!serving.joinable()) return;
    (void)srv->shutdown(stopCtx);
    serving.join();
  }};
  // 900 idle connections from 127.0.0.2 beside 200 new ones from 127.0.0.1
  // are past the cap: the idle ones make room, and are opened again.
  std::vector<std::unique_ptr<httptest::Client>> idle;
  auto holdIdle = [&] {
    std::erase_if(idle, [](const auto& c) { return c->closedByPeer(0ms); });
    while (idle.size() < 900) {
      idle.push_back(std::make_unique<httptest::Client>(srv->port(), "127.0.0.2"));
      auto r = idle.back()->roundTrip("GET", "/");
      ASSERT_TRUE(r && r->status == 200 && r->keepAlive) << "idle connection " << idle.size();
    }
  };
  ASSERT_NO_FATAL_FAILURE(holdIdle());
  double alone = newConnectionRate(srv->port());
  std::vector<std::unique_ptr<httptest::Client>> held;
  for (int i = 0; i < 200; i++) {
    held.push_back(std::make_unique<httptest::Client>(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->writeRaw("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return *streams == 200; })) << *streams << " streams of 200";
  ASSERT_NO_FATAL_FAILURE(holdIdle());
  double withStreams = newConnectionRate(srv->port());
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), bound) << "threads at most " << most << ", " << before << " before the server";
  EXPECT_EQ(*streams, 200) << "the load closed streams";
  std::cout << fmt::format("new connections beside 900 idle: {:.0f}/s, and 200 streams: {:.0f}/s ({:.2f}); "
                           "threads at most {} (bound {})\n",
                           alone, withStreams, alone > 0 ? withStreams / alone : 0, most.load(), bound);

  // A stop ends the streams' handlers too.
  EXPECT_FALSE(srv->shutdown(stopCtx));
  stopCancel();
  EXPECT_EQ(*streams, 0);
  serving.join();
  held.clear();
  idle.clear();
  srv.reset();
  // wrk's output reader may still be on its way out.
  EXPECT_TRUE(eventually([&] { return threadsOfProcess() <= before; })) << threadsOfProcess() << " threads left";
}

}  // namespace
}  // namespace web
