// The inhibited shutdown mode with stand-in server steps and a client whose
// stream records the reports.
#include <map>

#include <gtest/gtest.h>

#include "cmd/server/entry.h"
#include "internal/base/log.h"
#include "tests/support/support.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A stream that is announced at once and keeps what is sent on it.
struct RecordingStream : qrvstop::Stream {
  // mu guards sent and halfCloses, which the shutdown mode writes while the test thread reads.
  std::mutex mu;
  std::vector<qrvstop::StopProgress> sent;
  int halfCloses = 0;
  base::Error send(const qrvstop::StopProgress& m) override {
    std::lock_guard<std::mutex> g(mu);
    // The first message with no fields set is taken as the registration and not recorded, so sent
    // holds only progress reports.
    if (sent.empty() && m.ByteSizeLong() == 0) return {};  // the registration
    sent.push_back(m);
    return {};
  }
  base::Error receive() override { return {}; }
  // Counts half-closes; the test expects exactly one, from the release at the end of the mode.
  void closeSend() override {
    std::lock_guard<std::mutex> g(mu);
    halfCloses++;
  }
  void cancel() override {}
  std::vector<qrvstop::StopProgress> reports() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
};
// A connection whose close does nothing, handed out with the recording stream by the connect
// callback.
struct NoConn : qrvstop::Conn {
  void close() override {}
};

// What the stand-in StopVMs does once called.
enum class Stop { Returns, UntilForceNow, UntilCancelled };

// queuedSignals plus signalsDuring decides whether ForceNow should fire and whether report 90
// appears; progress is compared after sorting.
struct Case {
  std::string name;
  Stop stop;
  int queuedSignals;   // already in the queue when the mode begins
  int signalsDuring;   // sent once StopVMs runs (the second after report 90)
  base::Error stopErr, httpErr;
  std::vector<uint32_t> progress;
  std::string stopErrText;  // error field of 95
  std::string final;        // message of 100
  std::string finalErr;     // error field of 100
};

// Captures log lines through the log sink so each row can look for the mode's summary lines; the
// sink may run on another thread, hence logMu_.
class InhibitedShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(logMu_);
      log_ += std::string(l) + "\n";
    });
  }
  void TearDown() override { base::setLogSink(nullptr); }

  std::string log() {
    std::lock_guard<std::mutex> g(logMu_);
    return log_;
  }

  std::mutex logMu_;
  std::string log_;
};

// Errors the step functions return in the "errors" row; both texts reappear in report 100, joined
// by a newline, and the first alone in report 95.
const base::Error kStopFailed = base::newError("force stop workspace lab: qmp closed");
const base::Error kHTTPFailed = base::newError("context deadline exceeded");

