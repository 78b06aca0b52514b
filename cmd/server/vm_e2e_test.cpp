// Machine actions driven over HTTP against the built program: real QEMU
// under software emulation, and the stand-in where a start must hang.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/server/testdata/vm_server_fixture.h"
#include "internal/web/http.h"
#include "internal/base/digest.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/testdata/fake_qemu.h"

namespace {

using namespace std::chrono_literals;

// A loopback web server holding one disc image, behind a redirect, beside a
// missing file; it counts the requests of each path.
class MediaServer {
 public:
  explicit MediaServer(std::string image) : image_(std::move(image)) {
    http_ = std::make_unique<web::HTTPServer>("127.0.0.1:0", [this](web::ResponseWriter& w, web::Request& r) {
      {
        std::lock_guard g(mu_);
        hits_[r.url.path]++;
        agents_.push_back(r.header("User-Agent"));
      }
      if (r.url.path == "/dvd.iso") {
        w.write(image_);
      } else if (r.url.path == "/old.iso") {
        w.header().set("Location", "/dvd.iso");
        w.writeHeader(302);
      } else {
        w.writeHeader(404);
      }
    });
    EXPECT_FALSE(http_->listen());
    thread_ = std::thread([this] { (void)http_->serve(); });
  }
  ~MediaServer() {
    (void)http_->shutdown(base::Context::background());
    thread_.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", http_->port(), path); }
  int hits(const std::string& path) {
    std::lock_guard g(mu_);
    return hits_[path];
  }
  std::vector<std::string> agents() {
    std::lock_guard g(mu_);
    return agents_;
  }

 private:
  std::string image_;
  std::unique_ptr<web::HTTPServer> http_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::string> agents_;
};

class VMServerE2ETest : public servertest::VMServerTest {
 protected:
  // Another program with the same flags, which waits up to `wait` for the
  // folders; its log is its own file.
  std::shared_ptr<base::Process> startSecond(const std::string& logName, std::chrono::milliseconds wait) {
    base::SpawnOptions o;
    o.program = servertest::serverBinary();
    o.args = args();
    o.env = env_;
    o.env.push_back("WINVM_INSTANCE_WAIT_MS=" + std::to_string(wait.count()));
    o.output = base::OutputMode::AppendToFile;
    o.logPath = dir_.file(logName);
    auto p = base::Process::spawn(o);
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(nullptr);
  }
  std::string logOf(const std::string& logName) { return base::readFile(dir_.file(logName)).value_or(""); }

  // Sets the attached medium through the configuration endpoint.
  void attach(const std::string& id, const std::string& key, const std::string& value) {
    base::json cfg = json(api("GET", "/api/v1/config", id));
    cfg["media"]["cdrom"]["sourceUrl"] = "";
    cfg["media"]["cdrom"]["sourcePath"] = "";
    cfg["media"]["cdrom"][key] = value;
    auto put = api("PUT", "/api/v1/config", id, base::marshalCompact(cfg));
    ASSERT_EQ(put.status, 200) << put.body;
  }
};

TEST_F(VMServerE2ETest, StartConflictStopForcedStopAndLogs) {
  ASSERT_NO_FATAL_FAILURE(machine("a"));
  ASSERT_NO_FATAL_FAILURE(machine("b"));
  ASSERT_NO_FATAL_FAILURE(machine("fresh", false));
  ASSERT_NO_FATAL_FAILURE(startServing());

  auto noISO = api("POST", "/api/v1/vm/start", "fresh");
  EXPECT_EQ(noISO.status, 400);
  EXPECT_EQ(noISO.body, "{\"error\":\"prepared ISO not found; call /api/v1/prepare first\"}\n");
  auto noLog = api("GET", "/api/v1/vm/logs/qemu.log", "a");
  EXPECT_EQ(noLog.status, 404);
  EXPECT_EQ(error(noLog), "qemu.log has not been created for this workspace");

  auto started = api("POST", "/api/v1/vm/start", "a");
  ASSERT_EQ(started.status, 200) << started.body << log();
  EXPECT_EQ(json(started)["running"], true);
  base::json st = stored("a");
  EXPECT_EQ(st["vmRunning"], true);
  EXPECT_EQ(st["vmPid"], json(started)["pid"]);
  EXPECT_EQ(st["installState"], "ready");
  EXPECT_EQ(st["installMode"], "auto");
  EXPECT_EQ(st["lastError"], "");

  auto conflict = api("POST", "/api/v1/vm/start", "b");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body,
            "{\"blockingWorkspace\":\"a\",\"error\":\"workspace \\\"a\\\" is using the VM; stop it before starting "
            "workspace \\\"b\\\"\",\"operation\":\"vm-start\",\"workspace\":\"b\"}\n");
  EXPECT_TRUE(logged("[workspace] operation=vm-start workspace=b blocked_by=a result=conflict"));
  auto idle = api("POST", "/api/v1/vm/stop", "b");
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(error(idle), "vm is not running");

