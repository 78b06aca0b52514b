/*
 * Tests a QMP client against an in-process fake server. FakeQMP binds a Unix socket in a temporary
 * folder and runs a per-test script on its own thread. The script gets a FakeConn, which reads
 * newline-framed JSON commands and writes replies, events or raw bytes. Each test connects a
 * QMPMonitor, sometimes wrapped in a QMPDomain, then checks how replies reach commands by id, how
 * events queue and drop, and how time-outs, cancellation, disconnects, EOF and oversized lines
 * fail pending and later calls. FakeQMP's destructor joins the server thread, so every script must
 * end by itself, through EOF or its five-second read limits.
 */
#include "internal/vm/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using base::json;

// The server side of one QMP connection, driven by a test's script.
class FakeConn {
 public:
  // Owns the accepted socket; the destructor's closeNow closes it, which the client sees as the
  // server hanging up.
  explicit FakeConn(int fd) : fd_(fd) {}
  ~FakeConn() { closeNow(); }

  // One line without its newline; "" on EOF or after limit.
  std::string readLine(std::chrono::milliseconds limit = 5s) {
    // The deadline is fixed once, so looping in 10 ms poll slices never stretches the limit.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A line already buffered is served first, even after EOF or closeNow, and bytes past the
      // newline stay for the next call: with buf_ holding "a\nb", this returns "a" and keeps "b".
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // A closed socket or a passed deadline gives "" without setting eof_, so only eof() tells a
      // hang-up apart from a quiet spell.
      if (!fd_ || std::chrono::steady_clock::now() >= until) return "";
      pollfd p{fd_.get(), POLLIN, 0};
      // The 10 ms slice lets the loop recheck the deadline; a poll time-out or error just loops
      // again.
      if (::poll(&p, 1, 10) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
      // recv gives 0 when the peer closed, and an error is treated the same, so loops that test
      // eof() stop.
      if (n <= 0) {
        eof_ = true;
        return "";
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool eof() const { return eof_; }
  json readCommand(std::chrono::milliseconds limit = 5s) {
    auto line = readLine(limit);
    // An empty line (EOF or time-out) becomes a null json, which scripts test with is_null.
    return line.empty() ? json() : json::parse(line);
  }
  void write(std::string_view bytes) {
    // Loops because send may take only part of the buffer; a failed send drops the rest, and
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (!bytes.empty() && fd_) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Frames with CR LF; other scripts end lines with a bare LF, so the client must take both.
  void send(const json& msg) { write(msg.dump() + "\r\n"); }
  // Echoes the command's id so the client can hand the reply to the caller waiting on it.
  void reply(const json& cmd, const json& ret) { send({{"return", ret}, {"id", cmd["id"]}}); }
  void closeNow() { fd_.reset(); }
  // The greeting and a successful negotiation.
  void handshake() {
    // The greeting reports QEMU 7.2.0 with the oob capability; connect succeeds only after the
    // client sends qmp_capabilities and gets this empty return.
    send({{"QMP", {{"version", {{"qemu", {{"major", 7}, {"minor", 2}, {"micro", 0}}}}}, {"capabilities", {"oob"}}}}});
    auto caps = readCommand();
    ASSERT_EQ(caps["execute"], "qmp_capabilities");
    reply(caps, json::object());
  }

 private:
  base::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

// A Unix socket server in a scratch folder serving one connection with a
// script, on its own thread; it gives up by itself after a few seconds.
class FakeQMP {
 public:
  // path_ can be built from dir_ here because dir_ is declared first, and members are built in
  // declaration order.
  explicit FakeQMP(std::function<void(FakeConn&)> script) : path_(dir_.file("qmp.sock")) {
    lfd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed addr keeps the last byte of sun_path as the terminator, since strncpy copies at
    // most one less than its size.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    // A failed bind or listen only records a test failure; construction goes on.
    EXPECT_EQ(::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path_;
    EXPECT_EQ(::listen(lfd_.get(), 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{lfd_.get(), POLLIN, 0};
      // Waits at most 5 s for a client; with none the thread ends, so the destructor's join cannot
      // hang.
      if (::poll(&p, 1, 5000) <= 0) return;
      // The connection lives only on this thread and closes when the lambda returns.
      FakeConn conn(::accept(lfd_.get(), nullptr, nullptr));
      script(conn);
      // Hold the connection until the client lets go (or a while).
      if (!closeWhenDone_) conn.readLine();
    });
  }
  // The join runs before any member is destroyed, so the thread never touches a dead lfd_ or dir_.
  ~FakeQMP() { thread_.join(); }
  const std::string& path() const { return path_; }
  // Must be set before the script ends: the thread then closes at once instead of waiting for the
  // client to hang up.
  void closeWhenDone() { closeWhenDone_ = true; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  base::UniqueFd lfd_;
  // Atomic because the test thread writes it while the server thread reads it.
  std::atomic<bool> closeWhenDone_{false};
  std::thread thread_;
};

// Records the connect error's text and returns null on failure, so the caller can ASSERT_TRUE on
// the result; an ASSERT here would stop only this helper.
std::shared_ptr<QMPMonitor> mustConnect(const FakeQMP& server) {
  auto mon = QMPMonitor::connect(base::Context::background(), server.path(), 5s);
  EXPECT_TRUE(mon) << mon.error().text();
  return mon ? *mon : nullptr;
}

base::Duration since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

const base::Context bg = base::Context::background();

TEST(QMPTest, NegotiatesAndRoutesRepliesByID) {
  json caps;
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    c.reply(cmd, {{"status", "running"}, {"singlestep", false}, {"running", true}});
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  // greeting() keeps the whole greeting object, here with the major version 7 sent by handshake.
  EXPECT_EQ(mon->greeting()["QMP"]["version"]["qemu"]["major"], 7);
  auto dom = QMPDomain::create(mon);
  ASSERT_TRUE(dom);
  auto st = (*dom)->queryStatus(bg);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->status, "running");
  EXPECT_TRUE(st->running);
}

TEST(QMPTest, RawRunAnswersTheWholeReplyAndReplacesAnyID) {
  json seen;
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    seen = c.readCommand();
    // The reply echoes the id the server saw, not the caller's id 7.
    c.reply(seen, "7.2.0\r\n");
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  // The caller's numeric id 7 is expected to be swapped for the monitor's own string id, and the
  // whole reply comes back as text carrying that id.
  auto raw = mon->run(bg, R"({"execute":"human-monitor-command","arguments":{"command-line":"info version"},"id":7})");
  ASSERT_TRUE(raw) << raw.error().text();
  auto reply = json::parse(*raw);
  EXPECT_EQ(reply["return"], "7.2.0\r\n");
  EXPECT_TRUE(seen["id"].is_string());
  EXPECT_EQ(reply["id"], seen["id"]);
  EXPECT_EQ(seen["arguments"]["command-line"], "info version");

  // Text that is not JSON, or an object without execute, must fail.
  EXPECT_FALSE(mon->run(bg, "not json"));
  EXPECT_FALSE(mon->run(bg, R"({"arguments":{}})"));
}

TEST(QMPTest, ErrorReplyFailsWithItsDescAndTheConnectionGoesOn) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    // An error reply is expected to fail the command with exactly its desc text.
    c.send({{"id", cmd["id"]}, {"error", {{"class", "CommandNotFound"}, {"desc", "The command nosuch has not been found"}}}});
    cmd = c.readCommand();
    c.reply(cmd, json::object());
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto r = mon->execute(bg, "nosuch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The command nosuch has not been found");
  // The next command still works, so an error reply leaves the connection open.
  EXPECT_TRUE(mon->execute(bg, "stop"));
}

TEST(QMPTest, ErrorReplyToCapabilitiesFailsTheConnect) {
  FakeQMP server([&](FakeConn& c) {
    // An empty version object and capability list are enough for connect to go on to negotiation.
    c.send({{"QMP", {{"version", json::object()}, {"capabilities", json::array()}}}});
    auto caps = c.readCommand();
    c.send({{"error", {{"class", "GenericError"}, {"desc", "Capabilities negotiation is already complete"}}},
            {"id", caps["id"]}});
  });
  auto mon = QMPMonitor::connect(bg, server.path(), 5s);
  ASSERT_FALSE(mon);
  EXPECT_EQ(mon.error().text(), "Capabilities negotiation is already complete");
}

TEST(QMPTest, ConnectFailsWithoutGreetingOrServer) {
  {
    // The script never greets and only reads, so connect must give up at its 300 ms limit; the 2 s
    // bound shows it did not wait for the server's own 5 s read.
    FakeQMP silent([](FakeConn& c) { c.readLine(); });
    auto start = std::chrono::steady_clock::now();
    auto mon = QMPMonitor::connect(bg, silent.path(), 300ms);
    ASSERT_FALSE(mon);
    EXPECT_EQ(mon.error().text(), "timed out waiting for qmp greeting");
    EXPECT_LT(since(start), 2s);
  }
  testsupport::TempDir dir;
  auto missing = dir.file("none.sock");
  auto mon = QMPMonitor::connect(bg, missing, 1s);
  ASSERT_FALSE(mon);
  // A path with no socket fails with connect's errno text, and probeUnixSocket must give the same
  // text.
  EXPECT_EQ(mon.error().text(), "connect " + missing + ": no such file or directory");
  EXPECT_EQ(probeUnixSocket(bg, missing, 1s).text(), mon.error().text());
  // 121 characters do not fit in sun_path on Linux, so the probe must fail.
  std::string tooLong = "/" + std::string(120, 'a');
  EXPECT_FALSE(probeUnixSocket(bg, tooLong, 1s).ok());
}

TEST(QMPTest, EventBeforeReplyAndUnconsumedEventsNeverHoldUpReplies) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    std::string burst;
    // More events than a stream holds, then the reply, all in one write.
    for (size_t i = 0; i < kQMPEventQueueSize + 50; ++i) {
      // The test expects microseconds scaled to nanoseconds: 119703 becomes 119703000.
      burst += json{{"timestamp", {{"seconds", 1797401633}, {"microseconds", 119703}}},
                    {"event", i == 0 ? "STOP" : "RESET"},
                    {"data", {{"n", i}}}}
                   .dump() +
               "\r\n";
    }
    // The reply comes after every event in the same write, so the reader must get past a full
    // queue to reach it.
    burst += json{{"return", json::object()}, {"id", cmd["id"]}}.dump() + "\r\n";
    c.write(burst);
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto dom = QMPDomain::create(mon);
  ASSERT_TRUE(dom);
  // Subscribing before stop makes the burst land in this stream's queue.
  auto events = (*dom)->subscribeEvents();
  ASSERT_TRUE(events);
  // stop returns an error value, so false means success; it must return within 2 s while the queue
  // sits full and unread.
  EXPECT_FALSE((*dom)->stop(bg, 2s)) << "the reply must arrive while no event is consumed";

  auto first = (*events)->next(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "STOP");
  EXPECT_EQ(first->data["n"], 0);
  EXPECT_EQ(first->timestamp.unixSeconds, 1797401633);
  EXPECT_EQ(first->timestamp.nanos, 119703000);
  size_t got = 1;
  // Drains with a 300 ms limit; next returns nothing once the queue is empty and the limit has
  // passed.
  auto [drain, cancel] = base::Context::withTimeout(bg, 300ms);
  while ((*events)->next(drain).has_value()) ++got;
  cancel();
  EXPECT_EQ(got, kQMPEventQueueSize);  // the rest were dropped, not waited for

  (*dom)->close();
  // After close the stream ends at once instead of blocking on the background context.
  EXPECT_FALSE((*events)->next(bg).has_value());
}

TEST(QMPTest, TwoRepliesInOneWriteReachTheirOwnCommands) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto a = c.readCommand();
    auto b = c.readCommand();
    // The two replies go out in one write and in reverse order, b's first.
    c.write(json{{"return", b["arguments"]["tag"]}, {"id", b["id"]}}.dump() + "\r\n" +
            json{{"return", a["arguments"]["tag"]}, {"id", a["id"]}}.dump() + "\r\n");
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  base::Result<json> ra, rb;
  // Each thread stores its own result; the joins below make them visible before the checks.
  std::thread ta([&] { ra = mon->execute(bg, "echo", {{"tag", "a"}}); });
  // b goes out after a, so the server sees them in that order.
  std::this_thread::sleep_for(50ms);
  std::thread tb([&] { rb = mon->execute(bg, "echo", {{"tag", "b"}}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, "a");
  EXPECT_EQ(*rb, "b");
}

TEST(QMPTest, MessageSplitAcrossWrites) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    std::string msg = json{{"return", {{"status", "paused"}, {"running", false}}}, {"id", cmd["id"]}}.dump();
    // The reply comes in three writes 100 ms apart: 10 bytes, then the rest with a CR, then the
    // LF. The client must keep a partial line across reads, and a CR alone must not end the
    // message.
    c.write(msg.substr(0, 10));
    std::this_thread::sleep_for(100ms);
    c.write(msg.substr(10) + "\r");
    std::this_thread::sleep_for(100ms);
    c.write("\n");
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto st = QMPDomain(mon).queryStatus(bg);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->status, "paused");
}

TEST(QMPTest, EOFMidCommandFailsEveryPendingCommandAtOnce) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    c.readCommand();
    c.readCommand();
    // Both commands are read and left unanswered, then the socket closes.
    c.closeNow();
  });
  // Closes right after the script instead of waiting for the client to hang up.
  server.closeWhenDone();
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto dom = QMPDomain::create(mon);
  auto events = (*dom)->subscribeEvents();
  ASSERT_TRUE(events);
  auto start = std::chrono::steady_clock::now();
  base::Error e1, e2;
  std::thread t1([&] { e1 = (*dom)->systemPowerdown(bg); });
  std::thread t2([&] { e2 = (*dom)->stop(bg); });
  t1.join();
  t2.join();
  EXPECT_LT(since(start), 2s) << "must not wait for the 10 s limit";
  EXPECT_TRUE(base::is(e1, ErrQMPClosed)) << e1.text();
  EXPECT_TRUE(base::is(e2, ErrQMPClosed)) << e2.text();
  // EOF is expected to mark the monitor closed and end the event stream.
  EXPECT_TRUE(mon->closed());
  EXPECT_FALSE((*events)->next(bg).has_value());
  // Later calls fail at once.
  EXPECT_TRUE(base::is((*dom)->quit(bg), ErrQMPClosed));
  // A closed monitor refuses new subscriptions and new domains.
  EXPECT_FALSE(mon->subscribe());
  EXPECT_FALSE(QMPDomain::create(mon));
}