TEST_F(InhibitedShutdownTest, ReportsAndSignals) {
  // Each row picks how StopVMs behaves and how many signals arrive; the UntilCancelled stop
  // returns early only when a second signal cancels its context.
  Case cases[] = {
      {"clean", Stop::Returns, 0, 0, {}, {}, {5, 10, 95, 100}, "", "Shutdown completed", ""},
      {"errors", Stop::Returns, 0, 0, kStopFailed, kHTTPFailed, {5, 10, 95, 100}, kStopFailed.text(),
       "Shutdown completed with errors", kStopFailed.text() + "\n" + kHTTPFailed.text()},
      {"one signal forces", Stop::UntilForceNow, 0, 1, {}, {}, {5, 10, 90, 95, 100}, "", "Shutdown completed", ""},
      {"queued signal forces", Stop::UntilForceNow, 1, 0, {}, {}, {5, 10, 90, 95, 100}, "", "Shutdown completed",
       ""},
      {"second signal cancels the budget", Stop::UntilCancelled, 0, 2, {}, {}, {5, 10, 90, 95, 100},
       "stop machines: context canceled", "Shutdown completed with errors", "stop machines: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<RecordingStream>();
    qrvstop::Options co;
    // The client dials through this callback and gets the recording stream instead of a real
    // connection.
    co.connect = [stream](const base::Context&) -> base::Result<qrvstop::Dialed> {
      return qrvstop::Dialed{std::make_shared<NoConn>(), stream};
    };
    auto client = qrvstop::Client::New(base::Context::background(), co);
    // The mode starts only after the client's PrepareStop event, as in the entry; the 30 s limit
    // bounds a hang.
    auto ev = client->Events()->popFor(base::Context::background(), 30s);
    ASSERT_TRUE(ev && ev->Type == qrvstop::EventPrepareStop);

    auto triggers = std::make_shared<Triggers>();
    // Signals pushed before the mode begins wait in the queue and must force the stop just as a
    // later one does.
    for (int i = 0; i < c.queuedSignals; i++) triggers->pushSignal(SIGTERM);
    auto started = std::make_shared<base::Signal>();
    std::mutex seenMu;
    api::VMShutdownOptions seen;
    base::Duration stopBudget{0}, httpBudget{0};
    bool stopEndedBeforeHTTP = false;
    base::Context stopCtxSeen = base::Context::background();
    ShutdownSteps steps{
        [&, started](const base::Context& ctx, api::VMShutdownOptions o) -> base::Error {
          {
            std::lock_guard<std::mutex> g(seenMu);
            seen = o;
            // Records the stop context's remaining time; with a 40 s budget it should be just
            // under 40 s.
            stopBudget = ctx.remaining().value_or(base::Duration::zero());
            stopCtxSeen = ctx;
          }
          // Tells the signaller thread that StopVMs is running, so its first signal arrives during
          // the stop.
          started->fire();
          switch (c.stop) {
            case Stop::Returns:
              return c.stopErr;
            case Stop::UntilForceNow:
              (void)o.ForceNow->wait(ctx);
              return {};
            case Stop::UntilCancelled:
              (void)ctx.wait();
              return base::wrap(ctx.err(), "stop machines");
          }
          return {};
        },
        [&](const base::Context& ctx) -> base::Error {
          std::lock_guard<std::mutex> g(seenMu);
          httpBudget = ctx.remaining().value_or(base::Duration::zero());
          // True only when the stop context ended before the HTTP shutdown began, which the checks
          // allow just for the two-signal row.
          stopEndedBeforeHTTP = stopCtxSeen.done();
          return c.httpErr;
        },
    };
    InhibitedTimings timings;
    // A budget above the 30 s lower bound checked later and a grace period unlike the 60 s
    // default, so the checks on seen show both are passed through.
    timings.budget = 40s;
    timings.gracePeriod = 7s;

    std::thread signaller([&] {
      if (c.signalsDuring == 0) return;
      (void)started->waitFor(30s);
      triggers->pushSignal(SIGTERM);
      if (c.signalsDuring < 2) return;
      // Waiting for three reports (5, 10 and 90, in either order) makes the second signal arrive
      // after the first has been handled.
      testsupport::eventually([&] { return stream->reports().size() >= 3; }, 30s);
      triggers->pushSignal(SIGINT);
    });
    runInhibitedShutdown(steps, client, triggers, timings);
    signaller.join();

    std::vector<qrvstop::StopProgress> reports = stream->reports();
    std::vector<uint32_t> progress;
    for (const auto& r : reports) progress.push_back(r.progress());
    std::sort(progress.begin(), progress.end());  // 90 may pass 10
    EXPECT_EQ(progress, c.progress);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().progress(), 5u);
    EXPECT_EQ(reports.front().message(), "Preparing application shutdown");
    // Reports 95 and 100 are the last two whatever the order of 10 and 90.
    const auto& r95 = reports[reports.size() - 2];
    const auto& r100 = reports.back();
    EXPECT_EQ(r95.progress(), 95u);
    EXPECT_EQ(r95.message(), "Closing application services");
    EXPECT_EQ(r95.has_error(), !c.stopErrText.empty());
    EXPECT_EQ(r95.error(), c.stopErrText);
    EXPECT_EQ(r100.message(), c.final);
    EXPECT_EQ(r100.has_error(), !c.finalErr.empty());
    EXPECT_EQ(r100.error(), c.finalErr);
    // Every report below 100 has a fixed message, and only 95 may carry an error.
    const std::map<uint32_t, std::string> messages = {
        {5, "Preparing application shutdown"},
        {10, "Requesting virtual machine shutdown"},
        {90, "Force stopping remaining virtual machines"},
        {95, "Closing application services"},
    };
    for (const auto& r : reports) {
      if (r.progress() == 100) continue;
      EXPECT_EQ(r.message(), messages.at(r.progress()));
      EXPECT_TRUE(r.progress() == 95 || !r.has_error()) << r.progress();
    }

    std::lock_guard<std::mutex> g(seenMu);
    EXPECT_EQ(seen.Mode, api::VMShutdownGraceful);
    EXPECT_EQ(seen.GracePeriod, 7s);
    ASSERT_TRUE(seen.ForceNow);
    // ForceNow fires exactly when at least one signal, queued or sent later, reached the mode.
    EXPECT_EQ(seen.ForceNow->fired(), c.signalsDuring + c.queuedSignals > 0);
    // More than 30 s must remain because StopVMs is called soon after the mode starts, and no more
    // than the 40 s budget.
    EXPECT_GT(stopBudget, 30s);
    EXPECT_LE(stopBudget, 40s);
    EXPECT_GT(httpBudget, 0s);
    EXPECT_LE(httpBudget, 3s) << "the HTTP shutdown has its own 3 s";
    EXPECT_FALSE(stopEndedBeforeHTTP && c.signalsDuring < 2) << "only a second signal ends the stop budget early";
    EXPECT_EQ(stream->halfCloses, 1) << "the client is released";
    // After release the client refuses further reports with ErrNotConnected.
    EXPECT_TRUE(base::is(client->Report(1, "", {}), qrvstop::ErrNotConnected));

    std::string l = log();
    // The summary line says failed exactly when report 100 carries an error.
    EXPECT_NE(l.find(c.finalErr.empty() ? "shutdown mode=inhibited completed duration="
                                        : "shutdown mode=inhibited failed duration="),
              std::string::npos)
        << l;
    bool forcedLine = l.find("shutdown mode=inhibited signal=terminated forcing remaining VMs") != std::string::npos;
    EXPECT_EQ(forcedLine, c.signalsDuring + c.queuedSignals > 0) << l;
    {
      // Cleared so the next row's log checks see only its own lines.
      std::lock_guard<std::mutex> lg(logMu_);
      log_.clear();
    }
  }
}

