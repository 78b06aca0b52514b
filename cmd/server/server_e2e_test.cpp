// Drives the built program over HTTP on a free loopback port.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "cmd/server/testdata/fake_platform_env.h"
#include "cmd/server/testdata/server_process.h"
#include "internal/api/wstest.h"
#include "tests/support/volume.h"

namespace {

using namespace std::chrono_literals;

class ServerE2ETest : public servertest::ServerProcessTest {
 protected:
  std::unique_ptr<fakeplatform::Platform> startPlatform(fakeplatform::Mode mode) {
    return servertest::startPlatform(dir_, mode, env_);
  }
  // A 16 MiB qcow2 disk in images with the snapshots "one" and "two".
  static void makeDiskWithTwoSnapshots(const std::string& images) {
    for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
             {"create", "-f", "qcow2", images + "/disk.qcow2", "16M"},
             {"snapshot", "-c", "one", images + "/disk.qcow2"},
             {"snapshot", "-c", "two", images + "/disk.qcow2"}}) {
      auto r = testsupport::runWithTimeout("qemu-img", a, 30s);
      ASSERT_TRUE(r.status.success()) << r.output;
    }
  }
  // The answer to one request; an empty one when none came.
  httptest::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = httptest::get(port_, target, method, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(httptest::Response{});
  }

  struct Cut {
    bool paused = true;  // the operation reached the step it was to stop at
    int status = -1;     // what the request was answered before the kill; -1 for nothing
  };
  // Sends the request and kills the server with SIGKILL once the workspace
  // operation it starts has paused at step, or with no step after delay
  // (the moment of the kill, not a wait for anything).
  Cut killDuring(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& operation, const std::string& step, base::Duration delay) {
    std::atomic<int> status{-1};
    std::thread request([&, port = port_] {
      auto r = httptest::get(port, target, method, body);
      if (r) status = r->status;
    });
    Cut cut;
    if (!step.empty()) {
      const std::string line = "[workspace] operation=" + operation + " workspace=lab paused at=" + step;
      cut.paused = testsupport::eventually([&] { return log().find(line, logStart_) != std::string::npos; }, 30s);
    } else {
      std::this_thread::sleep_for(delay);
    }
    EXPECT_FALSE(proc_->signal(SIGKILL));
    EXPECT_TRUE(proc_->waitFor(20s));
    request.join();
    cut.status = status;
    return cut;
  }
};