  auto whole = api("GET", "/api/v1/vm/logs/qemu.log", "a");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"qemu.log\"");
  EXPECT_EQ(whole.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  auto part = api("GET", "/api/v1/vm/logs/qemu.log", "a", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  auto unknown = api("GET", "/api/v1/vm/logs/disk.qcow2", "a");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "VM log not found");

  // The empty disk's firmware ignores the power button: the request is
  // accepted and the machine keeps running until it is forced off.
  auto stop = api("POST", "/api/v1/vm/stop", "a");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "{\"accepted\":true,\"mode\":\"acpi-powerdown\"}\n");
  auto forced = api("POST", "/api/v1/vm/force-stop", "a");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(json(forced)["stopped"], true);
  st = stored("a");
  EXPECT_EQ(st["vmRunning"], false);
  EXPECT_EQ(st["vmPid"], 0);

  ASSERT_EQ(api("POST", "/api/v1/vm/start", "b").status, 200);
  EXPECT_EQ(api("POST", "/api/v1/vm/force-stop", "b").status, 200);
  auto again = api("POST", "/api/v1/vm/force-stop", "b");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json(again)["mode"], "already-stopped");
}

TEST_F(VMServerE2ETest, AttachedMedia) {
  // A real ISO 9660 image.
  dir_.write("disc/readme.txt", "tools\n");
  std::string isoPath = dir_.file("tools.iso");
  auto made = testsupport::runWithTimeout("genisoimage", {"-quiet", "-o", isoPath, "-V", "TOOLS", dir_.file("disc")}, 30s);
  ASSERT_TRUE(made.status.success()) << made.output;
  MediaServer media(base::readFile(isoPath).value());
  ASSERT_NO_FATAL_FAILURE(machine("m"));
  ASSERT_NO_FATAL_FAILURE(startServing());
  std::string optical = dir_.file("var/cache/iso/optical");

  ASSERT_NO_FATAL_FAILURE(attach("m", "sourcePath", " /nowhere//x.iso "));
  auto local = api("POST", "/api/v1/vm/start", "m");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(error(local), "attached media path is not available: attached media path is not available: /nowhere/x.iso");
  EXPECT_EQ(stored("m")["lastError"], "attached media path is not available: /nowhere/x.iso");

  // Downloaded once behind the redirect, checked, attached, then reused.
  std::string url = media.url("/old.iso");
  ASSERT_NO_FATAL_FAILURE(attach("m", "sourceUrl", url));
  auto first = api("POST", "/api/v1/vm/start", "m");
  ASSERT_EQ(first.status, 200) << first.body << log();
  std::string cached = optical + "/old-" + base::sha256Hex(url).substr(0, 10) + ".iso";
  EXPECT_EQ(base::readFile(cached).value_or(""), base::readFile(isoPath).value());
  EXPECT_FALSE(base::statPath(cached + ".part"));
  EXPECT_EQ(media.hits("/old.iso"), 1);
  EXPECT_EQ(media.hits("/dvd.iso"), 1);
  EXPECT_EQ(media.agents()[0], "glassdeck/attached-media");
  EXPECT_TRUE(logged("type=media.attach.done message=\"attached optical media ready\""));
  base::json status = json(api("GET", "/api/v1/download/status", "m"));
  EXPECT_EQ(status["attachedMediaPath"], cached);
  EXPECT_EQ(status["attachedMediaExists"], true);
  EXPECT_NE(log().find("[vm] qemu cmdline:"), std::string::npos);
  ASSERT_EQ(api("POST", "/api/v1/vm/force-stop", "m").status, 200);
  ASSERT_EQ(api("POST", "/api/v1/vm/start", "m").status, 200);
  EXPECT_EQ(media.hits("/dvd.iso"), 1);
  ASSERT_EQ(api("POST", "/api/v1/vm/force-stop", "m").status, 200);

  // A cached file too small to hold descriptors is thrown away and fetched again.
  ASSERT_FALSE(base::writeFileAtomic(cached, std::string(30000, 'x')));
  ASSERT_EQ(api("POST", "/api/v1/vm/start", "m").status, 200);
  EXPECT_EQ(media.hits("/dvd.iso"), 2);
  EXPECT_TRUE(logged("type=media.attach.reject message=\"cached attached optical media rejected; redownloading\""));
  EXPECT_TRUE(logged("too small to contain ISO/UDF descriptors"));
  ASSERT_EQ(api("POST", "/api/v1/vm/force-stop", "m").status, 200);

  // Failures answer 502 and leave no part file; a password never leaves the server.
  int closedPort = testsupport::freeLoopbackPort();
  struct Case {
    std::string url, error;
  } cases[] = {
      {media.url("/missing.iso"), "attached media download failed: download attached media failed with http status 404"},
      {"ftp://127.0.0.1/x.iso", "attached media download failed: download attached media: get \"ftp://127.0.0.1/x.iso\""},
      {fmt::format("http://user:s3cret@127.0.0.1:{}/x.iso", closedPort),
       fmt::format("attached media download failed: download attached media: get \"http://user:xxxxx@127.0.0.1:{}/x.iso\"",
                   closedPort)},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(attach("m", "sourceUrl", c.url));
    auto failed = api("POST", "/api/v1/vm/start", "m");
    EXPECT_EQ(failed.status, 502) << c.url;
    EXPECT_TRUE(base::startsWith(error(failed), c.error)) << error(failed);
    EXPECT_EQ(failed.body.find("s3cret"), std::string::npos);
    for (const auto& name : base::split(testsupport::runWithTimeout("ls", {optical}, 5s).output, '\n')) {
      EXPECT_FALSE(base::endsWith(name, ".part")) << name;
    }
  }
  EXPECT_TRUE(logged("user:xxxxx@127.0.0.1"));
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
  EXPECT_EQ(base::readFile(statePath("m")).value_or("").find("s3cret"), std::string::npos);
  EXPECT_EQ(stored("m")["vmRunning"], false);
}

