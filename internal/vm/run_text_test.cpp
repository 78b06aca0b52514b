// The texts of a run: log tails, exit data, QEMU's run-state names, the
// internal-error summary, the status answer and the viewer announcement.
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

// Writes the content to qemu.log in a temporary folder and reads its tail, by default with the
// exit window and line count.
class LogTailTest : public ::testing::Test {
 protected:
  std::string tail(const std::string& content, size_t window = kExitLogWindow, int lines = kExitLogLines) {
    // write returns the new file's path, which goes straight to readLogTail.
    return readLogTail(dir_.write("qemu.log", content), window, lines);
  }
  testsupport::TempDir dir_;
};

TEST_F(LogTailTest, LinesAndBlanks) {
  struct Case {
    std::string content;
    int lines;
    std::string want;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", 30, "a\nb\nc"},
      {"a\nb\n\n  \n\t\r\n\n", 30, "a\nb"},
      {"1\n2\n3\n4\n5\n", 2, "4\n5"},
      {"1\n2\n3\n", 0, "1\n2\n3"},
      {"\n \n\n", 30, ""},
      {"", 30, ""},
      {"lone \r in a line\n", 30, "lone \r in a line"},
  };
  // CR LF becomes LF; trailing lines of only blanks, tabs or CR are dropped; 2 keeps "4\n5"; 0
  // keeps every line; an all-blank or empty file gives ""; a CR not followed by LF stays in its
  // line.
  for (const auto& c : cases) EXPECT_EQ(tail(c.content, kExitLogWindow, c.lines), c.want) << c.content;
}

TEST_F(LogTailTest, ByteWindowAndTheLastEightKiB) {
  // The window starts inside the first line: its end is the tail's first line.
  EXPECT_EQ(tail("first line\nsecond\n", 10), "ne\nsecond");

  // 9000 bytes with the first 808 replaced by a, leaving 9000 − 808 = 8192 x; after the blank
  // lines are dropped, the 8192-byte cap keeps exactly the x's.
  std::string longLine(9000, 'x');
  longLine.replace(0, 808, std::string(808, 'a'));
  std::string got = tail(longLine + "\n\n");
  EXPECT_EQ(got.size(), kLogTailMaxBytes);
  EXPECT_EQ(got, std::string(kLogTailMaxBytes, 'x'));

  // A missing file gives "" instead of an error.
  EXPECT_EQ(readLogTail(dir_.file("missing.log"), kExitLogWindow, kExitLogLines), "");
}

TEST(CommandLine, QuotesEveryWord) {
  // Each word is quoted; quotes and backslashes are escaped, and a tab is written as \t.
  EXPECT_EQ(formatCommandLine("qemu-system-x86_64", {"-name", "a \"b\"", "c\\d", "tab\there"}),
            "\"qemu-system-x86_64\" \"-name\" \"a \\\"b\\\"\" \"c\\\\d\" \"tab\\there\"");
}

TEST(ExitData, FromTheWaitResult) {
  testsupport::TempDir dir;
  std::string log = dir.write("qemu.log", "line one\nqemu: fatal\n\n");
  std::string noLog = dir.file("none.log");
  // Code 0 gives no error key; code 1 gives "exit status 1"; code -1 with a signal reports
  // exitCode 0 plus the signal's name; true in the last field adds "(core dumped)"; a failed wait
  // keeps its error text as is but trims the summary.
  base::ExitStatus ok{0, 0, false}, one{1, 0, false}, killed{-1, SIGKILL, false}, dumped{-1, SIGSEGV, true};
  struct Case {
    base::Result<base::ExitStatus> wait;
    std::string want;
  } cases[] = {
      {ok, R"({"exitCode":0,"pid":7,"summary":"exit code 0","unexpected":true})"},
      {one, R"({"error":"exit status 1","exitCode":1,"pid":7,"summary":"exit status 1","unexpected":true})"},
      {killed,
       R"({"error":"signal: killed","exitCode":0,"pid":7,"signal":"killed","summary":"signal: killed","unexpected":true})"},
      {dumped,
       R"j({"error":"signal: segmentation fault (core dumped)","exitCode":0,"pid":7,"signal":"segmentation fault","summary":"signal: segmentation fault (core dumped)","unexpected":true})j"},
      {base::fail(base::newError(" wait: interrupted ")),
       R"({"error":" wait: interrupted ","exitCode":0,"pid":7,"summary":"wait: interrupted","unexpected":true})"},
  };
  // Keys come out sorted, and the missing log leaves logTail out.
  for (const auto& c : cases) EXPECT_EQ(base::marshalCompact(buildExitEventData(7, c.wait, true, noLog)), c.want);

  // With a log the tail drops its trailing blank line, and unexpected follows the argument.
  base::json withLog = buildExitEventData(7, ok, false, log);
  EXPECT_EQ(withLog["logTail"], "line one\nqemu: fatal");
  EXPECT_EQ(withLog["unexpected"], false);
}

TEST(QMPStatus, RunStateNames) {
  struct Case {
    std::string state, want;
  } cases[] = {
      {"running", "StatusRunning"},       {"paused", "StatusPaused"},
      {"internal-error", "StatusInternalError"}, {"io-error", "StatusIOError"},
      {"inmigrate", "StatusInMigrate"},   {"finish-migrate", "StatusFinishMigrate"},
      {"restore-vm", "StatusRestoreVM"},  {"guest-panicked", "StatusGuestPanicked"},
      {"prelaunch", "StatusPreLaunch"},   {"colo", "Status(15)"},
      {"shutdown", "StatusShutdown"},     {"no-such-state", ""},
  };
  // Known states get their Status name, colo a numbered form, and an unknown state "".
  for (const auto& c : cases) EXPECT_EQ(qmpStatusText(c.state), c.want) << c.state;

  // Only an error saying QEMU is not running maps to StatusShutdown.
  EXPECT_EQ(qmpStatusTextForError(base::newError("QEMU is not running")), "StatusShutdown");
  EXPECT_EQ(qmpStatusTextForError(base::newError("qmp connection closed")), "");
}