TEST(QMPTest, DisconnectFailsAWaitingCommand) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    c.readCommand();
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  base::Error err;
  std::thread t([&] { err = QMPDomain(mon).stop(bg); });
  // Gives stop time to be sent and start waiting before disconnect.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  mon->disconnect();
  t.join();
  EXPECT_LT(since(start), 1s);
  EXPECT_TRUE(base::is(err, ErrQMPClosed)) << err.text();
  // A second disconnect must not fail or block.
  mon->disconnect();  // twice is fine
}

TEST(QMPTest, ServerThatNeverAnswersHitsTheLimit) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    c.readCommand();
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto start = std::chrono::steady_clock::now();
  // No arguments and a 200 ms limit; the error text names the command and the limit.
  auto r = mon->execute(bg, "quit", nullptr, 200ms);
  auto took = since(start);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrQMPTimeout));
  EXPECT_EQ(r.error().text(), "qmp quit timed out after 200ms");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(mon->closed()) << "a time-out alone leaves the connection usable";
}

TEST(QMPTest, CancelledContextEndsTheWait) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    c.readCommand();
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto [ctx, cancel] = base::Context::withCancel(bg);
  // The init-capture copies cancel, because a structured binding cannot be captured directly
  // before C++20.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = mon->execute(ctx, "stop");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled));
  EXPECT_LT(since(start), 2s);
}