TEST_F(ServerE2ETest, FlagErrorAndHelp) {
  base::RunResult bad = runToEnd({"-nope"});
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_NE(bad.output.find("backend process started pid="), std::string::npos);
  EXPECT_NE(bad.output.find("flag provided but not defined: -nope\nUsage of"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("  -drivers-archive string"), std::string::npos);
  base::RunResult help = runToEnd({"-help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.output.find("  -addr string\n    \thttp listen address (default \":8080\")"), std::string::npos);
  EXPECT_EQ(runToEnd({"-h"}).status.code, 0);
}

TEST_F(ServerE2ETest, MissingDockurFilesExit1) {
  std::string empty = dir_.file("empty");
  ASSERT_FALSE(base::mkdirAll(empty));
  base::RunResult none = runToEnd(args(empty));
  EXPECT_EQ(none.status.code, 1);
  EXPECT_NE(none.output.find("missing dockur define script at " + empty + "/dockur/define.sh: stat " + empty +
                             "/dockur/define.sh: no such file or directory"),
            std::string::npos)
      << none.output;

  // define.sh under dockur without its assets: internal/dockur is never considered.
  std::string half = dir_.file("half");
  dir_.write("half/dockur/define.sh", "#!/usr/bin/env bash\n");
  dir_.write("half/internal/dockur/define.sh", "#!/usr/bin/env bash\n");
  ASSERT_FALSE(base::mkdirAll(half + "/internal/dockur/assets"));
  base::RunResult noAssets = runToEnd(args(half));
  EXPECT_EQ(noAssets.status.code, 1);
  EXPECT_NE(noAssets.output.find("missing dockur assets at " + half + "/dockur/assets: stat " + half +
                                 "/dockur/assets: no such file or directory"),
            std::string::npos)
      << noAssets.output;
  EXPECT_EQ(noAssets.output.find("backend listening"), std::string::npos);

  // The fallback switches both paths.
  std::string fb = dir_.file("fb");
  dir_.write("fb/internal/dockur/define.sh", "#!/usr/bin/env bash\n");
  ASSERT_FALSE(base::mkdirAll(fb + "/dockur/assets"));
  base::RunResult fallback = runToEnd(args(fb));
  EXPECT_EQ(fallback.status.code, 1);
  EXPECT_NE(fallback.output.find("missing dockur assets at " + fb + "/internal/dockur/assets:"), std::string::npos)
      << fallback.output;
}

TEST_F(ServerE2ETest, FailedServerBuildExits1) {
  // The image folder holds the instance lock, taken before the server is built.
  struct Case {
    std::string file, step;
  } cases[] = {{"var/images", "instance lock"}, {"var/cache/iso", "init server"}};
  for (const auto& c : cases) {
    std::string file = dir_.write(c.file, "not a folder");
    base::RunResult r = runToEnd(args());
    EXPECT_EQ(r.status.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.step + ": mkdir " + file + ": not a directory"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("backend listening"), std::string::npos);
    ASSERT_FALSE(base::removeFile(file));
  }
}

TEST_F(ServerE2ETest, AddressInUseRunsTheForcedModeAndExits1) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  base::RunResult r = runToEnd(args());
  close(fd);
  EXPECT_EQ(r.status.code, 1) << r.output;
  const std::string lines[] = {
      "backend listening at " + addr(),
      "server error: listen tcp " + addr() + ": bind: address already in use",
      "shutdown mode=force phase=vm-stop started",
      "shutdown mode=force completed duration=",
  };
  size_t prev = 0;
  for (const auto& l : lines) {
    size_t found = r.output.find(l, prev);
    EXPECT_NE(found, std::string::npos) << l << "\n" << r.output;
    if (found != std::string::npos) prev = found;
  }
}

TEST_F(ServerE2ETest, SignalsEndTheProcessWithStatus0EvenWithOpenConnections) {
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    startServing();
    httptest::Client idle(port_);
    auto first = idle.roundTrip("GET", "/healthz");
    ASSERT_TRUE(first && first->keepAlive);
    base::ExitStatus st = stopWith(c.sig);
    EXPECT_TRUE(st.success()) << st.text() << "\n" << log();
    std::string l = log();
    EXPECT_NE(l.find(fmt::format("shutdown signal received signal={} pid={}", c.name, proc_->pid())),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("shutdown mode=force phase=vm-stop started"), std::string::npos);
    EXPECT_NE(l.find("shutdown mode=force completed duration="), std::string::npos) << l;
    EXPECT_TRUE(idle.closedByPeer(1s));
    ASSERT_FALSE(base::removeFile(dir_.file("server.log")));
  }
}

