/*
 * Tests the stop-inhibitor client against a fake platform, served either on a Unix socket with
 * mutual TLS or at a plain gateway address. It also tests the client against scripted streams and
 * connections injected through Options::connect. One PKI is built per suite. Each test points the
 * client's environment variables at it, puts the old values back afterwards, and captures log
 * lines so assertions can match the exact text the client writes. Client behaviour is observed
 * through the event queue, the fake platform's counters and reports, and the log.
 */
#include "internal/platform/qrvstop/qrvstop.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/platform/qrvstop/testdata/fake_platform.h"
#include "tests/support/support.h"

namespace qrvstop {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // A key's old value is saved only on its first change, so setting it twice still restores what
  // it held before the test.
  void set(const std::string& k, const std::string& v) {
    remember(k);
    setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    unsetenv(k.c_str());
  }
  ~Env() {
    // Keys that were unset before the test are unset again rather than set to an empty string.
    for (auto& [k, v] : old_) v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (old_.count(k)) return;
    const char* v = getenv(k.c_str());
    old_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> old_;
};

// Collects log lines.
class LogLines {
 public:
  // Replaces the process log sink, so only the newest LogLines gets lines. Destroying any LogLines
  // clears the sink, so once a per-case LogLines ends, the fixture's log_ collects nothing more.
  LogLines() {
    base::setLogSink([this](std::string_view l) {
      // The client task logs from its own thread, so appends and reads share mu_.
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { base::setLogSink(nullptr); }
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool waitFor(const std::string& part, std::chrono::milliseconds limit = 30s) {
    return testsupport::eventually([&] { return !matching(part).empty(); }, limit);
  }
  std::string all() {
    std::lock_guard<std::mutex> g(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The test PKI is made once; every test points the client's paths at it.
class ClientTest : public ::testing::Test {
 protected:
  // Built once and kept in static pointers for all tests. If making it fails, the ASSERT returns
  // early and pki_ stays null, which SetUp then reports in each test.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::string err;
    auto p = fakeplatform::PKI::make(dir_->file("pki"), err);
    ASSERT_TRUE(p) << err;
    pki_ = new fakeplatform::PKI(*p);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    // Clearing the gateway and server-name variables makes the client dial the Unix socket in the
    // suite directory with the test certificates; env_ restores every value when the test ends.
    env_.unset("RODIZU_API_GATEWAY_ADDRESS");
    env_.unset("RODIZU_BOX_SERVER_NAME");
    env_.set("RODIZU_APIS_SOCKET", socketPath());
    env_.set("RODIZU_APP_CERT", pki_->clientCert);
    env_.set("RODIZU_APP_KEY", pki_->clientKey);
    env_.set("RODIZU_BOX_CA", pki_->caCert);
  }
  void TearDown() override {
    // TearDown runs before members are destroyed, so the client's task is stopped before env_
    // restores the variables.
    if (client_) client_->Close();
  }

  std::string socketPath() const { return dir_->file("apis.sock"); }

  // The platform on the Unix socket with mutual TLS, presenting cert/key.
  std::unique_ptr<fakeplatform::Platform> tlsPlatform(const std::string& cert, const std::string& key,
                                                      fakeplatform::Mode mode = fakeplatform::Mode::Inhibit) {
    fakeplatform::Options o;
    o.mode = mode;
    o.unixSocket = socketPath();
    o.certFile = cert;
    o.keyFile = key;
    o.clientCAFile = pki_->caCert;
    std::string err;
    auto p = fakeplatform::Platform::start(o, err);
    EXPECT_TRUE(p) << err;
    return p;
  }
  std::unique_ptr<fakeplatform::Platform> plainPlatform(fakeplatform::Mode mode = fakeplatform::Mode::Inhibit) {
    fakeplatform::Options o;
    o.mode = mode;
    std::string err;
    auto p = fakeplatform::Platform::start(o, err);
    EXPECT_TRUE(p) << err;
    // Setting the gateway variable makes dialTarget and connectionSettings choose this address
    // with insecure credentials.
    if (p) env_.set("RODIZU_API_GATEWAY_ADDRESS", p->address());
    return p;
  }

  void startClient(Options o = {}) { client_ = Client::New(base::Context::background(), o); }

  // The one event, or nullopt when the queue closed without one.
  std::optional<Event> nextEvent(base::Duration limit = 60s) {
    return client_->Events()->popFor(base::Context::background(), limit);
  }
  bool eventsClosed() {
    // Waits up to 30s for the task to close the queue, which it does on every exit from run.
    return testsupport::eventually([&] { return client_->Events()->closed(); }, 30s);
  }

  static testsupport::TempDir* dir_;
  static fakeplatform::PKI* pki_;
  Env env_;
  LogLines log_;
  std::shared_ptr<Client> client_;
};
testsupport::TempDir* ClientTest::dir_ = nullptr;
fakeplatform::PKI* ClientTest::pki_ = nullptr;

// Pins the full method path and the two-way streaming the client relies on. It also checks that
// field presence tells an empty registration message apart from an explicit zero progress on the
// wire.
TEST(WireFormat, MethodPathAndPresence) {
  const auto* file = StopProgress::descriptor()->file();
  EXPECT_EQ(file->name(), "sys/package_manager.proto");
  const auto* svc = file->FindServiceByName("PackageManager");
  ASSERT_NE(svc, nullptr);
  const auto* m = svc->FindMethodByName("InhibitStop");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), "/cloud.quoravel.apis.sys.PackageManager/InhibitStop");
  EXPECT_TRUE(m->client_streaming() && m->server_streaming());

  // The registration message has an empty encoding; a progress alone is field 1 alone.
  EXPECT_EQ(StopProgress().SerializeAsString(), "");
  StopProgress p;
  p.set_progress(5);
  EXPECT_EQ(p.SerializeAsString(), std::string("\x08\x05", 2));
  p.set_progress(0);
  EXPECT_EQ(p.SerializeAsString(), std::string("\x08\x00", 2)) << "an explicit 0 is still present";
}

// The whole exchange over mutual TLS: one registration on the socket, PrepareStop from announce,
// two reports, then Release.
TEST_F(ClientTest, MutualTLSExchange) {
  auto platform = tlsPlatform(pki_->serverCert, pki_->serverKey);
  ASSERT_TRUE(platform);
  startClient();
  ASSERT_TRUE(platform->waitRegistrations(1)) << log_.all();
  EXPECT_TRUE(platform->registrationsEmpty());
  // Exactly one attempt line shows that the first dial succeeded with no retry.
  EXPECT_EQ(log_.matching("[inhibit-stop] registration attempt target=unix://" + socketPath() +
                          " transport=mtls-runtime-socket")
                .size(),
            1u);
  ASSERT_TRUE(log_.waitFor("[inhibit-stop] registration request sent target=unix://" + socketPath() +
                           " waiting_for=PrepareStop"));

  platform->announce();
  auto ev = nextEvent();
  ASSERT_TRUE(ev) << log_.all();
  EXPECT_EQ(ev->Type, EventPrepareStop);
  EXPECT_TRUE(log_.waitFor("[inhibit-stop] PrepareStop received"));

  // Report returns a null Error on success, so EXPECT_FALSE means the send went through. The
  // second report carries an empty message and an error, checked below to arrive as absent and
  // set.
  EXPECT_FALSE(client_->Report(5, "Preparing application shutdown", {}));
  EXPECT_FALSE(client_->Report(95, "", base::newError("force stop workspace lab: boom")));
  ASSERT_TRUE(platform->waitReports(2));
  auto reports = platform->reports();
  EXPECT_EQ(reports[0].progress, 5u);
  EXPECT_EQ(reports[0].message, "Preparing application shutdown");
  EXPECT_FALSE(reports[0].error);
  EXPECT_EQ(reports[1].progress, 95u);
  EXPECT_FALSE(reports[1].message) << "an empty message is not sent";
  EXPECT_EQ(reports[1].error, "force stop workspace lab: boom");
  EXPECT_EQ(log_.matching("[inhibit-stop] progress sent progress=95 message=\"\"").size(), 1u);
  EXPECT_EQ(log_.matching("[inhibit-stop] progress sent progress=5 message=\"Preparing application shutdown\"")
                .size(),
            1u);

  // Release sets releasing before stopping the task, so the task ends without registering again
  // and the queue closes with no second event.
  client_->Release();
  EXPECT_TRUE(platform->waitHalfClosed(1)) << "the stream ends with a half-close";
  EXPECT_EQ(log_.matching("[inhibit-stop] stream released").size(), 1u);
  EXPECT_TRUE(eventsClosed());
  EXPECT_TRUE(base::is(client_->Report(100, "Shutdown completed", {}), ErrNotConnected));
  EXPECT_EQ(platform->registrations(), 1) << "no registration after Release";
}

TEST_F(ClientTest, PlainGatewayReadsNoCertificate) {
  // The certificate paths name missing files; with a gateway address, connectionSettings returns
  // before transportCredentials, so they are not read.
  env_.set("RODIZU_APP_CERT", dir_->file("missing.crt"));
  env_.set("RODIZU_BOX_CA", dir_->file("missing-ca.crt"));
  auto platform = plainPlatform();
  ASSERT_TRUE(platform);
  startClient();
  ASSERT_TRUE(platform->waitRegistrations(1)) << log_.all();
  EXPECT_EQ(log_.matching("target=" + platform->address() + " transport=insecure-custom-gateway").size(), 1u);
  // Close cancels the blocked receive: the task ends without an event.
  client_->Close();
  EXPECT_TRUE(eventsClosed());
  EXPECT_FALSE(client_->Events()->tryPop());
  client_->Close();
}

// inhibitUnsupported maps PERMISSION_DENIED and UNIMPLEMENTED to EventUnavailable at once: one
// call, one attempt, then the queue closes.
TEST_F(ClientTest, UnsupportedAnswersEndRegistration) {
  struct Case {
    fakeplatform::Mode mode;
    std::string code;
  } cases[] = {{fakeplatform::Mode::Unimplemented, "UNIMPLEMENTED"},
               {fakeplatform::Mode::PermissionDenied, "PERMISSION_DENIED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh LogLines per case keeps each case's lines apart; it takes the sink over from the
    // fixture's log_.
    LogLines log;
    auto platform = plainPlatform(c.mode);
    ASSERT_TRUE(platform);
    startClient();
    auto ev = nextEvent();
    ASSERT_TRUE(ev) << log.all();
    EXPECT_EQ(ev->Type, EventUnavailable);
    EXPECT_TRUE(eventsClosed());
    EXPECT_EQ(platform->calls(), 1);
    EXPECT_EQ(log.matching("[inhibit-stop] registration attempt").size(), 1u);
    EXPECT_EQ(log.matching("[inhibit-stop] unsupported target=" + platform->address() +
                           " error=rpc error: code = " + c.code)
                  .size(),
              1u)
        << log.all();
    // When the task ended on the unsupported answer, dropStream cleared the stream, so Report has
    // nothing to send on.
    EXPECT_TRUE(base::is(client_->Report(5, "x", {}), ErrNotConnected));
    client_->Close();
  }
}

// A platform certificate from another CA, or with a name other than the target's authority, is
// refused. The third case accepts the same wrong-name certificate once the server-name variable
// overrides the expected name.
TEST_F(ClientTest, PlatformCertificateIsVerified) {
  struct Case {
    std::string name;
    std::string cert, key;
    std::string serverName;  // RODIZU_BOX_SERVER_NAME
    bool accepted;
  } cases[] = {
      {"another CA", pki_->foreignCert, pki_->foreignKey, "", false},
      {"another name", pki_->otherNameCert, pki_->otherNameKey, "", false},
      {"another name, named", pki_->otherNameCert, pki_->otherNameKey, "box.invalid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    if (c.serverName.empty()) {
      env_.unset("RODIZU_BOX_SERVER_NAME");
    } else {
      env_.set("RODIZU_BOX_SERVER_NAME", c.serverName);
    }
    auto platform = tlsPlatform(c.cert, c.key);
    ASSERT_TRUE(platform);
    Options o;
    if (!c.accepted) {
      // Short timeouts end a refused case quickly: attempt one ends within 1s and the 1s wait ends
      // by 2s. A second attempt therefore starts before the 2.5s deadline, and the timeout line
      // follows.
      o.registrationTimeout = 2500ms;
      o.dialTimeout = 1s;
    }
    startClient(o);
    if (c.accepted) {
      EXPECT_TRUE(platform->waitRegistrations(1)) << log.all();
    } else {
      auto ev = nextEvent();
      ASSERT_TRUE(ev) << log.all();
      EXPECT_EQ(ev->Type, EventUnavailable);
      EXPECT_EQ(platform->registrations(), 0);
      EXPECT_GE(log.matching("[inhibit-stop] registration attempt target=unix://").size(), 2u) << log.all();
      EXPECT_GE(log.matching("[inhibit-stop] registration failed target=unix://").size(), 1u) << log.all();
      EXPECT_EQ(log.matching("[inhibit-stop] initial registration timed out after=2.5s target=unix://" +
                             socketPath() + "; using SIGTERM fallback")
                    .size(),
                1u)
          << log.all();
    }
    client_->Close();
  }
}

// Each case sets one variable through a local Env restored at the end of its iteration, so a bad
// value does not carry into the next case; only the error's prefix is compared.
TEST_F(ClientTest, CertificateFileFailures) {
  std::string garbage = dir_->write("garbage.crt", "not a certificate\n");
  struct Case {
    std::string var, value, error;
  } cases[] = {
      {"RODIZU_BOX_CA", garbage, "failed to parse Quoravel CA certificate"},
      {"RODIZU_BOX_CA", dir_->file("none.crt"), "open " + dir_->file("none.crt") + ": no such file or directory"},
      {"RODIZU_APP_CERT", dir_->file("none.crt"), "load key pair: open " + dir_->file("none.crt")},
      {"RODIZU_APP_KEY", pki_->serverKey, "load key pair: private key " + pki_->serverKey + " does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    Env env;
    env.set(c.var, c.value);
    // transportCredentials reads the certificate and key, checks that they pair, then reads the
    // CA, so each case fails at the step its variable feeds. The server key does not pair with the
    // client certificate.
    auto creds = transportCredentials();
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().text().substr(0, c.error.size()), c.error);
  }
  // A CA file whose certificate sits among other text still counts.
  std::string mixed = dir_->write("mixed.crt", "junk\n" + base::readFile(pki_->caCert).value() + "more junk\n");
  env_.set("RODIZU_BOX_CA", mixed);
  // pemCertificates keeps only the certificate blocks of the file, so the surrounding junk is
  // dropped and one certificate counts.
  EXPECT_TRUE(transportCredentials());
}

// With a 1s deadline, the stream is broken 200ms after the deadline passed. A second registration
// shows that a broken stream retries anyway, after a fixed 1s wait.
TEST_F(ClientTest, BrokenStreamRegistersAgainPastTheDeadline) {
  auto platform = plainPlatform();
  ASSERT_TRUE(platform);
  Options o;
  o.registrationTimeout = 1s;
  auto started = std::chrono::steady_clock::now();
  startClient(o);
  ASSERT_TRUE(platform->waitRegistrations(1)) << log_.all();
  // Break it after the initial deadline has passed: that deadline no longer applies.
  std::this_thread::sleep_until(started + o.registrationTimeout + 200ms);
  // The receive then fails with CANCELLED, which is not an unsupported code, so run takes the
  // stream-closed path.
  platform->breakStream();
  ASSERT_TRUE(platform->waitRegistrations(2)) << log_.all();
  EXPECT_EQ(log_.matching("[inhibit-stop] stream closed target=" + platform->address() +
                          " retry_in=1s error=rpc error: code = CANCELLED")
                .size(),
            1u)
      << log_.all();
  platform->announce();
  auto ev = nextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPrepareStop);
}

// Streams and connections under the test's control, for the task's rules
// that need exact failures and timings.
struct ScriptedStream : Stream {
  // Every send returns this error; a null Error makes send succeed.
  base::Error sendErr;
  std::shared_ptr<base::Signal> deliver = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> cancelled = std::make_shared<base::Signal>();
  base::Error send(const StopProgress&) override { return sendErr; }
  // Polls in 10ms steps until the test delivers or the client cancels; if both have fired, the
  // cancel wins and an error is returned.
  base::Error receive() override {
    while (!deliver->fired() && !cancelled->fired()) (void)deliver->waitFor(10ms);
    return cancelled->fired() ? base::newError("canceled") : base::Error();
  }
  void closeSend() override {}
  void cancel() override { cancelled->fire(); }
};
struct CountingConn : Conn {
  // Atomic because close can run on the task thread and, through Close, on the test thread.
  std::atomic<int> closes{0};
  void close() override { closes++; }
};

TEST_F(ClientTest, RetryDelaysGrowExceptAfterAHandshakeFailure) {
  // Attempts: connection failure, handshake failure, then connection
  // failures; the deadline is far away (cutting is in the table below).
  std::atomic<int> attempt{0};
  auto conn = std::make_shared<CountingConn>();
  Options o;
  // Attempt 2 returns a stream whose send fails; every other attempt fails to dial. Waits trace as
  // 1s (delay then 2s), 2s for the handshake failure (not doubled), 2s (delay then 4s), then 4s.
  o.connect = [&attempt, conn](const base::Context&) -> base::Result<Dialed> {
    if (++attempt == 2) {
      auto s = std::make_shared<ScriptedStream>();
      s->sendErr = base::newError("connection reset");
      return Dialed{conn, s};
    }
    return base::fail(base::newError("dial: refused"));
  };
  startClient(o);
  // The first four retry lines need only 1s+2s+2s of waiting, well inside the 60s limit.
  ASSERT_TRUE(testsupport::eventually([&] { return log_.matching("retry_in=").size() >= 4; }, 60s)) << log_.all();
  client_->Close();
  EXPECT_TRUE(eventsClosed());
  EXPECT_FALSE(client_->Events()->tryPop()) << "Close ends the task without an event";
  // dropStream handed the handshake's connection to run, which closed it; Close later finds no
  // connection, so the count stays 1.
  EXPECT_EQ(conn->closes.load(), 1) << "a failed handshake closes its connection";
  auto retries = log_.matching("retry_in=");
  std::string target = "target=unix://" + socketPath();
  EXPECT_NE(retries[0].find("registration failed " + target + " retry_in=1s error=dial: refused"), std::string::npos);
  EXPECT_NE(retries[1].find("registration handshake failed " + target + " retry_in=2s error=connection reset"),
            std::string::npos);
  EXPECT_NE(retries[2].find("registration failed " + target + " retry_in=2s"), std::string::npos)
      << "a handshake failure does not double the delay";
  EXPECT_NE(retries[3].find("registration failed " + target + " retry_in=4s"), std::string::npos);
}

// Covers both branches of registrationRetryDelay. Before registration, the wait is min(left,
// delay), or a refusal when no time is left; once registered, the deadline is ignored.
TEST(RegistrationRetryDelay, Table) {
  auto now = base::Clock::now();
  struct Case {
    bool registered;
    base::Duration left, delay, want;
    bool ok;
  } cases[] = {
      {false, 10s, 4s, 4s, true},          // time enough
      {false, 1500ms, 4s, 1500ms, true},   // cut to the deadline
      {false, 0s, 1s, 0s, false},          // nothing left
      {false, -5s, 1s, 0s, false},
      {true, -200s, 2s, 2s, true},         // registered: no deadline
  };
  for (const auto& c : cases) {
    auto [wait, ok] = registrationRetryDelay(c.registered, now + c.left, c.delay, now);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(wait, c.want);
    }
  }
}

// A blocked dial first shows that Report fails before any stream exists. A scripted stream then
// shows that Release plus two more Close calls close the connection only once.
TEST_F(ClientTest, ReleaseAndCloseRunOnce) {
  auto conn = std::make_shared<CountingConn>();
  auto stream = std::make_shared<ScriptedStream>();
  Options o;
  o.connect = [&](const base::Context&) -> base::Result<Dialed> { return Dialed{conn, stream}; };
  // No stream yet: the report fails without a log line.
  {
    Options blocked;
    auto gate = std::make_shared<base::Signal>();
    // The dial blocks until the task's context ends, so no stream is ever published; Close ends it
    // and the task exits.
    blocked.connect = [gate](const base::Context& ctx) -> base::Result<Dialed> {
      (void)gate->wait(ctx);
      return base::fail(ctx.err());
    };
    startClient(blocked);
    EXPECT_TRUE(base::is(client_->Report(5, "x", {}), ErrNotConnected));
    client_->Close();
    EXPECT_TRUE(eventsClosed());
    EXPECT_TRUE(log_.matching("progress").empty());
  }
  startClient(o);
  ASSERT_TRUE(log_.waitFor("waiting_for=PrepareStop"));
  // Firing deliver makes the scripted receive succeed, so the task sends EventPrepareStop.
  stream->deliver->fire();
  auto ev = nextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPrepareStop);
  client_->Release();
  client_->Close();
  client_->Close();
  // Release took and closed the connection, Close then found none, and the second Close did
  // nothing.
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_TRUE(eventsClosed());
  EXPECT_TRUE(base::is(client_->Report(100, "Shutdown completed", {}), ErrNotConnected));
}

}  // namespace
}  // namespace qrvstop