TEST(QMPTest, LateReplyIsDroppedNotHandedToTheNextCommand) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto first = c.readCommand();
    auto second = c.readCommand();
    // The first command's reply comes after it gave up, ahead of the second's.
    c.reply(first, "for the first");
    c.reply(second, "for the second");
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  // Gives up after 100 ms; the server reads both commands before replying, so the first reply
  // arrives after its caller has left.
  auto r1 = mon->execute(bg, "query-status", nullptr, 100ms);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::is(r1.error(), ErrQMPTimeout));
  auto r2 = mon->execute(bg, "query-status");
  ASSERT_TRUE(r2) << r2.error().text();
  // The stale reply must be dropped by its id, not handed to the next waiter.
  EXPECT_EQ(*r2, "for the second");
}

TEST(QMPTest, ManySendersAtOnceEachGetTheirOwnReply) {
  // 8 threads × 25 calls give 200 commands for the server to answer.
  constexpr int kThreads = 8, kEach = 25;
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    // Answer what has come in, last first, so that replies cross on the wire.
    std::vector<json> batch;
    // Ends after 200 answers, or when the client hangs up.
    for (int answered = 0; answered < kThreads * kEach && !c.eof();) {
      // The 20 ms read limit turns a quiet spell into a null, which flushes a short batch.
      auto cmd = c.readCommand(20ms);
      if (!cmd.is_null()) batch.push_back(cmd);
      // Flushes every 4 commands, or on a quiet read with some pending, answering in reverse so
      // replies cross on the wire.
      if (batch.size() == 4 || (cmd.is_null() && !batch.empty())) {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) c.reply(*it, (*it)["arguments"]["n"]);
        answered += static_cast<int>(batch.size());
        batch.clear();
      }
    }
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique per call: thread 3's call 7 sends 3007, so any misrouted reply shows as a wrong
        // value.
        int n = t * 1000 + i;
        auto r = mon->execute(bg, "echo", {{"n", n}});
        if (!r) {
          ADD_FAILURE() << r.error().text();
          ++failed;
        } else if (*r != n) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(QMPTest, LineOfTheLimitPassesAndALongerOneClosesTheConnection) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    std::string head = R"({"return": ")";
    // The id is read as a string, matching the string ids the client sends.
    std::string tail = R"(", "id": ")" + cmd["id"].get<std::string>() + R"("})";
    // Pads with x so head, padding and tail together are exactly kQMPMaxLineBytes bytes before the
    // newline, the longest line allowed.
    c.write(head + std::string(kQMPMaxLineBytes - head.size() - tail.size(), 'x') + tail + "\n");
    c.readCommand();
    // One byte over the limit with no newline must close the connection before any line ends.
    c.write(std::string(kQMPMaxLineBytes + 1, 'y'));
  });
  server.closeWhenDone();
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  // 16 MiB through the reader takes a while under ThreadSanitizer on a busy
  // machine: the limit is not what this test is about.
  auto big = mon->execute(bg, "fill", nullptr, std::chrono::seconds(120));
  ASSERT_TRUE(big) << big.error().text();
  // The returned string is the limit minus the short head and tail, so it exceeds the limit minus
  // 64.
  EXPECT_GT(big->get<std::string>().size(), kQMPMaxLineBytes - 64);
  auto r = mon->execute(bg, "overflow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrQMPClosed));
  // The close reason is expected to carry the limit, 16777216 bytes.
  EXPECT_EQ(r.error().text(), "qmp connection closed: message longer than 16777216 bytes");
  EXPECT_TRUE(mon->closed());
}