// Every open front end holds an events stream, whose handler waits for the
// next event. A stop must not wait for one: each stream gets a close frame
// saying the server goes away, and a client that does not answer it is
// not waited for long.
TEST_F(ServerE2ETest, ASignalEndsEveryEventStreamWithAGoingAwayFrame) {
  struct Case {
    int streams;
    bool answer;  // the clients read the close frame (and answer it) while the program stops
  } cases[] = {{1, true}, {50, true}, {50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} streams, answered {}", c.streams, c.answer));
    ASSERT_NO_FATAL_FAILURE(startServing());
    std::vector<std::unique_ptr<wstest::Client>> streams;
    for (int i = 0; i < c.streams; i++) {
      auto s = std::make_unique<wstest::Client>(port_, "/ws/events");
      ASSERT_TRUE(s->ok()) << i << ": " << s->error.message();
      s->giveUpAfter(60s);
      auto snapshot = s->read();
      ASSERT_TRUE(snapshot && snapshot->data.find("\"snapshot\"") != std::string::npos) << i;
      streams.push_back(std::move(s));
    }
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_FALSE(proc_->signal(SIGTERM));
    auto readClose = [&] {
      for (size_t i = 0; i < streams.size(); i++) {
        EXPECT_FALSE(streams[i]->read()) << i;
        EXPECT_EQ(streams[i]->closeCode, 1001) << i;
      }
    };
    if (c.answer) readClose();
    auto st = proc_->waitFor(20s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(st) << "the program did not end\n" << log();
    EXPECT_TRUE(st->success()) << st->text();
    EXPECT_LT(took, 3s) << log();
    // The frame waited in the kernel's buffer of a client that did not read.
    if (!c.answer) readClose();
    std::string l = log().substr(logStart_);
    EXPECT_NE(l.find("shutdown mode=force completed duration="), std::string::npos) << l;
  }
}

// A client (or a supervisor) may signal the program the moment it answers,
// before start-up has reached the signal routing: the signal must wait for
// it, not end the process by its default action.
TEST_F(ServerE2ETest, ASignalRightAfterTheFirstAnswerEndsThroughTheShutdown) {
  for (int i = 0; i < 30; i++) {
    ASSERT_NO_FATAL_FAILURE(startUntilFirstAnswer());
    base::ExitStatus st = stopWith(SIGTERM);
    std::string l = log();
    ASSERT_TRUE(st.success()) << "start " << i << ": " << st.text() << "\n" << l;
    ASSERT_NE(l.find("shutdown signal received signal=terminated", logStart_), std::string::npos) << l;
    ASSERT_NE(l.find("shutdown mode=force completed duration=", logStart_), std::string::npos) << l;
  }
}

TEST_F(ServerE2ETest, ConfigurationSurvivesARestart) {
  startServing();
  auto first = httptest::get(port_, "/api/v1/config?workspace=%20Lab%20");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  auto cfg = base::parseJSON(first->body);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["storageDir"], dir_.file("var/config/workspaces/lab/storage"));
  EXPECT_TRUE(base::statPath(dir_.file("var/images/lab")));

  auto onlyVM = httptest::get(port_, "/api/v1/config?workspace=lab", "PUT", R"({"vm":{"cpuCores":3}})");
  ASSERT_TRUE(onlyVM);
  EXPECT_EQ(onlyVM->status, 400);
  EXPECT_EQ(onlyVM->body, "{\"error\":\"storageDir is required\"}\n");
  auto invalid = *cfg;
  invalid["vm"]["vncTransport"] = "vnc";
  auto bad = httptest::get(port_, "/api/v1/config?workspace=lab", "PUT", base::marshalCompact(invalid));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "{\"error\":\"vm.vncTransport must be one of websockify, qemu-websocket\"}\n");
  auto head = httptest::get(port_, "/api/v1/config?workspace=lab", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  auto next = *cfg;
  next["vm"]["cpuCores"] = 3;
  next["image"]["version"] = "0409";
  next["install"]["keyboard"] = "yes";
  auto put = httptest::get(port_, "/api/v1/config?workspace=lab", "PUT", base::marshalCompact(next));
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_TRUE(stopWith(SIGTERM).success());

  startServing();
  auto again = httptest::get(port_, "/api/v1/config?workspace=lab");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, put->body);
  EXPECT_EQ(base::parseJSON(again->body).value()["image"]["version"], "0409");
  EXPECT_TRUE(stopWith(SIGTERM).success());
}