// Unset, zero, negative or non-numeric values leave the defaults; "4000" gives 4 s and "1500"
// gives 1.5 s, so the values are read as milliseconds, and httpBudget never changes.
TEST(InhibitedTimings, Environment) {
  struct Case {
    const char* budget;
    const char* grace;
    base::Duration wantBudget, wantGrace;
  } cases[] = {
      {nullptr, nullptr, 75s, 60s},
      {"4000", "1500", 4s, 1500ms},
      {"0", "x", 75s, 60s},
      {"-5", "12abc", 75s, 60s},
  };
  for (const auto& c : cases) {
    // Each row sets or clears both variables, so no value leaks in from the previous row.
    c.budget ? setenv("WINVM_SHUTDOWN_BUDGET_MS", c.budget, 1) : unsetenv("WINVM_SHUTDOWN_BUDGET_MS");
    c.grace ? setenv("WINVM_SHUTDOWN_GRACE_MS", c.grace, 1) : unsetenv("WINVM_SHUTDOWN_GRACE_MS");
    InhibitedTimings t = inhibitedTimingsFromEnvironment();
    EXPECT_EQ(t.budget, c.wantBudget);
    EXPECT_EQ(t.gracePeriod, c.wantGrace);
    EXPECT_EQ(t.httpBudget, 3s);
  }
  // Cleared so later tests in the same process see the defaults.
  unsetenv("WINVM_SHUTDOWN_BUDGET_MS");
  unsetenv("WINVM_SHUTDOWN_GRACE_MS");
}

}  // namespace
}  // namespace server