TEST(QMPTest, QueryBlockReadsDrivesAndMedia) {
  FakeQMP server([&](FakeConn& c) {
    c.handshake();
    auto cmd = c.readCommand();
    // A fixed disk with an image, a removable drive whose file is empty but whose image has a
    // filename, and a removable drive with no inserted key.
    c.reply(cmd, json::array({
                     {{"device", "disk0"}, {"qdev", "/machine/peripheral/disk0-dev/virtio-backend"}, {"removable", false},
                      {"inserted", {{"file", "/img/disk.qcow2"}, {"image", {{"filename", "/img/disk.qcow2"}}}}}},
                     {{"device", "cd0"}, {"qdev", "cd0-dev"}, {"removable", true},
                      {"inserted", {{"file", ""}, {"image", {{"filename", "/isos/a.iso"}}}}}},
                     {{"device", "cd1"}, {"removable", true}},
                 }));
  });
  auto mon = mustConnect(server);
  ASSERT_TRUE(mon);
  auto drives = QMPDomain(mon).queryBlock(bg);
  ASSERT_TRUE(drives) << drives.error().text();
  ASSERT_EQ(drives->size(), 3u);
  EXPECT_FALSE((*drives)[0].removable);
  EXPECT_EQ((*drives)[0].file, "/img/disk.qcow2");
  EXPECT_EQ((*drives)[1].device, "cd0");
  EXPECT_TRUE((*drives)[1].removable);
  EXPECT_TRUE((*drives)[1].inserted);
  // file is copied as given even when empty, while imageFilename comes from
  // inserted.image.filename.
  EXPECT_EQ((*drives)[1].file, "");
  EXPECT_EQ((*drives)[1].imageFilename, "/isos/a.iso");
  // A drive without an inserted key reads as not inserted.
  EXPECT_FALSE((*drives)[2].inserted);
}

}  // namespace
}  // namespace vm