TEST_F(ServerE2ETest, StatusPollsLeaveTheStateFileAloneAndAChangeSurvivesAKill) {
  startServing();
  const std::string path = dir_.file("var/config/runtime.json");
  auto poll = [&] {
    auto r = httptest::get(port_, "/api/v1/vm/status");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  // The first poll writes the missing file; the ones after find nothing to change.
  ASSERT_NO_FATAL_FAILURE(poll());
  std::string text = base::readFile(path).value_or("");
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  for (int i = 0; i < 50; i++) ASSERT_NO_FATAL_FAILURE(poll());
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(base::readFile(path).value_or(""), text);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  auto created = httptest::get(port_, "/api/v1/port-forward", "POST",
                               R"({"id":"web","protocol":"tcp","hostPort":8080,"guestPort":80})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  ASSERT_FALSE(proc_->signal(SIGKILL));
  ASSERT_TRUE(proc_->waitFor(20s));
  auto stored = base::parseJSON(base::readFile(path).value_or(""));
  ASSERT_TRUE(stored) << "the state file cannot be read after the kill";
  ASSERT_EQ((*stored)["portForwards"].size(), 1u) << stored->dump();
  EXPECT_EQ((*stored)["portForwards"][0], base::parseJSON(created->body).value_or(base::json()));
}

// A write to a peer or a log reader that went away fails with EPIPE; the
// signal that comes with it does not end the server (the signal is sent
// before SIGTERM, so with its default action the exit would be by SIGPIPE).
TEST_F(ServerE2ETest, ABrokenPipeDoesNotEndTheServer) {
  startServing();
  ASSERT_FALSE(proc_->signal(SIGPIPE));
  auto r = httptest::get(port_, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  base::ExitStatus st = stopWith(SIGTERM);
  EXPECT_TRUE(st.success()) << st.text();
}

TEST_F(ServerE2ETest, PlatformAnnouncementRunsTheInhibitedMode) {
  auto platform = startPlatform(fakeplatform::Mode::Inhibit);
  ASSERT_TRUE(platform);
  startServing();
  ASSERT_TRUE(platform->waitRegistrations(1)) << log();
  platform->announce();
  base::ExitStatus st = waitForExit();
  EXPECT_TRUE(st.success()) << st.text() << "\n" << log();

  auto reports = platform->reports();
  std::vector<uint32_t> progress;
  for (const auto& r : reports) progress.push_back(r.progress.value_or(0));
  EXPECT_EQ(progress, (std::vector<uint32_t>{5, 10, 95, 100})) << log();
  if (reports.size() == 4) {
    EXPECT_EQ(reports[2].message, "Closing application services");
    EXPECT_FALSE(reports[2].error);
    EXPECT_EQ(reports[3].message, "Shutdown completed");
    EXPECT_FALSE(reports[3].error);
  }
  EXPECT_TRUE(platform->waitHalfClosed(1)) << "the stream is released";
  EXPECT_EQ(platform->registrations(), 1);
  // The registration task may log its first attempt before the main task
  // logs that initialisation is complete: that line is checked on its own.
  EXPECT_NE(log().find("[inhibit-stop] initialization complete; waiting for registration or shutdown event"),
            std::string::npos)
      << log();
  expectInOrder({
      "[inhibit-stop] client started",
      "[inhibit-stop] registration attempt target=unix://" + dir_.file("apis.sock") + " transport=mtls-runtime-socket",
      "[inhibit-stop] PrepareStop received",
      "shutdown mode=inhibited trigger=PrepareStop",
      "[inhibit-stop] progress sent progress=5 message=\"Preparing application shutdown\"",
      "shutdown mode=inhibited completed duration=",
      "[inhibit-stop] stream released",
  });
  EXPECT_EQ(log().find("shutdown mode=force"), std::string::npos);
}

TEST_F(ServerE2ETest, UnsupportedPlatformFallsBackToSignals) {
  auto platform = startPlatform(fakeplatform::Mode::Unimplemented);
  ASSERT_TRUE(platform);
  startServing();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return log().find("[inhibit-stop] unavailable on this system; using SIGTERM fallback") != std::string::npos;
      },
      30s))
      << log();
  EXPECT_EQ(platform->calls(), 1);
  // Still serving, until a signal.
  auto r = httptest::get(port_, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  base::ExitStatus st = stopWith(SIGTERM);
  EXPECT_TRUE(st.success()) << st.text();
  expectInOrder({
      "[inhibit-stop] unsupported target=unix://" + dir_.file("apis.sock") + " error=rpc error: code = UNIMPLEMENTED",
      "[inhibit-stop] unavailable on this system; using SIGTERM fallback",
      "shutdown signal received signal=terminated pid=",
      "shutdown mode=force completed duration=",
  });
  EXPECT_EQ(platform->calls(), 1) << "one attempt only";
}

// kill -9 at moments spread over a removal of a workspace with its own
// configuration, a disk with two snapshots and many files (so that the
// removal takes a while): after each restart the workspace is whole or gone.
TEST_F(ServerE2ETest, ARemovalKilledAtAnyMomentLeavesTheWorkspaceWholeOrGone) {
  constexpr int kFiles = 10000;
  const std::string images = dir_.file("var/images/lab");
  auto makeLab = [&] {
    ASSERT_FALSE(base::removeAll(dir_.file("var/config/workspaces/lab")));
    ASSERT_FALSE(base::removeAll(images));
    dir_.write("var/config/workspaces/lab/config.yaml", "install:\n  username: Tester\n");
    ASSERT_FALSE(base::mkdirAll(images));
    ASSERT_NO_FATAL_FAILURE(makeDiskWithTwoSnapshots(images));
    // Plain writes: nothing here needs them durable, and a synced write each is slow.
    for (int i = 0; i < kFiles; i++) {
      std::ofstream(images + "/f" + std::to_string(i)) << "x";
    }
  };
  auto listed = [&] {
    auto ws = base::parseJSON(call("GET", "/api/v1/workspaces").body).value_or(base::json())["workspaces"];
    return ws.size() == 1 && ws[0]["id"] == "lab";
  };
  // Whole: its own configuration, the disk with both snapshots, every file.
  auto expectWhole = [&] {
    EXPECT_EQ(base::parseJSON(call("GET", "/api/v1/config?workspace=lab").body).value_or(base::json())["install"]["username"],
              "Tester");
    auto snaps = base::parseJSON(call("GET", "/api/v1/workspaces/lab/snapshots").body).value_or(base::json());
    ASSERT_EQ(snaps["snapshots"].size(), 2u) << snaps.dump();
    EXPECT_EQ(snaps["snapshots"][0]["name"], "one");
    EXPECT_EQ(snaps["snapshots"][1]["name"], "two");
    auto entries = base::listDir(images);
    ASSERT_TRUE(entries);
    EXPECT_EQ(std::count_if(entries->begin(), entries->end(), [](const base::DirEntry& e) { return e.name[0] == 'f'; }),
              kFiles);
  };
  // Gone: not listed, its item 404, and a creation makes a fresh one.
  auto expectGone = [&] {
    EXPECT_EQ(call("GET", "/api/v1/workspaces/lab").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"lab"})").status, 201);
    EXPECT_NE(base::parseJSON(call("GET", "/api/v1/config?workspace=lab").body).value_or(base::json())["install"]["username"],
              "Tester");
    EXPECT_FALSE(base::statPath(images + "/disk.qcow2"));
    EXPECT_FALSE(base::statPath(images + "/f0"));
  };

  // A whole removal first, for how long one takes here.
  ASSERT_NO_FATAL_FAILURE(makeLab());
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(call("DELETE", "/api/v1/workspaces/lab").status, 200);
  auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_NO_FATAL_FAILURE(expectGone());

  int cut = 0, gone = 0;
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE("killed " + std::to_string(k) + "/20 of the way");
    (void)proc_->signal(SIGKILL);
    ASSERT_TRUE(proc_->waitFor(20s));
    ASSERT_NO_FATAL_FAILURE(makeLab());
    ASSERT_NO_FATAL_FAILURE(startServing());
    ASSERT_TRUE(listed());
    const int answered = killDuring("DELETE", "/api/v1/workspaces/lab", "", "remove", "", whole * k / 20).status;
    ASSERT_NO_FATAL_FAILURE(startServing());
    if (listed()) {
      EXPECT_NE(answered, 200) << "a removal answered 200 came back";
      ASSERT_NO_FATAL_FAILURE(expectWhole());
    } else {
      gone++;
      if (answered != 200) cut++;
      ASSERT_NO_FATAL_FAILURE(expectGone());
    }
  }
  std::cout << "a whole removal took " << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
            << " ms; removals cut before their answer and gone: " << cut << ", gone in all: " << gone << " of 20\n";
}

