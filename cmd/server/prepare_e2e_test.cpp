// Prepare jobs of the built program against its end, however it comes: the
// tools it runs end with it, a restart removes what they left, and a medium
// is never reused under a fingerprint of other settings.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "cmd/server/testdata/server_process.h"
#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/iso/testdata/fixtures.h"

namespace {

using namespace std::chrono_literals;

class PrepareE2ETest : public servertest::ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    // dockur's stand-in with its real templates.
    const std::string standIn = base::joinPath(testsupport::sourceDir(), "internal/dockur");
    ASSERT_FALSE(base::copyFileAtomic(base::joinPath(standIn, "define.sh"), dir_.file("base/dockur/define.sh")));
    ASSERT_FALSE(base::copyFileAtomic(base::joinPath(standIn, "assets/win11x64.xml"),
                                      dir_.file("base/dockur/assets/win11x64.xml")));
    ASSERT_FALSE(base::mkdirAll(dir_.file("var")));
    ASSERT_FALSE(iso::testdata::makeDriversArchive(dir_.file("drv"), dir_.file("var/drivers.txz"),
                                                   iso::testdata::standardDrivers()));
    // Past the 100,000,000 bytes below which a prepared ISO is never reused.
    ASSERT_FALSE(iso::testdata::makeFakeISO(dir_.file("iso-work"), dir_.file("win.iso"), {.padding = 100'500'000}));
  }

  std::string preparedISO() { return dir_.file("var/images/windows.boot.iso"); }
  std::string scratch() { return dir_.file("var/config/storage/work/prepare"); }

  base::json call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = httptest::get(port_, target, method, body);
    EXPECT_TRUE(r) << method << " " << target;
    if (!r) return base::json();
    return base::parseJSON(r->body).value_or(base::json());
  }
  // Starts a job; returns its id.
  std::string prepare(const std::string& language) {
    base::json body = {{"sourcePath", dir_.file("win.iso")},
                       {"version", "11"},
                       {"language", language},
                       {"quoravelBoxDomain", "box.example.com"}};
    auto r = httptest::get(port_, "/api/v1/prepare", "POST", base::marshalCompact(body));
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    if (!r) return "";
    return base::parseJSON(r->body).value_or(base::json())["job"].value("id", std::string());
  }
  // The job's record once it has ended.
  base::json waitForEnd(const std::string& id) {
    base::json job;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          job = call("GET", "/api/v1/prepare/jobs/" + id)["job"];
          return job["status"] == "done" || job["status"] == "failed";
        },
        180s))
        << job.dump();
    return job;
  }
  // A new password makes the next job build instead of reusing.
  void changePassword(const std::string& password) {
    base::json cfg = call("GET", "/api/v1/config");
    cfg["install"]["password"] = password;
    auto r = httptest::get(port_, "/api/v1/config", "PUT", base::marshalCompact(cfg));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  // The server's child running program, or 0.
  pid_t serverChild(const std::string& program) {
    const std::string task = "/proc/" + std::to_string(proc_->pid()) + "/task";
    for (const auto& t : base::listDir(task).value_or(std::vector<base::DirEntry>{})) {
      std::ifstream children(task + "/" + t.name + "/children");
      for (pid_t pid; children >> pid;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == program) return pid;
      }
    }
    return 0;
  }

  // Starts builds until one is caught with genisoimage running, and stops
  // that genisoimage where it stands: it then ends only when it is killed.
  // Returns a handle on it.
  std::unique_ptr<base::ForeignProcess> catchTheBuild() {
    for (int attempt = 0; attempt < 10; attempt++) {
      changePassword(fmt::format("attempt {}", attempt));
      std::string id = prepare("en");
      pid_t pid = 0;
      auto until = std::chrono::steady_clock::now() + 180s;
      // A tight poll: the build of the padded tree takes a few tens of milliseconds.
      while ((pid = serverChild("genisoimage")) == 0 && std::chrono::steady_clock::now() < until) {
        base::json job = call("GET", "/api/v1/prepare/jobs/" + id)["job"];
        if (job["status"] == "done" || job["status"] == "failed") break;
        std::this_thread::sleep_for(200us);
      }
      if (pid == 0 || ::kill(pid, SIGSTOP) != 0) {
        waitForEnd(id);
        continue;
      }
      // The name is there from the start of the exec, the arguments only
      // once the program is loaded; the stop waits for the load, so the
      // arguments come.
      std::unique_ptr<base::ForeignProcess> tool;
      (void)testsupport::eventually(
          [&] {
            auto found = base::findProcesses([pid](const std::vector<std::string>& argv) {
              return !argv.empty() && base::baseName(argv[0]) == "genisoimage";
            });
            if (!found) return false;
            for (auto& p : *found) {
              if (p->pid() == pid) tool = std::move(p);
            }
            return tool != nullptr;
          },
          30s);
      if (tool) return tool;
      ::kill(pid, SIGCONT);
      waitForEnd(id);
    }
    ADD_FAILURE() << "genisoimage was never seen running\n" << log();
    return nullptr;
  }

  std::vector<std::string> tempISOs() {
    std::vector<std::string> out;
    for (const auto& e : base::listDir(dir_.file("var/images")).value_or(std::vector<base::DirEntry>{})) {
      if (base::startsWith(e.name, ".windows.boot.iso.tmp-")) out.push_back(e.name);
    }
    return out;
  }
  std::string stored() { return base::readFile(dir_.file("var/config/runtime.json")).value_or(""); }

  // The answer file inside the prepared ISO.
  std::string answerFile() {
    auto r = testsupport::runWithTimeout("bash", {"-c", "7z e -so \"$1\" autounattend.xml", "sh", preparedISO()}, 120s);
    EXPECT_TRUE(r.status.success()) << r.output;
    return r.output;
  }
};