TEST_F(VMServerE2ETest, AClientThatGoesAwayEndsItsStart) {
  // The stand-in never opens its control socket, so the start waits there.
  std::string hang = vm::testing::writeFakeQEMU(dir_, {{"FAKE_QEMU_NO_QMP", "1"}}, "hang-qemu");
  ASSERT_NO_FATAL_FAILURE(machine("c", true, hang));
  ASSERT_NO_FATAL_FAILURE(machine("d", true, vm::testing::writeFakeQEMU(dir_, {}, "fake-qemu")));
  ASSERT_NO_FATAL_FAILURE(startServing());

  auto client = std::make_unique<httptest::Client>(port_);
  ASSERT_TRUE(client->writeRaw("POST /api/v1/vm/start?workspace=c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  std::string marker = "[event] workspace=c type=vm.start";
  ASSERT_TRUE(logged(marker)) << log();
  std::string l = log();
  size_t at = l.find("\"pid\":", l.find(marker));
  ASSERT_NE(at, std::string::npos) << l;
  int pid = std::stoi(l.substr(at + 6));
  client->close();

  ASSERT_TRUE(logged("[event] workspace=c type=vm.exit")) << log();
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
  // The slot is free again once the exit has been applied (the line is
  // logged just before).
  httptest::Response other;
  EXPECT_TRUE(testsupport::eventually([&] {
    other = api("POST", "/api/v1/vm/start", "d");
    return other.status != 409;
  }));
  EXPECT_EQ(other.status, 200) << other.body;
}

TEST_F(VMServerE2ETest, SIGTERMForcesTheRunningMachineOffAndStoresItsLastState) {
  ASSERT_NO_FATAL_FAILURE(machine("a"));
  ASSERT_NO_FATAL_FAILURE(machine("b"));
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto started = api("POST", "/api/v1/vm/start", "a");
  ASSERT_EQ(started.status, 200) << started.body << log();
  int pid = json(started)["pid"];
  ASSERT_EQ(api("GET", "/api/v1/config", "b").status, 200);  // a second runtime, no machine
  ASSERT_EQ(stored("a")["vmPid"], pid);

  base::ExitStatus st = stopWith(SIGTERM);
  EXPECT_TRUE(st.success()) << log();
  // Forced off within the budget: the first pass succeeded.
  expectInOrder({"shutdown signal received signal=terminated", "shutdown mode=force phase=vm-stop started",
                 fmt::format("[vm] shutdown mode=force pid={} result=", pid), "shutdown mode=force completed"});
  EXPECT_NE(::kill(pid, 0), 0);
  base::json a = stored("a");
  EXPECT_EQ(a["vmRunning"], false);
  EXPECT_EQ(a["vmPid"], 0);
  EXPECT_EQ(stored("b")["vmRunning"], false);
}

TEST_F(VMServerE2ETest, AMachineLeftByAKilledServerIsEndedWhenTheServerStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(machine("a", true, "", "uefi-tpm"));
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto started = api("POST", "/api/v1/vm/start", "a");
  ASSERT_EQ(started.status, 200) << started.body << log();
  int pid = json(started)["pid"];
  ASSERT_EQ(stored("a")["vmPid"], pid);
  auto left = machineProcesses();
  std::vector<int> pids;
  for (const auto& p : left) pids.push_back(p->pid());
  ASSERT_EQ(pids.size(), 2u) << "QEMU and its TPM emulator";

  ASSERT_FALSE(proc_->signal(SIGKILL));
  ASSERT_TRUE(proc_->waitFor(20s));
  for (auto& p : left) EXPECT_TRUE(p->alive()) << "the killed server took pid " << p->pid() << " with it";
  EXPECT_EQ(stored("a")["vmRunning"], true);

  ASSERT_NO_FATAL_FAILURE(startServing());
  // Ended before the program served its first answer.
  for (auto& p : left) EXPECT_FALSE(p->alive()) << p->pid();
  EXPECT_TRUE(machineProcesses().empty());
  for (const auto& p : left) {
    std::string kind = p->pid() == pid ? "qemu" : "swtpm";
    EXPECT_NE(log().find(fmt::format("[vm] leftover kind={} pid={} found action=end", kind, p->pid())),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(fmt::format("[vm] leftover kind={} pid={} result=", kind, p->pid())), std::string::npos);
  }
  base::json st = stored("a");
  EXPECT_EQ(st["vmRunning"], false);
  EXPECT_EQ(st["vmPid"], 0);
  EXPECT_EQ(json(api("GET", "/api/v1/vm/status", "a"))["running"], false);

  auto again = api("POST", "/api/v1/vm/start", "a");
  ASSERT_EQ(again.status, 200) << again.body << log();
  EXPECT_EQ(json(again)["running"], true);
  auto forced = api("POST", "/api/v1/vm/force-stop", "a");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_NE(json(forced)["mode"], "already-stopped");
}

TEST_F(VMServerE2ETest, ASecondServerOnTheSameFoldersEndsNothingAndTakesOverOnceTheFirstHasStopped) {
  ASSERT_NO_FATAL_FAILURE(machine("a", true, "", "uefi-tpm"));
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto started = api("POST", "/api/v1/vm/start", "a");
  ASSERT_EQ(started.status, 200) << started.body << log();
  int pid = json(started)["pid"];
  auto machines = machineProcesses();
  ASSERT_EQ(machines.size(), 2u) << "QEMU and its TPM emulator";
  const std::string taken =
      fmt::format("vm image folder {} is in use by another server pid={}", dir_.file("var/images"), proc_->pid());

  // Given up after its wait: exit 1 with the line, nothing ended, nothing served.
  auto refused = startSecond("refused.log", 1500ms);
  ASSERT_TRUE(refused);
  auto st = refused->waitFor(60s);
  ASSERT_TRUE(st) << logOf("refused.log");
  EXPECT_EQ(st->code, 1) << st->text();
  std::string refusedLog = logOf("refused.log");
  EXPECT_NE(refusedLog.find(taken + "; waiting up to 1.5s for it to end"), std::string::npos) << refusedLog;
  EXPECT_NE(refusedLog.find(taken + "; exiting without touching it"), std::string::npos) << refusedLog;
  EXPECT_EQ(refusedLog.find("leftover"), std::string::npos) << refusedLog;
  EXPECT_EQ(refusedLog.find("backend listening"), std::string::npos) << refusedLog;
  for (auto& p : machines) EXPECT_TRUE(p->alive()) << p->pid();
  base::json status = json(api("GET", "/api/v1/vm/status", "a"));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], pid);
  EXPECT_EQ(stored("a")["vmPid"], pid);

  // One that waits long enough starts once the first has stopped, and serves.
  auto waiting = startSecond("second.log", 120s);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(testsupport::eventually([&] { return logOf("second.log").find(taken + "; waiting up to 2m0s") != std::string::npos; }))
      << logOf("second.log");
  EXPECT_TRUE(stopWith(SIGTERM).success()) << log();
  for (auto& p : machines) EXPECT_FALSE(p->alive()) << p->pid();
  proc_ = waiting;  // TearDown ends it
  bool serving = testsupport::eventually(
      [&] {
        if (!waiting->alive()) return true;
        auto r = httptest::get(port_, "/healthz");
        return r && r->status == 200 && logOf("second.log").find(kStartedLine) != std::string::npos;
      },
      60s);
  ASSERT_TRUE(serving && waiting->alive()) << logOf("second.log");
  EXPECT_NE(logOf("second.log").find(fmt::format("vm image folder {} is free; starting", dir_.file("var/images"))),
            std::string::npos);
  EXPECT_EQ(base::trimSpace(base::readFile(dir_.file("var/images/.glassdeck-server.lock")).value_or("")),
            std::to_string(waiting->pid()));
  EXPECT_EQ(json(api("GET", "/api/v1/vm/status", "a"))["running"], false);
  auto again = api("POST", "/api/v1/vm/start", "a");
  EXPECT_EQ(again.status, 200) << again.body << logOf("second.log");
}