// A DELETE on a volume that takes no new inode (the removal areas made by
// an earlier one), or no new block (the first DELETE on it), configuration,
// state and images all on it: killed at each step of the removal and at
// moments spread over it, after a restart the workspace is whole or gone,
// never listed with its configuration lost. Uncut, the DELETE answers 200
// and frees the room.
TEST_F(ServerE2ETest, ARemovalOnAFullVolumeIsWholeOrGoneAndFreesTheRoom) {
  testsupport::Ext4Volume volume(dir_.file("var.img"), dir_.file("var"), 64 << 20, 4096);
  if (!volume.ok()) GTEST_SKIP() << "this test needs a loop-mounted ext4 volume (root): " << volume.error();
  constexpr int kFiles = 1000;
  const std::string workspaces = dir_.file("var/config/workspaces");
  const std::string cfgDir = workspaces + "/lab";
  const std::string images = dir_.file("var/images/lab");
  const std::vector<std::string> areas = {workspaces + "/.removing", dir_.file("var/images/.removing")};
  auto makeLab = [&](bool withAreas) {
    volume.makeRoom();
    for (const std::string& d : {cfgDir, images, areas[0], areas[1]}) ASSERT_FALSE(base::removeAll(d));
    dir_.write("var/config/workspaces/lab/config.yaml", "install:\n  username: Tester\n");
    dir_.write("var/config/workspaces/lab/runtime.json", R"({"installState":"not_started"})");
    // What a start makes for it: the next one, on a full volume, cannot.
    ASSERT_FALSE(base::mkdirAll(cfgDir + "/storage/work"));
    ASSERT_FALSE(base::mkdirAll(images));
    ASSERT_NO_FATAL_FAILURE(makeDiskWithTwoSnapshots(images));
    for (int i = 0; i < kFiles; i++) std::ofstream(images + "/f" + std::to_string(i)) << "x";
    for (const std::string& a : areas) {
      if (withAreas) {
        ASSERT_FALSE(base::mkdirAll(a));
      }
    }
  };
  auto listed = [&] {
    auto ws = base::parseJSON(call("GET", "/api/v1/workspaces").body).value_or(base::json())["workspaces"];
    return std::any_of(ws.begin(), ws.end(), [](const base::json& w) { return w["id"] == "lab"; });
  };
  auto expectWhole = [&] {
    EXPECT_EQ(base::parseJSON(call("GET", "/api/v1/config?workspace=lab").body).value_or(base::json())["install"]["username"],
              "Tester") << "listed with its configuration lost";
    auto snaps = base::parseJSON(call("GET", "/api/v1/workspaces/lab/snapshots").body).value_or(base::json());
    EXPECT_EQ(snaps["snapshots"].size(), 2u) << snaps.dump();
    auto entries = base::listDir(images);
    ASSERT_TRUE(entries);
    EXPECT_EQ(std::count_if(entries->begin(), entries->end(), [](const base::DirEntry& e) { return e.name[0] == 'f'; }),
              kFiles);
  };
  // Gone: nothing of it on the volume, which has its room back, and a
  // creation makes a fresh one there.
  auto expectGone = [&](bool inodes) {
    EXPECT_EQ(call("GET", "/api/v1/workspaces/lab").status, 404);
    EXPECT_FALSE(base::lstatPath(cfgDir));
    EXPECT_FALSE(base::lstatPath(images));
    for (const std::string& mark : {workspaces + "/.removing-lab", dir_.file("var/images/.removing-lab")}) {
      EXPECT_FALSE(base::lstatPath(mark)) << mark;
    }
    if (inodes) {
      EXPECT_GE(volume.freeInodes(), static_cast<uint64_t>(kFiles));
    } else {
      EXPECT_GE(volume.freeBytes(), static_cast<uint64_t>(kFiles) * 1024);
    }
    auto created = call("POST", "/api/v1/workspaces", R"({"id":"lab"})");
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_NE(base::parseJSON(call("GET", "/api/v1/config?workspace=lab").body).value_or(base::json())["install"]["username"],
              "Tester");
  };

  const struct {
    const char* name;
    bool inodes;  // fill the inodes, else the blocks
  } kinds[] = {{"no free inode", true}, {"0 bytes free", false}};
  const std::vector<std::string> steps = {"marked", "moved", "unmarked"};
  constexpr int kMoments = 4;
  const std::vector<std::string> baseEnv = env_;
  // A first start on the empty volume makes what every start needs there
  // (the instance lock's file), as on a volume that filled up over time.
  ASSERT_NO_FATAL_FAILURE(startServing());
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto prepare = [&](const std::string& step) {
      if (proc_ && proc_->alive()) (void)proc_->signal(SIGKILL);  // it may end by itself meanwhile
      if (proc_) {
        ASSERT_TRUE(proc_->waitFor(20s));
      }
      ASSERT_NO_FATAL_FAILURE(makeLab(kind.inodes));
      ASSERT_TRUE(kind.inodes ? volume.fillInodes() : volume.fillBlocks())
          << "the volume did not fill: " << volume.freeInodes() << " inodes, " << volume.freeBytes() << " bytes free";
      env_ = baseEnv;
      if (!step.empty()) env_.push_back("WINVM_REMOVE_PAUSE_AT=" + step);
      ASSERT_NO_FATAL_FAILURE(startServing());
      ASSERT_TRUE(listed()) << log();
    };

    // Uncut first, for how long one takes here.
    ASSERT_NO_FATAL_FAILURE(prepare(""));
    auto began = std::chrono::steady_clock::now();
    auto removed = call("DELETE", "/api/v1/workspaces/lab");
    auto whole = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(removed.status, 200) << removed.body << log();
    EXPECT_FALSE(listed());
    ASSERT_NO_FATAL_FAILURE(expectGone(kind.inodes));

    int gone = 0;
    for (int k = 0; k < static_cast<int>(steps.size()) + kMoments; k++) {
      const std::string step = k < static_cast<int>(steps.size()) ? steps[k] : "";
      const int moment = k - static_cast<int>(steps.size());
      SCOPED_TRACE(step.empty() ? "killed " + std::to_string(moment) + "/" + std::to_string(kMoments) + " of the way"
                                : "killed at step " + step);
      ASSERT_NO_FATAL_FAILURE(prepare(step));
      Cut cut = killDuring("DELETE", "/api/v1/workspaces/lab", "", "remove", step, whole * moment / kMoments);
      const int answered = cut.status;
      ASSERT_TRUE(cut.paused) << log();
      env_ = baseEnv;
      ASSERT_NO_FATAL_FAILURE(startServing());
      if (!step.empty()) {
        EXPECT_FALSE(listed()) << "a marked removal is finished by the next start";
      }
      if (listed()) {
        EXPECT_NE(answered, 200) << "a removal answered 200 came back";
        ASSERT_NO_FATAL_FAILURE(expectWhole());
      } else {
        gone++;
        ASSERT_NO_FATAL_FAILURE(expectGone(kind.inodes));
      }
    }
    std::cout << kind.name << ": a whole removal took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms; gone after " << gone
              << " of " << steps.size() + kMoments << " kills\n";
  }
  env_ = baseEnv;
  (void)proc_->signal(SIGKILL);  // the volume goes before the fixture's own end
  ASSERT_TRUE(proc_->waitFor(20s));
}