TEST(QMPStatus, InternalErrorSummary) {
  // Case, blanks, "-" and "_" are ignored when matching the internal-error state.
  for (std::string s : {"StatusInternalError", " internal-error ", "INTERNAL_ERROR", "internal error"}) {
    EXPECT_TRUE(qmpStatusIsInternalError(s)) << s;
  }
  EXPECT_FALSE(qmpStatusIsInternalError("StatusIOError"));
  EXPECT_FALSE(qmpStatusIsInternalError(""));

  // The first line naming KVM or a hardware error is quoted with its blanks trimmed; with none,
  // the text points to qemu.log.
  EXPECT_EQ(summarizeQEMUInternalError("StatusInternalError", "boot\n  KVM: entry failed, hardware error 0x80000021  \nx"),
            "QEMU entered StatusInternalError: KVM: entry failed, hardware error 0x80000021");
  EXPECT_EQ(summarizeQEMUInternalError("StatusInternalError", "boot\nMachine check: Hardware Error on CPU 0"),
            "QEMU entered StatusInternalError: Machine check: Hardware Error on CPU 0");
  EXPECT_EQ(summarizeQEMUInternalError("StatusInternalError", "boot\nnothing here"),
            "QEMU entered StatusInternalError; see qemu.log for details");
  // A blank status is reported as internal-error.
  EXPECT_EQ(summarizeQEMUInternalError(" ", ""), "QEMU entered internal-error; see qemu.log for details");
}

TEST(StatusJSON, KeysInOrderEmptyStringsLeftOut) {
  // A zero Status keeps running and pid; every empty string is left out.
  EXPECT_EQ(base::marshalCompact(toJSON(Status{})), R"({"running":false,"pid":0})");
  Status s{true, 42, "StatusRunning", "/novnc/vnc.html", "e", "/l", "t"};
  EXPECT_EQ(base::marshalCompact(toJSON(s)),
            R"({"running":true,"pid":42,"qmpStatus":"StatusRunning","viewerURL":"/novnc/vnc.html","error":"e","logPath":"/l","logTail":"t"})");
}

// The viewer step for each transport: vm.vnc only for QEMU's own WebSocket.
TEST(Viewer, AnnouncesTheTargetOfEachTransport) {
  struct Case {
    std::string transport;
    int display;
    std::vector<std::string> wantEvents;
    std::string wantStart;
  } cases[] = {
      {"websockify", 0, {"viewer.start"},
       R"({"target":"tcp://127.0.0.1:5900","transport":"websockify","url":"/v?x=1"})"},
      {"qemu-websocket", 3, {"vm.vnc", "viewer.start"},
       R"({"target":"ws://127.0.0.1:5703","transport":"qemu-websocket","url":"/v?x=1"})"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.vm.vncDisplay = c.display;
    auto hub = events::NewHub();
    // The viewer path is trimmed of blanks before use.
    auto m = NewManager([&cfg] { return cfg; }, hub, {WithViewerPath("  /v?x=1 ")});
    ManagerTestPeer peer(m);
    {
      auto g = peer.lock();
      // startViewer runs under the manager's lock and returns an error value, so false means
      // success.
      EXPECT_FALSE(peer.startViewer(c.transport, cfg));
      EXPECT_EQ(peer.viewURL(), "/v?x=1");
    }
    auto got = hub->Recent(0);
    ASSERT_EQ(got.size(), c.wantEvents.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].type, c.wantEvents[i]);
    if (got.size() == 2) {
      EXPECT_EQ(got[0].message, "qemu websocket listener enabled");
      // Display 3 puts QEMU's WebSocket on port 5703; websockify on display 0 targets port 5900.
      EXPECT_EQ(base::marshalCompact(*got[0].data), R"({"port":5703,"proxyPath":"/ws/vnc"})");
    }
    EXPECT_EQ(got.back().message, "viewer proxy ready");
    EXPECT_EQ(base::marshalCompact(*got.back().data), c.wantStart);
  }
}

TEST(Construction, ReservedPortsFollowTheDisplay) {
  config::Config cfg;
  cfg.storageDir = "/srv/ws";
  cfg.vm.vncDisplay = 2;
  // An empty image dir falls back to storageDir, and a blank viewer path to kDefaultViewerPath.
  auto m = NewManager([&cfg] { return cfg; }, events::NewHub(), {WithImageDir(""), WithViewerPath("   ")});
  ManagerTestPeer peer(m);
  EXPECT_EQ(peer.imageDir(), "/srv/ws");
  EXPECT_EQ(peer.viewerPath(), kDefaultViewerPath);
  // Display 2 reserves TCP 5902 and 5702, and 3389 is reserved over TCP and UDP.
  for (int port : {3389, 5902, 5702}) EXPECT_TRUE(peer.blacklist().Contains("tcp", port)) << port;
  EXPECT_TRUE(peer.blacklist().Contains("udp", 3389));
  EXPECT_FALSE(peer.blacklist().Contains("udp", 5902));
  // After the config moves to display 9, 5902 stays reserved, so the list is fixed when the
  // manager is built.
  cfg.vm.vncDisplay = 9;
  EXPECT_TRUE(peer.blacklist().Contains("tcp", 5902));
}

}  // namespace
}  // namespace vm