TEST_F(PrepareE2ETest, AKilledServerLeavesNoToolAndItsRestartNoTemporaryFile) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto tool = catchTheBuild();
  ASSERT_TRUE(tool);
  ASSERT_FALSE(tempISOs().empty()) << "no build was under way";
  ASSERT_FALSE(proc_->signal(SIGKILL));
  ASSERT_TRUE(proc_->waitFor(30s));
  // The tool goes with the server, however stopped it was.
  EXPECT_TRUE(tool->waitExit(base::Context::background(), 1s)) << "genisoimage outlived the server";

  ASSERT_NO_FATAL_FAILURE(startServing());
  EXPECT_TRUE(tempISOs().empty()) << base::formatList(tempISOs());
  EXPECT_TRUE(base::listDir(scratch()).value_or(std::vector<base::DirEntry>{}).empty()) << "scratch left";
  base::json job = call("GET", "/api/v1/prepare/status")["job"];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], "prepare job interrupted by backend restart");
}

TEST_F(PrepareE2ETest, ASignalledShutdownEndsTheJobAndRemovesItsTemporaryFile) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto tool = catchTheBuild();
  ASSERT_TRUE(tool);
  base::ExitStatus st = stopWith(SIGTERM);
  EXPECT_TRUE(st.success()) << st.text() << "\n" << log();
  EXPECT_TRUE(tool->waitExit(base::Context::background(), 1s));
  EXPECT_TRUE(tempISOs().empty()) << base::formatList(tempISOs());
  auto file = base::parseJSON(stored()).value_or(base::json());
  ASSERT_TRUE(file.contains("prepareJob")) << stored();
  EXPECT_EQ(file["prepareJob"]["status"], "failed") << stored();
  EXPECT_EQ(file["prepareJob"]["stage"], "preparing");
  EXPECT_NE(file["prepareJob"]["error"].get<std::string>().find("context canceled"), std::string::npos) << stored();
}

// The crash that lands right after the new ISO took its place, before
// anything else was stored: the restarted server must not take that medium
// (built for other settings) for the one a job asks for.
TEST_F(PrepareE2ETest, AKillRightAfterTheRenameNeverReusesAMediumOfOtherSettings) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  ASSERT_EQ(waitForEnd(prepare("en"))["status"], "done");
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    base::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir_.file("var/images").c_str(), IN_MOVED_TO), 0);
    prepare("zh");
    // Blocked in read, so the kill follows the rename at once.
    bool renamed = false;
    alignas(inotify_event) char buf[4096];
    while (!renamed) {
      ssize_t n = ::read(watch.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << std::strerror(errno);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name) == "windows.boot.iso") renamed = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ASSERT_FALSE(proc_->signal(SIGKILL));
    ASSERT_TRUE(proc_->waitFor(30s));
    ASSERT_NE(answerFile().find("<UILanguage>zh-CN</UILanguage>"), std::string::npos) << "not the new medium";

    ASSERT_NO_FATAL_FAILURE(startServing());
    base::json job = waitForEnd(prepare("en"));
    ASSERT_EQ(job["status"], "done") << job.dump();
    std::string xml = answerFile();
    EXPECT_EQ(xml.find("zh-CN"), std::string::npos) << "the medium of another language was reused";
    EXPECT_NE(xml.find("<UILanguage>en-US</UILanguage>"), std::string::npos);
  }
}

}  // namespace