TEST_F(VMServerE2ETest, WorkspacesSnapshotsAndInstallImages) {
  ASSERT_FALSE(base::mkdirAll(dir_.file("var/config/workspaces/Bad Name")));
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = httptest::get(port_, path, method, body);
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(httptest::Response{});
  };
  EXPECT_EQ(call("GET", "/api/v1/workspaces").body, "{\"workspaces\":[]}\n");
  ASSERT_EQ(call("GET", "/api/v1/config").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/workspaces").body, "{\"workspaces\":[]}\n");
  auto created = call("POST", "/api/v1/workspaces", "{\"id\":\"Lab\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json(created)["id"], "lab");
  auto again = call("POST", "/api/v1/workspaces", "{\"id\":\"Lab\"}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "workspace \"lab\" already exists");

  // A machine with a real disk: snapshots, also listed while it runs.
  ASSERT_NO_FATAL_FAILURE(machine("vm1"));
  auto snap = call("POST", "/api/v1/workspaces/vm1/snapshots", "{\"name\":\"clean\"}");
  ASSERT_EQ(snap.status, 201) << snap.body;
  ASSERT_EQ(api("POST", "/api/v1/vm/start", "vm1").status, 200);
  auto listed = call("GET", "/api/v1/workspaces/vm1/snapshots");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(json(listed)["snapshots"][0]["name"], "clean");
  base::json all = json(call("GET", "/api/v1/workspaces"));
  EXPECT_EQ(all["workspaces"][0]["id"], "vm1");  // the active one first
  EXPECT_EQ(all["workspaces"][0]["snapshotCount"], 1);
  EXPECT_EQ(all["workspaces"].size(), 2u);

  // Removing the running workspace forces it off and frees the slot.
  int pid = json(api("GET", "/api/v1/vm/status", "vm1"))["pid"];
  auto removed = call("DELETE", "/api/v1/workspaces/vm1");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(base::statPath(imageDir("vm1")));
  ASSERT_NO_FATAL_FAILURE(machine("vm2"));
  ASSERT_EQ(api("POST", "/api/v1/vm/start", "vm2").status, 200);
  ASSERT_EQ(api("POST", "/api/v1/vm/force-stop", "vm2").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/workspaces/vm2/snapshots/clean/restore").status, 400);

  auto mode = call("POST", "/api/v1/workspaces/lab/install-mode", "{\"mode\":\" MANUAL \"}");
  EXPECT_EQ(json(mode)["installMode"], "manual");
  EXPECT_NE(base::readFile(cfgPath("lab")).value_or("").find("manual: true"), std::string::npos);

  dir_.write("var/cache/iso/Win.ISO", "iso");
  dir_.write("var/cache/iso/win.iso.part", "part");
  base::json images = json(call("GET", "/api/v1/media/install-images"))["images"];
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["name"], "Win.ISO");
  EXPECT_EQ(images[0]["inUse"], false);
  auto deleted = call("DELETE", "/api/v1/media/install-images/" + images[0]["id"].get<std::string>());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_FALSE(base::statPath(dir_.file("var/cache/iso/Win.ISO")));
}

}  // namespace
