// The built program against hostile or malformed requests and arguments:
// each is refused with a clear answer and the process keeps serving.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/server/testdata/server_process.h"
#include "internal/api/wstest.h"

namespace {

using namespace std::chrono_literals;

// A value of /proc/<pid>/status ("VmRSS" in KiB, "Threads"); -1 when missing.
long procStatus(pid_t pid, const std::string& key) {
  // A missing or unreadable status file gives an empty stream, so the loop finds no line and -1 is
  // returned.
  std::istringstream in(base::readFile(fmt::format("/proc/{}/status", pid)).value_or(""));
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match, so a longer key that only begins with the same letters is
    // skipped. std::stol skips the spaces after the colon and stops at the unit, so "VmRSS:
    // 51200 kB" gives 51200.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Builds on ServerProcessTest, whose port_, proc_, dir_, log() and startServing() the tests use.
// The helpers here only wrap HTTP calls and read answers.
class InputE2ETest : public servertest::ServerProcessTest {
 protected:
  // The current configuration of "default", as GET answers it.
  base::json currentConfig() {
    auto r = httptest::get(port_, "/api/v1/config");
    // A non-fatal check, so the test goes on. With no answer, or a body that does not parse, an
    // empty json is returned.
    EXPECT_TRUE(r && r->status == 200);
    return r ? base::parseJSON(r->body).value_or(base::json()) : base::json();
  }
  // A whole configuration the server accepts, with vm.cpuCores set.
  std::string configBody(int cpuCores) {
    // Starting from the server's own answer keeps every other field valid, so cpuCores is the only
    // difference in the body.
    base::json c = currentConfig();
    c["vm"]["cpuCores"] = cpuCores;
    return base::marshalCompact(c);
  }
  std::optional<httptest::Response> put(const std::string& target, const std::string& body,
                                        const httptest::Headers& headers = {}) {
    // httptest::get takes the method as its third argument, so PUT goes through the same helper as
    // GET.
    return httptest::get(port_, target, "PUT", body, headers);
  }
  static std::string errorOf(const std::optional<httptest::Response>& r) {
    if (!r) return "(no answer)";
    // Returns the "error" member of a JSON answer. For a body that is not JSON or has no such
    // member, the raw body comes back, so failure messages show what was sent instead.
    return base::parseJSON(r->body).value_or(base::json()).value("error", r->body);
  }
  // Backdates a file by a day.
  static void backdate(const std::string& path) {
    struct timespec t[2];
    // t[0] is the access time and t[1] the modification time. Both are set to the current time
    // less 86400 seconds. Flags 0 means a symlink is followed.
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 86400;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
};

// nested(3) gives "[[[]]]". The 40000 and 70000 levels used below are far past the 256-level limit
// that the error names.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(InputE2ETest, DeepBodiesAnswer400AndTheServerLives) {
  startServing();
  // One body nests the array under a known field, the other under an unknown one followed by a
  // further member. Both must be refused before any of their content is used.
  const std::string bodies[] = {
      R"({"vm":{"cpuCores":)" + nested(40000) + "}}",
      R"({"a":)" + nested(70000) + R"(,"b":1})",
  };
  for (const auto& body : bodies) {
    auto r = put("/api/v1/config", body);
    ASSERT_TRUE(r) << log();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(errorOf(r), "invalid JSON: nesting deeper than 256 levels");
    // A health check after each refusal shows that the process lived through the parse and still
    // serves.
    auto next = httptest::get(port_, "/healthz");
    ASSERT_TRUE(next && next->status == 200) << log();
  }
  EXPECT_TRUE(proc_->alive());
}

TEST_F(InputE2ETest, MalformedWorkspaceQueryLeavesDefaultAlone) {
  startServing();
  base::json before = currentConfig();
  std::string body = configBody(7);
  // A ';' inside the value, a bad percent escape, and a workspace pair after a ';' pair. Each must
  // give 400 rather than be dropped, which would send the write to "default".
  for (const char* query : {"workspace=x;y", "workspace=%zz", "a=1;workspace=other"}) {
    auto r = put(std::string("/api/v1/config?") + query, body);
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_EQ(errorOf(r), "workspace id may only contain letters, numbers, '-', '_' and '.'") << query;
  }
  // Neither the stored configuration nor a file on disk shows any of the refused writes.
  EXPECT_EQ(currentConfig(), before);
  EXPECT_FALSE(base::isRegularFile(dir_.file("var/config/config.yaml"))) << "nothing was saved";
  // Other malformed pairs are still dropped, and the body itself was fine.
  auto ok = put("/api/v1/config?x=%zz&y=1;2", body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The 7 from configBody went to default, which shows that the dropped pairs did not block the
  // write.
  EXPECT_EQ(currentConfig()["vm"]["cpuCores"], 7);
}

TEST_F(InputE2ETest, IDsNamingDefaultsFilesAreReserved) {
  startServing();
  // shown is the id as the error names it. The OVMF names come back in lower case, so the
  // reserved-name check ignores case.
  struct Case {
    const char* id;
    const char* shown;
  } cases[] = {{"disk.qcow2", "disk.qcow2"},     {"windows.boot.iso", "windows.boot.iso"},
               {"qemu.log", "qemu.log"},         {"swtpm.log", "swtpm.log"},
               {"OVMF_CODE.fd", "ovmf_code.fd"}, {"OVMF_VARS.fd", "ovmf_vars.fd"},
               {"tpm", "tpm"}};
  for (const auto& c : cases) {
    auto r = httptest::get(port_, std::string("/api/v1/config?workspace=") + c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, 400) << c.id;
    EXPECT_EQ(errorOf(r), fmt::format("workspace id \"{}\" is reserved", c.shown));
  }
  auto created = httptest::get(port_, "/api/v1/workspaces", "POST", R"({"id":"disk.qcow2"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 400);
  // The refused POST leaves no folder in the spot where default's disk file lives.
  EXPECT_FALSE(base::statPath(dir_.file("var/images/disk.qcow2"))) << "no folder where default's disk belongs";
}

TEST_F(InputE2ETest, CrossSiteWritesAreRefused) {
  startServing();
  std::string body = configBody(3);
  auto evil = put("/api/v1/config", body, {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 403);
  EXPECT_EQ(evil->body, "{\"error\":\"origin not allowed\"}\n");
  // 2 is the starting value this test expects, so the refused PUT changed nothing.
  EXPECT_EQ(currentConfig()["vm"]["cpuCores"], 2);
  // With no Origin header, the same body is accepted.
  auto plain = put("/api/v1/config", body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(currentConfig()["vm"]["cpuCores"], 3);
}

// Each client's 16 MiB frame would be held whole for as long as its socket
// stays open; the stream refuses it from its header.
TEST_F(InputE2ETest, EventStreamsSendingHugeFramesAreClosedWith1009AndHoldLittle) {
  startServing();
  // One status request before the baseline, so the memory of first use is not counted as growth.
  ASSERT_EQ(httptest::get(port_, "/api/v1/vm/status").value_or(httptest::Response{}).status, 200);
  long before = procStatus(proc_->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  // 16 << 20 is 16,777,216 bytes.
  const uint64_t size = 16 << 20;
  // The header announces the full length, and the zero payload follows it.
  const std::string frame = wstest::maskedFrameHeader(size) + std::string(size, '\0');
  std::vector<std::unique_ptr<wstest::Client>> open;
  // Fifty streams. If each frame were held, that would be about 839 MB, far past the 150 MB bound
  // below.
  for (int i = 0; i < 50; i++) {
    auto c = std::make_unique<wstest::Client>(port_, "/ws/events");
    ASSERT_TRUE(c->ok()) << i << ": " << c->error.message();
    // Bounds every read, so a server that never answers fails the test instead of hanging it.
    c->giveUpAfter(30s);
    auto snapshot = c->read();
    ASSERT_TRUE(snapshot && snapshot->data.find("\"snapshot\"") != std::string::npos) << i;
    (void)c->sendRaw(frame);  // the server may cut it short
    // The read fails because the server closes the stream. 1009 is the WebSocket close code for a
    // message too big.
    EXPECT_FALSE(c->read()) << i;
    ASSERT_EQ(c->closeCode, 1009) << i;
    // The clients stay open, so their sockets are still open when memory is measured.
    open.push_back(std::move(c));
  }
  long grown = procStatus(proc_->pid(), "VmRSS") - before;
  // grown is in KiB, and the factor 1024 turns it into bytes.
  EXPECT_LT(grown * 1024, 150'000'000) << "resident memory grew by " << grown << " KiB";
  EXPECT_TRUE(proc_->alive());
}

// An <img> on another site's page sends "Sec-Fetch-Site: cross-site" and no
// Origin, on another app's of this box "same-site"; a fetch sends its Origin.
// None builds a workspace, nor a thread for it.
TEST_F(InputE2ETest, AnotherSitesGetsBuildNoWorkspaceNorThread) {
  startServing();
  auto threads = [&] { return procStatus(proc_->pid(), "Threads"); };
  long before = threads();
  ASSERT_GT(before, 0);
  const httptest::Headers foreign[] = {
      {{"Origin", "http://evil.example"}}, {{"Sec-Fetch-Site", "cross-site"}}, {{"Sec-Fetch-Site", "same-site"}}};
  for (int i = 0; i < 40; i++) {
    // Forty distinct ids: each one that was let through would build a workspace of its own.
    auto r = httptest::get(port_, fmt::format("/api/v1/vm/status?workspace=w{}", i), "GET", "", foreign[i % 3]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << i;
    EXPECT_EQ(r->body, "{\"error\":\"origin not allowed\"}\n");
  }
  // Each connection has a thread of its own while it lasts, so counts are
  // compared with a margin of a few: 40 runtimes would be 40 threads more.
  constexpr long kMargin = 3;
  EXPECT_TRUE(testsupport::eventually([&] { return threads() <= before + kMargin; }, 30s))
      << threads() << " threads, " << before << " before";
  auto list = httptest::get(port_, "/api/v1/workspaces");
  ASSERT_TRUE(list);
  EXPECT_EQ(base::parseJSON(list->body).value_or(base::json())["workspaces"].size(), 0u) << list->body;
  // w0 and w1 are spot checks that no folder was made under images or config.
  EXPECT_FALSE(base::statPath(dir_.file("var/images/w0")));
  EXPECT_FALSE(base::statPath(dir_.file("var/config/workspaces/w1")));

  // Requests that may write still build each one, with its event loop.
  const httptest::Headers own[] = {{}, {{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}}};
  for (int i = 0; i < 40; i++) {
    auto r = httptest::get(port_, fmt::format("/api/v1/vm/status?workspace=w{}", i), "GET", "", own[i % 2]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << i << " " << r->body;
  }
  // Each built workspace keeps a thread, so at least 37 more than before must stay.
  EXPECT_TRUE(testsupport::eventually([&] { return threads() >= before + 40 - kMargin; }, 30s))
      << threads() << " threads, " << before << " before";
  list = httptest::get(port_, "/api/v1/workspaces");
  ASSERT_TRUE(list);
  EXPECT_EQ(base::parseJSON(list->body).value_or(base::json())["workspaces"].size(), 40u);
}

TEST_F(InputE2ETest, CopiesLeftByADeadSaveAreGoneAfterTheLoad) {
  // cpuCores 3 is checked after the start, which proves the load ran before the cleanup was
  // judged.
  dir_.write("var/config/config.yaml", "vm:\n    cpuCores: 3\n");
  // Leftover copies named after the two files the server writes. They are backdated so that they
  // count as old.
  std::string copies[] = {
      dir_.write("var/config/.config.yaml.tmp-0a1b2c", "install:\n    password: secret\n"),
      dir_.write("var/config/.runtime.json.tmp-0a1b2c", "{}"),
  };
  for (const auto& c : copies) backdate(c);
  // The same temporary pattern on a name the server does not own, which must be kept.
  std::string foreign = dir_.write("var/config/.notes.txt.tmp-0a1b2c", "not ours");
  backdate(foreign);
  startServing();
  EXPECT_EQ(currentConfig()["vm"]["cpuCores"], 3);
  for (const auto& c : copies) EXPECT_FALSE(base::isRegularFile(c)) << c;
  EXPECT_TRUE(base::isRegularFile(foreign));
}

TEST_F(InputE2ETest, ImpossiblePortsFailTheStart) {
  // Two values out of range, one that is not a number, and one negative value.
  for (const char* port : {"99998", "http", "-1", "65536"}) {
    std::vector<std::string> a = args();
    // The second argument is replaced with the loopback address on the bad port.
    a[1] = std::string("127.0.0.1:") + port;
    base::RunResult r = runToEnd(a);
    EXPECT_EQ(r.status.code, 1) << port << "\n" << r.output;
    EXPECT_NE(r.output.find(fmt::format(
                  "init server: listen tcp 127.0.0.1:{0}: invalid port \"{0}\": not a number from 0 to 65535", port)),
              std::string::npos)
        << r.output;
    // The failure comes before the server ever logs that it is listening.
    EXPECT_EQ(r.output.find("backend listening"), std::string::npos);
  }
}

}  // namespace