// kill -9 at every step where a creation can be stopped, and at moments
// spread over one that runs straight through: after each restart the
// workspace is whole (its files stored, listed, a second creation refused)
// or gone (404, not listed, no folders, a creation makes it).
TEST_F(ServerE2ETest, ACreationKilledAtAnyMomentLeavesTheWorkspaceWholeOrGone) {
  const std::string cfgDir = dir_.file("var/config/workspaces/lab");
  const std::string images = dir_.file("var/images/lab");
  auto listed = [&] {
    auto ws = base::parseJSON(call("GET", "/api/v1/workspaces").body).value_or(base::json())["workspaces"];
    return std::any_of(ws.begin(), ws.end(), [](const base::json& s) { return s["id"] == "lab"; });
  };
  auto expectWhole = [&] {
    EXPECT_TRUE(listed());
    auto item = call("GET", "/api/v1/workspaces/lab");
    EXPECT_EQ(item.status, 200) << item.body;
    EXPECT_EQ(base::parseJSON(item.body).value_or(base::json())["installState"], "not_started") << item.body;
    struct stat cfg{};
    ASSERT_EQ(::stat((cfgDir + "/config.yaml").c_str(), &cfg), 0) << "no configuration file";
    EXPECT_EQ(cfg.st_mode & 0777, 0600u);
    auto state = base::parseJSON(base::readFile(cfgDir + "/runtime.json").value_or(""));
    ASSERT_TRUE(state) << "no state file";
    EXPECT_EQ(state->value("installState", ""), "not_started");
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"lab"})").status, 409);
  };
  auto expectGone = [&] {
    EXPECT_FALSE(listed());
    EXPECT_EQ(call("GET", "/api/v1/workspaces/lab").status, 404);
    EXPECT_FALSE(base::statPath(cfgDir));
    EXPECT_FALSE(base::statPath(images));
    auto created = call("POST", "/api/v1/workspaces", R"({"id":"lab"})");
    ASSERT_EQ(created.status, 201) << created.body;
    ASSERT_NO_FATAL_FAILURE(expectWhole());
  };

  // A whole creation first, for how long one takes here.
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"lab"})").status, 201);
  auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_NO_FATAL_FAILURE(expectWhole());
  ASSERT_EQ(call("DELETE", "/api/v1/workspaces/lab").status, 200);

  // The steps first (only the last one has stored everything), then moments.
  const std::vector<std::string> steps = {"marked", "built", "config", "state", "synced", "unmarked"};
  constexpr int kMoments = 14;
  const std::vector<std::string> base = env_;
  int gone = 0;
  for (int k = 0; k < static_cast<int>(steps.size()) + kMoments; k++) {
    const std::string step = k < static_cast<int>(steps.size()) ? steps[k] : "";
    const int moment = k - static_cast<int>(steps.size());
    SCOPED_TRACE(step.empty() ? "killed " + std::to_string(moment) + "/" + std::to_string(kMoments) + " of the way"
                              : "killed at step " + step);
    (void)proc_->signal(SIGKILL);
    ASSERT_TRUE(proc_->waitFor(20s));
    env_ = base;
    if (!step.empty()) env_.push_back("WINVM_CREATE_PAUSE_AT=" + step);
    ASSERT_NO_FATAL_FAILURE(startServing());
    ASSERT_FALSE(listed());
    Cut cut = killDuring("POST", "/api/v1/workspaces", R"({"id":"lab"})", "create", step, whole * moment / kMoments);
    const int answered = cut.status;
    ASSERT_TRUE(cut.paused) << log();
    env_ = base;
    ASSERT_NO_FATAL_FAILURE(startServing());
    if (!step.empty()) {
      EXPECT_EQ(listed(), step == "unmarked") << "only a creation that stored everything shows";
    }
    if (listed()) {
      ASSERT_NO_FATAL_FAILURE(expectWhole());
    } else {
      gone++;
      EXPECT_NE(answered, 201) << "a creation answered 201 is gone";
      ASSERT_NO_FATAL_FAILURE(expectGone());
    }
    ASSERT_EQ(call("DELETE", "/api/v1/workspaces/lab").status, 200);
  }
  std::cout << "a whole creation took " << std::chrono::duration_cast<std::chrono::microseconds>(whole).count()
            << " us; gone after " << gone << " of " << steps.size() + kMoments << " kills\n";
}

}  // namespace
